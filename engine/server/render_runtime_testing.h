#pragma once
// Test seam: the runtime as a fresh engine process finds it (empty
// registries, the wait list read back from its table).
namespace server::render_runtime {

void reset_runtime_for_testing();

}  // namespace server::render_runtime
