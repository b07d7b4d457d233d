#include "domain/rendering/process_runners.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/media_tools.h"

namespace domain::rendering {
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

namespace {

// One command of a side-by-side run: its child, the output its reader thread
// gathers, and whether that thread has reaped it (guarded by the run's mutex,
// so the child is never signalled once its id may have been reused).
struct SideBySideChild {
  std::size_t index = 0;
  std::unique_ptr<base::ChildProcess> child;
  base::ProcessResult result;
  bool reaped = false;
  std::thread reader;
};

}  // namespace

void run_side_by_side(const std::vector<Argv>& commands, std::size_t max_running,
                      const std::function<void(std::size_t index)>& on_start,
                      const std::function<void(std::size_t index, base::ProcessResult& result)>& on_done) {
  const std::size_t limit = std::max<std::size_t>(1, max_running);
  std::mutex mu;
  std::condition_variable ended;
  std::list<SideBySideChild> running;  // stable addresses for the reader threads
  std::map<std::size_t, base::ProcessResult> finished;
  std::size_t next = 0, next_done = 0;

  const auto stop_all = [&] {
    {
      std::lock_guard lock(mu);
      for (auto& run : running)
        if (!run.reaped && run.child) run.child->kill_group(SIGKILL);
    }
    for (auto& run : running)
      if (run.reader.joinable()) run.reader.join();
    running.clear();  // a child without a reader is killed and reaped here
  };
  try {
    while (next_done < commands.size()) {
      while (next < commands.size() && running.size() < limit) {
        if (on_start) on_start(next);
        auto& run = running.emplace_back();
        run.index = next;
        run.child = std::make_unique<base::ChildProcess>(spec_for(commands[next], true));
        ++next;
        run.reader = std::thread([&mu, &ended, &run] {
          run.child->pump_raw([&](std::string_view chunk, bool is_err) {
            (is_err ? run.result.error : run.result.output).append(chunk);
          });
          std::lock_guard lock(mu);
          run.result.exit_code = run.child->wait();
          run.reaped = true;
          ended.notify_all();
        });
      }
      {
        std::unique_lock lock(mu);
        ended.wait(lock, [&] {
          return std::any_of(running.begin(), running.end(), [](const SideBySideChild& r) { return r.reaped; });
        });
        for (auto it = running.begin(); it != running.end();) {
          if (!it->reaped) {
            ++it;
            continue;
          }
          it->reader.join();  // past its last use of the lock
          finished.emplace(it->index, std::move(it->result));
          it = running.erase(it);
        }
      }
      for (auto done = finished.find(next_done); done != finished.end(); done = finished.find(next_done)) {
        base::ProcessResult result = std::move(done->second);
        finished.erase(done);
        if (on_done) on_done(next_done, result);
        ++next_done;
      }
    }
  } catch (...) {
    stop_all();
    throw;
  }
}

std::size_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&allowed))
                             : std::thread::hardware_concurrency();
  return std::max<std::size_t>(cores, 1);
}

std::size_t side_by_side_encodes() {
  // One per core: much of a render's work (decoding, filters, the scene
  // renderers) runs on one thread, and a second encode fills the core the
  // first leaves idle; past four, memory grows faster than the gain.
  return std::min<std::size_t>(usable_cores(), 4);
}

CaptureRunner StoppableCapture::runner() {
  return [this](const Argv& argv) { return run(argv); };
}

base::ProcessResult StoppableCapture::run(const Argv& argv) {
  base::ChildProcess child(spec_for(argv, true));
  // Let go of the child before it is destroyed, however the run ends; a
  // reaped child is never signalled (its status is read under the lock).
  struct Forget {
    StoppableCapture& self;
    ~Forget() {
      std::lock_guard lock(self.mu_);
      self.running_ = nullptr;
    }
  } forget{*this};
  {
    std::lock_guard lock(mu_);
    if (stopped_) child.kill_group(SIGKILL);
    running_ = &child;
  }
  base::ProcessResult result;
  child.pump_raw([&](std::string_view chunk, bool is_err) { (is_err ? result.error : result.output).append(chunk); });
  std::lock_guard lock(mu_);
  result.exit_code = child.wait();
  return result;
}

void StoppableCapture::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (running_) running_->kill_group(SIGKILL);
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
      if (!is_stderr) on_line(line);
    });
    return child.wait();
  };
}

}  // namespace domain::rendering
