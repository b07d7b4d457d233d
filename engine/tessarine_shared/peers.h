#pragma once
// Which family peers a program probes for connection discovery: a fixed
// table of ports in the development stack; in the installed world the
// engines on fixed ports plus the programs that publish an endpoint file.
#include <string>
#include <vector>

#include "tessarine_shared/ostrevan_endpoint.h"

namespace tessarine_shared {

// One peer to probe: its connection id and plain-HTTP base URL (no trailing "/").
struct WellKnownPeer {
  std::string connection_id;
  std::string base_url;

  bool operator==(const WellKnownPeer&) const = default;
};

// The development stack, in probing order.
extern const std::vector<WellKnownPeer> DEV_PEER_URLS;
// The engines on fixed ports when installed, in probing order.
extern const std::vector<WellKnownPeer> INSTALLED_FIXED_URLS;
// Installed programs found only through their endpoint files, in order.
extern const std::vector<std::string> PUBLISHING_PEERS;

// The name under which a container reaches its host machine:
// TESSARINE_CONTAINER_HOST_ALIAS when not blank, else "host.docker.internal".
std::string container_host_alias(const EnvLookup& env = {});

// The peers `caller` probes, in order, never the caller itself. "dev": the
// development table (127.0.0.1 replaced by the host alias inside a
// container), no file read. "installed": the fixed engines, then each
// publishing peer whose endpoint file is published.
std::vector<WellKnownPeer> tessarine_peers(const std::string& caller, const FamilyInputs& inputs = {});

}  // namespace tessarine_shared
