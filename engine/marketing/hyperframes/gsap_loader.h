#pragma once
// The one script element that loads the pinned animation library into every
// page the system writes for the renderer.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The address that element loads: "{base}/npm/gsap@3.14.2/dist/gsap.min.js".
std::string gsap_loader_url(const base::env::Lookup& env = base::env::process());

// The loader's addresses under the configured and the default base, which a
// browser of ours answers from the tools folder's copy (the file
// "gsap/dist/gsap.min.js" under QUORVANE_BROWSER_MODULES); empty when that
// folder is not set.
std::map<std::string, std::filesystem::path> gsap_local_answers(const base::env::Lookup& env = base::env::process());

// `page` with `text` inserted right before the first "</head>" (any case),
// or at the very start without one.
std::string insert_before_head_close(std::string page, const std::string& text);

// `page` with the loader element added as insert_before_head_close does, but
// only when the page mentions "gsap." and has no script element whose source
// contains "gsap" (any case): what the checks do before they load a page.
std::string add_gsap_loader_when_used(std::string page, const base::env::Lookup& env = base::env::process());

// "The animation library (GSAP) could not be loaded from {from}": how a
// check or a render tells that the page ran without its library.
std::string unloaded_library_sentence(const std::string& from);

// What went wrong, in the user's words, when a render's output says a script
// the page's timeline needs could not be loaded: the command line still
// writes a video then, of a still picture, and exits 0. Names the library
// and the addresses it could not load; nullopt when no such report is there.
std::optional<std::string> unloaded_script_failure(const std::vector<std::string>& lines);

}  // namespace marketing::hyperframes
