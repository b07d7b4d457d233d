#pragma once
// Speech and lip-synced presenter video from the avatar engine, inside a
// render child: one talking-head scene at a time, and the speech of a
// voice-over clip. Talking-head artifacts live in the shared "work" folder so
// every output profile reuses them; voice-over speech lives in the render's
// own work folder.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "marketing/avatar_inputs.h"
#include "marketing/console.h"
#include "marketing/script.h"
#include "server/connections/pellowin_client.h"

namespace marketing {

namespace fs = std::filesystem;

// Runs one avatar-engine call and turns the client's failures into the
// render's: a time-out into PellowinJobTimedOutError, a failed job into
// PellowinJobFailedError, any other engine failure into
// PellowinPluginRequiredError, each for `operation`. Nothing else is caught.
template <class Call>
auto _pellowin_call(const std::string& operation, Call&& call) -> decltype(call()) {
  namespace pc = server::connections::pellowin_client;
  try {
    return call();
  } catch (const pc::PellowinServiceTimeout& e) {
    throw PellowinJobTimedOutError(operation, e.what());
  } catch (const pc::PellowinJobFailed& e) {
    throw PellowinJobFailedError(operation, e.what());
  } catch (const pc::PellowinServiceError&) {
    throw PellowinPluginRequiredError(operation);
  }
}

// Asks the engine to come up (up to 45 s); throws
// PellowinPluginRequiredError for `operation` when it does not.
void require_pellowin(const std::string& operation);

// The lip-sync settings of a face: its own "parsing_mode" and "batch_size"
// over the "musetalk" group's ("jaw", 8), and the group's
// "max_scenes_per_batch" (2).
struct LipsyncSettings {
  std::string parsing_mode = "jaw";
  int64_t batch_size = 8;
  int64_t max_scenes_per_batch = 2;
};
LipsyncSettings lipsync_settings(const EffectiveAvatarInputs& inputs);

// Whole seconds since `start`, as the progress lines show them.
std::string elapsed_seconds(std::chrono::steady_clock::time_point start);

// The scene's "segment.mp4" in the shared work folder of `work`: reused when
// `skip_existing` and current under its key; otherwise its speech (reused
// when current under its own key, whatever `skip_existing` says) and its
// lip-sync are made by the avatar engine. `voice_name` and `source_name` are
// the project's selections. Throws the catalogue's errors, the render's
// Pellowin errors and publication errors.
fs::path render_talking_head(const TalkingHeadScene& scene, const fs::path& work,
                             const std::optional<std::string>& voice_name,
                             const std::optional<std::string>& source_name, bool skip_existing);

// The clip's "audio.wav" in <work>/voiceovers/<clip id>, made under the
// "voiceover_audio" lease of the project when `project_id` is given. A claim
// with the older "audio" key counts and is rewritten with the current one;
// `force` makes new speech. Throws base::ValueError "voiceover effect {id}
// needs narration text" for blank text before any engine call,
// server::LeaseBusyError, and the errors of the uncached path.
fs::path render_voiceover_audio(const EffectClip& clip, const fs::path& work,
                                const std::optional<std::string>& voice_name,
                                const std::optional<std::string>& project_id = std::nullopt, bool force = false);

// The same without a lease. Throws PellowinPluginRequiredError for
// "voiceover speech synthesis" when the engine is absent, and
// std::runtime_error "voiceover effect {id} produced no complete audio at
// {path}; ..." when the promoted file is empty.
fs::path _render_voiceover_audio_uncached(const EffectClip& clip, const fs::path& work,
                                          const std::optional<std::string>& voice_name, bool force = false);

}  // namespace marketing
