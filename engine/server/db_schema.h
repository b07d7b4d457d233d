#pragma once
// The creation script of the engine database: every table and the indexes
// that do not depend on upgraded columns, each statement conditional
// ("IF NOT EXISTS"). Columns added later live in the upgrade steps of db.cpp,
// so on every database they sit after the script's own columns.
#include <string_view>

namespace server {

// The whole script, one multi-statement text of our own (no outside input).
std::string_view schema_script();

}  // namespace server
