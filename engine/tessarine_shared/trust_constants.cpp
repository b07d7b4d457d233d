// The trust constants are fixed when the engine is built (CMake cache
// variables), so neither the environment nor the API can swap the key.
#include "tessarine_shared/dependency_manifest.h"

#ifndef QUORVANE_TRUSTED_DEPENDENCY_KEY
#error "QUORVANE_TRUSTED_DEPENDENCY_KEY must be defined by the build"
#endif
#ifndef QUORVANE_DEPENDENCY_SERVER_ORIGIN
#error "QUORVANE_DEPENDENCY_SERVER_ORIGIN must be defined by the build"
#endif

namespace tessarine_shared {

std::string trusted_dependency_key() { return QUORVANE_TRUSTED_DEPENDENCY_KEY; }

std::string production_download_origin() { return QUORVANE_DEPENDENCY_SERVER_ORIGIN; }

}  // namespace tessarine_shared
