#include "domain/rendering/render_events.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/record.h"
#include "base/text.h"

namespace domain::rendering {

std::string format_render_event(std::string_view event, const nlohmann::ordered_json& fields) {
  if (std::find(RENDER_EVENTS.begin(), RENDER_EVENTS.end(), event) == RENDER_EVENTS.end()) {
    throw base::ValueError("unknown render event: '" + std::string(event) + "'");
  }
  if (!fields.is_null() && !fields.is_object()) {
    throw base::ValueError("render event fields must be an object");
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["v"] = EVENT_VERSION;
  object["event"] = event;
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      if (!value.is_null()) object[key] = value;
    }
  }
  return std::string(EVENT_SENTINEL) +
         base::dumps(object, {.compact = true, .ensure_ascii = true});
}

std::string format_render_event(std::string_view event) {
  return format_render_event(event, nlohmann::ordered_json());
}

std::optional<nlohmann::json> parse_render_event(std::string_view line) {
  // Most lines of a child's output are progress lines: reject them before
  // anything is copied or parsed.
  const std::string_view text = base::trim_view(line);
  if (!text.starts_with(EVENT_SENTINEL)) return std::nullopt;
  try {
    auto value = nlohmann::json::parse(text.substr(EVENT_SENTINEL.size()), nullptr,
                                       /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;  // a parse error gives "discarded"
    return value;
  } catch (...) {
    // Nothing on a child's output may break the reader that drains it.
    return std::nullopt;
  }
}

}  // namespace domain::rendering
