/*
 * Turns the machine's load average and the cores open to this process into a factor of at least 1,
 * by which callers can lengthen time limits.
 */
#include "base/busy_machine.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

namespace base {

double busy_machine_stretch(double load, unsigned cores, double most) {
  if (cores == 0 || !std::isfinite(load)) return 1.0;
  // Load 12 on 8 cores gives 1.5. A `most` below 1 is raised to 1, because std::clamp needs its
  // bounds in order.
  return std::clamp(load / cores, 1.0, std::max(1.0, most));
}

double busy_machine_stretch(double most) {
  double load = 0;
  std::ifstream in("/proc/loadavg");
  if (!(in >> load)) return 1.0;
  return busy_machine_stretch(load, usable_cores(), most);
}

std::chrono::milliseconds stretched(std::chrono::milliseconds limit, double stretch) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * stretch));
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace base
