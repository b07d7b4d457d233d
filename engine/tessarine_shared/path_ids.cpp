#include "tessarine_shared/path_ids.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/record.h"

namespace tessarine_shared {
namespace {

// C0 controls and DEL, but not NUL: a value holding NUL matches no route
// (the router's guard), or is a file path that its own route confines.
bool has_control_besides_nul(const std::string& value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte > 0 && byte < 0x20) || byte == 0x7F;
  });
}

}  // namespace

void require_plain_path_ids(const std::map<std::string, std::string>& params) {
  for (const auto& [name, value] : params) {
    if (!has_control_besides_nul(value)) continue;
    throw base::ValidationError::single("value_error", {"path", name},
                                        "Value error, an id must not hold control characters", value);
  }
}

}  // namespace tessarine_shared
