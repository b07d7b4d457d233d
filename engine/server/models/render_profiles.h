#pragma once
// Named output targets of a render, and the records of archived renders.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace server::models {

// The frame rate of every picture a render makes, whatever its profile: the
// scenes, the join and its pieces, the passes after it and the deliverables.
inline constexpr int RENDER_FPS = 30;

struct RenderProfileModel {
  std::string id;
  std::string label;
  int width = 0;
  int height = 0;
  std::string aspect;  // "16:9", "9:16", "1:1", "4:5"
  int fps = RENDER_FPS;
  std::string video_codec = "libx264";
  int crf = 18;
  std::string preset = "slow";
  // "1920x1080"; derived, not part of the record's JSON.
  std::string resolution() const;
  static const base::record::RecordTable& table();
  bool operator==(const RenderProfileModel&) const = default;
};

// The built-in profiles in their fixed order: "hd_1080p", "youtube_4k",
// "reels_9x16", "feed_1x1", "feed_4x5".
extern const std::vector<RenderProfileModel> RENDER_PROFILES;
inline constexpr const char* DEFAULT_RENDER_PROFILE = "hd_1080p";

// The built-in profile with this id, or nullptr.
const RenderProfileModel* find_render_profile(std::string_view id);

// One entry of a project's render archive.
struct RenderRecord {
  std::string id;
  std::string project_id;
  std::string created_at;  // ISO-8601
  std::optional<std::string> label;
  std::optional<int64_t> size_bytes;
  std::optional<double> duration_sec;
  std::optional<std::string> resolution;
  std::optional<std::string> render_profile;
  std::optional<std::string> voice;
  std::optional<std::string> music;
  std::optional<int> scene_count;
  bool has_captions = false;
  bool has_master = false;
  std::optional<std::string> approved_at;  // ISO-8601
  std::optional<std::string> approval_reason;
  std::string status = "done";
  std::optional<std::string> error;
  std::optional<std::string> output_digest;
  std::optional<std::string> master_digest;
  static const base::record::RecordTable& table();
  bool operator==(const RenderRecord&) const = default;
};

// Labels an archived render or a take; null clears the label.
struct RenderLabelRequest {
  std::optional<std::string> label;
  static const base::record::RecordTable& table();
  bool operator==(const RenderLabelRequest&) const = default;
};

struct RenderApproveRequest {
  bool approved = false;
  std::optional<std::string> reason;
  static const base::record::RecordTable& table();
  bool operator==(const RenderApproveRequest&) const = default;
};

}  // namespace server::models
