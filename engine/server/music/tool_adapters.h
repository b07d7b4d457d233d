#pragma once
// Adapters of the analysis and processing runners: tagging, key and tempo,
// note detection, melody similarity, stem separation, warp retiming and
// instrument rendering. Each finds its environment's interpreter, runs its
// runner with a fixed command line and gives the runner's result, or its
// empty result when the environment is missing or the runner fails (unless
// raise_on_error, which raises the module's error instead). The interpreter
// lookup's MlEnvironmentError passes out of every call and of available().
// Audio inputs are files: each is copied into the call's folder.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

namespace server::music {

namespace fs = std::filesystem;

namespace genre_tagging {
inline constexpr const char* ENV_NAME = "genretag";
Q_ERROR(GenreTaggingError, base::Error);
// {"genre": null, "mood": null, "raw_tags": [], "instrumentation": [], "confidence": 0.0}, a fresh copy.
nlohmann::json EMPTY_RESULT();
bool available();
// The runner's GenreTags for the audio file.
nlohmann::json detect_genre_mood(const fs::path& audio, bool raise_on_error = false);
}  // namespace genre_tagging

namespace reference_analysis {
inline constexpr const char* ENV_NAME = "videopost";
Q_ERROR(ReferenceAnalysisError, base::Error);
// {"key", "mode", "bpm", "beat_pattern": null, "duration": 0.0}, a fresh copy.
nlohmann::json EMPTY_RESULT();
bool available();
// The runner's key and tempo object, whole.
nlohmann::json analyze_reference(const fs::path& audio, bool raise_on_error = false);
}  // namespace reference_analysis

namespace voice_to_midi {
inline constexpr const char* ENV_NAME = "videopost";
Q_ERROR(VoiceToMidiError, base::Error);
// {"notes": [], "duration": 0.0}.
nlohmann::json EMPTY_RESULT();
bool available();
// The runner's NoteDetection; the file reaches it as "input.webm" whatever its format.
nlohmann::json detect_notes(const fs::path& audio, bool raise_on_error = false);
}  // namespace voice_to_midi

namespace melody_similarity {
inline constexpr const char* ENV_NAME = "videopost";
Q_ERROR(MelodySimilarityError, base::Error);
// {"similarity": null}.
nlohmann::json EMPTY_RESULT();
bool available();
// {"similarity": 0..1} of how closely `generated` follows `reference_melody`.
nlohmann::json compare_melody(const fs::path& reference_melody, const fs::path& generated,
                              bool raise_on_error = false);
}  // namespace melody_similarity

namespace stem_separation {
inline constexpr const char* ENV_NAME = "stemsep";
Q_ERROR(StemSeparationError, base::Error);
bool available();
// The manifest's "stems" ([{"type", "file_path"}]), the files written into
// `destination` (made); an empty list on failure. A manifest that is not
// JSON or has no "stems" throws its parse error.
nlohmann::json separate_stems(const fs::path& audio, const fs::path& destination, bool raise_on_error = false);
}  // namespace stem_separation

namespace warp_render {
inline constexpr const char* ENV_NAME = "videopost";
Q_ERROR(WarpRenderError, base::Error);
bool available();
// Whether the markers ([{"source", "timeline"}], sorted by source) move any
// span: a positive source span whose timeline span differs by more than
// 0.0001 s. False for null, none or one marker. Starts nothing.
bool has_effective_warp(const nlohmann::json& markers);
// The retimed copy at `destination` (parent made), or nullopt.
std::optional<fs::path> apply_warp(const fs::path& source, const nlohmann::json& markers,
                                   const fs::path& destination, bool raise_on_error = false);
}  // namespace warp_render

namespace instrument_render {
inline constexpr const char* ENV_NAME = "synthrender";
Q_ERROR(InstrumentRenderError, base::Error);
// Instrument id -> plug-in id of the instrument engine.
const std::map<std::string, std::string>& INSTRUMENT_VST_MAP();
bool available();
// The notes voiced into a WAV file at `output`: a mapped instrument goes to
// the instrument engine first, and only its client's errors fall back (with
// a warning) to the runner, which every other instrument uses.
std::optional<fs::path> render_instrument_track(const nlohmann::json& notes, double duration,
                                                const std::string& instrument, const fs::path& output,
                                                bool raise_on_error = false);
}  // namespace instrument_render

}  // namespace server::music
