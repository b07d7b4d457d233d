#pragma once
// The one script element that loads the pinned animation library into every
// page the system writes for the renderer.
#include <string>

#include "base/env.h"

namespace marketing::hyperframes {

// The library's pinned version and the SHA-384 (base64) of its minified file.
inline constexpr const char* GSAP_VERSION = "3.14.2";
inline constexpr const char* GSAP_INTEGRITY = "sha384-sG0Hv1tP1lZCk9KQmrIbY/XNwi+OY84GQqhMscbnsoBFqAz8KNCil1kvfL3Hbbk2";
// The public CDN used when QUORVANE_GSAP_CDN_BASE is not set.
inline constexpr const char* DEFAULT_GSAP_CDN_BASE = "https://cdn.jsdelivr.net";

// `<script src="{base}/npm/gsap@3.14.2/dist/gsap.min.js" integrity=...
// crossorigin="anonymous"></script>`, the base being QUORVANE_GSAP_CDN_BASE
// (trailing "/" removed) when set and not blank.
std::string gsap_loader_element(const base::env::Lookup& env = base::env::process());

}  // namespace marketing::hyperframes
