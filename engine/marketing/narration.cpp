/*
 * Works out when each spoken clip is heard and for how long. authored_narration_segments is the
 * main path: it picks the speech clips with text, places each by narration_start, measures its
 * media where it can, then sorts the list and cuts overlaps. Picture and voice starts both come
 * from placed_picture_start, so rounding to a frame moves them together. Trouble in measuring
 * falls back to the clip's declared window.
 */
#include "marketing/narration.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/render_context.h"
#include "domain/timeline/frames.h"
#include "domain/timeline/internal.h"
#include "domain/timeline/spans.h"
#include "server/models/allowed_values.h"

namespace marketing {
namespace {

// Trims longer than the clip give 0, not a negative length: 5 s with 3 s cut at each end plays
// nothing.
double declared_window(const EffectClip& clip) {
  return std::max(0.0, clip.duration - clip.trim_in - clip.trim_out);
}

// Where the clip's rendered speech lies, or nullopt when it has no place
// (another kind, no source scene, an id that is not one plain folder name).
std::optional<fs::path> narration_media(const EffectClip& clip, const fs::path& work) {
  // Clip and scene ids become folder names, so they go through safe_join, and a refused id means
  // the clip has no media.
  if (clip.kind == "voiceover") {
    auto folder = base::safe_join(work / "voiceovers", clip.id);
    if (!folder) return std::nullopt;
    return *folder / "audio.wav";
  }
  if (clip.kind == "talking_head_pip") {
    std::optional<std::string> source_id = clip.source_scene_id;
    // An explicit source id wins over the id of an embedded scene.
    if (!source_id && clip.source_scene) source_id = clip.source_scene->id;
    if (!source_id) return std::nullopt;
    auto folder = base::safe_join(domain::rendering::_shared_talking_head_dir(work), *source_id);
    if (!folder) return std::nullopt;
    return domain::rendering::_talking_head_master(*folder / "segment.mp4");
  }
  return std::nullopt;
}

// The length of the clip's rendered speech; nullopt for a trimmed clip, a
// clip without media, or any failure to measure.
std::optional<double> measured_duration(const EffectClip& clip, const fs::path& work) {
  if (clip.trim_in != 0.0 || clip.trim_out != 0.0) return std::nullopt;
  try {
    const auto media = narration_media(clip, work);
    std::error_code ec;
    // The error_code form makes a failed lookup count as missing media instead of throwing.
    if (!media || !fs::exists(*media, ec)) return std::nullopt;
    return narration_effective_duration(clip, *media);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A talking head's lead-in before its voice; 0 for every other kind.
double lead_in_pause(const EffectClip& clip) {
  return clip.kind == "talking_head_pip" ? std::max(0.0, clip.audio_pause_duration) : 0.0;
}

// Where the clip's picture is placed, before the frame rounding.
double placed_picture_start(const EffectClip& clip) {
  // A talking head's picture starts before its voice by the lead-in, but never before 0. With
  // start 10 and a pause of 0.5 it is placed at 9.5; with start 0.2 it is held at 0.
  return std::max(0.0, clip.start + clip.trim_in - lead_in_pause(clip));
}

}  // namespace

double effect_picture_start(const EffectClip& clip) {
  return domain::timeline::on_frame(placed_picture_start(clip));
}

double narration_start(const EffectClip& clip) {
  return effect_picture_start(clip) + (clip.start + clip.trim_in - placed_picture_start(clip));
}

double narration_effective_duration(const EffectClip& clip, const fs::path& media_path) {
  const double declared = declared_window(clip);
  if (clip.trim_in > 0.0 || clip.trim_out > 0.0) return declared;
  return domain::rendering::MediaProbeExecutor().duration(media_path).value_or(declared);
}

std::vector<captions::NarrationSegment> authored_narration_segments(const MarketingScript& script,
                                                                    const fs::path& work) {
  std::vector<captions::NarrationSegment> segments;
  for (const auto& clip : script.effects_tracks) {
    // A clip with blank text is left out here, and so takes no part in cutting its neighbours
    // below.
    if (!server::models::is_speech_kind(clip.kind) || !clip.text || base::trim(*clip.text).empty()) continue;
    const auto measured = measured_duration(clip, work);
    // A measured length of 0 is treated as no measurement.
    const double duration = (measured && *measured > 0.0) ? *measured : declared_window(clip);
    segments.push_back({*clip.text, narration_start(clip), duration});
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  // Relies on the sort above. Segments starting at 0 and 3 that each last 5 s become 3 s and 5 s,
  // as the last one is not cut. Of two with equal starts, the earlier in the list is cut to 0.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const double room = std::max(0.0, segments[i + 1].start - segments[i].start);
    segments[i].duration = std::min(segments[i].duration, room);
  }
  return segments;
}

std::optional<std::vector<Span>> caption_voice_windows(const std::vector<std::string>& types,
                                                       const std::vector<double>& durations,
                                                       const std::vector<std::optional<std::string>>& transitions_out,
                                                       const std::vector<std::optional<std::string>>& transitions_in) {
  // Types and durations are read in pairs, one per segment, so a mismatch gives no windows.
  if (durations.empty() || durations.size() != types.size()) return std::nullopt;
  auto windows = domain::timeline::voice_windows(types, durations, domain::timeline::DEFAULT_TRANSITION_DURATION, 0.5,
                                         domain::timeline::detail::_boundary_overrides(transitions_out, transitions_in));
  if (windows.empty()) return std::nullopt;
  return windows;
}

nlohmann::json narration_json(const std::vector<captions::NarrationSegment>& segments) {
  nlohmann::json narration = nlohmann::json::array();
  for (const auto& s : segments) narration.push_back({{"text", s.text}, {"start", s.start}, {"duration", s.duration}});
  return narration;
}

}  // namespace marketing
