#pragma once
// The render child's console: progress lines for people and event lines for
// the engine, both on standard output and flushed at once, so the engine sees
// them in the order they were written.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace marketing {

// One progress line.
void _print(std::string_view message);

// One event line (the render event format). Any failure, an unknown event
// name included, is swallowed: reporting never fails a render.
void _emit_event(std::string_view event, const nlohmann::ordered_json& fields);

// A reused render node: "  skip (cached) {node_id}" (then " " and `detail`
// when there is one) and a "node_reused" event with node_id, kind and
// reason_code.
void _skip_cached(const std::string& node_id, const std::string& kind, const std::string& detail = "",
                  const std::string& reason_code = "exact_match");

}  // namespace marketing
