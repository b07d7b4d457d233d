#pragma once
// The start-up and shutdown steps wired to the modules that own them. It sits
// above the render runtime and the pipeline, so the store below never calls
// up into them.
#include "api/app_lifecycle.h"

namespace server {

// The steps wired to the modules that own them.
LifecycleSteps owner_steps();

// startup_db and app_lifespan with owner_steps().
void startup_db();
tessarine_shared::Lifespan app_lifespan();

}  // namespace server
