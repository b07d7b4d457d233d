#pragma once
// Errors of the timeline math.
#include "base/errors.h"

namespace domain::timeline {

// A start, duration, offset or transition length that cannot be read as a
// number. A project save that meets one fails rather than guessing a position.
Q_ERROR(ValueError, base::Error);

}  // namespace domain::timeline
