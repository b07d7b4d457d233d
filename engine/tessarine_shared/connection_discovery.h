#pragma once
// Connection discovery: probe a list of well-known peers over HTTP, fetch
// each reachable peer's connection manifest and hand what was found to a
// registry that the calling program supplies.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "tessarine_shared/peers.h"

namespace tessarine_shared {

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 3.0;
inline constexpr const char* DEFAULT_API_VERSION_HEADER = "X-Connection-Api-Version";
inline constexpr const char* CONNECTION_API_VERSION = "1.0";

// Where a registry row came from.
namespace ConnectionSource {
inline constexpr const char* probe = "probe";    // written by discovery
inline constexpr const char* manual = "manual";  // set explicitly
inline constexpr const char* pinned = "pinned";  // carried over from the legacy registry
}  // namespace ConnectionSource

struct ConnectionRegistryEntry {
  std::string connection_id;
  std::string base_url;
  std::string source;
  std::optional<std::string> last_seen_at;  // ISO-8601 UTC
  std::optional<std::string> updated_at;
  std::optional<nlohmann::json> manifest;   // an object when present
};

// The persistence a program supplies. upsert must never let a "probe" entry
// replace a "pinned" or "manual" row; prune_stale_probes removes probe rows
// not seen within the age and returns how many.
class ConnectionRegistryAdapter {
 public:
  virtual ~ConnectionRegistryAdapter() = default;
  virtual std::optional<ConnectionRegistryEntry> get(const std::string& connection_id) = 0;
  virtual void upsert(const ConnectionRegistryEntry& entry) = 0;
  virtual std::vector<ConnectionRegistryEntry> list() = 0;
  virtual int prune_stale_probes(double max_age_seconds) = 0;
};

// Performs one HTTP request (default: base::http_request).
using HttpFetch = std::function<base::HttpResponse(const base::HttpRequest&)>;

struct DiscoveryOptions {
  // Limit on connecting, on sending or waiting with no byte moving, and on
  // each whole request: a probe of one peer (two requests) never takes
  // longer than twice this.
  double timeout = DEFAULT_TIMEOUT_SECONDS;
  std::string api_version_header = DEFAULT_API_VERSION_HEADER;
  HttpFetch http;
};

// GET <base>/health (200 only), then GET <base>/connections/manifest with the
// version header (200 and a JSON object only). The entry is stored under the
// manifest's "connectionId", else its "pluginId", else the listed id, with
// the listed base URL and source "probe". nullopt for anything else; never throws.
std::optional<ConnectionRegistryEntry> probe_peer(const WellKnownPeer& peer, const DiscoveryOptions& options = {});

// Probes every peer at once, waits for all, then upserts what was found in
// list order and returns it (also entries the adapter kept unchanged). A
// peer announcing the listed id of a different peer of the same list is
// refused with one warning: never stored, never returned.
std::vector<ConnectionRegistryEntry> discover_connections(ConnectionRegistryAdapter& adapter,
                                                          const std::vector<WellKnownPeer>& peers,
                                                          const DiscoveryOptions& options = {});

// Nothing answered at a manually given address.
Q_ERROR(ConnectionUnreachable, base::Error);

// Probes `base_url` once as peer `connection_id` and stores the result with
// source "manual". Throws ConnectionUnreachable ("Could not reach
// <base_url>/connections/manifest") when nothing was found.
ConnectionRegistryEntry add_manual_connection(ConnectionRegistryAdapter& adapter, const std::string& connection_id,
                                              const std::string& base_url, const DiscoveryOptions& options = {});

}  // namespace tessarine_shared
