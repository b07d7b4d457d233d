/*
 * One flat record serves library and project tracks alike, with scope and the optional project_id
 * telling them apart. Defaults make a track with only an id complete: an idle 120 bpm library
 * track of 18.0 length. Versions, stems and similar parts stay as raw JSON objects, so their
 * contents have no typed members here.
 */
#pragma once
// The music track record of the music library and of projects.
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace server::models {

// The default music generation model.
inline constexpr const char* DEFAULT_MUSICGEN_MODEL = "facebook/musicgen-stereo-medium";

struct MusicTrackModel {
  std::string id;
  std::string name = "Untitled Track";
  std::string prompt;
  std::optional<std::string> avoid;
  std::string scope = "library";     // "library", "project"
  std::string asset_type = "track";  // "track", "composition"
  std::optional<std::string> project_id;
  std::optional<std::string> source_track_id;
  std::optional<std::string> source_composition_id;
  std::optional<std::string> source_version_id;
  std::string genre;
  std::string mood;
  int bpm = 120;
  double duration = 18.0;
  std::string model = DEFAULT_MUSICGEN_MODEL;
  double guidance_scale = 3.0;
  std::string status = "idle";  // "idle", "draft", "generating", "ready", "mastering", "mastered", "error"
  std::string mastering_status = "idle";  // "idle", "mastering", "mastered", "error"
  // The plain, draft and mastered paths are separate, so one track can hold all three at once and
  // setting one does not replace another.
  std::optional<std::string> file_path;
  std::optional<std::string> draft_file_path;
  std::optional<std::string> mastered_file_path;
  std::optional<std::string> error;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::vector<base::JsonObject> versions;
  std::vector<base::JsonObject> stems;
  std::vector<base::JsonObject> instrument_tracks;
  std::vector<base::JsonObject> warp_markers;
  std::optional<double> loop_start;
  std::optional<double> loop_end;
  std::optional<std::string> preset_name;
  base::JsonObject arrangement;
  base::JsonObject mastering_settings;
  base::JsonObject quality_report;
  base::JsonObject reference_analysis;
  std::string analysis_status = "idle";  // "idle", "analyzing", "ready", "error"
  // Null means no seed is given, which differs from seed 0.
  std::optional<int64_t> seed;
  bool lock_seed = false;
  std::optional<std::string> key;
  std::optional<std::string> key_mode;
  std::optional<int> rating;
  // Optional around a list, unlike the lists above: null and an empty list are distinct and
  // compare unequal.
  std::optional<std::vector<std::string>> linked_project_ids;
  static const base::record::RecordTable& table();
  bool operator==(const MusicTrackModel&) const = default;
};

}  // namespace server::models
