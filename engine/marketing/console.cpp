/*
 * Sends progress, event and error lines to standard output or into a gate that the calling thread
 * has set. The printers build whole lines and hand them to write_text, which follows the
 * thread-local console_sink. ConsoleCapture swaps that pointer while it lives, and a ConsoleGate
 * holds text until it is taken or the gate is opened. An open gate passes lines to the sink of the
 * thread that opened it, so gates can be chained.
 */
#include "marketing/console.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/rendering/render_events.h"
#include "pellowin_core/runner.h"

namespace marketing {

namespace {

struct Style {
  std::string_view name;
  std::string_view ansi;
};

// The order of the entries does not matter, because a match needs "]" right after the name: "[bold
// cyan]" fails against "bold", whose next character is a blank.
constexpr std::array<Style, 8> kStyles{{{"bold cyan", "\x1b[1;36m"},
                                        {"bold green", "\x1b[1;32m"},
                                        {"cyan", "\x1b[36m"},
                                        {"dim", "\x1b[2m"},
                                        {"green", "\x1b[32m"},
                                        {"yellow", "\x1b[33m"},
                                        {"red", "\x1b[31m"},
                                        {"bold", "\x1b[1m"}}};

// The gate of this thread's capture, when one is open.
thread_local ConsoleGate* console_sink = nullptr;

// Whole text of one or more lines in one write, so lines of threads that
// print at once are never split.
void write_to(ConsoleGate* gate, const std::string& text) {
  // The gate is a parameter instead of console_sink, so an open gate can write to its stored
  // target from whichever thread calls it.
  if (gate) {
    gate->write(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output into a pipe is block buffered, so without the flush lines would reach the
  // reader late.
  std::fflush(stdout);
}

void write_text(const std::string& text) { write_to(console_sink, text); }

void write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_text(line);
}

bool stdout_is_terminal() {
  // Asked once per process; initialisation of a function's static is thread-safe, so threads may
  // print at the same time.
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

}  // namespace

// "[green]ok[/green] [tts]" becomes "ok [tts]" on a pipe. On a terminal the closing mark turns
// into a full reset, so it ends whatever style is active, not just the one it names.
std::string _console_text(std::string_view message, bool terminal) {
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    bool matched = false;
    if (message[i] == '[') {
      const bool closing = i + 1 < message.size() && message[i + 1] == '/';
      // name_at never exceeds message.size(), where substr gives an empty view instead of
      // throwing. The second substr below runs after the name has matched, so its start is in
      // range too.
      const std::size_t name_at = i + (closing ? 2 : 1);
      for (const auto& style : kStyles) {
        if (message.substr(name_at, style.name.size()) == style.name &&
            message.substr(name_at + style.name.size(), 1) == "]") {
          if (terminal) out += closing ? std::string_view("\x1b[0m") : style.ansi;
          i = name_at + style.name.size() + 1;
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += message[i++];
  }
  return out;
}

void _print(std::string_view message) { write_line(_console_text(message, stdout_is_terminal())); }

void _print_verbatim(std::string_view line) { write_line(line); }

void ConsoleGate::open() {
  // The sink belongs to the calling thread, so the thread that opens the gate decides where its
  // lines go, whichever threads write to it later.
  ConsoleGate* target = console_sink;
  std::lock_guard lock(mu_);
  if (open_) return;
  // Held lines go out under the same lock that sets open_, so a thread writing meanwhile waits and
  // its line lands after them. A second open() returns above and keeps the first target.
  if (!lines_.empty()) write_to(target, std::exchange(lines_, std::string()));
  open_ = true;
  target_ = target;
}

// Empties the gate but leaves it open or closed as it was; an open gate has nothing held, so this
// gives an empty string.
std::string ConsoleGate::take() {
  std::lock_guard lock(mu_);
  return std::exchange(lines_, std::string());
}

void ConsoleGate::write(const std::string& text) {
  // Held while writing through, so an open gate's lines keep their order.
  std::lock_guard lock(mu_);
  if (open_)
    write_to(target_, text);
  else
    lines_.append(text);
}

// outer_ is read before the body replaces the sink, which is what lets captures nest.
ConsoleCapture::ConsoleCapture() : gate_(&own_), outer_(console_sink) { console_sink = gate_; }

ConsoleCapture::ConsoleCapture(ConsoleGate& gate) : gate_(&gate), outer_(console_sink) { console_sink = gate_; }

// The sink is thread-local, so a capture must end on the thread that made it, and nested ones in
// reverse order; otherwise a stale pointer would be put back.
ConsoleCapture::~ConsoleCapture() { console_sink = outer_; }

void _print_captured(const std::string& lines) {
  if (!lines.empty()) write_text(lines);
}

void _print_path(std::string_view prefix, const std::string& path) {
  // Lines are never wrapped here, so the path stays whole on its line.
  std::string_view rest = prefix;
  // One leading line break is split off and written as a line of its own. The path is joined after
  // the style marks are handled, so brackets in it stay.
  if (!rest.empty() && rest.front() == '\n') {
    write_line("");
    rest.remove_prefix(1);
  }
  write_line(_console_text(rest, stdout_is_terminal()) + path);
}

void _emit_event(std::string_view event, const nlohmann::ordered_json& fields) {
  try {
    write_line(domain::rendering::format_render_event(event, fields));
  } catch (const std::exception&) {
    // An event is a convenience for the engine; the human line stands alone.
  }
}

void _phase(const std::string& name, const std::string& detail) {
  _print("[bold cyan]phase[/bold cyan] " + name + (detail.empty() ? "" : " — " + detail));
  // The event gets the plain name and detail, without marks; reason_code is left out when there is
  // no detail.
  nlohmann::ordered_json fields{{"node_id", name}, {"kind", "phase"}};
  if (!detail.empty()) fields["reason_code"] = detail;
  _emit_event("phase_started", fields);
}

void _skip_cached(const std::string& node_id, const std::string& kind, const std::string& detail,
                  const std::string& reason_code) {
  // `detail` appears in the printed line alone; the event carries `reason_code` instead.
  _print("  [dim]skip (cached)[/dim] " + node_id + (detail.empty() ? "" : " " + detail));
  _emit_event("node_reused", {{"node_id", node_id}, {"kind", kind}, {"reason_code", reason_code}});
}

int _report_error(const std::exception& failure) {
  if (const auto* command = dynamic_cast<const pellowin_core::PellowinCommandError*>(&failure)) {
    const int code = command->returncode();
    _print("[red]Command failed[/red]: exit code " + std::to_string(code));
    // A failed command that reports 0 must not let the process end as a success, so 0 becomes 1
    // while the printed line still says 0.
    return code == 0 ? 1 : code;
  }
  // The message is written as made: brackets in it are text, not styles.
  const bool terminal = stdout_is_terminal();
  write_line((terminal ? _console_text("[red]Error: [/red]", true) : std::string("Error: ")) + failure.what());
  return 1;
}

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run;
// whatever they must clean up has to be done before this call.
void _handle_error(const std::exception& failure) {
  const int code = _report_error(failure);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

PellowinPluginRequiredError::PellowinPluginRequiredError(const std::string& operation)
    : std::runtime_error(operation +
                         " requires the pellowin plugin service to be running (checked via "
                         "pellowin_client.is_available()) — there is no in-process fallback.") {}

PellowinJobTimedOutError::PellowinJobTimedOutError(const std::string& operation, const std::string& detail)
    : std::runtime_error(operation + " timed out: " + detail) {}

PellowinJobFailedError::PellowinJobFailedError(const std::string& operation, const std::string& detail)
    : std::runtime_error(operation + " failed on the pellowin engine: " + detail) {}

namespace {

// Two failures, "a" with "x" and "b" with "y", give "2 effect clip(s) failed to composite: a: x;
// b: y".
std::string compositing_message(const std::vector<std::pair<std::string, std::string>>& failures) {
  std::string joined;
  for (const auto& [clip, reason] : failures) joined += (joined.empty() ? "" : "; ") + clip + ": " + reason;
  return std::to_string(failures.size()) + " effect clip(s) failed to composite: " + joined;
}

}  // namespace

// The base class is initialised before the member, so the message is built from `failures` before
// the list is moved away.
EffectsCompositingError::EffectsCompositingError(std::vector<std::pair<std::string, std::string>> failures)
    : std::runtime_error(compositing_message(failures)), failures_(std::move(failures)) {}

// "min(1,2)" becomes "min(1\,2)". The raw text is expected to hold plain commas, since each one
// gets a backslash whatever stands before it.
std::string FcExpr::escaped() const {
  std::string out;
  for (char c : raw_) {
    if (c == ',') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace marketing
