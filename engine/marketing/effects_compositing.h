#pragma once
// The effects stage of a render: one overlay per effects-track clip (a PIP
// card, a transparent carrier for a voice-over, a HyperFrames render, a lower
// third or a layer composition) laid over the master in a single ffmpeg
// pass, with the PIP and voice-over voices mixed in and the programme ducked
// under them. The result replaces the master in place; a clip that fails is
// left out and the stage then throws EffectsCompositingError, so a render
// with missing effects never finishes as done.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "marketing/effect_renderers.h"
#include "domain/rendering/process_runners.h"
#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// The outside calls of the stage that tests replace: the pass's ffmpeg runs,
// the waits between attempts and the HyperFrames runtime.
struct CompositeSeams {
  domain::rendering::CommandRunner run = domain::rendering::default_command_runner();
  domain::rendering::StreamRunner stream = domain::rendering::default_stream_runner();
  EffectSleep sleep = default_effect_sleep();
  HyperframesRenderAndWait render_and_wait = default_hyperframes_render_and_wait();
};

// Composites `effects` over `base` (replaced in place). With `console` the
// lines are styled and ffmpeg progress is shown. Throws
// EffectsCompositingError (clips failed; the successful ones are composited
// when any succeeded), pellowin_core::PellowinCommandError after three
// failed passes or a failed browser conversion (the base unchanged).
// Returns whether `base` kept its picture as it was (no clip draws anything
// and none runs past its end): only the sound was made again.
bool _composite_effects_tracks(const fs::path& base, const std::vector<EffectClip>& effects, const fs::path& work,
                               const std::string& resolution = "1920x1080",
                               const std::optional<std::string>& voice_name = std::nullopt,
                               const std::optional<std::string>& source_name = std::nullopt, bool console = false,
                               bool skip_existing = true, const std::set<std::string>& prerendered_ids = {},
                               const std::optional<fs::path>& music_source = std::nullopt,
                               int music_volume_db = -22, const std::optional<std::string>& project_id = std::nullopt,
                               const CompositeSeams& seams = {});

}  // namespace marketing
