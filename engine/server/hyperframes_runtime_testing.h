#pragma once
// Test-only hooks of the composition render runtime; product code never
// includes this.
namespace server::hyperframes_runtime::testing {

// The pause between two attempts (3.0 s unless changed).
void set_retry_delay_seconds(double seconds);

// Ends every render job of this process and forgets every status, as a new
// process starts: a test's statuses never leak into the next one.
void reset_registry();

}  // namespace server::hyperframes_runtime::testing
