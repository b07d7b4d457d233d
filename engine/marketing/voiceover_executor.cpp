/*
 * Speaks a text by splitting it into sentences and handing them to a synthesiser, together with a
 * callback that sends one job to the engine client. Client, synthesiser and splitter can each be
 * replaced through the constructor.
 */
#include "marketing/voiceover_executor.h"

#include <nlohmann/json.hpp>

namespace marketing {

namespace pc = server::connections::pellowin_client;

VoiceoverClient pellowin_voiceover_client() {
  return {[] { return pc::wait_until_available(); },
          [](const pc::SpeechJob& job, const pc::SpeechModel& model) { pc::synthesize_single(job, model); }};
}

// An empty std::function tests as false, which is how a default argument selects the built-in
// function. A given client is taken whole; its members are not filled in one by one.
PellowinVoiceoverExecutor::PellowinVoiceoverExecutor(std::optional<VoiceoverClient> client,
                                                     SentenceSynthesizer synthesizer, SentenceSplitter splitter)
    : client_(client ? std::move(*client) : pellowin_voiceover_client()),
      synthesizer_(synthesizer ? std::move(synthesizer) : SentenceSynthesizer(synthesize_sentences)),
      splitter_(splitter ? std::move(splitter) : SentenceSplitter(_split_sentences)) {}

void PellowinVoiceoverExecutor::synthesize(const std::string& text, const fs::path& output, const fs::path& checkpoint,
                                           const std::optional<fs::path>& ref_audio, double speed, int nfe_steps,
                                           const std::string& device, int pause_ms,
                                           const std::string& voice_id) const {
  // Asked before the text is split, so an absent engine fails the call before any job is made.
  if (!client_.wait_until_available()) throw PellowinVoiceoverUnavailableError("voiceover speech synthesis");
  const pc::SpeechModel model{checkpoint.string(),
                              ref_audio ? std::optional<std::string>(ref_audio->string()) : std::nullopt, device};
  // Captures the arguments by reference, so the synthesiser may call it only while this call runs.
  // The jobs share one model and differ in sentence and output path.
  auto synth = [&](const std::string& sentence, const fs::path& part) {
    pc::SpeechJob job;
    job.text = sentence;
    job.output_path = part.string();
    job.speed = speed;
    job.nfe_steps = nfe_steps;
    job.voice_id = voice_id;
    client_.synthesize_single(job, model);
  };
  synthesizer_(splitter_(text), output, synth, pause_ms);
}

}  // namespace marketing
