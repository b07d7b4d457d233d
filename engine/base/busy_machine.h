#pragma once
// How busy this machine is, for limits on CPU-bound work that a user's busy
// machine should stretch rather than fail.

namespace base {

// How many times longer CPU-bound work (a browser starting, loading and
// seeking a page) takes now than with a core to spare for it: `load` (the
// one-minute load average) over the `cores`, never below 1 nor above `most`;
// 1 when either is unknown.
double busy_machine_stretch(double load, unsigned cores, double most);
// The same for this machine now (from /proc/loadavg; 1 when that cannot be read).
double busy_machine_stretch(double most);

}  // namespace base
