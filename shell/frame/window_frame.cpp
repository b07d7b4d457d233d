/*
 * Decides when the window is shown, hidden or brought back. A finished page load and the fallback
 * timer compete for shown_, and whichever sets it first shows the window. The tray, the menu and a
 * second launch call show_main_window directly, which sets the same flag.
 */
#include "frame/window_frame.h"

#include <cctype>

namespace shell {

void WindowFrame::show_main_window() {
  // Marking the window shown here keeps a late page load or fallback from raising it again after
  // the user has hidden it.
  shown_.store(true);
  MainWindow* window = window_();
  if (!window) return;
  window->show();
  window->unminimize();
  window->focus();
}

bool WindowFrame::on_page_load(bool finished, std::string_view label) {
  if (!finished || label != MAIN_WINDOW_LABEL) return false;
  if (shown_.exchange(true)) return false;
  show_main_window();
  return true;
}

void WindowFrame::start_fallback(const ScheduleAfter& schedule, std::function<void()> shown) {
  // The task keeps a bare this, so the frame must outlive the scheduled delay.
  schedule(SHOW_FALLBACK_DELAY, [this, shown = std::move(shown)] {
    if (shown_.exchange(true)) return;
    show_main_window();
    if (shown) shown();
  });
}

bool WindowFrame::on_close_request(std::string_view label) {
  if (label != MAIN_WINDOW_LABEL) return false;
  if (MainWindow* window = window_()) window->hide();
  return true;
}

void WindowFrame::on_tray_click(TrayClick click, bool released) {
  // The indicator hosts open the menu on the primary button themselves; the
  // middle button is the one that activates the icon.
  if (click == TrayClick::middle && released) show_main_window();
}

MenuOutcome WindowFrame::on_menu_event(std::string_view id) {
  if (id == "open") show_main_window();
  if (id == "quit") return MenuOutcome::quit;
  return MenuOutcome::none;
}

std::optional<std::string> WindowFrame::on_second_instance(const std::vector<std::string>& args) {
  std::optional<std::string> link;
  if (args.size() >= 2) link = deep_link_argument(args[1]);
  show_main_window();
  return link;
}

std::optional<std::string> deep_link_argument(std::string_view argument) {
  constexpr std::string_view scheme = "quorvane://";
  // The lower bound also keeps argument[i] in range below.
  if (argument.size() < scheme.size() || argument.size() > DEEP_LINK_MAX_BYTES) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    // Only the argument is lowered, so scheme must stay lowercase; the cast keeps bytes above 0x7f
    // from reaching tolower as negative values.
    if (std::tolower(static_cast<unsigned char>(argument[i])) != scheme[i]) return std::nullopt;
  }
  for (unsigned char c : argument) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return std::string(argument);
}

bool is_own_page(std::string_view uri) {
  constexpr std::string_view origin = "quorvane://localhost";
  if (uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

}  // namespace shell
