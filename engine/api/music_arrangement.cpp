/*
 * Plans how a piece of music is built: it divides a track into sections with energy levels,
 * derives stem lanes from them, scores how neighbouring sections join, and turns a project's video
 * timeline into sections and cue points. The plan and plan-stems routes work from the stored track
 * alone, inside the store's update, so the plan and its scores describe the same record. The
 * video-cues route analyses the project first and then writes the result to the track. Both kinds
 * of plan give their sections a start, duration, energy and density, so the lane and score
 * functions can read either. No audio is made here; the only media touched is the rendered video,
 * whose length is probed.
 */
#include "api/music_arrangement.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include "base/json_text.h"
#include "base/numbers.h"
#include "domain/rendering/media_probe.h"
#include "base/text.h"
#include "domain/timeline/anchors.h"
#include "domain/timeline/positions.h"
#include "domain/timeline/transitions.h"
#include "server/db.h"
#include "api/music_routes.h"
#include "server/music/music_runs.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "server/store_errors.h"
#include "server/timeline_store.h"
#include "server/video_templates_store.h"
#include "tessarine_shared/http_error.h"

namespace api::music {

using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;
namespace tl = domain::timeline;

namespace {

// Upper limit for the lanes of one plan. Six sections with one pads lane give at most 24 lanes, so
// the limit matters for longer section lists, such as those drawn from a video.
constexpr size_t MAX_PLANNED_STEMS = 32;

// Rounds a tie to the even digit: 0.125 becomes 0.12. Seconds in the plans go through these two
// helpers, to hundredths or thousandths.
double round2(double x) { return base::round_half_even(x, 2); }
double round3(double x) { return base::round_half_even(x, 3); }

// Gives "" for a value that is missing or not a string, and also when `object` is no object, so
// callers can test the result for emptiness alone.
std::string text(const json& object, const char* key) {
  const json v = object.is_object() ? object.value(key, json(nullptr)) : json(nullptr);
  return v.is_string() ? v.get<std::string>() : "";
}

// A number of `object`, else `fallback` (missing, zero or not a number).
double music_arrangement_number_or(const json& object, const char* key, double fallback) {
  const json v = object.is_object() ? object.value(key, json(nullptr)) : json(nullptr);
  return v.is_number() && v.get<double>() != 0 ? v.get<double>() : fallback;
}

std::string genre_or_default(const json& track) {
  const std::string genre = text(track, "genre");
  return genre.empty() ? "electronic" : genre;
}

// The tempo as text for the prompts. Only a number other than 0 counts: a bpm stored as the text
// "90" gives "120".
std::string bpm_or_default(const json& track) {
  const json bpm = track.value("bpm", json(nullptr));
  return bpm.is_number() && bpm.get<double>() != 0 ? server::music::number_text(bpm) : "120";
}

// Level 2 is still low, 3 to 5 are medium, and 6 is high. For whole levels this agrees with the
// fallback in _stem_for_section.
std::string density_of_level(double level) { return level <= 2 ? "low" : level <= 5 ? "medium" : "high"; }

json continuity() {
  return {{"tempo_locked", true},
          {"seed_strategy", "stable_base_with_section_offsets"},
          {"instrument_palette_locked", true},
          {"recommended_crossfade_sec", 3}};
}

// What a lane type brings with it: the gain its lane starts with and the words that go into its
// prompt.
struct LaneStyle {
  int volume_db;
  const char* description;
};

// Bass and drums get louder with the section's energy: bass goes from -22 to -18 dB at 4, drums
// from -20 to -16 dB at 5. An unknown type gets a neutral layer and is not refused.
LaneStyle lane_style(const std::string& type, double energy) {
  if (type == "pads") return {-20, "wide harmonic bed, stable tone, glue between sections"};
  if (type == "bass") return {energy >= 4 ? -18 : -22, "rounded low bass foundation, locked to tempo, no sub clipping"};
  if (type == "drums") return {energy >= 5 ? -16 : -20, "tight rhythm layer, clean transients, supports momentum"};
  if (type == "lead") return {-22, "subtle motif or texture, not a distracting melody"};
  if (type == "riser") return {-24, "smooth transition lift into the next section, no harsh sweep"};
  if (type == "impact") return {-18, "short clean transition accent with fast decay"};
  return {-20, "clean supporting layer"};
}

// An energy as the record gives it: integers stay integers.
json energy_value(const json& section) {
  // Returns JSON and not a double, so that _score_arrangement_boundaries can tell whole levels
  // from fractions. A missing, zero or non-numeric energy counts as 3.0.
  const json v = section.is_object() ? section.value("energy", json(nullptr)) : json(nullptr);
  if (v.is_number() && v.get<double>() != 0) return v;
  return 3.0;
}

}  // namespace

// The limits belong to the longer class, so 35 seconds already give four sections. The result lies
// between 3 and 6; _plan_arrangement uses it to index tables of six entries, which have to grow if
// this does.
int _section_count(double duration) {
  if (duration < 35) return 3;
  if (duration < 90) return 4;
  if (duration < 180) return 5;
  return 6;
}

// Picks a curve by looking for its words anywhere in the mood, so "punchy" matches "punch". The
// curves are tried in order and the first match wins: "calm but epic" gets the calm one.
std::vector<int> _energy_curve(const std::string& mood, int count) {
  struct Curve {
    std::vector<const char*> words;
    std::vector<int> levels;
  };
  static const std::vector<Curve> curves = {
      {{"calm", "focus", "clear"}, {2, 3, 3, 3, 2, 2}},
      {{"dramatic", "epic", "rising"}, {2, 3, 5, 6, 7, 4}},
      {{"punch", "confident", "energetic"}, {4, 5, 6, 6, 5, 4}},
  };
  const std::string lowered = base::ascii_lower(mood);
  // Used when no word matches, which includes an empty mood.
  std::vector<int> levels = {3, 4, 5, 5, 4, 3};
  for (const auto& curve : curves)
    if (std::any_of(curve.words.begin(), curve.words.end(),
                    [&](const char* w) { return lowered.find(w) != std::string::npos; })) {
      levels = curve.levels;
      break;
    }
  // A shorter plan takes the front of the curve: "epic" with three sections gives 2, 3, 5. Above
  // six the result stays at six levels, and a negative count gives none.
  levels.resize(std::clamp(count, 0, static_cast<int>(levels.size())));
  return levels;
}

// Shares the duration among the first sections of `parts`. At 18 seconds there are three, weighing
// 0.12, 0.22 and 0.24 out of 0.58, so they last 3.72, 6.83 and 7.45 seconds.
json _plan_arrangement(const json& track) {
  static const std::vector<std::pair<const char*, double>> parts = {
      {"intro", 0.12}, {"establish", 0.22}, {"build", 0.24}, {"peak", 0.2}, {"bridge", 0.12}, {"resolve", 0.1}};
  // A missing or zero duration counts as 18 seconds, and the rest is held between 1 and 300.
  const double duration = std::clamp(music_arrangement_number_or(track, "duration", 18.0), 1.0, 300.0);
  const int count = _section_count(duration);
  // The weights add up to 1 only over all six parts, so a shorter plan divides by the sum of those
  // it uses.
  double total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].second;
  const std::vector<int> levels = _energy_curve(text(track, "mood"), count);
  const std::string genre = genre_or_default(track);
  const std::string bpm = bpm_or_default(track);
  json sections = json::array();
  double s = 0;
  for (int i = 0; i < count; ++i) {
    // The last section takes what is left and not its own share, so the rounded lengths still add
    // up to the whole duration.
    const double length = round2(i + 1 < count ? round2(duration * parts[i].second / total) : duration - s);
    const std::string density = density_of_level(levels[i]);
    sections.push_back({{"id", "section_" + std::to_string(i + 1)},
                        {"name", parts[i].first},
                        {"start", round2(s)},
                        {"duration", length},
                        {"energy", levels[i]},
                        {"density", density},
                        {"prompt", std::string(parts[i].first) + " section for " + genre + " instrumental at " + bpm +
                                       " bpm, " + density + " density, preserve core instruments and mix identity"},
                        {"transition", i == 0 ? "start" : "crossfade"}});
    // The running start is rounded as well, so each section begins exactly where the stored start
    // and length of the one before it end.
    s = round2(s + length);
  }
  return {{"version", 1},
          {"mode", duration >= 45 ? "long_form_sections" : "short_form_sections"},
          {"sections", sections},
          {"continuity", continuity()}};
}

// Describes one lane of one type for one section, with settings but no audio yet. `index` counts
// from 0 while ids and default names count from 1, so bass for the first section is "auto_bass_1",
// and planning again gives the same ids.
json _stem_for_section(const json& track, const json& section, const std::string& stem_type, int index) {
  const std::string genre = genre_or_default(track);
  const std::string bpm = bpm_or_default(track);
  const double energy = energy_value(section).get<double>();
  const double start = music_arrangement_number_or(section, "start", 0.0);
  const double duration = music_arrangement_number_or(section, "duration", 8.0);
  std::string density = text(section, "density");
  // Only for a section that brings no density of its own.
  if (density.empty()) density = energy >= 6 ? "high" : energy >= 3 ? "medium" : "low";
  std::string name = text(section, "name");
  if (name.empty()) name = "section " + std::to_string(index + 1);
  const std::string key = server::music::_key_descriptor(track);
  // The phrase carries its own blank and comma, so the prompt reads "at 120 bpm in the key of ...,
  // for the intro section", and stays whole when there is no key.
  const std::string key_phrase = key.empty() ? "" : " in the key of " + key + ",";
  const LaneStyle style = lane_style(stem_type, energy);
  // A lane starting at 0 fades in over a quarter of a second, a later one over a full second. The
  // energy in the prompt is rounded to a whole number, with ties going to the even one: 4.5 reads
  // 4.
  return {{"id", "auto_" + stem_type + "_" + std::to_string(index + 1)},
          {"type", stem_type},
          {"name", name + " " + stem_type},
          {"prompt", genre + " " + stem_type + " stem at " + bpm + " bpm" + key_phrase + " for the " + name +
                         " section, " + density + " density, energy " +
                         fmt::format("{:.0f}", base::round_half_even(energy, 0)) + ", " + style.description +
                         ", no vocals"},
          {"start", round2(start)},
          {"duration", round2(duration)},
          {"volume_db", style.volume_db},
          {"pan", 0},
          {"fade_in", start > 0 ? 1.0 : 0.25},
          {"fade_out", 2},
          {"mute", false},
          {"solo", false},
          {"status", "idle"}};
}

// Returns the lanes and does not store them, but writes a fresh arrangement into `track` when it
// has no sections. Callers must therefore read the arrangement after this call.
json _plan_stems(json& track) {
  std::vector<json> sections = server::music::_arrangement_sections(track);
  if (sections.empty()) {
    track["arrangement"] = _plan_arrangement(track);
    sections = server::music::_arrangement_sections(track);
  }
  json lanes = json::array();
  // A single pads lane runs under the whole track, whatever the sections are. It stands first, so
  // the cut at the end of this function cannot reach it.
  lanes.push_back({{"id", "auto_full_pads"},
                   {"type", "pads"},
                   {"name", "Full bed pads"},
                   {"prompt", text(track, "genre") + " continuous harmonic bed, consistent tone across the full track, "
                                                     "no vocals"},
                   {"start", 0},
                   {"duration", round2(music_arrangement_number_or(track, "duration", 18.0))},
                   {"volume_db", -22},
                   {"pan", 0},
                   {"fade_in", 1},
                   {"fade_out", 4},
                   {"mute", false},
                   {"solo", false},
                   {"status", "idle"}});
  for (size_t i = 0; i < sections.size(); ++i) {
    const json& section = sections[i];
    const double energy = energy_value(section).get<double>();
    const int index = static_cast<int>(i);
    // Bass is planned for each section, drums from energy 3, lead from 5, and a riser from 4.
    // Three sections with energies 3, 4 and 5 give 2, 3 and 4 lanes, ten with the pads.
    lanes.push_back(_stem_for_section(track, section, "bass", index));
    if (energy >= 3) lanes.push_back(_stem_for_section(track, section, "drums", index));
    if (energy >= 5) lanes.push_back(_stem_for_section(track, section, "lead", index));
    // The first section gets no riser, as there is nothing before it to lift from.
    if (i > 0 && energy >= 4) {
      json riser = _stem_for_section(track, section, "riser", index);
      // The riser leads into its section from four seconds ahead: for a start of 10.55 it begins
      // at 6.55. For a start of 3.72 it is held at 0.
      riser["start"] = round2(std::max(0.0, music_arrangement_number_or(section, "start", 0.0) - 4));
      riser["duration"] = 4;
      lanes.push_back(riser);
    }
  }
  // Lanes were added in section order, so the cut takes those of the last sections.
  if (lanes.size() > MAX_PLANNED_STEMS) lanes.erase(lanes.begin() + MAX_PLANNED_STEMS, lanes.end());
  return lanes;
}

// Rates each boundary between two sections that follow each other; with fewer than two sections
// the list is empty. The scores are advice and change nothing in the plan.
json _score_arrangement_boundaries(const json& track) {
  const std::vector<json> sections = server::music::_arrangement_sections(track);
  json scores = json::array();
  // A plain reading with 0 as the default, since a start of 0 is a real value here.
  auto plain = [](const json& s, const char* key) {
    const json v = s.is_object() ? s.value(key, json(nullptr)) : json(nullptr);
    return v.is_number() ? v.get<double>() : 0.0;
  };
  auto name_of = [](const json& s) {
    const std::string name = text(s, "name");
    return name.empty() ? std::string("section") : name;
  };
  for (size_t i = 1; i < sections.size(); ++i) {
    const json& prev = sections[i - 1];
    const json& cur = sections[i];
    // Positive for silence between the sections, negative for an overlap. A section from 0 lasting
    // 8 seconds, followed by one at 10, gives a gap of 2.
    const double gap = round3(plain(cur, "start") - (plain(prev, "start") + plain(prev, "duration")));
    const json e_prev = energy_value(prev), e_cur = energy_value(cur);
    const double jump = std::abs(e_cur.get<double>() - e_prev.get<double>());
    std::string risk = "low";
    json warnings = json::array();
    // A quarter of a second either way is tolerated, so small rounding differences raise no
    // warning.
    if (std::abs(gap) > 0.25) {
      risk = "medium";
      warnings.push_back(fmt::format("Timing {} of {:.2f}s before {}.", gap > 0 ? "gap" : "overlap", std::abs(gap),
                                     name_of(cur)));
    }
    // A jump of three levels sets the risk to high, whatever the timing gave. A jump of two counts
    // only when the timing has not raised the risk already.
    if (jump >= 3) {
      risk = "high";
      warnings.push_back(fmt::format("Energy jumps by {:.0f} levels into {}.", jump, name_of(cur)));
    } else if (jump >= 2 && risk == "low") {
      risk = "medium";
      warnings.push_back(fmt::format("Energy changes by {:.0f} levels; use a riser or longer crossfade.", jump));
    }
    // Each boundary carries at least one line, so a reader of the scores need not handle an empty
    // list.
    if (warnings.empty()) warnings.push_back("Boundary looks controlled.");
    // The jump is stored as an integer only if both energies were integers. A defaulted energy is
    // 3.0, so next to such a section it is stored as a fraction.
    const bool whole = e_prev.is_number_integer() && e_cur.is_number_integer();
    scores.push_back({{"at", round2(plain(cur, "start"))},
                      {"from", name_of(prev)},
                      {"to", name_of(cur)},
                      {"gap_seconds", gap},
                      {"energy_jump", whole ? json(static_cast<int64_t>(jump)) : json(jump)},
                      {"risk", risk},
                      {"warnings", warnings}});
  }
  return scores;
}

// Gives the video template that the project refers to, or {} when the reference, its id, its
// version or the template is missing. The caller can thus look keys up without checking.
json _project_video_template(const std::string& project_id) {
  const json extra = server::projects::load_extra_fields(project_id);
  const json ref = extra.value("morvenix_template", json(nullptr));
  if (!ref.is_object()) return json::object();
  const json id = ref.value("id", json(nullptr)), version = ref.value("version", json(nullptr));
  if (id.is_null() || version.is_null()) return json::object();
  auto data = server::video_templates_store::find_video_template(id, version);
  return data && data->is_object() ? *data : json::object();
}

namespace {

// Makes a readable section name from the first filled field among caption, label, id and type.
// "main__intro-part" becomes "Main intro part".
std::string scene_label(const json& scene) {
  std::string raw;
  for (const char* key : {"caption", "label", "id", "type"})
    if (raw = text(scene, key); !raw.empty()) break;
  if (raw.empty()) raw = "section";
  std::string spaced;
  for (char c : raw) {
    const bool sep = c == '_' || c == '-';
    // A separator after a blank is dropped, so a run of them leaves a single blank.
    if (sep && !spaced.empty() && spaced.back() == ' ') continue;
    spaced += sep ? ' ' : c;
  }
  // ICU does the change of case because a caption may hold letters outside ASCII.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(base::trim(spaced));
  u.toLower();
  if (!u.isEmpty()) {
    // The first character may take two UTF-16 units, and its capital may differ in length, so it
    // is cut out and replaced as a whole. The check above covers text that was nothing but
    // separators.
    const int32_t len = U16_LENGTH(u.char32At(0));
    icu::UnicodeString first(u, 0, len);
    first.toUpper();
    u.replace(0, len, first);
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Looks for the word anywhere in id, label and caption, so "introduction" counts as "intro". Only
// the scene's text is lowered, so `word` must be given in lower case.
bool tagged(const json& scene, const char* word) {
  const std::string joined = base::ascii_lower(text(scene, "id") + " " + text(scene, "label") + " " + text(scene, "caption"));
  return joined.find(word) != std::string::npos;
}

// A missing file and a failed probe both give no value, which the analysis reports as a null
// rendered_duration.
std::optional<double> probe_render(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  if (auto seconds = domain::rendering::probe_seconds(file, std::chrono::minutes(5))) return round3(*seconds);
  return std::nullopt;
}

// A scene that becomes one musical section, together with the bumper just before it, if there is
// one. `start` is then the bumper's start; `end` is filled in once all groups are known.
struct Group {
  json scene;
  double start = 0;
  std::optional<std::string> bumper;
  double end = 0;
};

}  // namespace

// Turns the project's timeline into sections, cue points and recommended settings. `fallback` is
// the track, which supplies the settings that the video template leaves open. Nothing is saved
// here; video_cues stores the result.
json _analyze_project_music_cues(const std::string& project_id, bool exclude_intro, const json& fallback) {
  const auto project = server::projects::load_project(project_id);
  json lists = server::timeline_store::stored_timeline(project);
  json& scenes = lists["scenes"];
  json& effects = lists["effects_tracks"];
  const json markers = server::projects::markers_json(server::projects::load_capture_markers(project_id, scenes));
  // Works on the local copy of the timeline and has to run before the clips' starts are read
  // below.
  tl::layout_effects(scenes, effects, markers);
  const tl::SceneTimes starts = tl::compute_scene_starts(scenes);
  const double total = tl::timeline_duration(scenes);
  const json video_template = _project_video_template(project_id);
  const json profile = video_template.value("music", json(nullptr)).is_object() ? video_template["music"] : json::object();

  json ranges = json::array();
  for (const auto& clip : effects) {
    const double duration = clip.value("duration", json(0.0)).is_number() ? clip["duration"].get<double>() : 0.0;
    // A clip counts as narration if it has text or is some kind of talking head. Those without a
    // positive duration are left out.
    const bool narrated = !text(clip, "text").empty() || text(clip, "kind").find("talking_head") != std::string::npos;
    if (!narrated || !(duration > 0)) continue;
    const double start = clip.value("start", json(0.0)).is_number() ? clip["start"].get<double>() : 0.0;
    const std::string id = text(clip, "id");
    ranges.push_back({{"start", round3(start)}, {"end", round3(start + duration)},
                      {"effect_id", id.empty() ? "narration" : id}});
  }

  std::vector<Group> groups;
  // The bumper that waits for its scene. A bumper makes no section of its own but moves the next
  // scene's start forward to its own. If two follow each other, the later one counts.
  std::optional<std::pair<double, std::string>> bumper;
  for (const auto& scene : scenes) {
    auto at = starts.find(text(scene, "id"));
    const double start = at == starts.end() ? 0.0 : at->second;
    if (tagged(scene, "bumper")) {
      bumper = {start, text(scene, "id")};
      continue;
    }
    Group g{scene, bumper ? bumper->first : start, bumper ? std::optional(bumper->second) : std::nullopt};
    groups.push_back(std::move(g));
    bumper.reset();
  }
  // Each group lasts until the next begins, so there are no holes between them. The last runs to
  // the end of the timeline, which takes in a closing bumper.
  for (size_t i = 0; i < groups.size(); ++i) groups[i].end = i + 1 < groups.size() ? groups[i + 1].start : total;

  // Only an intro in first place has a length here. It is reported even when it is not excluded;
  // only `offset` depends on that choice.
  const double intro = !groups.empty() && tagged(groups[0].scene, "intro") ? tl::scene_duration(groups[0].scene) : 0.0;
  const double offset = exclude_intro ? intro : 0.0;
  // Points into `groups`, which must not grow from here on.
  std::vector<const Group*> active;
  for (const auto& g : groups)
    if (g.end > offset) active.push_back(&g);

  json sections = json::array(), cues = json::array();
  for (size_t k = 0; k < active.size(); ++k) {
    const Group& g = *active[k];
    // A group that reaches across the end of the excluded intro keeps only the part after it.
    const double abs_start = std::max(offset, g.start);
    const double abs_end = std::max(abs_start, g.end);
    const double duration = round3(abs_end - abs_start);
    if (duration <= 0) continue;
    // Adds up how much of the section is spoken over. For a section from 10 to 20 with narration
    // at 8 to 13 and 18 to 25 that is 3 plus 2 seconds, a ratio of 0.5.
    double narrated = 0;
    for (const auto& r : ranges)
      narrated += std::max(0.0, std::min(abs_end, r["end"].get<double>()) - std::max(abs_start, r["start"].get<double>()));
    // Clips that overlap are counted twice, so the ratio is held at 1.
    const double ratio = std::min(1.0, narrated / duration);
    const std::string label = scene_label(g.scene);
    // Time in the score, which begins after the excluded intro. With an offset of 5, a scene at 12
    // starts at 7 while its video_start stays 12.
    const double start = round3(abs_start - offset);
    const std::string transition = sections.empty() ? "start" : g.bumper ? "chapter accent" : "crossfade";
    // The number in the id follows the sections kept, so a skipped group leaves no hole. Energy
    // goes by position: 2 for the first, 3 for the last and 4 between. Where narration covers 35
    // percent or more, the density is low.
    sections.push_back({{"id", "video_section_" + std::to_string(sections.size() + 1)},
                        {"name", label},
                        {"start", start},
                        {"duration", duration},
                        {"video_start", round3(abs_start)},
                        {"energy", k == 0 ? 2 : k + 1 == active.size() ? 3 : 4},
                        {"density", ratio >= 0.35 ? "low" : "medium"},
                        {"narration_ratio", round3(ratio)},
                        {"scene_id", text(g.scene, "id")},
                        {"scene_type", text(g.scene, "type")},
                        {"transition", transition}});
    // The first beat of the score gets no cue, since the music starts there anyway.
    if (start > 0)
      cues.push_back({{"at", start}, {"video_at", round3(abs_start)}, {"kind", g.bumper ? "chapter" : "scene"},
                      {"label", label}});
  }

  const auto rendered = probe_render(server::projects::_project_dir(project_id) / "output.mp4");
  // A key that the template's music profile contains wins over the track's own value, even when it
  // is null there.
  json recommended = json::object();
  for (const char* key : {"genre", "mood", "bpm", "prompt", "avoid"})
    recommended[key] = profile.contains(key) ? profile[key] : fallback.value(key, json(nullptr));
  const json own_settings = fallback.value("mastering_settings", json(nullptr));
  recommended["mastering_settings"] = profile.contains("mastering_settings") ? profile["mastering_settings"]
                                      : own_settings.is_null()                ? json::object()
                                                                              : own_settings;
  // At least one second, also for a timeline with no scenes or with nothing left after the intro.
  const double score_duration = std::max(1.0, round3(total - offset));
  // A render counts as stale when its length differs from the timeline by more than half a second;
  // without a render the flag is false. The "arrangement" at the end is the part that video_cues
  // stores as the track's plan.
  return {{"version", 1},
          {"method", "project_timeline_and_render_probe"},
          {"project_id", project_id},
          {"timeline_duration", total},
          {"rendered_duration", rendered ? json(*rendered) : json(nullptr)},
          {"render_is_stale", rendered && std::abs(*rendered - total) > 0.5},
          {"score_offset_seconds", offset},
          {"score_duration", score_duration},
          {"intro_duration", intro},
          {"narration_ranges", ranges},
          {"cue_points", cues},
          {"summary", fmt::format("{} scenes grouped into {} musical sections across {:.1f}s.", scenes.size(),
                                  sections.size(), score_duration)},
          {"recommended", recommended},
          {"arrangement", {{"version", 1},
                           {"mode", "video_cues"},
                           {"project_id", project_id},
                           {"score_offset_seconds", offset},
                           {"sections", sections},
                           {"cue_points", cues}}}};
}

namespace {

// Returns a reference into the record and replaces a report that is missing or no object. Entries
// under other keys stay, so each route renews only its own.
json& report_of(json& record) {
  if (!record["quality_report"].is_object()) record["quality_report"] = json::object();
  return record["quality_report"];
}

Response plan(Request& request) {
  const std::string id = request.path_param("track_id");
  server::music::_read(id);
  const json stored = server::music::update_track(id, [](json& record) {
    // The new plan replaces the old one and must be in the record before the scoring, which reads
    // the sections from there.
    record["arrangement"] = _plan_arrangement(record);
    report_of(record)["boundary_scores"] = _score_arrangement_boundaries(record);
  });
  return tessarine_shared::json_response(json{{"status", "ready"},
                                              {"id", id},
                                              {"arrangement", stored["arrangement"]},
                                              {"quality_report", stored["quality_report"]}});
}

Response plan_stems(Request& request) {
  const std::string id = request.path_param("track_id");
  server::music::_read(id);
  const json stored = server::music::update_track(id, [](json& record) {
    // Has to come first, as it may add the arrangement that is scored below. Existing sections are
    // kept, so lanes can also be planned from video cues.
    const json lanes = _plan_stems(record);
    record["asset_type"] = "composition";
    record["stems"] = lanes;
    json& report = report_of(record);
    report["boundary_scores"] = _score_arrangement_boundaries(record);
    report["stem_plan"] = {{"created_at", server::music::_now()},
                           {"stem_count", lanes.size()},
                           {"strategy", "section_derived_editable_lanes"}};
  });
  return tessarine_shared::json_response(json{{"status", "ready"},
                                              {"id", id},
                                              {"asset_type", stored["asset_type"]},
                                              {"stems", stored["stems"]},
                                              {"arrangement", stored["arrangement"]},
                                              {"quality_report", stored["quality_report"]}});
}

Response video_cues(Request& request) {
  const std::string id = request.path_param("track_id");
  const json body = optional_body_object(request);
  const json project_value = body.value("project_id", json(nullptr));
  const std::string project_id = project_value.is_string() ? base::trim(project_value.get<std::string>()) : "";
  if (project_id.empty()) throw HttpError(400, "project_id is required");
  // A missing mode means "combined", but one that is present and not a string, null included, is
  // refused.
  const json mode_value = body.value("mode", json("combined"));
  const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : "";
  if (mode != "combined" && mode != "detection") throw HttpError(400, "mode must be detection or combined");
  const json exclude = body.value("exclude_intro", json(false));
  // Read ahead of the analysis for two reasons: an unknown track is refused before the work
  // starts, and its values serve as the fallback.
  const json track = server::music::_read(id);
  json analysis;
  try {
    // The analysis, with its probe of the render, is finished before update_track is called, so
    // the update itself only assigns fields. Only a real true excludes the intro.
    analysis = _analyze_project_music_cues(project_id, exclude.is_boolean() && exclude.get<bool>(), track);
  } catch (const server::NotFoundError&) {
    throw HttpError(404, "Project '" + project_id + "' not found");
  }
  json plan_stored = analysis["arrangement"];
  plan_stored["generation_source"] = mode;
  json video_analysis = analysis;
  // The analysis is stored inside the plan, so its own copy of the plan is taken out first.
  video_analysis.erase("arrangement");
  plan_stored["video_analysis"] = video_analysis;
  json stored = server::music::update_track(id, [&](json& record) {
    record["asset_type"] = "composition";
    record["duration"] = analysis["score_duration"];
    record["arrangement"] = plan_stored;
    record["mastering_settings"] = analysis["recommended"]["mastering_settings"];
    // With "detection" the recommended values replace the track's own. With "combined" they are
    // only shown in the answer, apart from the mastering settings, which both modes store.
    if (mode == "detection")
      for (const char* key : {"genre", "mood", "bpm", "avoid"}) record[key] = analysis["recommended"][key];
    report_of(record)["video_cues"] = {{"project_id", project_id},
                                       {"method", analysis["method"]},
                                       {"summary", analysis["summary"]},
                                       {"render_is_stale", analysis["render_is_stale"]},
                                       {"score_offset_seconds", analysis["score_offset_seconds"]},
                                       {"score_duration", analysis["score_duration"]}};
  });
  json links = json::array();
  for (const auto& linked : server::projects::list_projects_for_track(id)) links.push_back(linked);
  // Added after the write, so the links are part of the answer and not of the stored row.
  stored["linked_project_ids"] = links;
  return tessarine_shared::json_response(json{{"track", stored}, {"analysis", analysis}});
}

}  // namespace

// The paths are relative to the router's prefix. A MusicError from these handlers gets its status
// from music_router, which wraps them after this call.
void add_arrangement_routes(tessarine_shared::Router& router) {
  router.post("/{track_id}/plan", plan);
  router.post("/{track_id}/plan-stems", plan_stems);
  router.post("/{track_id}/video-cues", video_cues);
}

}  // namespace api::music
