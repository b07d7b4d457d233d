/*
 * Measures the peak memory of the processes below a root pid while a callable runs. The callable
 * stays on the calling thread while a second thread repeatedly rebuilds a pid-to-parent map from
 * /proc, sums the descendants and raises a shared atomic peak. The result is a maximum over
 * samples, so a spike between two samples goes unseen.
 */
#include "support/tree_memory.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace qtest {
namespace {

namespace fs = std::filesystem;

// The resident anonymous KiB of a process, or 0 when it has gone.
long long private_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long long kib = 0;
  while (status >> key) {
    if (key == "RssAnon:") return (status >> kib) ? kib : 0;
    // Dropping the rest of the line makes the next read start at a key again.
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// The summed resident KiB (or private KiB alone) of the processes below
// `root` right now: the parent of every process first, then the memory of the
// descendants alone. A process that ends meanwhile simply drops out.
long long tree_rss_now(pid_t root, long page_kib, bool private_only) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')': "12 (a) b) S 7" yields state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  long long total = 0;
  for (const auto& [pid, ppid] : parent) {
    bool below = false;
    // Climbing starts at the parent, which leaves the root itself out. With root 10 and 30 under
    // 20 under 10, up goes 20, then 10, and matches.
    for (auto up = ppid; up > 1 && !below;) {
      below = up == root;
      const auto next = parent.find(up);
      up = next == parent.end() ? 0 : next->second;
    }
    if (!below) continue;
    if (private_only) {
      total += private_kib(pid);
      continue;
    }
    // statm counts in pages, hence the factor: 300 resident pages of 4 KiB add 1200.
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long long size = 0, resident = 0;
    if (statm >> size >> resident) total += resident * page_kib;
  }
  return total;
}

long long peak_tree(pid_t root, const std::function<void()>& work, int period_ms, bool private_only) {
  std::atomic<bool> done{false};
  std::atomic<long long> peak{0};
  std::thread sampler([&] {
    const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
    while (!done) {
      // A separate load and store suffice because only this thread writes peak.
      peak = std::max(peak.load(), tree_rss_now(root, page_kib, private_only));
      std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
  });
  // Joining must precede unwinding too, since destroying a joinable std::thread terminates the
  // program. It can wait out one last sleep of period_ms.
  auto stop = [&] {
    done = true;
    sampler.join();
  };
  try {
    work();
  } catch (...) {
    stop();
    throw;
  }
  stop();
  return peak;
}

}  // namespace

long long peak_tree_rss_kib(pid_t root, const std::function<void()>& work, int period_ms) {
  return peak_tree(root, work, period_ms, false);
}

long long peak_tree_private_kib(pid_t root, const std::function<void()>& work, int period_ms) {
  return peak_tree(root, work, period_ms, true);
}

}  // namespace qtest
