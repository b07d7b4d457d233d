/*
 * Turns produced files and measured durations into values that can be compared, stored or put into
 * a parent's key. Both lookups share one template walk, which builds each candidate through
 * cache_path, and differ only in the test a candidate must pass. Completeness decides whether a
 * file is digested at all, so an absent or empty one leaves size and digest unset. Nothing is
 * remembered between calls, so each digest reads the file again.
 */
#include "domain/rendering/artifact_refs.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/text.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/cache_kinds.h"

namespace domain::rendering {

using nlohmann::json;

// The claim and the artifact are read independently, so a ref can hold a key without a digest, or
// a digest without a key. The size comes from the throwing file_size, so a file that vanishes
// after the completeness test raises an error instead of giving a half-filled ref.
ArtifactRef ArtifactRef::from_files(const std::optional<fs::path>& artifact, const std::optional<fs::path>& sidecar) {
  ArtifactRef ref;
  ref.path = artifact;
  if (sidecar) {
    if (auto text = base::read_text(*sidecar)) {
      std::string key = base::trim(*text);
      if (!key.empty()) ref.producer_key = std::move(key);
    }
  }
  if (artifact && is_complete_artifact(*artifact)) {
    ref.size_bytes = static_cast<int64_t>(fs::file_size(*artifact));
    ref.digest = base::sha256_file(*artifact);
  }
  return ref;
}

json ArtifactRef::cache_identity() const {
  auto or_null = [](const auto& value) { return value ? json(*value) : json(nullptr); };
  return json{{"artifact", or_null(digest)}, {"sidecar", or_null(producer_key)}, {"size_bytes", or_null(size_bytes)}};
}

namespace {

template <class Accept>
std::optional<fs::path> first_artifact(const fs::path& directory, const std::vector<std::string>& names,
                                       const std::string& item_id, Accept accept) {
  for (const auto& name : names) {
    fs::path candidate = cache_path(name, directory, item_id);
    if (accept(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> first_existing_artifact(const fs::path& directory, const std::vector<std::string>& names,
                                                const std::string& item_id) {
  return first_artifact(directory, names, item_id, [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  });
}

std::optional<fs::path> first_complete_artifact(const fs::path& directory, const std::vector<std::string>& names,
                                                const std::string& item_id) {
  return first_artifact(directory, names, item_id, is_complete_artifact);
}

// The error_code overloads turn file-system failures into false, while hashing reports them by
// throwing, hence the try block. Completeness is not required here, so two empty files match.
bool artifact_matches_previous(const fs::path& artifact, const std::optional<fs::path>& previous_path) {
  if (!previous_path) return false;
  std::error_code ec;
  if (!fs::is_regular_file(artifact, ec) || !fs::is_regular_file(*previous_path, ec)) return false;
  const auto size = fs::file_size(artifact, ec);
  if (ec) return false;
  const auto previous_size = fs::file_size(*previous_path, ec);
  if (ec || size != previous_size) return false;
  try {
    return base::sha256_file(artifact) == base::sha256_file(*previous_path);
  } catch (const std::exception&) {
    return false;
  }
}

nlohmann::ordered_json actual_duration_snapshot(const json& scenes, const json& effects) {
  using ordered = nlohmann::ordered_json;
  auto measured = [](const json& items) {
    ordered out = ordered::object();
    if (!items.is_array()) return out;
    for (const auto& item : items) {
      // A missing duration_source reads as null, which differs from "actual", so such an item is
      // left out.
      if (!item.is_object() || item.value("duration_source", json()) != "actual") continue;
      auto id = item.find("id");
      if (id == item.end() || id->is_null()) continue;
      // A numeric id 7 becomes the key "7", the same as a textual "7"; of two equal ids the later
      // entry replaces the earlier.
      const std::string key = id->is_string() ? id->get<std::string>() : base::dumps(*id);
      ordered entry;
      entry["duration"] = item.value("duration", json());
      entry["duration_source"] = "actual";
      out[key] = std::move(entry);
    }
    return out;
  };
  ordered snapshot;
  snapshot["scenes"] = measured(scenes);
  snapshot["effects"] = measured(effects);
  return snapshot;
}

void write_actual_duration_snapshot(const fs::path& work_dir, const json& scenes, const json& effects) {
  try {
    base::atomic_write(work_dir / "measurements.json",
                       base::dumps(actual_duration_snapshot(scenes, effects), {.indent = 2}));
  } catch (const std::exception&) {
    // A convenience record of the work folder, not a source of truth.
  }
}

}  // namespace domain::rendering
