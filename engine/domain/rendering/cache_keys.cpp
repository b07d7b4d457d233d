/*
 * Derives a cache key from JSON inputs and decides whether an artifact on disk may be reused under
 * it. Inputs become sorted text, the text becomes a digest, and the digest is compared with the
 * claim file beside the artifact. The reuse tests all come down to is_complete_artifact and
 * claim_matches_any, so a change to either alters every decision. The claim must be written after
 * its artifact is finished, since a matching claim beside a non-empty file counts as a hit.
 */
#include "domain/rendering/cache_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/text.h"
#include "domain/rendering/cache_kinds.h"

namespace domain::rendering {

using nlohmann::json;

namespace {

// A claim holds a key of 64 hex digits or a short JSON text; anything far
// larger is not a claim and is not read whole.
constexpr size_t kMaxClaimBytes = 1 << 20;

// The claim's text, surrounding white space removed; "" when it is not a
// regular file, too large or unreadable.
std::string read_claim(const fs::path& sidecar) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(sidecar.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  // Type and size are taken from the open descriptor, not the path, so they describe the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxClaimBytes) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until the recorded size is reached;
    // the final resize drops the unfilled tail if the file ended early.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return std::string(base::trim_view(text));
}

bool claim_matches_any(const fs::path& sidecar, std::string_view key, const std::vector<std::string>& legacy) {
  const std::string claim = read_claim(sidecar);
  // Rejecting an empty claim first means that an empty key or legacy entry cannot match a blank or
  // unreadable file.
  if (claim.empty()) return false;
  if (claim == key) return true;
  for (const auto& old : legacy) {
    if (claim == old) return true;
  }
  return false;
}

}  // namespace

std::string cache_key_text(const json& inputs, const CacheVersions& versions) {
  if (inputs.is_object()) {
    auto kind = inputs.find("kind");
    if (kind != inputs.end() && kind->is_string()) {
      auto version = versions.find(kind->get_ref<const std::string&>());
      // Version 0 leaves the text untouched, so a kind's keys first change when its version leaves
      // 0. With version 1, {"kind": "pip"} becomes {"_cache_v": 1, "kind": "pip"}.
      if (version != versions.end() && version->second != 0) {
        json with_version = inputs;
        with_version["_cache_v"] = version->second;
        return base::dumps(with_version, {.sort_keys = true});
      }
    }
  }
  return base::dumps(inputs, {.sort_keys = true});
}

std::string scene_cache_key(const json& inputs, const CacheVersions& versions) {
  return base::sha256_hex(cache_key_text(inputs, versions));
}

std::string _scene_cache_key(const json& inputs) { return scene_cache_key(inputs, CACHE_VERSIONS); }

bool sidecar_key_matches(const fs::path& sidecar, std::string_view key) {
  return claim_matches_any(sidecar, key, {});
}

bool cache_key_matches(const fs::path& directory, std::string_view key, const std::string& filename) {
  return sidecar_key_matches(directory / filename, key);
}

bool is_complete_artifact(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

bool artifact_is_reusable(const fs::path& artifact, const fs::path& sidecar, std::string_view key) {
  return is_complete_artifact(artifact) && sidecar_key_matches(sidecar, key);
}

bool is_reusable_artifact(const fs::path& artifact, const fs::path& directory, std::string_view key,
                          const std::string& filename) {
  return artifact_is_reusable(artifact, directory / filename, key);
}

bool _is_reusable_artifact(const fs::path& artifact, const fs::path& directory, std::string_view key,
                           const std::string& filename) {
  return is_reusable_artifact(artifact, directory, key, filename);
}

CacheDecision resolve_cache_decision(const fs::path& artifact, const fs::path& sidecar, std::string_view key,
                                     const std::vector<std::string>& legacy_keys) {
  // Completeness is tested before the claim, so a leftover claim without its artifact gives
  // "missing", even when the key matches.
  if (!is_complete_artifact(artifact)) return CacheDecision::resolve("missing", false);
  std::error_code ec;
  const auto size = fs::file_size(artifact, ec);
  // The file can disappear after the completeness test; the size is then left absent and the
  // decision still follows the claim.
  const std::optional<int64_t> size_bytes =
      ec ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(size));
  if (claim_matches_any(sidecar, key, legacy_keys)) {
    return CacheDecision::resolve("cached", true, std::nullopt, size_bytes);
  }
  return CacheDecision::resolve("stale", true, std::nullopt, size_bytes);
}

void write_sidecar_key(const fs::path& sidecar, std::string_view key) { base::atomic_write(sidecar, key); }

void write_cache_key(const fs::path& directory, std::string_view key, const std::string& filename) {
  write_sidecar_key(directory / filename, key);
}

}  // namespace domain::rendering
