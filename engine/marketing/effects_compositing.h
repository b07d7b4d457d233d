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
#include "domain/rendering/picture_pieces.h"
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

// A composite made piece by piece: the base's picture in its pieces (cut
// where they meet, 30 fps, the base a Matroska file), the folder that keeps
// composited pieces between calls, and the encode they are made with, the
// pieces' own, so the joined picture stays one stream.
struct PieceComposite {
  std::vector<domain::rendering::PicturePiece> pieces;
  fs::path store;
  std::vector<std::string> encode;
  // Told the output's pieces when the picture was made in pieces.
  std::vector<domain::rendering::PicturePiece>* composited = nullptr;
};

// Composites `effects` over `base` (replaced in place). With `console` the
// lines are styled and ffmpeg progress is shown. Throws
// EffectsCompositingError (clips failed; the successful ones are composited
// when any succeeded), pellowin_core::PellowinCommandError after three
// failed passes or a failed browser conversion (the base unchanged).
// Returns whether `base` kept its picture as it was (no clip draws anything
// and none runs past its end): only the sound was made again.
// With `by_pieces`, only the pieces a drawn clip's window spans are
// composited (each kept in the store under the piece's key and the clips
// drawn on it) and the others joined as they are; a clip running past the
// base's end, or a failed piece, makes it one pass over the whole base.
bool _composite_effects_tracks(const fs::path& base, const std::vector<EffectClip>& effects, const fs::path& work,
                               const std::string& resolution = "1920x1080",
                               const std::optional<std::string>& voice_name = std::nullopt,
                               const std::optional<std::string>& source_name = std::nullopt, bool console = false,
                               bool skip_existing = true, const std::set<std::string>& prerendered_ids = {},
                               const std::optional<fs::path>& music_source = std::nullopt,
                               int music_volume_db = -22, const std::optional<std::string>& project_id = std::nullopt,
                               const CompositeSeams& seams = {}, const PieceComposite* by_pieces = nullptr);

}  // namespace marketing
