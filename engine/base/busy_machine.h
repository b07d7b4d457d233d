#pragma once
// How busy this machine is, for limits on CPU-bound work that a user's busy
// machine should stretch rather than fail.

#include <chrono>

namespace base {

// How many times longer CPU-bound work (a browser starting, loading and
// seeking a page) takes now than with a core to spare for it: `load` (the
// one-minute load average) over the `cores`, never below 1 nor above `most`;
// 1 when either is unknown.
double busy_machine_stretch(double load, unsigned cores, double most);
// The same for this process now: the load from /proc/loadavg (1 when that
// cannot be read) over usable_cores().
double busy_machine_stretch(double most);

// `limit` times `stretch`, to the millisecond below.
std::chrono::milliseconds stretched(std::chrono::milliseconds limit, double stretch);

// The cores this process may run on (its affinity: a machine's share given
// to it by taskset or a container's cpuset), at least 1.
unsigned usable_cores();

}  // namespace base
