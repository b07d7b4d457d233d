#pragma once
// The talking-head picture-in-picture card of one effects-track clip: the
// clip's window of the presenter's segment in a card box over its panel,
// shaped, faded and held for the audio pause, encoded as ProRes 4444 with
// alpha ("effect_{id}_pip.mov"). Cached by key, made once across concurrent
// renders under a render-node lease, its editable inputs recorded as
// provenance so the editor can tell whether it is current.
#include <filesystem>
#include <optional>
#include <string>

#include "marketing/effect_renderers.h"
#include "marketing/script.h"
#include "domain/timeline/aspect.h"

namespace marketing {

namespace fs = std::filesystem;

// Where the clip's picture goes in a `width` x `height` frame of `aspect`.
// Throws base::ValueError for an offset or size that is not a number.
domain::timeline::EffectLayout pip_clip_layout(const EffectClip& clip, const std::string& aspect, int width, int height);

// The card "effect_{id}_pip.mov" in `work` from the talking-head `source`
// segment at `resolution` ("WxH"); produced, reused or skipped, the path is
// returned. Keyed clips are matted first when matting is available, and fall
// back to card mode when it fails. With `project_id` the card and matte are
// made under render-node leases and the card's provenance is recorded.
// Throws std::runtime_error for a non-positive effective duration,
// server::LeaseBusyError, the background resolvers' errors, FilterValueError
// for a bad panel colour and pellowin_core::PellowinCommandError for a failed
// encode (the previous card and claim untouched).
fs::path render_talking_head_pip_artifact(const EffectClip& clip, const fs::path& work, const fs::path& source,
                                          const std::string& resolution = "1920x1080", bool skip_existing = true,
                                          const EffectLog& log = {},
                                          const std::optional<std::string>& project_id = std::nullopt);

}  // namespace marketing
