#pragma once
// Keys of the assembled master and of every whole-project pass after it. The
// assembly's input object is the one the assembly stage works from, so its
// work and key cannot disagree; each pass signs its upstream master by
// content, so identical bytes published under a new path rebuild nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "marketing/script.h"
#include "domain/timeline/positions.h"

namespace marketing {

namespace fs = std::filesystem;

// A timeline audio track the assembly mixes, with its resolved source file.
struct AssemblyTrack {
  AudioTrack track;
  std::optional<fs::path> source;
};

// The fixed values the pipeline gives its assembly stage; a rebuilt key
// that used others would never match a claim.
inline constexpr double ASSEMBLY_PIP_SIZE = 0.22;
inline constexpr int ASSEMBLY_PIP_MARGIN = 24;
inline constexpr double ASSEMBLY_TRANSITION_SECONDS = 0.4;
inline constexpr const char* ASSEMBLY_AUDIO_CODEC = "flac";
inline constexpr int ASSEMBLY_AUDIO_SAMPLE_RATE = 24000;

// The seconds a scene's segment plays in the assembly, before its trims: a
// media card's stored length (its clip's, measured at the save), and the
// stored length of a scene of `fixed_length` (a "fixed" duration anchor) or
// whose segment is within a frame of it (a renderer drawing that length in
// whole frames): the timeline's. Otherwise the length the timeline lays it
// for once this render's measure is promoted (a rendered length rounded to
// tenths), where that differs from the join's own count of the segment by
// half a frame or more (a talking head's speech, an encoder's padded last
// sound frame); 0 where the segment plays as rendered.
double _segment_span(const SceneRecord& scene, const fs::path& segment, bool fixed_length = false);

// What the assembly stage is given; one entry per segment in timeline order.
struct AssemblyArgs {
  std::vector<fs::path> segments;
  std::vector<double> spans;  // _segment_span of each; empty: all as measured
  std::vector<std::string> segment_types;
  std::vector<std::optional<std::vector<Span>>> pip_hide;
  std::vector<std::optional<std::string>> transitions;     // each segment's transition_out
  std::vector<std::optional<std::string>> transition_ins;  // each segment's transition_in
  std::vector<double> gaps;                                 // blank seconds before each segment
  std::vector<std::pair<double, double>> trims;             // (trim_in, trim_out)
  // Each segment's fades into and out of a gap: with the rest they settle
  // the fade windows that the assembly burns in.
  std::vector<std::optional<std::string>> gap_fades_out;
  std::vector<std::optional<std::string>> gap_fades_in;
  std::optional<fs::path> music;
  int music_volume_db = -18;
  std::vector<AssemblyTrack> audio_tracks;
  std::string resolution = "1920x1080";
  double pip_size = ASSEMBLY_PIP_SIZE;
  int pip_margin = ASSEMBLY_PIP_MARGIN;
  double transition_duration = ASSEMBLY_TRANSITION_SECONDS;
  std::string audio_codec = ASSEMBLY_AUDIO_CODEC;
  int audio_sample_rate = ASSEMBLY_AUDIO_SAMPLE_RATE;
};

// The canonical input object of the assembly (without "kind").
nlohmann::json _assembly_inputs(const AssemblyArgs& args);
// The key of `inputs` with "kind" = "assembly".
std::string _assembly_cache_key(const nlohmann::json& inputs);


// The caption look a burn reads, as the project stores it.
struct CaptionLook {
  std::string resolution;
  std::string accent = "#22d3ee";
  std::string style = "word_pop";
  CaptionPosition position;
  std::optional<std::string> base_color;
  std::optional<std::string> border_color;
  std::optional<std::string> font_family;
  std::optional<int> font_size;
  std::optional<int> font_weight;
  std::optional<std::string> text_transform;
  std::optional<int> outline_width;
  std::optional<double> letter_spacing;
  std::optional<std::string> highlight_box_color;
  std::optional<std::string> gradient_start_color;
  std::optional<std::string> gradient_end_color;
  std::optional<std::string> pop_direction;
};
CaptionLook caption_look(const MarketingScript& script);

// `narration` is the list of narration segments the captions burn.
std::string _caption_master_cache_key(const fs::path& upstream, const nlohmann::json& narration,
                                      const std::optional<std::vector<Span>>& voice_windows, const CaptionLook& look);

struct PostCapability {
  bool upscale = false;
  bool interpolate = false;
};
std::string _post_master_cache_key(const fs::path& upstream, double upscale, std::optional<int> interpolate_fps,
                                   const std::string& profile, const PostCapability& capability);
// The final mastering's renderer, signed with every mastered sound: raised
// when the same sound and settings master differently (v2: the limiter no
// longer delays the sound behind the picture).
inline constexpr const char* FINAL_MASTERING_RENDERER = "loudnorm-mastering-v2";
// `settings`: the resolved "loudness_i", "true_peak", "lra", "stereo_width".
std::string _final_mastering_cache_key(const fs::path& upstream, const nlohmann::json& settings);
std::string _preview_cache_key(const fs::path& last_master, const std::string& resolution);
// Signs the authored narration ("text", "start", "duration" of each item).
std::string _transcript_cache_key(const nlohmann::json& narration, const std::string& timing_signature);

}  // namespace marketing
