#pragma once
// The three ways the render's media steps run an outside program. Executors
// hold one of each they need, so tests can record or fake the commands; the
// defaults run the program for real. Children stay in the render's process
// group so that stopping a render also stops its ffmpeg.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace domain::rendering {

using Argv = std::vector<std::string>;

// Runs a command to its end with its output going to our console; returns
// the exit code. Throws base::ProcessError when it cannot start.
using CommandRunner = std::function<int(const Argv& argv)>;

// Runs a command to its end with standard output and error captured apart.
// Throws base::ProcessError when it cannot start.
using CaptureRunner = std::function<base::ProcessResult(const Argv& argv)>;

// Starts a command with standard output piped and standard error discarded,
// hands every output line to `on_line` as it arrives, then waits and returns
// the exit code. Throws base::ProcessError when it cannot start.
using LineHandler = std::function<void(std::string_view line)>;
using StreamRunner = std::function<int(const Argv& argv, const LineHandler& on_line)>;

// Runs `commands` as the capture runner does, at most `max_running` (at least
// 1) alive at once: command i starts right after `on_start(i)`, in order, as
// soon as any running one has ended. Starts and callbacks happen on the
// calling thread; each child's output is read on a thread of its own, so a
// full pipe never holds a child up. Results go to `on_done(i, result)` in
// command order, each once every earlier one has been handed over. An
// exception from a start or a callback ends the run and propagates; the
// commands still running are then killed and reaped. With `bytes`, one per
// command, command i also holds an EncodeSlot of bytes[i] while it runs.
void run_side_by_side(const std::vector<Argv>& commands, std::size_t max_running,
                      const std::function<void(std::size_t index)>& on_start,
                      const std::function<void(std::size_t index, base::ProcessResult& result)>& on_done,
                      std::vector<std::size_t> bytes = {});

// The cores this process may run on (a pinned render has fewer than the
// machine), at least one.
std::size_t usable_cores();

// How many encodes run side by side: one per usable core, at most four.
std::size_t side_by_side_encodes();

// The peak memory, in bytes, of one x264 encode of `width`x`height` frames in
// `pix_fmt` ("yuv444p", "yuv420p", ...) on `cores` cores: its look-ahead and
// references, and frames in flight that grow with its threads (1.5 per
// core). An encode of `frames` frames holds no more than those frames can
// fill, so a short piece costs far less than a long one; without `frames`,
// as much as any encode holds.
std::size_t encode_memory_bytes(int width, int height, const std::string& pix_fmt,
                                std::optional<long> frames = std::nullopt, std::size_t cores = usable_cores());

// The memory the encodes of one render may hold at once: half of what the
// machine has available when first asked, at most 2 GiB, so the render's
// whole tree stays within about 2.5 GiB.
std::size_t encode_memory_budget();

// A place for one encode among those the process runs side by side: at most
// side_by_side_encodes() at once and, together, at most
// encode_memory_budget() bytes by their estimates; one encode always runs,
// however large. Waits until it fits. A thread already holding a slot takes
// none again: what it starts runs within its own.
class EncodeSlot {
 public:
  explicit EncodeSlot(std::size_t bytes);
  ~EncodeSlot();
  EncodeSlot(const EncodeSlot&) = delete;
  EncodeSlot& operator=(const EncodeSlot&) = delete;

  // A slot taken only when one is free now and no EncodeSlot is waiting for
  // one (work done ahead gives way to the work due now); nullopt otherwise.
  // `stop` is asked while waiting for the budget to change: true gives up.
  static std::unique_ptr<EncodeSlot> when_idle(std::size_t bytes, const std::function<bool()>& stop);

 private:
  struct Idle {};
  EncodeSlot(std::size_t bytes, Idle);
  std::size_t bytes_ = 0;
  bool held_ = false;
};

// Wakes the threads waiting in EncodeSlot::when_idle, so they ask their stop.
void wake_idle_waiters();

// A capture runner for work started ahead that its caller may abandon:
// stop() kills (SIGKILL) the command running now, and any command started
// after it as soon as it starts; such a run returns the signal's exit code.
// One runner may serve one thread while another calls stop().
class StoppableCapture {
 public:
  CaptureRunner runner();
  void stop();

 private:
  base::ProcessResult run(const Argv& argv);

  std::mutex mu_;
  base::ChildProcess* running_ = nullptr;  // not yet reaped, while set
  bool stopped_ = false;
};

CommandRunner default_command_runner();
CaptureRunner default_capture_runner();
StreamRunner default_stream_runner();

}  // namespace domain::rendering
