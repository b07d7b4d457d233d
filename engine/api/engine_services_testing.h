#pragma once
// Test-only helper of the engine services; product code never includes this.
#include "api/engine_services.h"

namespace api {

// Services without steps, for a test that builds an application: its start
// and stop do nothing. One for the life of the test binary.
inline EngineServices& idle_services_for_tests() {
  static EngineServices services{LifecycleSteps{}};
  return services;
}

}  // namespace api
