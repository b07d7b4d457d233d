/*
 * Opens the engine database, puts its schema in place before handing out the connection, and loads
 * settings through it.
 */
#include "server/settings_store.h"

#include <nlohmann/json.hpp>

#include "pellowin_core/settings.h"
#include "server/db.h"

namespace server {

base::Connection settings_db() {
  auto db = get_db();
  init_db(db);
  return db;
}

nlohmann::ordered_json current_settings() {
  auto db = settings_db();
  return pellowin_core::load_settings(db);
}

}  // namespace server
