/*
 * Hands music analysis, stem separation, retiming and instrument rendering to external runners.
 * Each working function fills a RunnerCall with an environment name, a runner name, a function
 * that prepares the inputs and returns the arguments, a function that names the result path and a
 * reader for that path. run_contract_as executes it with the module's own error type and gives
 * back an optional JSON value. An empty optional becomes the module's fallback: an object of
 * nulls, an empty array or nullopt. Mapped instruments take another route first, through the
 * instrument service client, and reach the runner only when that client reports its error.
 */
#include "server/music/tool_adapters.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "pellowin_core/paths.h"
#include "server/connections/instrument_client.h"
#include "server/music/ml_runner.h"

namespace server::music {

using nlohmann::json;

namespace {

bool env_found(const char* env) { return pellowin_core::env_python(env).has_value(); }

// Reader for runners whose result is a JSON document: the file's content is the result.
json parse_json(const fs::path& file) { return read_result(file); }
// Reader for runners whose product is the file itself. It opens nothing and carries the path as
// JSON text, which apply_warp and render_instrument_track turn back into a path.
json path_value(const fs::path& file) { return file.string(); }

// A runner that reads one audio file (copied in as `input_name`) and writes
// `result_name` in the call folder.
RunnerCall audio_to_json(const char* env, const char* runner, const fs::path& audio, const char* input_name,
                         const char* result_name) {
  // The lambdas copy what they capture because they outlive this function inside the returned
  // call; references to the parameters would dangle. The two names stay bare pointers, so callers
  // must pass text that lives as long as the call, such as literals.
  return {env, runner,
          [=](const CallFolder& folder) {
            // The path after --output and the one the next lambda returns must agree, otherwise
            // the reader looks for a file the runner was never told to write.
            return std::vector<std::string>{"--input", place_input(folder, audio, input_name).string(), "--output",
                                            (folder.path() / result_name).string()};
          },
          [=](const CallFolder& folder) { return folder.path() / result_name; }, parse_json};
}

}  // namespace

namespace genre_tagging {
json EMPTY_RESULT() {
  return {{"genre", nullptr}, {"mood", nullptr}, {"raw_tags", json::array()}, {"instrumentation", json::array()},
          {"confidence", 0.0}};
}
bool available() { return env_found(ENV_NAME); }
json detect_genre_mood(const fs::path& audio, bool raise_on_error) {
  auto result = run_contract_as<GenreTaggingError>(
      audio_to_json(ENV_NAME, "genre_tagging_runner", audio, "input.audio", "tags.json"), raise_on_error);
  // Callers get an object even without a result, so looking up "genre" or "raw_tags" still works.
  return result ? *result : EMPTY_RESULT();
}
}  // namespace genre_tagging

namespace reference_analysis {
json EMPTY_RESULT() {
  return {{"key", nullptr}, {"mode", nullptr}, {"bpm", nullptr}, {"duration", 0.0}, {"beat_pattern", nullptr}};
}
bool available() { return env_found(ENV_NAME); }
json analyze_reference(const fs::path& audio, bool raise_on_error) {
  auto result = run_contract_as<ReferenceAnalysisError>(
      audio_to_json(ENV_NAME, "reference_analysis_runner", audio, "input.audio", "analysis.json"), raise_on_error);
  return result ? *result : EMPTY_RESULT();
}
}  // namespace reference_analysis

namespace voice_to_midi {
json EMPTY_RESULT() { return {{"notes", json::array()}, {"duration", 0.0}}; }
bool available() { return env_found(ENV_NAME); }
json detect_notes(const fs::path& audio, bool raise_on_error) {
  auto result = run_contract_as<VoiceToMidiError>(
      audio_to_json(ENV_NAME, "pitch_to_midi_runner", audio, "input.webm", "notes.json"), raise_on_error);
  return result ? *result : EMPTY_RESULT();
}
}  // namespace voice_to_midi

namespace melody_similarity {
json EMPTY_RESULT() { return {{"similarity", nullptr}}; }
bool available() { return env_found(ENV_NAME); }
json compare_melody(const fs::path& reference_melody, const fs::path& generated, bool raise_on_error) {
  // Capturing by reference is enough here: the call is a local that is run while the parameters
  // still exist. audio_to_json has to copy because it returns its call.
  RunnerCall call{ENV_NAME, "melody_similarity_runner",
                  [&](const CallFolder& folder) {
                    // Both files are named by their own paths instead of being placed in the call
                    // folder, so they must stay where they are until the run ends.
                    return std::vector<std::string>{"--original", reference_melody.string(), "--generated",
                                                    generated.string(), "--output",
                                                    (folder.path() / "similarity.json").string()};
                  },
                  [](const CallFolder& folder) { return folder.path() / "similarity.json"; }, parse_json};
  auto result = run_contract_as<MelodySimilarityError>(call, raise_on_error);
  return result ? *result : EMPTY_RESULT();
}
}  // namespace melody_similarity

namespace stem_separation {
bool available() { return env_found(ENV_NAME); }
json separate_stems(const fs::path& audio, const fs::path& destination, bool raise_on_error) {
  // The manifest belongs to the call folder while the stems go to `destination`, outside it. The
  // reader keeps the "stems" member alone, and at() throws when the key is missing.
  RunnerCall call{ENV_NAME, "stem_separation_runner",
                  [&](const CallFolder& folder) {
                    const fs::path input = place_input(folder, audio, "input.audio");
                    // An existing folder is accepted and not emptied, so stems of an earlier run
                    // stay there unless the new ones overwrite them.
                    fs::create_directories(destination);
                    return std::vector<std::string>{"--input", input.string(), "--outdir", destination.string(),
                                                    "--output", (folder.path() / "manifest.json").string()};
                  },
                  [](const CallFolder& folder) { return folder.path() / "manifest.json"; },
                  [](const fs::path& file) { return read_result(file).at("stems"); }};
  auto result = run_contract_as<StemSeparationError>(call, raise_on_error);
  return result ? *result : json::array();
}
}  // namespace stem_separation

namespace warp_render {
bool available() { return env_found(ENV_NAME); }

// Compares distances between neighbouring markers, not positions, so a plain shift is no warp:
// sources 0 and 10 at timelines 2 and 12 give spans of 10 and 10, hence false. Timelines 0 and 12
// give 12 against 10, hence true.
bool has_effective_warp(const json& markers) {
  if (!markers.is_array() || markers.size() < 2) return false;
  // A marker that is no object, or lacks a numeric value, is not skipped: the missing coordinate
  // counts as 0.0 and takes part in the comparison.
  auto number = [](const json& marker, const char* key) {
    if (!marker.is_object()) return 0.0;
    auto it = marker.find(key);
    return it != marker.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  std::vector<std::pair<double, double>> points;
  for (const auto& m : markers) points.emplace_back(number(m, "source"), number(m, "timeline"));
  // Markers may arrive in any order. Stable sorting keeps those with equal sources in their given
  // order, which decides which of them borders the next span.
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < points.size(); ++i) {
    const double source_span = points[i].first - points[i - 1].first;
    const double timeline_span = points[i].second - points[i - 1].second;
    // Two markers on one source position have a span of 0 and no rate to compare, so the pair is
    // passed over whatever its timeline distance.
    if (source_span > 0 && std::abs(timeline_span - source_span) > 0.0001) return true;
  }
  return false;
}

std::optional<fs::path> apply_warp(const fs::path& source, const json& markers, const fs::path& destination,
                                   bool raise_on_error) {
  // The source is read in place and the result goes straight to `destination`; of this call's
  // files only the markers are written into the call folder.
  RunnerCall call{ENV_NAME, "warp_render_runner",
                  [&](const CallFolder& folder) {
                    const fs::path file = place_json(folder, markers, "markers.json");
                    make_parent(destination);
                    return std::vector<std::string>{"--input", source.string(), "--markers", file.string(),
                                                    "--output", destination.string()};
                  },
                  [&](const CallFolder&) { return destination; }, path_value};
  auto result = run_contract_as<WarpRenderError>(call, raise_on_error);
  if (!result) return std::nullopt;
  return fs::path(result->get<std::string>());
}
}  // namespace warp_render

namespace instrument_render {
const std::map<std::string, std::string>& INSTRUMENT_VST_MAP() {
  // Built on the first call and shared afterwards, so the returned reference and iterators into
  // the map stay valid across calls.
  static const std::map<std::string, std::string> map = {{"dexed", "dexed"}};
  return map;
}

bool available() { return env_found(ENV_NAME); }

std::optional<fs::path> render_instrument_track(const json& notes, double duration, const std::string& instrument,
                                                const fs::path& output, bool raise_on_error) {
  namespace ic = server::connections::instrument_client;
  auto mapped = INSTRUMENT_VST_MAP().find(instrument);
  if (mapped != INSTRUMENT_VST_MAP().end()) {
    try {
      // Success returns here and the runner is never started. An exception of another type than
      // InstrumentServiceError leaves the function even when raise_on_error is false.
      return fs::path(ic::render(mapped->second, notes, duration, output.string()));
    } catch (const ic::InstrumentServiceError& e) {
      base::log::get("server.music.instrument_render")
          ->warn("Instrument engine '{}' could not render plug-in '{}'; falling back to FluidSynth: {}",
                 ic::CONNECTION_ID, mapped->second, e.what());
    }
  }
  // Reached by unmapped instruments and after an engine error. The runner receives the
  // instrument's own id, not the mapped plug-in id, and the same `output`, so the file lands in
  // one place on either route.
  RunnerCall call{ENV_NAME, "instrument_render_runner",
                  [&](const CallFolder& folder) {
                    const fs::path file = place_json(folder, notes, "notes.json");
                    make_parent(output);
                    return std::vector<std::string>{"--notes",      file.string(),  "--duration",
                                                    base::float_repr(duration), "--instrument", instrument,
                                                    "--output",     output.string()};
                  },
                  [&](const CallFolder&) { return output; }, path_value};
  auto result = run_contract_as<InstrumentRenderError>(call, raise_on_error);
  if (!result) return std::nullopt;
  return fs::path(result->get<std::string>());
}
}  // namespace instrument_render

}  // namespace server::music
