#pragma once
// The engine's side of connection discovery: its registry adapter over the
// table connection_registry, and the one discovery pass at start-up.
#include <optional>
#include <string>
#include <vector>

#include "tessarine_shared/connection_discovery.h"

namespace server::connections {

// The adapter over connection_registry. Every operation opens its own
// connection (get_db) and closes it; writes read and write in one
// immediate transaction. A "probe" entry never replaces a "pinned" or
// "manual" row.
class QuorvaneConnectionRegistry : public tessarine_shared::ConnectionRegistryAdapter {
 public:
  std::optional<tessarine_shared::ConnectionRegistryEntry> get(const std::string& connection_id) override;
  void upsert(const tessarine_shared::ConnectionRegistryEntry& entry) override;
  // Ordered by connection id.
  std::vector<tessarine_shared::ConnectionRegistryEntry> list() override;
  // Deletes probe rows whose last_seen_at parses and lies more than
  // `max_age_seconds` ago; rows without a parsable time stay.
  int prune_stale_probes(double max_age_seconds) override;
};

// The peers the engine probes: the family list for "quorvane", then the
// instrument engine at http://localhost:8768.
std::vector<tessarine_shared::WellKnownPeer> engine_peers(const tessarine_shared::FamilyInputs& inputs = {});

// One discovery pass over engine_peers() into QuorvaneConnectionRegistry.
// Never throws: a failed pass logs the warning "Connection discovery probe
// failed at startup" and returns nothing.
std::vector<tessarine_shared::ConnectionRegistryEntry> discover_connections(
    const tessarine_shared::DiscoveryOptions& options = {});

}  // namespace server::connections
