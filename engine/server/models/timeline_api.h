#pragma once
// Request and answer records of the timeline routes of a project: the
// narration-fit apply, the computed timeline layout, the reviewed audio
// alignment and the restore of a timeline revision.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "server/models/scenes.h"

namespace server::models {

using Table = base::record::RecordTable;

// Null selects every fit change (change_ids) or no coverage fix (coverage_ids).
struct NarrationFitRequest {
  std::optional<std::vector<std::string>> change_ids;
  std::optional<std::vector<std::string>> coverage_ids;
  static const Table& table();
  bool operator==(const NarrationFitRequest&) const = default;
};

// One crossfade: scene i folds into scene i+1.
struct TimelineBoundaryModel {
  std::string transition;
  double duration = 0.0;
  static const Table& table();
  bool operator==(const TimelineBoundaryModel&) const = default;
};

struct TimelineEffectModel {
  std::string id;
  double start = 0.0;
  double duration = 0.0;
  std::optional<std::string> duration_source;
  std::optional<EffectAnchorModel> anchor;
  static const Table& table();
  bool operator==(const TimelineEffectModel&) const = default;
};

struct SelectedAudioAlignmentRequest {
  std::vector<std::string> track_ids;
  static const Table& table();
  bool operator==(const SelectedAudioAlignmentRequest&) const = default;
};

struct TimelineRevisionRestoreRequest {
  std::string direction;
  static const Table& table();
  bool operator==(const TimelineRevisionRestoreRequest&) const = default;
};

// Where the picture goes black ("video") and the sound silent ("audio").
struct TimelineGaps {
  std::vector<std::pair<double, double>> video;
  std::vector<std::pair<double, double>> audio;
  static const Table& table();
  bool operator==(const TimelineGaps&) const = default;
};

// The layout the assembler will produce, so the editor never re-derives it.
struct TimelineResponse {
  double duration = 0.0;
  std::map<std::string, double> scene_starts;
  std::vector<TimelineBoundaryModel> boundaries;
  std::vector<TimelineEffectModel> effects;
  std::map<std::string, std::map<std::string, double>> markers;
  TimelineGaps gaps;
  static const Table& table();
  bool operator==(const TimelineResponse&) const = default;
};

}  // namespace server::models
