#pragma once
// Identities of transient artifacts that a parent node consumes, the lookup
// of an item's artifact through the registry's templates, the byte match of
// a take against the newest published one, and the measured-duration
// snapshot of a preparation pass.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace domain::rendering {

namespace fs = std::filesystem;

// The verified identity of an artifact: its claim's key (trimmed; absent when
// there is no claim, it is empty or unreadable) and, for a complete artifact
// only, its SHA-256 and size.
struct ArtifactRef {
  std::optional<fs::path> path;
  std::optional<std::string> producer_key;
  std::optional<std::string> digest;
  std::optional<int64_t> size_bytes;

  // Reads the claim (when given) and digests a complete artifact in 1 MiB
  // chunks. Throws std::system_error only when a complete artifact cannot be
  // read.
  static ArtifactRef from_files(const std::optional<fs::path>& artifact,
                                const std::optional<fs::path>& sidecar = std::nullopt);

  // {"artifact": digest, "sidecar": producer key, "size_bytes": size}, null
  // for each absent value.
  nlohmann::json cache_identity() const;

  bool operator==(const ArtifactRef&) const = default;
};

// Each template of `names` formatted for `item_id` in `directory` (as the
// registry formats it), in order: the first path that exists / the first
// complete artifact; nullopt when none. Throws base::ValueError when a
// template names an id and `item_id` cannot be one file name.
std::optional<fs::path> first_existing_artifact(const fs::path& directory, const std::vector<std::string>& names,
                                                const std::string& item_id);
std::optional<fs::path> first_complete_artifact(const fs::path& directory, const std::vector<std::string>& names,
                                                const std::string& item_id);

// Whether `artifact` is byte-identical to `previous_path`: both exist, sizes
// are equal (compared first, so files of different length are never read)
// and their SHA-256 digests are equal. Never throws.
bool artifact_matches_previous(const fs::path& artifact, const std::optional<fs::path>& previous_path);

// {"scenes": {...}, "effects": {...}}: each item's id (as text) with its
// "duration" and "duration_source", only for items whose "duration_source"
// is "actual", in list order. Items are JSON objects with an "id".
nlohmann::ordered_json actual_duration_snapshot(const nlohmann::json& scenes, const nlohmann::json& effects);

// Writes the snapshot as "measurements.json" in `work_dir` (indent 2) in one
// atomic step; a file-system error is ignored.
void write_actual_duration_snapshot(const fs::path& work_dir, const nlohmann::json& scenes,
                                    const nlohmann::json& effects);

}  // namespace domain::rendering
