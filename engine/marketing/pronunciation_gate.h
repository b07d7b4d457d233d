#pragma once
// The check before any render work that every narrated text has been
// verified for the voice that will speak it: the avatar engine lists the
// words it would guess at, and a strict project refuses to render them.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "marketing/script.h"

namespace marketing {

// Risky words were found in a strict project.
class PronunciationRiskError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One narrated text, the resolved name of its voice (absent when no voice is
// configured) and where it comes from: "scene:<id>", "pip:<effect id>" or
// "voiceover:<effect id>".
struct NarrationSource {
  std::string text;
  std::optional<std::string> voice;
  std::string label;
};

// The narration of `script`: talking-head scenes with text, then the effect
// clips in order (a PIP clip's source scene, a voice-over's own text). Throws
// the voice resolution's errors other than "no voice configured".
std::vector<NarrationSource> _narration_voice_pairs(const MarketingScript& script);

// With "voice" among `stages`: asks the engine's risk scan once per distinct
// (text, voice) and, when any source has risks, prints the warning or, for a
// strict project, throws PronunciationRiskError with the same message.
void _pronunciation_render_gate(const MarketingScript& script, const std::set<std::string>& stages);

}  // namespace marketing
