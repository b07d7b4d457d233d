#include "freeze/component_environment.h"

namespace freeze {

Environment provision_quorvane_tools(const std::optional<Environment>&) {
  // The verified installer is not part of this build yet; say so instead of
  // pretending the tools are there.
  throw QuorvaneComponentError(
      "Quorvane tools could not be installed: the dependency installer is not available in this build. "
      "Open Quorvane Settings and retry.");
}

}  // namespace freeze
