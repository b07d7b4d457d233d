#pragma once
// Test-only hook of the renderer fonts; product code never includes this.
#include "server/hyperframes_fonts.h"

namespace server::hyperframes_fonts::testing {

// The runner the calls use when given none (the real fc-list when empty).
void set_default_runner(FcListRunner runner);

}  // namespace server::hyperframes_fonts::testing
