#pragma once
// Waits of the tests that a busy machine stretches: a limit is what the wait
// needs with a core to spare, times how busy the machine is now (the
// one-minute load over the cores this process may use, at most
// kMostLoadStretch), judged again while the wait goes on, as the load moves.
#include <chrono>
#include <functional>

namespace qtest {

// The largest stretch of a test's limit: past it a wait that has not ended is
// taken for one that never will.
inline constexpr double kMostLoadStretch = 10.0;

// `limit` stretched by the machine's load now.
std::chrono::milliseconds load_stretched(std::chrono::milliseconds limit);

// Calls `condition` every `period` until it returns true; false once `limit`,
// stretched by the load (judged again at every call), has passed since the
// wait began and the condition is still false.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds period = std::chrono::milliseconds(20));

}  // namespace qtest
