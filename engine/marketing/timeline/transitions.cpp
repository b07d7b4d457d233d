/*
 * Chooses how two neighbouring scenes of a timeline blend into each other and how long a scene
 * plays. The two scenes' stored texts are reduced to one override by boundary_override;
 * transition_for parses that text or, when it says nothing, falls back on rules over the two
 * segment types. Names are turned into xfade filter names on the way, so a Transition built here
 * carries one that the filter knows. Lengths are in seconds, and clamp_crossfade fits a wanted
 * length to the material on both sides. There is no shared state beyond constant tables.
 */
#include "marketing/timeline/transitions.h"

#include <algorithm>
#include <iterator>
#include <cctype>

#include <nlohmann/json.hpp>

#include "marketing/timeline/errors.h"
#include "marketing/timeline/fields.h"
#include "marketing/timeline/scene_view.h"

namespace marketing::timeline {

using nlohmann::json;

// The transparent comparator std::less<> lets xfade_name look up a string_view without building a
// std::string. Several keys may share a value: "film_burn" and "dissolve" both play as dissolve,
// so the table cannot be read backwards.
const std::map<std::string, std::string, std::less<>>& UI_TO_XFADE() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"fade", "fade"},           {"crossfade", "fade"},       {"dissolve", "dissolve"},
      {"slide_left", "slideleft"}, {"slide_right", "slideright"}, {"zoom_in", "zoomin"},
      {"wipe", "wipeleft"},       {"film_burn", "dissolve"},
  };
  return table;
}

// Matches the whole name and its case exactly, so "FadeBlack" is not found.
bool is_xfade_transition(std::string_view name) {
  // The xfade filter's named transitions ("custom" needs expressions and is
  // never chosen from a transition string).
  static constexpr std::string_view kNames[] = {
      "fade",       "wipeleft",    "wiperight",  "wipeup",      "wipedown",   "slideleft",
      "slideright", "slideup",     "slidedown",  "circlecrop",  "rectcrop",   "distance",
      "fadeblack",  "fadewhite",   "radial",     "smoothleft",  "smoothright", "smoothup",
      "smoothdown", "circleopen",  "circleclose", "vertopen",   "vertclose",  "horzopen",
      "horzclose",  "dissolve",    "pixelize",   "diagtl",      "diagtr",     "diagbl",
      "diagbr",     "hlslice",     "hrslice",    "vuslice",     "vdslice",    "hblur",
      "fadegrays",  "wipetl",      "wipetr",     "wipebl",      "wipebr",     "squeezeh",
      "squeezev",   "zoomin",      "fadefast",   "fadeslow",    "hlwind",     "hrwind",
      "vuwind",     "vdwind",      "coverleft",  "coverright",  "coverup",    "coverdown",
      "revealleft", "revealright", "revealup",  "revealdown"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string xfade_name(std::string_view name) {
  const auto& table = UI_TO_XFADE();
  // The table goes first, so "wipe" becomes "wipeleft", while "wipeleft" itself is no key and
  // passes through the check below.
  if (auto it = table.find(name); it != table.end()) return it->second;
  // A name from a stored project ends up inside an ffmpeg filter graph: only
  // a real xfade transition passes, anything else plays as a plain fade.
  if (is_xfade_transition(name)) return std::string(name);
  return "fade";
}

}  // namespace

std::optional<Transition> parse_transition_override(const std::optional<std::string>& override_text,
                                                    double base_duration) {
  // nullopt means "no override" and leaves the choice to the caller's rules; a cut is an override
  // of its own with length 0.
  if (!override_text || override_text->empty() || *override_text == "auto") return std::nullopt;
  std::string_view s = *override_text;
  auto colon = s.find(':');
  // Without a colon find gives npos, and substr(0, npos) is the whole text. "wipe: 0.8" gives
  // {"wipeleft", 0.8}, "wipe" or "wipe:" keeps base_duration, and ":0.8" has an empty name and so
  // plays as a fade.
  std::string_view name = trim(s.substr(0, colon));
  // Tested before the length is read, so whatever follows "cut:" is ignored.
  if (name == "cut") return Transition{"fade", 0.0};
  double seconds = base_duration;
  if (colon != std::string_view::npos) {
    std::string_view part = trim(s.substr(colon + 1));
    if (!part.empty()) {
      auto value = fields::to_number(json(std::string(part)));
      if (!value) throw ValueError("transition length is not a number: '" + std::string(part) + "'");
      seconds = *value;
    }
  }
  return Transition{xfade_name(name), seconds};
}

Transition transition_for(std::string_view type_a, std::string_view type_b, double base_duration,
                          const std::optional<std::string>& override_text) {
  if (auto parsed = parse_transition_override(override_text, base_duration)) return *parsed;
  // The order of these rules decides mixed pairs: a screen scene followed by an outro dissolves,
  // and its 0.6 s does not depend on base_duration.
  if (type_a == "outro" || type_b == "outro") return {"dissolve", 0.6};
  // The base length is raised to a floor but not cut: 0.3 becomes 0.5, and 0.8 stays 0.8.
  if (type_b == "screen" || type_b == "demo") return {"slideleft", std::max(base_duration, 0.5)};
  if (type_a == "talking_head" && type_b == "talking_head")
    return {"dissolve", std::max(base_duration, 0.4)};
  return {"fade", base_duration};
}

std::string segment_type(const json& scene) {
  return std::string(detail::segment_type_of(fields::get(scene, "type")));
}

bool is_segment_scene(const json& scene) {
  const json* type = fields::get(scene, "type");
  // A scene with a missing or non-text type still counts as a segment; only the exact text
  // "chapter_marker" is left out.
  return !(type && type->is_string() && type->get_ref<const std::string&>() == "chapter_marker");
}

std::pair<double, double> scene_trims(const json& scene) {
  return {std::max(0.0, fields::lenient(fields::get(scene, "trim_in"))),
          std::max(0.0, fields::lenient(fields::get(scene, "trim_out")))};
}

double scene_duration(const json& scene) {
  double duration = std::max(0.0, fields::lenient(fields::get(scene, "duration")));
  auto [trim_in, trim_out] = scene_trims(scene);
  // 10 s with trims of 2 and 3 leaves 5; trims longer than the scene give 0, not a negative
  // length.
  return std::max(0.0, duration - trim_in - trim_out);
}

std::optional<std::string> boundary_override_values(const std::optional<std::string>& transition_out,
                                                    const std::optional<std::string>& transition_in) {
  // The incoming side wins unless it is empty or "auto". An outgoing "auto" is handed on as it is,
  // and parse_transition_override then reads it as no override.
  if (transition_in && !transition_in->empty() && *transition_in != "auto") return transition_in;
  if (transition_out && !transition_out->empty()) return transition_out;
  return std::nullopt;
}

std::optional<std::string> boundary_override(const json& before, const json& after) {
  return boundary_override_values(fields::text_if_set(fields::get(before, "transition_out")),
                                  fields::text_if_set(fields::get(after, "transition_in")));
}

double clamp_crossfade(double xdur_raw, double running_len, double dur_i) {
  // The floor is applied last, so the result is never below MIN_TRANSITION, even when the shorter
  // side minus the gap would be.
  return std::max(MIN_TRANSITION,
                  std::min({xdur_raw, running_len - _CLAMP_GAP, dur_i - _CLAMP_GAP}));
}

}  // namespace marketing::timeline
