/*
 * Turns a track's stored JSON into one ffmpeg command that mixes its stem lanes into a single
 * file, then works on that file in place. mix_lanes picks the lanes, lane_chain writes the filters
 * of each, and mix_filter_graph joins the chains into a sum with loudness normalisation.
 * _mix_stems runs the command, retimes the result by the warp markers and last corrects its
 * loudness and peak. The lane order must stay the same from selection to command line, because the
 * graph refers to its inputs by index.
 */
#include "server/music/music_dsp.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "pellowin_core/paths.h"
#include "server/music/ml_runner.h"
#include "server/music/music_runs.h"
#include "server/music/tool_adapters.h"
#include "server/music_mastering/music_mastering.h"
#include "server/music/music_errors.h"

namespace server::music {

using nlohmann::json;

namespace {

std::string fixed(double value, int digits) { return fmt::format("{:.{}f}", value, digits); }

// Gives nullopt for a missing key, a null or a text, so a caller's value_or default also covers a
// value of the wrong type.
std::optional<double> number_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A positive length: the lane's, else the track's, else 18 (zero and empty fall through).
double lane_duration(const json& lane, const json& track) {
  for (const json* source : {&lane, &track})
    if (auto d = number_member(*source, "duration"); d && *d != 0) return *d;
  return 18.0;
}

// Only a stored boolean true counts; 1 or a text reads as false.
bool flag(const json& lane, const char* key) {
  if (!lane.is_object()) return false;
  auto it = lane.find(key);
  return it != lane.end() && it->is_boolean() && it->get<bool>();
}

// A stored loudness setting as the mix writes it: a number as stored, a
// numeric text as a real, `fallback` when absent.
std::string loudness_text(const json& settings, const char* field, const char* fallback) {
  std::optional<double> value;
  try {
    value = music_mastering::setting_number(settings, field);
  } catch (const music_mastering::MasteringSettingsError& e) {
    throw MusicError(MusicError::Kind::Refused, e.what());
  }
  if (!value) return fallback;
  const json& stored = settings.at(field);
  // A stored number keeps its own form; only a numeric text is rewritten from the parsed value.
  return stored.is_number() ? number_text(stored) : base::float_repr(*value);
}

std::string lane_chain(const json& lane, const json& track, size_t index) {
  // The 0.1 s floor also catches a negative length and keeps `half` above zero, as std::clamp
  // needs an upper bound that is not under its lower one.
  const double duration = std::max(lane_duration(lane, track), 0.1);
  const double start = std::max(number_member(lane, "start").value_or(0.0), 0.0);
  // Each fade gets at most half the lane, so the two never overlap: on a 10 s lane a fade_in of 8
  // becomes 5, and a fade_out of 8 becomes 5 and starts at 5.
  const double half = duration / 2;
  const double fade_in = std::clamp(number_member(lane, "fade_in").value_or(0.0), 0.0, half);
  const double fade_out = std::clamp(number_member(lane, "fade_out").value_or(0.0), 0.0, half);
  // The order matters. The trim and the timestamp reset come first so that the volume ramp and the
  // fades count from the lane's own second 0; the delay comes last because it moves the finished
  // lane to its place in the mix.
  std::vector<std::string> parts = {"[" + std::to_string(index) + ":a]aformat=channel_layouts=stereo",
                                    "atrim=0:" + fixed(duration, 3), "asetpts=PTS-STARTPTS",
                                    _volume_filter(lane, duration)};
  const std::string eq = _eq_filter_chain(lane.value("eq", json(nullptr)));
  if (!eq.empty()) parts.push_back(eq);
  if (const double pan = number_member(lane, "pan").value_or(0.0); pan != 0) parts.push_back(_pan_filter(pan));
  if (fade_in > 0) parts.push_back("afade=t=in:st=0:d=" + fixed(fade_in, 3));
  if (fade_out > 0)
    parts.push_back("afade=t=out:st=" + fixed(std::max(duration - fade_out, 0.0), 3) + ":d=" + fixed(fade_out, 3));
  // adelay gets whole milliseconds, one value for each of the two channels. The cast drops the
  // rest: a start of 2.7508 s gives 2750|2750.
  const std::string ms = std::to_string(static_cast<long long>(start * 1000));
  parts.push_back("adelay=" + ms + "|" + ms);
  std::string chain;
  for (const auto& part : parts) chain += (chain.empty() ? "" : ",") + part;
  return chain + "[a" + std::to_string(index) + "]";
}

}  // namespace

std::string _volume_filter(const json& stem, double duration) {
  const double level = number_member(stem, "volume_db").value_or(-18.0);
  const json automation = stem.is_object() ? stem.value("volume_automation", json(nullptr)) : json(nullptr);
  if (!automation.is_object() || duration <= 0) return "volume=" + fixed(level, 3) + "dB";
  // An end of the ramp that is not stored takes the static level, so automation may give just one
  // of the two.
  const std::string s = base::float_repr(number_member(automation, "start_db").value_or(level));
  const std::string e = base::float_repr(number_member(automation, "end_db").value_or(level));
  // Interpolates in dB and only then converts to a gain: from -20 to -10 dB over 8 s, t=4 gives
  // -15 dB, a factor of about 0.178. Without eval=frame the filter would evaluate the expression
  // once and hold that level.
  return "volume=volume='pow(10,(" + s + "+(" + e + "-" + s + ")*(t/" + fixed(duration, 6) +
         "))/20)':eval=frame";
}

std::string _eq_filter_chain(const json& bands) {
  if (!bands.is_array()) return "";
  std::string chain;
  for (const auto& band : bands) {
    const double gain = number_member(band, "gain_db").value_or(0.0);
    if (std::abs(gain) < 0.01) continue;
    double q = number_member(band, "q").value_or(1.0);
    if (q == 0) q = 1.0;
    chain += (chain.empty() ? "" : ",") + std::string("equalizer=f=") +
             fixed(number_member(band, "freq").value_or(1000.0), 1) + ":t=q:w=" + fixed(q, 2) + ":g=" +
             fixed(gain, 2);
  }
  return chain;
}

std::string _pan_filter(double pan) {
  const double p = std::clamp(pan, -1.0, 1.0);
  // Maps -1..1 to 0..π/2, so the squares of the two gains sum to 1: centre gives 0.7071 on both
  // sides, -1 gives 1 and 0. Each output channel scales its own input channel; nothing crosses
  // over.
  const double angle = (p + 1) * std::numbers::pi / 4;
  return "pan=stereo|c0=" + fixed(std::cos(angle), 4) + "*c0|c1=" + fixed(std::sin(angle), 4) + "*c1";
}

std::vector<json> _apply_solo(const std::vector<json>& lanes) {
  std::vector<json> soloed;
  for (const auto& lane : lanes)
    if (flag(lane, "solo")) soloed.push_back(lane);
  return soloed.empty() ? lanes : soloed;
}

std::vector<json> mix_lanes(const json& track) {
  std::vector<json> lanes;
  const json stems = track.value("stems", json::array());
  if (!stems.is_array()) return lanes;
  // Muted lanes and lanes without a file drop out before the solo rule, so a soloed lane among
  // them cannot silence the others.
  for (const auto& lane : stems)
    if (library_file(lane, "file_path") && !flag(lane, "mute")) lanes.push_back(lane);
  return _apply_solo(lanes);
}

int rendered_stem_count(const json& track) {
  const json stems = track.value("stems", json::array());
  if (!stems.is_array()) return 0;
  return static_cast<int>(
      std::count_if(stems.begin(), stems.end(), [](const json& lane) { return library_file(lane, "file_path"); }));
}

std::string mix_filter_graph(const json& track, const std::vector<json>& lanes) {
  const json settings = track.value("mastering_settings", json::object());
  const std::string loudness = loudness_text(settings, "loudness_i", "-18");
  const std::string true_peak = loudness_text(settings, "true_peak", "-3");
  std::string graph, labels;
  for (size_t i = 0; i < lanes.size(); ++i) {
    graph += lane_chain(lanes[i], track, i) + ";";
    labels += "[a" + std::to_string(i) + "]";
  }
  // For two lanes the labels read [a0][a1] and inputs is 2. normalize=0 keeps the lane levels as
  // set, where amix would otherwise scale its inputs down; duration=longest lets the last lane
  // play out.
  return graph + labels + "amix=inputs=" + std::to_string(lanes.size()) +
         ":duration=longest:normalize=0,loudnorm=I=" + loudness + ":TP=" + true_peak +
         ":LRA=11,aformat=channel_layouts=stereo[out]";
}

void _mix_stems(const json& track, const fs::path& destination) {
  const std::vector<json> lanes = mix_lanes(track);
  if (lanes.empty()) throw MusicError(MusicError::Kind::Refused, "No rendered stem files to mix");
  // Built before the folder is made and ffmpeg starts, so refused settings leave the disk
  // untouched.
  const std::string graph = mix_filter_graph(track, lanes);
  make_parent(destination);
  domain::rendering::Argv cmd = {"ffmpeg", "-y", "-loglevel", "error"};
  // Inputs go in lane order because the graph names the audio of lane i as [i:a].
  for (const auto& lane : lanes) {
    cmd.push_back("-i");
    cmd.push_back(lane["file_path"].get<std::string>());
  }
  cmd.insert(cmd.end(), {"-filter_complex", graph, "-map", "[out]", "-ar",
                         std::to_string(music_mastering::MASTER_SAMPLE_RATE), destination.string()});
  domain::rendering::run_cmd(cmd);
  // Retiming comes before the loudness correction, so that the file measured is the one delivered.
  _apply_track_warp(track, destination);
  // loudnorm alone lands a sparse mix well off its target; the delivered
  // file is measured and corrected (the graph above has read the settings).
  const json settings = track.value("mastering_settings", json::object());
  music_mastering::hold_delivery_numbers(
      destination, {music_mastering::setting_number(settings, "loudness_i").value_or(-18.0),
                    music_mastering::setting_number(settings, "true_peak").value_or(-3.0)});
}

void _apply_track_warp(const json& track, const fs::path& mix_path) {
  const json markers = track.value("warp_markers", json(nullptr));
  if (!warp_render::has_effective_warp(markers) || !warp_render::available()) return;
  // The retimed file is asked for beside the mix (take.wav gives take.warp.wav), so the rename
  // below can replace the mix without crossing file systems.
  fs::path warped = mix_path;
  warped.replace_extension(".warp.wav");
  std::optional<fs::path> result;
  try {
    result = warp_render::apply_warp(mix_path, markers, warped, false);
  } catch (const pellowin_core::MlEnvironmentError&) {
    // A failed environment lookup must reach the caller, so this handler stands before the general
    // one, which gives up the retiming and keeps the mix.
    throw;
  } catch (const std::exception&) {
    return;
  }
  std::error_code ec;
  if (result && fs::is_regular_file(*result, ec)) fs::rename(*result, mix_path, ec);
}

}  // namespace server::music
