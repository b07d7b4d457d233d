#pragma once
// Test-only hooks of the composition render core; product code never
// includes this.
namespace server::hyperframes_runtime::testing {

// The pause between two attempts (3.0 s unless changed).
void set_retry_delay_seconds(double seconds);

}  // namespace server::hyperframes_runtime::testing
