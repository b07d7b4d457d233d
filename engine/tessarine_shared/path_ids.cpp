#include "tessarine_shared/path_ids.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/record.h"

namespace tessarine_shared {

void require_plain_path_ids(const std::map<std::string, std::string>& params) {
  for (const auto& [name, value] : params) {
    if (!base::has_control_characters(value)) continue;
    throw base::ValidationError::single("value_error", {"path", name},
                                        "Value error, an id must not hold control characters", value);
  }
}

}  // namespace tessarine_shared
