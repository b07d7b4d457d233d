/*
 * Decides which transition joins two scenes and how long it lasts. boundary_override picks the
 * governing string from the two scene records, transition_for parses it or falls back to a rule by
 * segment types, and clamp_crossfade fits the length to the neighbours. The caller chains these
 * steps: a length from transition_for is still unbounded and may be 0 or negative. The only state
 * is two constant tables, built on first use.
 */
#include "domain/timeline/transitions.h"

#include <algorithm>
#include <iterator>
#include <cctype>

#include <nlohmann/json.hpp>

#include "domain/timeline/errors.h"
#include "domain/timeline/fields.h"
#include "domain/timeline/internal.h"
#include "domain/timeline/scene_types.h"
#include "domain/timeline/scene_view.h"

namespace domain::timeline {

using nlohmann::json;

// xfade_name returns these values without a further check, so each one must also be listed in
// detail::xfade_transitions. The std::less<> comparator lets a string_view be looked up without
// building a string.
const std::map<std::string, std::string, std::less<>>& UI_TO_XFADE() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"fade", "fade"},           {"crossfade", "fade"},       {"dissolve", "dissolve"},
      {"slide_left", "slideleft"}, {"slide_right", "slideright"}, {"zoom_in", "zoomin"},
      {"wipe", "wipeleft"},       {"film_burn", "dissolve"},
  };
  return table;
}

const std::vector<std::string_view>& detail::xfade_transitions() {
  // The named transitions of the xfade filter in the ffmpeg the engine runs
  // (Debian 12's 5.1); later releases add names (coverleft, hlwind, ...) that
  // this one refuses. "custom" needs expressions and is never chosen from a
  // transition string.
  static const std::vector<std::string_view> names = {
      "fade",       "wipeleft",   "wiperight",   "wipeup",     "wipedown",    "slideleft",  "slideright",
      "slideup",    "slidedown",  "circlecrop",  "rectcrop",   "distance",    "fadeblack",  "fadewhite",
      "radial",     "smoothleft", "smoothright", "smoothup",   "smoothdown",  "circleopen", "circleclose",
      "vertopen",   "vertclose",  "horzopen",    "horzclose",  "dissolve",    "pixelize",   "diagtl",
      "diagtr",     "diagbl",     "diagbr",      "hlslice",    "hrslice",     "vuslice",    "vdslice",
      "hblur",      "fadegrays",  "wipetl",      "wipetr",     "wipebl",      "wipebr",     "squeezeh",
      "squeezev",   "zoomin",     "fadefast",    "fadeslow"};
  return names;
}

bool is_xfade_transition(std::string_view name) {
  const auto& names = detail::xfade_transitions();
  return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// The result is a view into the argument and lives no longer than it. The cast to unsigned char is
// needed because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string xfade_name(std::string_view name) {
  const auto& table = UI_TO_XFADE();
  // The editor's names are tried first, since some of them, such as "wipe" or "zoom_in", aren't
  // xfade names and would otherwise end as "fade".
  if (auto it = table.find(name); it != table.end()) return it->second;
  // A name from a stored project ends up inside an ffmpeg filter graph: only
  // a real xfade transition passes, anything else plays as a plain fade.
  if (is_xfade_transition(name)) return std::string(name);
  return "fade";
}

}  // namespace

std::optional<Transition> parse_transition_override(const std::optional<std::string>& override_text,
                                                    double base_duration) {
  if (!override_text || override_text->empty() || *override_text == "auto") return std::nullopt;
  std::string_view s = *override_text;
  auto colon = s.find(':');
  // Without a colon the position is npos, and substr then yields the whole string.
  std::string_view name = trim(s.substr(0, colon));
  // Returning before the seconds are read means "cut:2" is still a cut of length 0, and unreadable
  // seconds after "cut" don't throw.
  if (name == "cut") return Transition{"fade", 0.0};
  double seconds = base_duration;
  if (colon != std::string_view::npos) {
    std::string_view part = trim(s.substr(colon + 1));
    if (!part.empty()) {
      // Wrapping the text as a JSON string lets the reader used for JSON values parse it, so both
      // accept the same numbers.
      auto value = fields::to_number(json(std::string(part)));
      if (!value) throw ValueError("transition length is not a number: '" + std::string(part) + "'");
      seconds = *value;
    }
  }
  return Transition{xfade_name(name), seconds};
}

Transition transition_for(std::string_view type_a, std::string_view type_b, double base_duration,
                          const std::optional<std::string>& override_text) {
  // A cut is a value too, with 0 seconds, so it also stops the automatic rules. A ValueError from
  // the parser passes through to the caller.
  if (auto parsed = parse_transition_override(override_text, base_duration)) return *parsed;
  using namespace scene_types;
  // The render labels its segments with the scene's own type ("blank"):
  // taken as segment types here, a boundary plays as the editor lays it.
  type_a = detail::segment_type_of(type_a);
  type_b = detail::segment_type_of(type_b);
  // This has to stay the first rule: outro to screen would otherwise match the next one and become
  // a slide.
  if (type_a == OUTRO || type_b == OUTRO) return {"dissolve", 0.6};
  if (type_b == SCREEN || type_b == DEMO) return {"slideleft", std::max(base_duration, 0.5)};
  if (type_a == TALKING_HEAD && type_b == TALKING_HEAD)
    return {"dissolve", std::max(base_duration, 0.4)};
  return {"fade", base_duration};
}

std::string segment_type(const json& scene) {
  return std::string(detail::segment_type_of(fields::get(scene, "type")));
}

bool is_segment_scene(const json& scene) { return !detail::is_marker_type(fields::get(scene, "type")); }

// A negative trim left as it is would lengthen the scene: a duration of 7.5 with trim_in -2 would
// give 9.5.
std::pair<double, double> scene_trims(const json& scene) {
  return {std::max(0.0, fields::lenient(fields::get(scene, "trim_in"))),
          std::max(0.0, fields::lenient(fields::get(scene, "trim_out")))};
}

double scene_duration(const json& scene) {
  double duration = std::max(0.0, fields::lenient(fields::get(scene, "duration")));
  auto [trim_in, trim_out] = scene_trims(scene);
  return std::max(0.0, duration - trim_in - trim_out);
}

std::optional<std::string> boundary_override_values(const std::optional<std::string>& transition_out,
                                                    const std::optional<std::string>& transition_in) {
  if (transition_in && !transition_in->empty() && *transition_in != "auto") return transition_in;
  // An outgoing "auto" is returned as it stands; parse_transition_override later turns it into no
  // override.
  if (transition_out && !transition_out->empty()) return transition_out;
  return std::nullopt;
}

std::optional<std::string> boundary_override(const json& before, const json& after) {
  return boundary_override_values(fields::text_if_set(fields::get(before, "transition_out")),
                                  fields::text_if_set(fields::get(after, "transition_in")));
}

double clamp_crossfade(double xdur_raw, double running_len, double dur_i) {
  return std::max(MIN_TRANSITION,
                  std::min({xdur_raw, running_len - detail::_CLAMP_GAP, dur_i - detail::_CLAMP_GAP}));
}

}  // namespace domain::timeline
