/*
 * Reads and writes the peers' base URLs in the connection_registry table. The two lookups treat a
 * database error as missing data, while the two changes let it reach the caller and run in an
 * immediate transaction, which takes the write lock at the start. No result is cached, so a change
 * is seen by the next lookup.
 */
#include "server/connections/registry.h"

#include "base/time_text.h"
#include "server/db.h"

namespace server::connections {

std::string get_base_url(const std::string& connection_id) {
  std::optional<std::string> url;
  // A missing row, a null or empty URL and a failed query all leave `url` without a usable value,
  // so one check below covers them.
  try {
    auto db = get_db();
    if (auto row = db.query_one("SELECT base_url FROM connection_registry WHERE connection_id = ?", {connection_id}))
      url = row->text("base_url");
  } catch (const std::exception&) {
    url.reset();
  }
  if (!url || url->empty()) throw ConnectionNotFound("No connection registry entry for '" + connection_id + "'");
  return *url;
}

std::map<std::string, std::string> list_base_urls() {
  std::map<std::string, std::string> out;
  try {
    auto db = get_db();
    for (const auto& row : db.query("SELECT connection_id, base_url FROM connection_registry ORDER BY connection_id"))
      out[*row.text("connection_id")] = row.text("base_url").value_or("");
  } catch (const std::exception&) {
    // Discards rows already collected, so a failure midway never passes for a shorter registry.
    return {};
  }
  return out;
}

void set_base_url(const std::string& connection_id, const std::string& base_url, bool overwrite) {
  auto db = get_db();
  std::string now = base::iso_utc();
  base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    if (overwrite) {
      c.execute(
          "INSERT INTO connection_registry (connection_id, base_url, source, updated_at) VALUES (?, ?, 'manual', ?) "
          "ON CONFLICT(connection_id) DO UPDATE SET base_url = excluded.base_url, source = 'manual', "
          "updated_at = excluded.updated_at",
          {connection_id, base_url, now});
    } else {
      // A row whose base URL is empty still counts as existing: it stays, and get_base_url() goes
      // on throwing for it.
      c.execute(
          "INSERT OR IGNORE INTO connection_registry (connection_id, base_url, source, updated_at) "
          "VALUES (?, ?, 'manual', ?)",
          {connection_id, base_url, now});
    }
  });
}

void clear_base_url(const std::string& connection_id) {
  auto db = get_db();
  base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    c.execute("DELETE FROM connection_registry WHERE connection_id = ?", {connection_id});
  });
}

}  // namespace server::connections
