#pragma once
// Speech of one voice-over clip through the avatar engine: waits for the
// engine, synthesises sentence by sentence and stitches the parts. It writes
// one WAV and leaves every cache decision to its caller.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "marketing/cadence.h"
#include "server/connections/pellowin_client.h"

namespace marketing {

// The avatar engine did not become available.
class PellowinVoiceoverUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the executor asks of the avatar engine.
struct VoiceoverClient {
  std::function<bool()> wait_until_available;
  std::function<void(const server::connections::pellowin_client::SpeechJob&,
                     const server::connections::pellowin_client::SpeechModel&)>
      synthesize_single;
};
// The Pellowin client itself (45 s wait, no project folder for the jobs).
VoiceoverClient pellowin_voiceover_client();

using SentenceSynthesizer =
    std::function<void(const std::vector<std::string>&, const fs::path&, const SynthFn&, int pause_ms)>;
using SentenceSplitter = std::function<std::vector<std::string>(const std::string&)>;

class PellowinVoiceoverExecutor {
 public:
  // Absent collaborators are the Pellowin client, synthesize_sentences and
  // _split_sentences.
  explicit PellowinVoiceoverExecutor(std::optional<VoiceoverClient> client = std::nullopt,
                                     SentenceSynthesizer synthesizer = {}, SentenceSplitter splitter = {});

  // Writes `text` spoken to `output`, one synthesis job per sentence. Throws
  // PellowinVoiceoverUnavailableError "voiceover speech synthesis" when the
  // engine does not answer, and whatever the client or synthesiser throws.
  void synthesize(const std::string& text, const fs::path& output, const fs::path& checkpoint,
                  const std::optional<fs::path>& ref_audio, double speed, int nfe_steps, const std::string& device,
                  int pause_ms, const std::string& voice_id = "") const;

 private:
  VoiceoverClient client_;
  SentenceSynthesizer synthesizer_;
  SentenceSplitter splitter_;
};

}  // namespace marketing
