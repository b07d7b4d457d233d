/*
 * Builds the list of peers to probe from constant tables, leaving out the caller. The mode decides
 * the source: one table of addresses in development, otherwise fixed ports followed by addresses
 * read from endpoint files. Nothing is contacted here.
 */
#include "tessarine_shared/peers.h"

#include "base/text.h"

namespace tessarine_shared {

const std::vector<WellKnownPeer> DEV_PEER_URLS = {
    {"lumetrax", "http://127.0.0.1:19090"}, {"ostrevan", "http://127.0.0.1:5001"},
    {"zembrit", "http://127.0.0.1:4302"},   {"quorvane", "http://127.0.0.1:8765"},
    {"pellowin", "http://127.0.0.1:8766"},  {"dravimo", "http://127.0.0.1:8770"},
};

const std::vector<WellKnownPeer> INSTALLED_FIXED_URLS = {
    {"quorvane", "http://127.0.0.1:8765"},
    {"pellowin", "http://127.0.0.1:8766"},
    {"dravimo", "http://127.0.0.1:8770"},
};

const std::vector<std::string> PUBLISHING_PEERS = {"lumetrax", "ostrevan", "zembrit"};

std::string container_host_alias(const EnvLookup& env_in) {
  EnvLookup env = env_in ? env_in : process_env();
  std::string alias = base::trim(env("TESSARINE_CONTAINER_HOST_ALIAS").value_or(""));
  return alias.empty() ? "host.docker.internal" : alias;
}

std::vector<WellKnownPeer> tessarine_peers(const std::string& caller, const FamilyInputs& inputs_in) {
  FamilyInputs inputs = detail::complete(inputs_in);
  std::vector<WellKnownPeer> out;
  std::optional<bool> container = inputs.in_container;
  // Settled before the mode because it is used twice: to choose the mode and, in development, to
  // decide whether addresses are rewritten.
  if (!container) {
    std::error_code ec;
    container = std::filesystem::exists("/.dockerenv", ec);
  }
  if (detect_mode(inputs.env, container) == MODE_DEV) {
    const std::string loopback = "127.0.0.1";
    for (const auto& peer : DEV_PEER_URLS) {
      if (peer.connection_id == caller) continue;
      WellKnownPeer p = peer;
      if (*container) p.base_url.replace(p.base_url.find(loopback), loopback.size(), container_host_alias(inputs.env));
      out.push_back(p);
    }
    return out;
  }
  for (const auto& peer : INSTALLED_FIXED_URLS)
    if (peer.connection_id != caller) out.push_back(peer);
  for (const auto& app : PUBLISHING_PEERS) {
    if (app == caller) continue;
    // A peer with no usable endpoint is left out without an error.
    if (auto published = read_published_endpoint(app, inputs)) out.push_back({app, published->base_url});
  }
  return out;
}

}  // namespace tessarine_shared
