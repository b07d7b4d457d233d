#pragma once
// Cache keys and claim files. A key is the SHA-256 of the key inputs' JSON
// text (sorted keys, ", " and ": ", ASCII escapes); a claim file beside an
// artifact holds exactly the key and is written only after the artifact is
// complete. A hit is a complete artifact whose claim equals the current key.
// Nothing here knows projects or the database.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/rendering/records.h"

namespace domain::rendering {

namespace fs = std::filesystem;

using CacheVersions = std::map<std::string, int, std::less<>>;

// The text a key hashes: `inputs` with "_cache_v" set to the version of its
// "kind" when that version is not 0 (a kind missing from `versions`, or
// inputs without a textual "kind", add nothing), written with sorted keys.
std::string cache_key_text(const nlohmann::json& inputs, const CacheVersions& versions);

// 64 lower-case hex digits: SHA-256 of cache_key_text's UTF-8 bytes.
std::string scene_cache_key(const nlohmann::json& inputs, const CacheVersions& versions);
// scene_cache_key with the registry's versions: what every key builder calls.
std::string _scene_cache_key(const nlohmann::json& inputs);

// True when the claim at `sidecar` is a regular file whose text, surrounding
// white space removed, is `key` (never for an empty claim). Never throws.
bool sidecar_key_matches(const fs::path& sidecar, std::string_view key);
bool cache_key_matches(const fs::path& directory, std::string_view key,
                       const std::string& filename = ".cache_key");

// A regular file of more than 0 bytes; any file-system error is false.
bool is_complete_artifact(const fs::path& path);

// The one definition of a hit: `artifact` is complete and its claim matches.
bool artifact_is_reusable(const fs::path& artifact, const fs::path& sidecar, std::string_view key);
bool is_reusable_artifact(const fs::path& artifact, const fs::path& directory, std::string_view key,
                          const std::string& filename = ".cache_key");
bool _is_reusable_artifact(const fs::path& artifact, const fs::path& directory, std::string_view key,
                           const std::string& filename = ".cache_key");

// The decision before work: "cached" (with the size) when the artifact is
// complete and its claim holds `key` or one of `legacy_keys`; "stale" (with
// the size) when it is complete otherwise; else "missing".
CacheDecision resolve_cache_decision(const fs::path& artifact, const fs::path& sidecar, std::string_view key,
                                     const std::vector<std::string>& legacy_keys = {});

// Writes `key` (no line break) as the claim at `sidecar` through an atomic
// replace, parents made. Throws std::system_error (or a filesystem error)
// and leaves no temporary file behind.
void write_sidecar_key(const fs::path& sidecar, std::string_view key);
void write_cache_key(const fs::path& directory, std::string_view key,
                     const std::string& filename = ".cache_key");

}  // namespace domain::rendering
