#pragma once
// The engine's registry of peer base URLs (table connection_registry). Every
// peer client looks its peer up here at every call; the connections API sets
// and clears rows by hand. Each operation opens its own connection; none
// creates the schema (start-up has).
#include <map>
#include <string>

#include "base/errors.h"

namespace server::connections {

// No usable row for a connection id.
Q_ERROR(ConnectionNotFound, base::Error);

// The base URL of `connection_id`. Throws ConnectionNotFound ("No connection
// registry entry for '<id>'") when there is no row, its base URL is empty,
// or the database cannot be read.
std::string get_base_url(const std::string& connection_id);

// Every row's id and base URL (empty ones too); empty when the database
// cannot be read.
std::map<std::string, std::string> list_base_urls();

// Stores a "manual" row. Over an existing row (with `overwrite`) it sets the
// base URL, the source and updated_at and keeps last_seen_at and the
// manifest; without `overwrite` an existing row of any source stays.
void set_base_url(const std::string& connection_id, const std::string& base_url, bool overwrite = true);

// Deletes the row of `connection_id`, of any source.
void clear_base_url(const std::string& connection_id);

}  // namespace server::connections
