#pragma once
// Test-only hook of the data folders; product code never includes this.

namespace pellowin_core::testing {

// The next DATA_DIR() and APP_DATA_DIR() read the environment again
// (PELLOWIN_DATA_DIR), as a fresh process would. Folders handed out before
// stay valid, holding the old values.
void reread_data_folders();

}  // namespace pellowin_core::testing
