#pragma once
// Test seam of the completion: a call once a render's row says it is
// finalizing and before its thumbnail, archive and takes are made, where a
// test holds the completion to act in that span (a Stop, a second request).
#include <functional>

namespace jobs::render_completion::testing {

void set_before_finishing(std::function<void()> hook);

}  // namespace jobs::render_completion::testing
