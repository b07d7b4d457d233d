#pragma once
// The family's two worlds ("installed" desktop programs or a "dev" stack),
// the endpoint files that installed members publish, and the resolver of the
// Ostrevan host. Stateless: every call reads the environment and the files
// afresh, so a restarted peer with a new port or token is followed at once.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "tessarine_shared/frozen_entry.h"

namespace tessarine_shared {

// Reads a whole small text file; nullopt when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;
// Whether a process id names a running process.
using LivenessTest = std::function<bool(long long)>;

// What the family rules read of the outside world. Each empty member means the
// real thing: the process environment, base::read_text, pid_alive, and the
// "/.dockerenv" marker as the container answer.
struct FamilyInputs {
  EnvLookup env;
  FileReader read_file;
  LivenessTest alive;
  std::optional<bool> in_container;
};

inline constexpr const char* MODE_INSTALLED = "installed";
inline constexpr const char* MODE_DEV = "dev";

// TESSARINE_MODE (trimmed, any case) when it says "installed" or "dev"; else
// "dev" inside a container and "installed" outside one.
std::string detect_mode(const EnvLookup& env = {}, std::optional<bool> in_container = std::nullopt);

// "<LOCALAPPDATA>/Tessarine/<app>-endpoint.json" when LOCALAPPDATA is not
// blank, else "<home>/.local/share/Tessarine/<app>-endpoint.json".
std::filesystem::path app_endpoint_file(const std::string& app_id, const EnvLookup& env = {});
// The Ostrevan host's endpoint file.
std::filesystem::path default_endpoint_file(const EnvLookup& env = {});

// A base URL without surrounding blanks and without any trailing "/".
std::string normalize_base_url(const std::string& url);

// What an endpoint file publishes: its base URL and its token ("" when none).
struct PublishedEndpoint {
  std::string base_url;
  std::string token;
};

// The endpoint published in `path` (else the app's endpoint file), or nullopt
// when the file is missing, unreadable, not a JSON object, has no "baseUrl",
// or names an integer "pid" that is not a running process. Never throws.
std::optional<PublishedEndpoint> read_published_endpoint(
    const std::string& app_id, const FamilyInputs& inputs = {},
    const std::optional<std::filesystem::path>& path = std::nullopt);

// The Ostrevan host as a program of this world should reach it.
struct OstrevanEndpoint {
  std::string base_url;  // "" when there is none
  std::string token;
  std::string mode;      // "installed" or "dev"
  std::string source;    // "explicit", "dev-default", "endpoint-file" or "none"

  bool available() const { return !base_url.empty(); }
  // x-ostrevan-token with the token when there is one.
  std::vector<std::pair<std::string, std::string>> headers() const;
  // This endpoint when available; else throws OstrevanUnavailable.
  const OstrevanEndpoint& require() const;
};

// Ostrevan is not running: no endpoint is published.
Q_ERROR(OstrevanUnavailable, base::Error);

// An explicit OSTREVAN_URL or OSTREVAN_BASE_URL (with OSTREVAN_API_TOKEN) in
// both worlds; else 127.0.0.1:8080 in "dev"; else the published endpoint
// (OSTREVAN_ENDPOINT_FILE or the host's endpoint file) in "installed", or an
// empty endpoint with source "none". Never falls back across worlds.
OstrevanEndpoint resolve_ostrevan_endpoint(const FamilyInputs& inputs = {});

namespace detail {
// The members of `inputs` with the empty ones filled in.
FamilyInputs complete(const FamilyInputs& inputs);
}  // namespace detail

}  // namespace tessarine_shared
