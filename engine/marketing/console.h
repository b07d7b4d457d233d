#pragma once
// The render child's console: progress lines for people, path lines, event
// lines for the engine and the one error line of a failed render, all on
// standard output and flushed at once, so the engine sees them in the order
// they were written. On a terminal style marks ("[green]...[/green]") become
// colours; on a pipe they are dropped and any other bracketed text stays.
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marketing {

// `message` as the console writes it: style marks turned into colours when
// `terminal`, else removed. Text in other brackets ("[tts+lipsync]") stays.
std::string _console_text(std::string_view message, bool terminal);

// One progress line.
void _print(std::string_view message);

// `prefix` and `path` on one line, never broken, so a log view can link the
// whole path; a prefix starting with a line break gives an empty line first.
void _print_path(std::string_view prefix, const std::string& path);

// One line of an outside program's output, written as it came: brackets in
// it are text, not styles.
void _print_verbatim(std::string_view line);

// Lines held back from the console until it is their turn, then let through
// as they come. Any thread may open it; its lines stay in order.
class ConsoleGate {
 public:
  ConsoleGate() = default;
  ConsoleGate(const ConsoleGate&) = delete;
  ConsoleGate& operator=(const ConsoleGate&) = delete;

  // Writes the lines held so far where the calling thread's lines go, and
  // from then on lets every line through there as it comes.
  void open();
  // The lines held and not yet written, each ended by a line break.
  std::string take();
  // One or more whole lines.
  void write(const std::string& text);

 private:
  std::mutex mu_;
  std::string lines_;
  bool open_ = false;
  ConsoleGate* target_ = nullptr;  // where an open gate writes; none is the console itself
};

// While it lives, the console lines of the thread that made it (progress,
// path, event and verbatim lines) go into a gate instead of the console
// (its own unless one is given), so work done side by side can print each
// item's lines together, none split or mixed with another item's, and the
// item whose turn it is can print as it goes. Captures nest: the inner one
// gathers.
class ConsoleCapture {
 public:
  ConsoleCapture();
  explicit ConsoleCapture(ConsoleGate& gate);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The lines gathered since the last take and not let through.
  std::string take() { return gate_->take(); }

 private:
  ConsoleGate own_;
  ConsoleGate* gate_;
  ConsoleGate* outer_;
};

// Writes lines gathered by a ConsoleCapture to the console at once (to the
// enclosing capture when there is one).
void _print_captured(const std::string& lines);

// One event line (the render event format). Any failure, an unknown event
// name included, is swallowed: reporting never fails a render.
void _emit_event(std::string_view event, const nlohmann::ordered_json& fields);

// A stage boundary: "phase {name}" (then " — " and `detail`) and a
// "phase_started" event, also when the stage only reuses its cached result,
// so a watcher can tell an idle stage from a stalled one.
void _phase(const std::string& name, const std::string& detail = "");

// A reused render node: "  skip (cached) {node_id}" (then " " and `detail`
// when there is one) and a "node_reused" event with node_id, kind and
// reason_code.
void _skip_cached(const std::string& node_id, const std::string& kind, const std::string& detail = "",
                  const std::string& reason_code = "exact_match");

// Prints the error line of `failure` and returns the exit code: a delegated
// command that failed gives "Command failed: exit code N" and N (1 for 0);
// anything else "Error: " and its message exactly as made, and 1.
int _report_error(const std::exception& failure);

// The command line's error report: _report_error, then the process ends
// with its exit code.
[[noreturn]] void _handle_error(const std::exception& failure);

// ---- Render errors of the pipeline ------------------------------------------

// No avatar engine to send the job to.
class PellowinPluginRequiredError : public std::runtime_error {
 public:
  explicit PellowinPluginRequiredError(const std::string& operation);
};

// The avatar engine took the job and did not finish it within the deadline.
class PellowinJobTimedOutError : public std::runtime_error {
 public:
  PellowinJobTimedOutError(const std::string& operation, const std::string& detail);
};

// The avatar engine's own worker failed on an accepted job.
class PellowinJobFailedError : public std::runtime_error {
 public:
  PellowinJobFailedError(const std::string& operation, const std::string& detail);
};

// Raised after the clips that could be composited were: missing effects end
// the render with an error instead of a finished take.
class EffectsCompositingError : public std::runtime_error {
 public:
  explicit EffectsCompositingError(std::vector<std::pair<std::string, std::string>> failures);
  const std::vector<std::pair<std::string, std::string>>& failures() const { return failures_; }

 private:
  std::vector<std::pair<std::string, std::string>> failures_;
};

// One ffmpeg expression of a filter graph. Its escaped form puts a backslash
// before every comma, so a comma inside the expression does not separate
// filters.
class FcExpr {
 public:
  explicit FcExpr(std::string raw) : raw_(std::move(raw)) {}
  const std::string& str() const { return raw_; }
  std::string escaped() const;

 private:
  std::string raw_;
};

}  // namespace marketing
