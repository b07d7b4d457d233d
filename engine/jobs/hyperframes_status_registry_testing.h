#pragma once
// Test-only hooks of the composition status registry; product code never
// includes this.
namespace server::hyperframes_runtime::testing {

// Ends every render job of this process and forgets every status, as a new
// process starts: a test's statuses never leak into the next one.
void reset_registry();

}  // namespace server::hyperframes_runtime::testing
