#include "marketing/console.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "marketing/rendering/render_events.h"

namespace marketing {

namespace {

void write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void _print(std::string_view message) { write_line(message); }

void _emit_event(std::string_view event, const nlohmann::ordered_json& fields) {
  try {
    write_line(rendering::format_render_event(event, fields));
  } catch (const std::exception&) {
    // An event is a convenience for the engine; the human line stands alone.
  }
}

void _skip_cached(const std::string& node_id, const std::string& kind, const std::string& detail,
                  const std::string& reason_code) {
  _print("  skip (cached) " + node_id + (detail.empty() ? "" : " " + detail));
  _emit_event("node_reused", {{"node_id", node_id}, {"kind", kind}, {"reason_code", reason_code}});
}

}  // namespace marketing
