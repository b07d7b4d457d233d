#pragma once
// Transitions between scenes: the editor's transition strings, the automatic
// choice by scene types, and the clamp that keeps a crossfade inside both
// neighbours. Every name returned here is a known ffmpeg xfade transition.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <nlohmann/json_fwd.hpp>

namespace domain::timeline {

inline constexpr double DEFAULT_TRANSITION_DURATION = 0.4;
inline constexpr double MIN_TRANSITION = 0.05;

// One resolved transition: an xfade name and a length in seconds (0 = cut).
struct Transition {
  std::string name;
  double seconds = 0.0;
  bool operator==(const Transition&) const = default;
};

// The editor's transition names and the xfade transitions they select.
const std::map<std::string, std::string, std::less<>>& UI_TO_XFADE();

// True for a transition name the xfade filter knows. Names from outside are
// only ever passed on to a filter graph when this holds.
bool is_xfade_transition(std::string_view name);

// A transition string ("fade", "wipe:1.5", "cut", ...) as a transition, or
// nullopt for absent, empty and "auto". "cut" gives ("fade", 0). A name that is
// neither in UI_TO_XFADE nor an xfade name becomes "fade". Throws ValueError
// when the seconds after the colon are not a number.
std::optional<Transition> parse_transition_override(
    const std::optional<std::string>& override_text,
    double base_duration = DEFAULT_TRANSITION_DURATION);

// The boundary from a segment of type `type_a` to one of `type_b`: the parsed
// override when there is one, else the automatic rule by segment types.
Transition transition_for(std::string_view type_a, std::string_view type_b,
                          double base_duration = DEFAULT_TRANSITION_DURATION,
                          const std::optional<std::string>& override_text = std::nullopt);

// The segment type of a stored scene ("talking_head", "outro", "demo", "clip",
// "custom"; every other type, or none, is "screen").
std::string segment_type(const nlohmann::json& scene);

// False only for a chapter marker, which takes no time on the timeline.
bool is_segment_scene(const nlohmann::json& scene);

// (trim_in, trim_out), each at least 0; unreadable values count as 0.
std::pair<double, double> scene_trims(const nlohmann::json& scene);

// Seconds the scene occupies: duration minus both trims, at least 0.
double scene_duration(const nlohmann::json& scene);

// The transition string that governs the boundary between two scenes: the
// incoming `transition_in` when set and not "auto", else the outgoing
// `transition_out` when set, else nullopt.
std::optional<std::string> boundary_override(const nlohmann::json& before,
                                             const nlohmann::json& after);
std::optional<std::string> boundary_override_values(const std::optional<std::string>& transition_out,
                                                    const std::optional<std::string>& transition_in);

// max(MIN_TRANSITION, min(raw, running_len - gap, dur_i - gap)), the gap
// (0.05 s) being the margin a crossfade keeps inside each neighbour.
double clamp_crossfade(double xdur_raw, double running_len, double dur_i);

}  // namespace domain::timeline
