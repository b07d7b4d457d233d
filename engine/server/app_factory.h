#pragma once
// The engine's one HTTP application.
#include <memory>

#include "tessarine_shared/application.h"

namespace server {

// Assembles the application of API mode. Called once per process.
std::unique_ptr<tessarine_shared::Application> create_app();

}  // namespace server
