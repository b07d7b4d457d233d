#pragma once
// Structured events of a render child, carried on its standard output beside
// the human progress lines: the sentinel, then one compact ASCII JSON object
// on the same line. A line reader needs no framing, and a person reading the
// log still sees something intelligible.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace domain::rendering {

inline constexpr std::string_view EVENT_SENTINEL = "@@render-event@@";
inline constexpr int EVENT_VERSION = 1;
// The only event names a writer may use.
inline constexpr std::array<std::string_view, 6> RENDER_EVENTS{
    "node_started", "node_completed", "node_failed",
    "node_reused",  "phase_started",  "phase_completed"};

// The line (without line break) for `event`: the sentinel and the object
// {"v":1,"event":<event>, then every field of `fields` whose value is not
// null, in the caller's order}, compact, with every non-ASCII character
// escaped. Throws base::ValueError "unknown render event: '<event>'" for a
// name outside RENDER_EVENTS, or when `fields` is neither null nor an object.
std::string format_render_event(std::string_view event, const nlohmann::ordered_json& fields);
std::string format_render_event(std::string_view event);

// The object an event line carries, or nullopt for anything else: blank,
// no sentinel after trimming, malformed or truncated JSON, a value other
// than an object. Never throws; checks neither "v" nor the event name.
std::optional<nlohmann::json> parse_render_event(std::string_view line);

}  // namespace domain::rendering
