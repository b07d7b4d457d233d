#pragma once
// The behaviour of the one window, apart from the toolkit: shown once when
// its page has loaded (or by the 5-second fallback), hidden instead of
// closed, brought back by the tray and by a second launch, which may carry a
// deep link for the web interface.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr std::chrono::milliseconds SHOW_FALLBACK_DELAY{5000};
inline constexpr size_t DEEP_LINK_MAX_BYTES = 2048;

// What the frame does to the toolkit's window. Each call may fail silently.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
};

// Runs `task` once after `delay` on the thread that handles window events.
using ScheduleAfter = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

enum class TrayClick { left, middle, right, double_click };
enum class MenuOutcome { none, quit };

class WindowFrame {
 public:
  // `window` answers the window labelled "main", or nullptr when there is none.
  explicit WindowFrame(std::function<MainWindow*()> window) : window_(std::move(window)) {}

  // Shows, unminimizes and focuses the main window and marks it shown.
  void show_main_window();
  // A finished load of the main page shows the window, unless it was shown
  // before; true when this call showed it.
  bool on_page_load(bool finished, std::string_view label);
  // Schedules the fallback: after 5 seconds the window is shown unless it
  // was shown before; `shown` is called when the fallback showed it.
  void start_fallback(const ScheduleAfter& schedule, std::function<void()> shown = {});
  // A close request of the main window hides it; true when the close is prevented.
  bool on_close_request(std::string_view label);
  // The tray icon: a released middle button shows the window; every other
  // click is the menu's (the indicator host opens it).
  void on_tray_click(TrayClick click, bool released);
  // "open" shows the window; "quit" asks the caller to end the program.
  MenuOutcome on_menu_event(std::string_view id);
  // A second launch: shows the window and returns the deep link to hand to
  // the page, when its first argument is one.
  std::optional<std::string> on_second_instance(const std::vector<std::string>& args);

  bool shown() const { return shown_.load(); }

 private:
  std::function<MainWindow*()> window_;
  std::atomic<bool> shown_{false};
};

// The argument as a deep link: it starts with "quorvane://" in any case, has
// at most 2,048 bytes and no control character; nullopt otherwise.
std::optional<std::string> deep_link_argument(std::string_view argument);

// True for the window's own pages: quorvane://localhost and its paths. Only
// these may call the shell's commands; the view never navigates elsewhere.
bool is_own_page(std::string_view uri);

}  // namespace shell
