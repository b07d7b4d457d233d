#include "domain/rendering/process_runners.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <fstream>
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

// The process's encodes side by side: how many run and the bytes their
// estimates hold, and how many wait for a place (work done ahead lets them
// go first).
class EncodeBudget {
 public:
  static EncodeBudget& get() {
    static EncodeBudget budget;
    return budget;
  }

  bool fits(std::size_t bytes) const {
    return running_ == 0 || (running_ < side_by_side_encodes() && bytes_ + bytes <= encode_memory_budget());
  }

  void take(std::size_t bytes) {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.wait(lock, [&] { return fits(bytes); });
    --waiting_;
    hold(bytes);
  }

  bool try_take(std::size_t bytes) {
    std::lock_guard lock(mu_);
    if (waiting_ > 0 || !fits(bytes)) return false;
    hold(bytes);
    return true;
  }

  bool take_when_idle(std::size_t bytes, const std::function<bool()>& stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop()) return false;
      if (waiting_ == 0 && fits(bytes)) break;
      changed_.wait(lock);
    }
    hold(bytes);
    return true;
  }

  void give(std::size_t bytes) {
    std::lock_guard lock(mu_);
    --running_;
    bytes_ -= bytes;
    changed_.notify_all();
  }

  void wake() {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }

 private:
  void hold(std::size_t bytes) {
    ++running_;
    bytes_ += bytes;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t running_ = 0, bytes_ = 0, waiting_ = 0;
};

// Whether this thread runs within a slot of its own.
thread_local bool holds_encode_slot = false;

// MemAvailable of /proc/meminfo, in bytes; nullopt when unreadable.
std::optional<std::size_t> available_memory() {
  std::ifstream in("/proc/meminfo");
  for (std::string name; in >> name;) {
    std::size_t kib = 0;
    if (name == "MemAvailable:" && in >> kib) return kib * 1024;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::size_t encode_memory_bytes(int width, int height, const std::string& pix_fmt, std::optional<long> frames,
                                std::size_t cores) {
  const double pixels = static_cast<double>(std::max(width, 0)) * std::max(height, 0);
  const double per_pixel = pix_fmt.starts_with("yuv444") ? 3.0 : pix_fmt.starts_with("yuv422") ? 2.0 : 1.5;
  const double threads = 1.5 * static_cast<double>(std::max<std::size_t>(cores, 1));
  // Measured on libx264 at 720p and 1080p ("slow" 4:4:4 beside "medium"
  // 4:2:0, on 2 and 8 cores), in frames of the encode's own size: a long
  // encode holds about 120 whatever the threads and 9 more per thread; one
  // of a few frames holds what its threads set up and about 5 for each frame
  // it is given, as it never fills its look-ahead. Two seconds fill it.
  double held = 120.0 + 9.0 * threads;
  if (frames) held = std::min(held, 20.0 + 3.75 * threads + 5.0 * static_cast<double>(std::max(*frames, 0L)));
  return static_cast<std::size_t>(pixels * per_pixel * held);
}

std::size_t encode_memory_budget() {
  static const std::size_t budget = [] {
    constexpr std::size_t cap = std::size_t{2} << 30;
    const auto available = available_memory();
    return available ? std::min(cap, *available / 2) : cap;
  }();
  return budget;
}

EncodeSlot::EncodeSlot(std::size_t bytes) : bytes_(bytes) {
  if (holds_encode_slot) return;
  EncodeBudget::get().take(bytes);
  held_ = holds_encode_slot = true;
}

EncodeSlot::EncodeSlot(std::size_t bytes, Idle) : bytes_(bytes), held_(true) { holds_encode_slot = true; }

EncodeSlot::~EncodeSlot() {
  if (!held_) return;
  holds_encode_slot = false;
  EncodeBudget::get().give(bytes_);
}

std::unique_ptr<EncodeSlot> EncodeSlot::when_idle(std::size_t bytes, const std::function<bool()>& stop) {
  if (holds_encode_slot || !EncodeBudget::get().take_when_idle(bytes, stop)) return nullptr;
  return std::unique_ptr<EncodeSlot>(new EncodeSlot(bytes, Idle{}));
}

void wake_idle_waiters() { EncodeBudget::get().wake(); }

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
                      const std::function<void(std::size_t index, base::ProcessResult& result)>& on_done,
                      std::vector<std::size_t> bytes) {
  const std::size_t limit = std::max<std::size_t>(1, max_running);
  // Within a caller's own slot, its commands share it, as before.
  if (holds_encode_slot) bytes.clear();
  const bool slots = !bytes.empty();
  if (slots && bytes.size() != commands.size()) throw std::invalid_argument("run_side_by_side: one size per command");
  auto& budget = EncodeBudget::get();
  // A place in the budget for command i: waited for when none of this
  // run's commands is running (none of them could free one), else taken
  // only when free now.
  const auto place = [&](std::size_t i, bool none_running) {
    if (!slots) return true;
    if (!none_running) return budget.try_take(bytes[i]);
    budget.take(bytes[i]);
    return true;
  };
  std::set<std::size_t> held;  // the commands holding a place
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
    for (auto& run : running) {
      if (run.reader.joinable()) run.reader.join();
    }
    running.clear();  // a child without a reader is killed and reaped here
    for (const std::size_t i : held) budget.give(bytes[i]);
    held.clear();
  };
  try {
    while (next_done < commands.size()) {
      while (next < commands.size() && running.size() < limit && place(next, running.empty())) {
        if (slots) held.insert(next);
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
          const std::size_t index = it->index;
          finished.emplace(index, std::move(it->result));
          it = running.erase(it);
          if (held.erase(index) > 0) budget.give(bytes[index]);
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
