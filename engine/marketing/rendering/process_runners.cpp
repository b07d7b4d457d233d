/*
 * Runs media commands as child processes, one at a time through three ready-made runners or
 * several at once through run_side_by_side. Each path builds its settings with spec_for, so they
 * share the process group rule and keep standard error apart from standard output.
 */
#include "marketing/rendering/process_runners.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>

#include "base/media_tools.h"

namespace marketing::rendering {
namespace {

base::ProcessSpec spec_for(const Argv& argv, bool capture) {
  base::ProcessSpec spec;
  spec.argv = base::media_tool_argv(argv);
  spec.capture = capture;
  spec.merge_stderr = false;
  spec.new_group = false;  // a Stop that kills the render's group reaches ffmpeg too
  return spec;
}

}  // namespace

// With three commands and a limit of two, 0 and 1 start, 0 is read to its end and reported, 2
// starts, then 1 is reported. on_done thus follows the command order even when a later child ends
// first.
void run_side_by_side(const std::vector<Argv>& commands, std::size_t max_running,
                      const std::function<void(std::size_t index)>& on_start,
                      const std::function<void(std::size_t index, base::ProcessResult& result)>& on_done) {
  // Only the oldest child is read at a time: a later one that fills its pipe
  // waits for its turn, which comes as soon as every earlier one has ended.
  std::deque<std::pair<std::size_t, std::unique_ptr<base::ChildProcess>>> running;
  std::size_t next = 0;
  // A limit of 0 would start nothing and then take the front of an empty queue.
  const std::size_t limit = std::max<std::size_t>(1, max_running);
  while (next < commands.size() || !running.empty()) {
    while (next < commands.size() && running.size() < limit) {
      if (on_start) on_start(next);
      running.emplace_back(next, std::make_unique<base::ChildProcess>(spec_for(commands[next], true)));
      ++next;
    }
    auto [index, child] = std::move(running.front());
    running.pop_front();
    base::ProcessResult result;
    child->pump_raw(
        [&](std::string_view chunk, bool is_err) { (is_err ? result.error : result.output).append(chunk); });
    result.exit_code = child->wait();
    if (on_done) on_done(index, result);
  }
}

std::size_t side_by_side_encodes() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when it cannot tell, which gives 1 here; 6 cores give 3, and
  // 16 give 4.
  return std::clamp<std::size_t>(cores / 2, 1, 4);
}

CommandRunner default_command_runner() {
  return [](const Argv& argv) { return base::run_process(spec_for(argv, false)).exit_code; };
}

CaptureRunner default_capture_runner() {
  return [](const Argv& argv) { return base::run_process(spec_for(argv, true)); };
}

StreamRunner default_stream_runner() {
  return [](const Argv& argv, const LineHandler& on_line) {
    base::ChildProcess child(spec_for(argv, true));
    child.pump([&](std::string_view line, bool is_stderr) {
      // Standard error lines are read as well but dropped here.
      if (!is_stderr) on_line(line);
    });
    return child.wait();
  };
}

}  // namespace marketing::rendering
