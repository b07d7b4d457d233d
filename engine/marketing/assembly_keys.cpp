// Assembly and pass keys.
#include "marketing/assembly_keys.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <variant>

#include "base/numbers.h"
#include "marketing/assembly.h"
#include "marketing/duration_promotion.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/input_signatures.h"
#include "domain/timeline/internal.h"
#include "server/models/render_profiles.h"

namespace marketing {

namespace {

using nlohmann::json;
using domain::rendering::_content_sig;
using domain::rendering::_file_sig;
using domain::rendering::_scene_cache_key;

template <typename T>
json opt(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json spans(const std::optional<std::vector<Span>>& list) {
  if (!list) return nullptr;
  json out = json::array();
  for (const auto& [a, b] : *list) out.push_back({a, b});
  return out;
}

json track_inputs(const AssemblyTrack& t) {
  const AudioTrack& a = t.track;
  return json{{"source", t.source ? _file_sig(*t.source) : json(nullptr)},
              {"id", a.id},
              {"start_at", a.start_at},
              {"end_at", opt(a.end_at)},
              {"volume_db", a.volume_db},
              {"fade_in", a.fade_in},
              {"fade_out", a.fade_out},
              {"transition_in", a.transition_in},
              {"transition_out", a.transition_out},
              {"duck_under_voice", a.duck_under_voice},
              {"ducking", a.ducking},
              {"trim_in", a.trim_in},
              {"trim_out", a.trim_out},
              {"anchor_kind", a.anchor_kind},
              {"anchor_id", opt(a.anchor_id)},
              {"anchor_marker", opt(a.anchor_marker)},
              {"anchor_offset", opt(a.anchor_offset)}};
}

json position_value(const CaptionPosition& position) {
  if (position.fraction) return base::round_half_even(*position.fraction, 3);
  return position.keyword.empty() ? std::string("bottom") : position.keyword;
}

}  // namespace

double _segment_span(const SceneRecord& scene, const fs::path& segment, bool fixed_length) {
  try {
    std::optional<double> stored;
    if (const json value = dump_scene(scene).value("duration", json()); value.is_number() && value.get<double>() > 0.0)
      stored = value.get<double>();
    // A media card's length is its clip's, measured at the save (to the
    // hundredth); its renderer cuts the clip there.
    if (std::holds_alternative<MediaCardScene>(scene)) return stored.value_or(0.0);
    if (stored && fixed_length) return *stored;
    // A renderer that draws the stored length can only round it to whole
    // frames: such a segment plays the timeline's length, so the join lays
    // the scenes on the timeline's frames. Laid as rendered, twelve title
    // cards of 1.01 s played 1.0 s each and every later scene came early.
    if (stored && _drawn_at_length(*stored, segment)) return *stored;
    const double picture = _assembled_seconds(segment);
    std::optional<double> laid = _probe_segment_duration(segment);
    if (!laid) return 0.0;
    // Closer than half a frame the join's frames cannot tell them apart:
    // such a segment plays as rendered.
    return std::abs(*laid - picture) < 0.5 / server::models::RENDER_FPS ? 0.0 : *laid;
  } catch (const std::exception&) {
    return 0.0;
  }
}

json _assembly_inputs(const AssemblyArgs& a) {
  json segments = json::array(), hides = json::array(), trims = json::array();
  for (const auto& s : a.segments) segments.push_back(_file_sig(s));
  for (const auto& h : a.pip_hide) hides.push_back(spans(h));
  bool any_trim = false;
  for (const auto& [in, out] : a.trims) {
    trims.push_back({in, out});
    any_trim = any_trim || in != 0.0 || out != 0.0;
  }
  json boundaries = nullptr;
  if (auto resolved = domain::timeline::detail::_boundary_overrides(a.transitions, a.transition_ins)) {
    boundaries = json::array();
    for (const auto& t : *resolved) boundaries.push_back(opt(t));
  }
  json outs = json::array(), ins = json::array(), tracks = json::array();
  for (const auto& t : a.transitions) outs.push_back(opt(t));
  for (const auto& t : a.transition_ins) ins.push_back(opt(t));
  for (const auto& t : a.audio_tracks) tracks.push_back(track_inputs(t));
  json gaps = a.gaps.size() <= 1 ? json(nullptr) : json(std::vector<double>(a.gaps.begin() + 1, a.gaps.end()));
  // The fade windows are burned in as the segments are joined; the rest of
  // what settles them is signed above. A gap fade plays only beside a real
  // gap, so one boundary's pair is signed only there.
  json gap_fades = json::array();
  for (std::size_t i = 1; i < a.segments.size(); ++i) {
    const bool gap = i < a.gaps.size() && a.gaps[i] > 0.0;
    const auto fade = [](const auto& list, std::size_t k) { return k < list.size() ? opt(list[k]) : json(nullptr); };
    gap_fades.push_back(gap ? json::array({fade(a.gap_fades_out, i - 1), fade(a.gap_fades_in, i)}) : json(nullptr));
  }
  const json edge_fades{{"gap_fades", gap_fades}, {"renderer", "in-join-v1"}};
  json out{{"segments", segments},
              {"segment_types", a.segment_types},
              {"pip_hide", hides},
              {"transition_overrides", boundaries},
              {"transitions", outs},
              {"transition_ins", ins},
              {"gaps", gaps},
              {"lead_gap", a.gaps.empty() ? 0.0 : a.gaps.front()},
              {"trims", any_trim ? trims : json(nullptr)},
              {"edge_fades", edge_fades},
              {"resolution", a.resolution},
              {"pip_size", a.pip_size},
              {"pip_margin", a.pip_margin},
              {"transition_duration", a.transition_duration},
              {"audio_codec", a.audio_codec},
              {"audio_sample_rate", a.audio_sample_rate},
              {"music", a.music ? _file_sig(*a.music) : json(nullptr)},
              {"music_volume_db", a.music_volume_db},
              {"audio_tracks", tracks}};
  // Where the assembly's picture changed and its inputs did not, the key
  // names the change. A join in pieces lays them by their frames, where it
  // once laid them by the rounded lengths their files state and its frames
  // drifted late; a join in one encode was never in pieces. A talking head
  // folded into the visual after it holds that visual to its last frame,
  // where the card once lost the last two.
  const std::size_t joined = _joined_inputs(a.segment_types, a.segments.size());
  if (joined > 1 && a.transition_duration > 0) out["join"] = "frame-times-v1";
  if (joined < a.segments.size()) out["pip_card"] = "whole-visual-v1";
  // Every segment's sound is laid on the frames its picture plays, where it
  // once played its whole decoded length and ran late after each card.
  out["sound"] = "on-the-frames-v1";
  // Every segment is laid on the frames the timeline's seconds give it,
  // where each once played its own rounded count of frames and the
  // roundings added up; its sound is laid by its timestamps and trimmed
  // from its first shown frame.
  out["frames"] = "timeline-seconds-v1";
  // Signed only where a segment plays other than as measured, so the keys
  // of assemblies that play every segment as measured stay what they were.
  if (std::any_of(a.spans.begin(), a.spans.end(), [](double span) { return span > 0.0; })) out["spans"] = a.spans;
  return out;
}

std::string _assembly_cache_key(const json& inputs) {
  json in = inputs;
  in["kind"] = "assembly";
  return _scene_cache_key(in);
}

CaptionLook caption_look(const MarketingScript& s) {
  return CaptionLook{s.output_resolution,          s.caption_accent,
                     s.caption_style,              s.caption_position,
                     s.caption_base_color,         s.caption_border_color,
                     s.caption_font_family,        s.caption_font_size,
                     s.caption_font_weight,        s.caption_text_transform,
                     s.caption_outline_width,      s.caption_letter_spacing,
                     s.caption_highlight_box_color, s.caption_gradient_start_color,
                     s.caption_gradient_end_color, s.caption_pop_direction};
}

std::string _caption_master_cache_key(const fs::path& upstream, const json& narration,
                                      const std::optional<std::vector<Span>>& voice_windows, const CaptionLook& l) {
  return _scene_cache_key({{"kind", "caption_master"},
                           {"upstream_digest", _content_sig(upstream)},
                           {"narration", narration},
                           {"voice_windows", spans(voice_windows)},
                           {"resolution", l.resolution},
                           {"accent", l.accent},
                           {"style", l.style},
                           {"position", position_value(l.position)},
                           {"base_color", opt(l.base_color)},
                           {"border_color", opt(l.border_color)},
                           {"font_family", opt(l.font_family)},
                           {"font_size", opt(l.font_size)},
                           {"font_weight", opt(l.font_weight)},
                           {"text_transform", opt(l.text_transform)},
                           {"outline_width", opt(l.outline_width)},
                           {"letter_spacing", opt(l.letter_spacing)},
                           {"highlight_box_color", opt(l.highlight_box_color)},
                           {"gradient_start_color", opt(l.gradient_start_color)},
                           {"gradient_end_color", opt(l.gradient_end_color)},
                           {"pop_direction", opt(l.pop_direction)},
                           {"fonts", domain::rendering::_font_env_sig()},
                           {"renderer", "authored-ass-v18"}});
}

std::string _post_master_cache_key(const fs::path& upstream, double upscale, std::optional<int> interpolate_fps,
                                   const std::string& profile, const PostCapability& capability) {
  return _scene_cache_key({{"kind", "post_master"},
                           {"upstream_digest", _content_sig(upstream)},
                           {"upscale", upscale > 1 ? json(upscale) : json(nullptr)},
                           {"interpolate_fps", opt(interpolate_fps)},
                           {"profile", profile},
                           {"capability", {{"upscale", capability.upscale}, {"interpolate", capability.interpolate}}},
                           {"renderer", "video-post-v1"}});
}

std::string _final_mastering_cache_key(const fs::path& upstream, const json& settings) {
  return _scene_cache_key({{"kind", "final_mastering"},
                           {"upstream_digest", _content_sig(upstream)},
                           {"settings", settings},
                           {"renderer", FINAL_MASTERING_RENDERER}});
}

std::string _preview_cache_key(const fs::path& last_master, const std::string& resolution) {
  return _scene_cache_key({{"kind", "final_preview"},
                           {"terminal_master", _content_sig(last_master)},
                           {"resolution", resolution},
                           {"video_codec", "h264"},
                           {"pixel_format", "yuv420p"},
                           {"audio_codec", "aac"},
                           {"audio_sample_rate", 48000},
                           {"renderer", "ffmpeg-preview-v1"}});
}

std::string _transcript_cache_key(const json& narration, const std::string& timing_signature) {
  json authored = json::array();
  if (narration.is_array()) {
    for (const auto& item : narration) {
      auto text = item.value("text", json());
      auto number = [&](const char* name) {
        auto v = item.value(name, json());
        return v.is_number() ? v.get<double>() : 0.0;
      };
      authored.push_back({{"text", text.is_string() ? text.get<std::string>() : std::string()},
                          {"start", number("start")},
                          {"duration", number("duration")}});
    }
  }
  return _scene_cache_key({{"kind", "transcript"},
                           {"authored_narration", authored},
                           {"timing_signature", timing_signature},
                           {"renderer", "authored-srt-v1"}});
}

}  // namespace marketing
