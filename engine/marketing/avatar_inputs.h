#pragma once
// Which voice, face, source and synthesis settings a talking head will really
// use. Every key, warm-up plan and engine job asks here, so they cannot each
// pick a different model. This holds what the speech keys read; the speech
// producers build on it.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "marketing/script.h"
#include "pellowin_core/catalog.h"

namespace marketing {

// The resolved configuration of one talking-head scene.
struct EffectiveAvatarInputs {
  pellowin_core::VoiceSelection voice;
  std::optional<pellowin_core::FaceSelection> face;
  std::optional<pellowin_core::SourceSelection> source;
  nlohmann::ordered_json settings;
  double tts_speed = 1.1;
  int tts_nfe = 32;
  std::string tts_device = "cuda";
};

// The bare voice id of a stored selection such as
// "narrator-02 (Warm, British female)"; absent, empty and selections without
// a blank followed by "(" come back unchanged.
std::optional<std::string> _normalize_voice_selection(const std::optional<std::string>& selection);

// A voice name that neither the local catalogue nor the avatar engine lists.
Q_ERROR(UnknownVoiceError, base::Error);

// The local catalogue's voice for the selection; when that has no reference
// audio and a selection was given, the avatar engine's entry of that name
// with checkpoint and reference audio (any engine error keeps the local
// answer). Throws pellowin_core::CatalogKeyError "No default voice configured
// in catalog." when nothing is configured, and UnknownVoiceError "Voice
// '<name>' is not in the voice catalogue or the avatar engine's voice list."
// for a name neither catalogue holds (an unreachable engine holds none).
pellowin_core::VoiceSelection _resolve_voice_for_pellowin_engine(const std::optional<std::string>& selection);

// The resolved voice's name; nullopt when no voice is configured at all.
// Every other failure of the resolution passes.
std::optional<std::string> _resolved_voice_id_or_none(const std::optional<std::string>& selection);

// The scene's voice (else `voice_name`), its source (else `source_name`) and
// the speech settings: speed from the scene, the voice's "speed" or
// "tts.speed"; steps from the voice's "nfe_steps" or "tts.nfe_steps"; the
// settings' device. Face and source are resolved only when
// `resolve_visual_source` (a source also when a source name exists). Throws
// the catalogue's errors.
EffectiveAvatarInputs _resolve_effective_avatar_inputs(const TalkingHeadScene& scene,
                                                       const std::optional<std::string>& voice_name,
                                                       const std::optional<std::string>& source_name,
                                                       bool resolve_visual_source = false);

// `text` with the avatar engine's pronunciations for `voice_id`, remembered
// for 30 s per (text, voice) so repeated key computations cost one request.
// Never throws: on any engine problem the text comes back unchanged.
std::string _pronounce_for_voice(const std::string& text, const std::optional<std::string>& voice_id);
// Forgets every remembered respelling, so a dictionary edit counts at once.
void clear_pronunciation_cache();

}  // namespace marketing
