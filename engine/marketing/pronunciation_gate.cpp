/*
 * Gathers the texts a script will have spoken, pairs each with its resolved voice, and asks the
 * pellowin client which words are risky for that voice. _narration_voice_pairs builds the list;
 * _pronunciation_render_gate scans it, groups the words by source label and ends in silence, a
 * printed warning or an exception. The gate does nothing unless "voice" is among the stages.
 */
#include "marketing/pronunciation_gate.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "marketing/avatar_inputs.h"
#include "marketing/console.h"
#include "server/connections/pellowin_client.h"

namespace marketing {

namespace {

// Text of nothing but whitespace counts as empty, so it is neither scanned nor given a voice.
bool has_text(const std::string& text) { return !base::trim(text).empty(); }

}  // namespace

std::vector<NarrationSource> _narration_voice_pairs(const MarketingScript& script) {
  std::vector<NarrationSource> sources;
  for (const auto& record : script.scenes) {
    const auto* scene = std::get_if<TalkingHeadScene>(&record);
    if (!scene || !has_text(scene->text)) continue;
    sources.push_back({scene->text, _resolved_voice_id_or_none(scene->voice ? scene->voice : script.voice),
                       "scene:" + scene->id});
  }
  for (const auto& clip : script.effects_tracks) {
    // An empty kind is read as "composition", which matches neither branch below and so adds no
    // narration.
    const std::string kind = clip.kind.empty() ? "composition" : clip.kind;
    if (kind == "talking_head_pip" && clip.source_scene && has_text(clip.source_scene->text)) {
      // The nearest voice wins: the source scene's, then the clip's, then the script's.
      auto voice = clip.source_scene->voice ? clip.source_scene->voice : clip.voice ? clip.voice : script.voice;
      sources.push_back({clip.source_scene->text, _resolved_voice_id_or_none(voice), "pip:" + clip.id});
    } else if (kind == "voiceover" && clip.text && has_text(*clip.text)) {
      sources.push_back(
          {*clip.text, _resolved_voice_id_or_none(clip.voice ? clip.voice : script.voice), "voiceover:" + clip.id});
    }
  }
  return sources;
}

void _pronunciation_render_gate(const MarketingScript& script, const std::set<std::string>& stages) {
  if (!stages.count("voice")) return;
  using Pair = std::pair<std::string, std::optional<std::string>>;
  // The voice is part of the key because risks depend on it; an absent voice is a key of its own.
  std::map<Pair, nlohmann::json> scanned;
  std::map<std::string, std::vector<std::string>> risky;  // label -> words, labels ascending
  for (const auto& source : _narration_voice_pairs(script)) {
    Pair key{source.text, source.voice};
    auto it = scanned.find(key);
    if (it == scanned.end())
      it = scanned.emplace(key, server::connections::pellowin_client::pronunciation_risks_for_voice(source.text,
                                                                                                    source.voice))
               .first;
    if (!it->second.is_array() || it->second.empty()) continue;
    // Created only for a non-empty risk list, since an entry here is what makes the gate warn or
    // throw. A text already scanned still reports under its own label.
    auto& words = risky[source.label];
    for (const auto& risk : it->second)
      if (risk.is_object() && risk.contains("word"))
        words.push_back(risk["word"].is_string() ? risk["word"].get<std::string>() : risk["word"].dump());
  }
  if (risky.empty()) return;
  std::string message = "Unverified pronunciation risk(s) found:\n";
  for (const auto& [label, words] : risky) {
    message += "  " + label + ": ";
    for (size_t i = 0; i < words.size(); ++i) message += (i ? ", " : "") + words[i];
    message += "\n";
  }
  const std::string advice =
      "Audit these in the pellowin Pronunciations UI (:1430) before rendering, or disable Strict Pronunciation for "
      "this project to render with best-effort spellings.";
  // Thrown before the print, so a strict project gets the message only through the exception.
  if (script.strict_pronunciation) throw PronunciationRiskError(message + advice);
  // Printed, every line after the first is indented: a reader of the log
  // (the Render panel among them) takes them as this warning's own lines,
  // the words and what to do, not as the render's next lines.
  _print("⚠️  " + message + "  " + advice);
}

}  // namespace marketing
