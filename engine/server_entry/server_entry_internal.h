#pragma once
// The start-up steps of the mode switch; only server_entry.cpp and its tests
// call them.
namespace server_entry::detail {

// Makes the data-root folders and sets the path defaults from
// QUORVANE_DATA_DIR (blank counts as absent) in the process environment, for
// this engine and its children. Throws std::filesystem::filesystem_error
// when a folder cannot be made.
void data_paths();

// Settles the installed mode (an absent TESSARINE_MODE becomes "installed",
// base::env::settle_installed_mode); in installed mode exports the tool paths,
// or records the failure in QUORVANE_COMPONENT_ERROR.
void provision_installed_components();

// Outside installed mode: the tools of the checkout the engine was built from
// (freeze::checkout_tools) into the process environment, each only when its
// variable is absent.
void checkout_tools();

}  // namespace server_entry::detail
