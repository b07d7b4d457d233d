/*
 * Builds the fixed list of output targets, looks them up by id, and describes the profile and
 * archive records. The list is filled during program start-up, so initialisers of globals in other
 * source files must not depend on it.
 */
#include "server/models/render_profiles.h"

#include "base/record_fields.h"

namespace server::models {

namespace {

// Frame rate, codec and preset are left at the struct's defaults, so these profiles share 30,
// "libx264" and "slow".
RenderProfileModel profile(const char* id, const char* label, int width, int height, const char* aspect, int crf) {
  RenderProfileModel p;
  p.id = id;
  p.label = label;
  p.width = width;
  p.height = height;
  p.aspect = aspect;
  p.crf = crf;
  return p;
}

}  // namespace

// Sizes must agree with the aspect text: 1080 / 4 = 270 and 270 * 5 = 1350 for "4:5". A lower crf
// means higher quality, so the 1080p profile at 16 is encoded more finely than the others at 18.
const std::vector<RenderProfileModel> RENDER_PROFILES = {
    profile("hd_1080p", "HD 1080p (16:9)", 1920, 1080, "16:9", 16),
    profile("youtube_4k", "YouTube 4K (16:9)", 3840, 2160, "16:9", 18),
    profile("reels_9x16", "Reels/Shorts/TikTok (9:16)", 1080, 1920, "9:16", 18),
    profile("feed_1x1", "Feed square (1:1)", 1080, 1080, "1:1", 18),
    profile("feed_4x5", "Feed portrait (4:5)", 1080, 1350, "4:5", 18),
};

std::string RenderProfileModel::resolution() const {
  return std::to_string(width) + "x" + std::to_string(height);
}

const RenderProfileModel* find_render_profile(std::string_view id) {
  // Exact, case-sensitive match. The pointer refers into the constant list, so it stays valid and
  // must not be freed.
  for (const auto& p : RENDER_PROFILES)
    if (p.id == id) return &p;
  return nullptr;
}

Q_RECORD_TABLE(RenderProfileModel) {
  Q_FIELD(id).required();
  Q_FIELD(label).required();
  Q_FIELD(width).required();
  Q_FIELD(height).required();
  Q_FIELD(aspect).required().one_of({"16:9", "9:16", "1:1", "4:5"});
  Q_FIELD(fps);
  Q_FIELD(video_codec);
  Q_FIELD(crf);
  Q_FIELD(preset);
}

Q_RECORD_TABLE(RenderRecord) {
  Q_FIELD(id).required();
  Q_FIELD(project_id).required();
  Q_FIELD(created_at).required().datetime();
  Q_FIELD(label);
  Q_FIELD(size_bytes);
  Q_FIELD(duration_sec);
  Q_FIELD(resolution);
  Q_FIELD(render_profile);
  Q_FIELD(voice);
  Q_FIELD(music);
  Q_FIELD(scene_count);
  Q_FIELD(has_captions);
  Q_FIELD(has_master);
  Q_FIELD(approved_at).datetime();
  Q_FIELD(approval_reason);
  Q_FIELD(status);
  Q_FIELD(error);
  Q_FIELD(output_digest);
  Q_FIELD(master_digest);
}

Q_RECORD_TABLE(RenderLabelRequest) { Q_FIELD(label); }

Q_RECORD_TABLE(RenderApproveRequest) {
  // Must be sent: a body without it is not taken as the struct's initial false.
  Q_FIELD(approved).required();
  Q_FIELD(reason);
}

}  // namespace server::models
