/*
 * Finds out which listed peers answer and records their manifests through the caller's adapter.
 * Both entry points go through probe_peer, which turns each failure into an empty result, so one
 * bad peer cannot end a discovery run. Bulk discovery probes on separate threads but collects,
 * filters and stores on the calling thread, so the adapter is not called from the probe threads.
 */
#include "tessarine_shared/connection_discovery.h"

#include <cmath>
#include <future>
#include <set>

#include "base/log.h"
#include "base/time_text.h"

namespace tessarine_shared {
namespace {

const char* kLogger = "tessarine_shared.connection_discovery";

// A connection manifest is a small document; more is no manifest.
constexpr size_t MAX_MANIFEST_BYTES = 1u << 20;

base::HttpRequest probe_request(const std::string& url, const DiscoveryOptions& options) {
  base::HttpRequest req;
  req.url = url;
  req.connect_timeout = options.timeout;
  // The engine answers nothing until discovery ends, so a peer that goes
  // silent or trickles its answer is dropped after the same limit.
  req.low_speed_bytes = 1;
  // Whole seconds with a floor of one: a timeout of 2.5 gives 3, while 0.4 rounds to 0 and is
  // raised to 1.
  req.low_speed_seconds = std::max(1L, std::lround(options.timeout));
  req.timeout = options.timeout;
  req.max_body_bytes = MAX_MANIFEST_BYTES;
  return req;
}

std::string text_member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<ConnectionRegistryEntry> probe_peer(const WellKnownPeer& peer, const DiscoveryOptions& options) {
  // During discovery a supplied fetch function is called from several threads at once, so it must
  // tolerate that.
  HttpFetch fetch = options.http ? options.http : [](const base::HttpRequest& r) { return base::http_request(r); };
  try {
    if (fetch(probe_request(peer.base_url + "/health", options)).status != 200) return std::nullopt;
    auto req = probe_request(peer.base_url + "/connections/manifest", options);
    req.headers.emplace_back(options.api_version_header, CONNECTION_API_VERSION);
    auto res = fetch(req);
    if (res.status != 200) return std::nullopt;
    // With exceptions turned off, malformed JSON yields a discarded value, which the object check
    // below rejects along with arrays and scalars.
    auto manifest = nlohmann::json::parse(res.body, nullptr, false);
    if (!manifest.is_object()) return std::nullopt;
    std::string id = text_member(manifest, "connectionId");
    if (id.empty()) id = text_member(manifest, "pluginId");
    if (id.empty()) id = peer.connection_id;
    std::string now = base::iso_utc();
    return ConnectionRegistryEntry{id, peer.base_url, ConnectionSource::probe, now, now, std::move(manifest)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ConnectionRegistryEntry> discover_connections(ConnectionRegistryAdapter& adapter,
                                                          const std::vector<WellKnownPeer>& peers,
                                                          const DiscoveryOptions& options) {
  std::vector<std::future<std::optional<ConnectionRegistryEntry>>> probes;
  probes.reserve(peers.size());
  // The tasks hold references to the caller's list and options; these stay valid because the
  // futures are all waited for before this function returns.
  for (const auto& peer : peers)
    probes.push_back(std::async(std::launch::async, [&peer, &options] { return probe_peer(peer, options); }));

  std::set<std::string> listed;
  for (const auto& peer : peers) listed.insert(peer.connection_id);

  std::vector<ConnectionRegistryEntry> found;
  for (size_t i = 0; i < peers.size(); ++i) {
    auto entry = probes[i].get();
    if (!entry) continue;
    // An id that no listed peer owns is accepted: with peers "a" and "b" listed, "a" may announce
    // "c" but not "b".
    if (entry->connection_id != peers[i].connection_id && listed.count(entry->connection_id)) {
      base::log::get(kLogger)->warn(
          "Peer '{}' at {} announced the connection id '{}' of another listed peer; not recorded",
          peers[i].connection_id, peers[i].base_url, entry->connection_id);
      continue;
    }
    found.push_back(std::move(*entry));
  }
  for (const auto& entry : found) adapter.upsert(entry);
  return found;
}

ConnectionRegistryEntry add_manual_connection(ConnectionRegistryAdapter& adapter, const std::string& connection_id,
                                              const std::string& base_url, const DiscoveryOptions& options) {
  auto entry = probe_peer({connection_id, base_url}, options);
  if (!entry) throw ConnectionUnreachable("Could not reach " + base_url + "/connections/manifest");
  // Set before the upsert, since the probe marked the entry as "probe", which must not replace a
  // pinned or manual row. The stored id may still differ from the given one when the manifest
  // names its own.
  entry->source = ConnectionSource::manual;
  adapter.upsert(*entry);
  return *entry;
}

}  // namespace tessarine_shared
