#pragma once
// MusicGen takes made by outside runners: single takes and melody-conditioned
// takes in the "videopost" environment, batches of takes in one runner
// process (the model loads once per batch), and long takes by audio-prompt
// continuation in the "musiccont" environment. Budgets grow with the audio
// asked for; the music settings give the rates on every call.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "server/models/music_track.h"

namespace server::music {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_MUSICGEN_MODEL = models::DEFAULT_MUSICGEN_MODEL;
inline constexpr const char* MELODY_MUSICGEN_MODEL = "facebook/musicgen-stereo-melody";

// One take of a batch: output, prompt, duration and an optional seed.
struct MusicTakeRequest {
  fs::path output;
  std::string prompt;
  double duration = 0.0;
  std::optional<int64_t> seed;
};

namespace music_gen {

inline constexpr const char* ENV_NAME = "videopost";
inline constexpr double MUSICGEN_TIMEOUT_SECONDS = 600;

Q_ERROR(MusicGenerationError, base::Error);

// The "videopost" interpreter is found.
bool available();

// The mood trimmed; the product is never used. Throws base::ValueError
// "Music generation requires a prompt stored on the project or music track"
// for a blank or absent mood.
std::string prompt_for(const std::optional<std::string>& product, const std::optional<std::string>& mood);

// The single-take argument list; "--seed" last and only with a seed.
std::vector<std::string> build_cmd(const fs::path& python, const std::string& prompt, double duration,
                                   const fs::path& out, const std::string& model = DEFAULT_MUSICGEN_MODEL,
                                   std::optional<int64_t> seed = std::nullopt, double guidance_scale = 3.0);

// max(600, estimate × headroom) seconds for `total_audio_seconds`.
double timeout_for(double total_audio_seconds);

// The outputs the batch runner wrote, in request order; empty without the
// environment, on a non-zero exit or when the budget (`timeout`, else
// timeout_for of the total) runs out. The runner's streams are not captured.
std::vector<fs::path> generate_music_batch(const std::vector<MusicTakeRequest>& requests,
                                           const std::string& model = DEFAULT_MUSICGEN_MODEL,
                                           std::optional<double> timeout = std::nullopt);

struct GenerateArgs {
  std::optional<fs::path> out;
  std::optional<std::string> product;
  std::optional<std::string> mood;
  double duration = 18.0;
  std::optional<std::string> prompt;
  std::optional<fs::path> output_path;
  std::string model = DEFAULT_MUSICGEN_MODEL;
  std::optional<int64_t> seed;
  double guidance_scale = 3.0;
  bool raise_on_error = false;
  // The wall-clock budget; timeout_for(duration) when not given.
  std::optional<double> timeout;
};

// One take at output_path (else out): the path, or nullopt without the
// environment or (without raise_on_error) on failure. Throws
// base::ValueError without a target or prompt, MusicGenerationError on a
// failed run with raise_on_error.
std::optional<fs::path> generate_music(const GenerateArgs& args);

struct MelodyArgs {
  fs::path melody_audio_path;
  fs::path output_path;
  std::string prompt;
  double duration = 18.0;
  std::string model = MELODY_MUSICGEN_MODEL;
  std::optional<int64_t> seed;
  double guidance_scale = 3.0;
  bool raise_on_error = false;
  std::optional<double> timeout;
};

// One take following the melody of `melody_audio_path` (passed by path).
std::optional<fs::path> generate_music_with_melody(const MelodyArgs& args);

}  // namespace music_gen

namespace music_continuation {

inline constexpr const char* ENV_NAME = "musiccont";
inline constexpr double MIN_TIMEOUT_SECONDS = 900;

Q_ERROR(MusicContinuationError, base::Error);

bool available();

// max(900, continuation estimate × headroom) seconds for `audio_seconds`.
double timeout_for(double audio_seconds);

// One long take at `out` by continuation; nullopt (or, with raise_on_error,
// MusicContinuationError) without the environment, past the budget or on a
// failed run.
std::optional<fs::path> generate_music_continuation(const fs::path& out, const std::string& prompt, double duration,
                                                    const std::string& model = DEFAULT_MUSICGEN_MODEL,
                                                    std::optional<int64_t> seed = std::nullopt,
                                                    bool raise_on_error = false,
                                                    std::optional<double> timeout = std::nullopt);

}  // namespace music_continuation

}  // namespace server::music
