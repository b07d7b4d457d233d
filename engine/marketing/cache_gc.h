#pragma once
// The garbage report of one project's work folder: scene-cache folders that
// no scene or effect owns any more, with sizes and ages, optionally bounded
// by a minimum age and a byte budget. A dry run: it deletes nothing, and
// marks every candidate blocked while a render-node lease of the project is
// live, since that render may be about to use or publish such a folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace marketing {

// {"version", "project_id", "profile", "work_dir", "dry_run", "active_lease",
// "candidates"}. `min_age_seconds` 0 means no age bound. Throws
// server::NotFoundError for an unknown project.
nlohmann::ordered_json build_gc_report(const std::string& project_id,
                                       const std::optional<std::string>& profile = std::nullopt,
                                       double min_age_seconds = 0.0,
                                       const std::optional<int64_t>& max_bytes = std::nullopt);

// A ".cache_key" beside one of the scene-cache markers; false on any
// file-system error.
bool _is_owned_scene_cache(const std::filesystem::path& folder);

// A lease of the project that expires later than now.
bool _has_active_lease(const std::string& project_id);

}  // namespace marketing
