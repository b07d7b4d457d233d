#pragma once
// Speech made sentence by sentence and stitched with short pauses, so each
// sentence keeps its own intonation. The sentence splitter itself is pure and
// lives in timeline/cadence.h; these functions write WAV files.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace marketing {

namespace fs = std::filesystem;

// The pause between sentences in every pipeline call, and the stitching
// default when a caller names none.
inline constexpr int _SENTENCE_PAUSE_MS = 120;
inline constexpr int DEFAULT_PAUSE_MS = 200;
inline constexpr int _MAX_SYNTH_TRIES = 2;

// Synthesises `sentence` into the WAV file `part`.
using SynthFn = std::function<void(const std::string& sentence, const fs::path& part)>;

// The pipeline's sentence splitter (timeline::split_sentences).
std::vector<std::string> _split_sentences(const std::string& text);

// Joins the WAV `parts` in order into `output` (folder made) with `pause_ms`
// of silence between neighbours, in the first part's format; one part is
// copied unchanged. Throws base::ValueError "No audio parts to concatenate",
// FileNotFoundError for a missing part, std::runtime_error for an unreadable
// part or one whose rate or channels differ from the first.
void concatenate_with_pauses(const std::vector<fs::path>& parts, const fs::path& output,
                             int pause_ms = DEFAULT_PAUSE_MS);

// One sentence into `part`, tried twice when the synthesiser returns without
// writing a complete file. Throws FileNotFoundError "voiceover sentence
// {index} produced no audio after 2 attempts: the avatar TTS engine returned
// without writing {part}"; an error of `synth_fn` passes at once.
void _synthesize_part_or_raise(const SynthFn& synth_fn, const std::string& sentence, const fs::path& part,
                               int index);

// One sentence straight into `output`; several into "sent_000.wav", ... in a
// temporary folder inside the output's folder (removed in every case), then
// stitched with `pause_ms`. Throws like the two above.
void synthesize_sentences(const std::vector<std::string>& sentences, const fs::path& output, const SynthFn& synth_fn,
                          int pause_ms = DEFAULT_PAUSE_MS);

// "sent_007.wav" style names: `prefix`, the index in three digits, ".wav".
std::string sentence_part_name(const std::string& prefix, size_t index);

}  // namespace marketing
