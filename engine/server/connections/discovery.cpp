/*
 * Keeps the connections found by discovery in the connection_registry table and runs the discovery
 * pass. discover_connections hands the shared library a registry adapter and the peer list; the
 * library drives the pass through that adapter. The adapter holds no state of its own, so the
 * table is the one place where results live between calls.
 */
#include "server/connections/discovery.h"

#include "base/log.h"
#include "base/time_text.h"
#include "server/db.h"

namespace server::connections {

using tessarine_shared::ConnectionRegistryEntry;
using tessarine_shared::ConnectionSource::manual;
using tessarine_shared::ConnectionSource::pinned;
using tessarine_shared::ConnectionSource::probe;

namespace {

ConnectionRegistryEntry entry_of(const base::Row& row) {
  ConnectionRegistryEntry e;
  // The id is read without a fallback, so the row must have one. A NULL base URL or source becomes
  // "", while NULL times stay absent.
  e.connection_id = *row.text("connection_id");
  e.base_url = row.text("base_url").value_or("");
  e.source = row.text("source").value_or("");
  e.last_seen_at = row.text("last_seen_at");
  e.updated_at = row.text("updated_at");
  if (auto text = row.text("manifest_json"); text && !text->empty()) {
    // A manifest that is malformed or null is left unset, so one bad row does not make list() fail
    // for the others.
    auto manifest = nlohmann::json::parse(*text, nullptr, false);
    if (!manifest.is_discarded() && !manifest.is_null()) e.manifest = std::move(manifest);
  }
  return e;
}

}  // namespace

std::optional<ConnectionRegistryEntry> QuorvaneConnectionRegistry::get(const std::string& connection_id) {
  auto db = get_db();
  auto row = db.query_one("SELECT * FROM connection_registry WHERE connection_id = ?", {connection_id});
  if (!row) return std::nullopt;
  return entry_of(*row);
}

void QuorvaneConnectionRegistry::upsert(const ConnectionRegistryEntry& entry) {
  auto db = get_db();
  // Stays empty when the entry has no manifest, and the update below then replaces a manifest
  // stored earlier.
  std::optional<std::string> manifest_json;
  if (entry.manifest) manifest_json = entry.manifest->dump();
  // The immediate transaction takes the write lock before the source is read, so no other writer
  // can pin the row between the check and the insert.
  base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    auto existing = c.query_one("SELECT source FROM connection_registry WHERE connection_id = ?", {entry.connection_id});
    // The check applies to probe entries alone: a pinned or manual entry replaces whatever is
    // stored, and a probe may refresh an earlier probe.
    if (existing && entry.source == probe) {
      std::string source = existing->text("source").value_or("");
      // Leaves the whole row as it was, so a probe does not update the last-seen time or manifest
      // of a pinned or manual row either.
      if (source == pinned || source == manual) return;
    }
    c.execute(
        "INSERT INTO connection_registry (connection_id, base_url, source, last_seen_at, updated_at, manifest_json) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(connection_id) DO UPDATE SET base_url = excluded.base_url, "
        "source = excluded.source, last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at, "
        "manifest_json = excluded.manifest_json",
        {entry.connection_id, entry.base_url, entry.source, entry.last_seen_at, entry.updated_at, manifest_json});
  });
}

std::vector<ConnectionRegistryEntry> QuorvaneConnectionRegistry::list() {
  auto db = get_db();
  std::vector<ConnectionRegistryEntry> out;
  for (const auto& row : db.query("SELECT * FROM connection_registry ORDER BY connection_id"))
    out.push_back(entry_of(row));
  return out;
}

int QuorvaneConnectionRegistry::prune_stale_probes(double max_age_seconds) {
  // With a maximum age of 3600 at epoch second 10000, the cutoff is 6400: a probe last seen at
  // 6000 is deleted, one seen at exactly 6400 stays.
  const double cutoff = base::epoch_seconds() - max_age_seconds;
  auto db = get_db();
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    int removed = 0;
    for (const auto& row :
         c.query("SELECT connection_id, last_seen_at FROM connection_registry WHERE source = ?", {probe})) {
      auto seen_text = row.text("last_seen_at");
      // Without a readable time the age is unknown, so the row is kept rather than treated as old.
      if (!seen_text) continue;
      auto seen = base::parse_iso(*seen_text);
      if (!seen || base::epoch_seconds(*seen) >= cutoff) continue;
      removed += c.execute("DELETE FROM connection_registry WHERE connection_id = ? AND source = ?",
                           {*row.text("connection_id"), probe});
    }
    return removed;
  });
}

std::vector<tessarine_shared::WellKnownPeer> engine_peers(const tessarine_shared::FamilyInputs& inputs) {
  auto peers = tessarine_shared::tessarine_peers("quorvane", inputs);
  peers.push_back({"tessarine-instrument", "http://localhost:8768"});
  return peers;
}

std::vector<ConnectionRegistryEntry> discover_connections(const tessarine_shared::DiscoveryOptions& options) {
  // The peer list is also built inside the try, so a failure there is logged like one in the pass
  // itself and start-up carries on with an empty list.
  try {
    QuorvaneConnectionRegistry registry;
    return tessarine_shared::discover_connections(registry, engine_peers(), options);
  } catch (const std::exception& e) {
    base::log::get("server.connections.discovery")
        ->warn("Connection discovery probe failed at startup\n{}", base::log::describe(e));
    return {};
  }
}

}  // namespace server::connections
