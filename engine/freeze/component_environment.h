#pragma once
// Installed-mode tools: the verified quorvane-tools bundle and the environment
// that points the engine and its children at it.
#include <map>
#include <optional>
#include <string>

#include "base/errors.h"

namespace freeze {

// A dependency of the engine that cannot be provisioned or is incomplete; the
// message is a sentence for the user.
Q_ERROR(QuorvaneComponentError, base::Error);

using Environment = std::map<std::string, std::string>;

// Installs (or reuses) quorvane-tools and returns the environment with PATH
// and the tool variables set. Throws QuorvaneComponentError.
Environment provision_quorvane_tools(const std::optional<Environment>& env = std::nullopt);

}  // namespace freeze
