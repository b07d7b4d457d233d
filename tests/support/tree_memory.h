#pragma once
// The resident memory of a process tree, as a test or benchmark sees it from
// outside: a sampler walks /proc and sums the memory of every process below a
// root that is alive at the same moment, keeping the largest sum.
#include <sys/types.h>

#include <functional>

namespace qtest {

// The largest sum, in KiB, of the resident memory of every descendant of
// `root` (not `root` itself) alive together, sampled every `period_ms` while
// `work` runs. Rethrows what `work` throws.
long long peak_tree_rss_kib(pid_t root, const std::function<void()>& work, int period_ms = 50);

// The same for the descendants' private memory alone (resident anonymous
// pages): the pages of the programs and libraries they map are left out,
// since how many of those stay resident follows the machine's memory
// pressure, not the work.
long long peak_tree_private_kib(pid_t root, const std::function<void()>& work, int period_ms = 50);

}  // namespace qtest
