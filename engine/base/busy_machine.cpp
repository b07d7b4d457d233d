#include "base/busy_machine.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

namespace base {

double busy_machine_stretch(double load, unsigned cores, double most) {
  if (cores == 0 || !std::isfinite(load)) return 1.0;
  return std::clamp(load / cores, 1.0, std::max(1.0, most));
}

double busy_machine_stretch(double most) {
  double load = 0;
  std::ifstream in("/proc/loadavg");
  if (!(in >> load)) return 1.0;
  return busy_machine_stretch(load, std::max(1u, std::thread::hardware_concurrency()), most);
}

}  // namespace base
