/*
 * Builds a prompt from a stored track, picks a seed and a generator, and produces one take into
 * the draft file. Field changes gather in one JSON object that is handed to a JobReporter, while
 * the shared MusicJobs carries cancel requests in. The helpers read a field of the wrong type as
 * if it were absent, so a malformed arrangement shortens the prompt instead of failing the take.
 * The command wrapper runs the same path on a MusicJobs of its own and takes its exit code from
 * the stored status.
 */
#include "server/music/music_runs.h"

#include <ostream>
#include <random>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"
#include "pellowin_core/settings.h"
#include "server/db.h"
#include "server/music/job_support.h"
#include "server/music/music_gen.h"
#include "server/music/music_jobs.h"
#include "server/music_store.h"
#include "server/music/music_errors.h"

namespace server::music {

using nlohmann::json;

namespace {

// A wrong type reads like a missing field: {"key": 5} gives "".
std::string text_field(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference into `object` or to one shared empty object, so lookups can be chained
// through missing levels; the result must not outlive `object`.
const json& object_field(const json& object, const char* key) {
  static const json empty = json::object();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

// The section's field as prompt text, `fallback` when absent or null.
std::string section_text(const json& section, const char* key, const std::string& fallback) {
  // List entries are not checked beforehand, so an entry that is not an object, such as 5, still
  // yields a line made of fallbacks.
  if (!section.is_object()) return fallback;
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return fallback;
  return number_text(*it);
}

// A number stored as text, such as "30", counts as absent and gives the fallback.
double number_or(const json& track, const char* key, double fallback) {
  auto it = track.find(key);
  return it != track.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

std::string number_text(const json& value) {
  // Strings come first because JSON output would put quotes around them in the prompt.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return base::dumps(value);
  if (value.is_number_float()) return base::float_repr(value.get<double>());
  return base::dumps(value);
}

std::vector<json> _arrangement_sections(const json& track) {
  const json& arrangement = object_field(track, "arrangement");
  auto it = arrangement.find("sections");
  if (it == arrangement.end() || !it->is_array()) return {};
  return std::vector<json>(it->begin(), it->end());
}

std::string _key_descriptor(const json& track) {
  const std::string key = text_field(track, "key");
  if (key.empty()) return "";
  const std::string mode = text_field(track, "key_mode");
  // "A" with "minor" gives "A minor".
  return mode.empty() ? key : base::trim(key + " " + mode);
}

std::string _generation_prompt(const json& track) {
  std::string prompt = base::trim(text_field(track, "prompt"));
  const json& arrangement = object_field(track, "arrangement");
  std::string source = text_field(arrangement, "generation_source");
  // An absent source counts as "prompt", which also decides below whether a video-cue plan is
  // dropped.
  if (source.empty()) source = "prompt";
  const std::string detected =
      base::trim(text_field(object_field(object_field(arrangement, "video_analysis"), "recommended"), "prompt"));
  // With nothing detected, both video sources fall back to the user's prompt.
  if (source == "detection" && !detected.empty()) {
    prompt = detected;
  } else if (source == "combined" && !detected.empty()) {
    // "calm" and "tense pads" give "calm. Video scoring context: tense pads".
    prompt = prompt.empty() ? detected : prompt + ". Video scoring context: " + detected;
  }
  const std::string key = _key_descriptor(track);
  if (!key.empty()) prompt += ". In the key of " + key;
  // A video-cue plan is ignored while the user scores from the prompt alone.
  std::vector<json> sections;
  // Both conditions are needed: a plan of another mode is kept with any source, and a video-cue
  // plan is kept with "detection" or "combined".
  if (!(source == "prompt" && text_field(arrangement, "mode") == "video_cues")) sections = _arrangement_sections(track);
  if (!sections.empty()) {
    prompt += ". Follow this long-form arrangement exactly: ";
    for (size_t i = 0; i < sections.size() && i < 8; ++i) {
      const json& s = sections[i];
      if (i) prompt += "; ";
      // {"name": "intro", "start": 0, "duration": 8.0} becomes "intro from 0s for 8.0s, energy -,
      // medium density".
      prompt += section_text(s, "name", "section") + " from " + section_text(s, "start", "0") + "s for " +
                section_text(s, "duration", "0") + "s, energy " + section_text(s, "energy", "-") + ", " +
                section_text(s, "density", "medium") + " density";
    }
    prompt +=
        ". Preserve one consistent tempo, key center, drum kit, bass tone, instrument palette, room sound, and mix "
        "balance across all sections. Use gradual transitions, no hard resets, no sudden genre changes, no vocals";
  }
  const std::string avoid = text_field(track, "avoid");
  if (!avoid.empty()) prompt += ". Avoid: " + avoid;
  return prompt;
}

double _continuation_threshold() {
  return pellowin_core::music_settings([] { return server::get_db(); }).continuation_threshold_seconds;
}

int64_t roll_seed() {
  // One engine per thread, seeded on that thread's first call, so rolls need no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(1, 2147483647)(engine);
}

void run_track_generation(music_jobs::MusicJobs& jobs, const std::string& track_id, const LogFn& log) {
  // Outside the try block, because without a track there is no record to hold an error.
  json track = _read(track_id);
  JobReporter job(jobs, track_id, log);
  json changes = json::object();

  try {
    if (!music_gen::available()) {
      return job.refuse(changes, "videopost conda env not found - cannot generate music", "Conda env not found");
    }
    // Catches a cancel requested while the job was still waiting in the queue, before any field is
    // changed.
    if (jobs.consume_cancel(track_id)) {
      return job.stop(changes, {{"status", "idle"}, {"error", "Cancelled"}}, "cancelled", "Generation cancelled");
    }
    job.report("preparing", "Setting up generation parameters");

    const json stored_seed = track.value("seed", json(nullptr));
    // A lock without an integer seed has nothing to keep, so a new seed is rolled and recorded.
    const bool keep_seed = track.value("lock_seed", false) && stored_seed.is_number_integer();
    const int64_t seed = keep_seed ? stored_seed.get<int64_t>() : roll_seed();
    if (!keep_seed) changes["seed"] = seed;

    const double duration = number_or(track, "duration", 18.0);
    // Both ends are allowed: 1 and 300 pass, 300.5 is refused.
    if (duration < 1 || duration > 300) {
      return job.refuse(changes, "Duration must be between 1 and 300 seconds", "Duration out of range");
    }
    const double guidance = number_or(track, "guidance_scale", 3.0);
    if (!(guidance > 0)) {
      return job.refuse(changes, "Guidance scale must be greater than 0", "Invalid guidance scale");
    }

    const fs::path output = _output_path(track_id, "draft");
    const std::string prompt = _generation_prompt(track);
    // Runs before a generator writes to the draft path; the version list the track then holds is
    // carried into `changes`.
    _snapshot_version(track, "generate");
    if (track.contains("versions")) changes["versions"] = track["versions"];

    job.report("generating", "Generating " + base::float_repr(duration) + "s track via MusicGen");
    // The last poll in this function before the long generator call.
    if (jobs.consume_cancel(track_id)) {
      return job.stop(changes, {{"status", "idle"}}, "cancelled", "Generation cancelled");
    }

    std::string model = text_field(track, "model");
    if (model.empty()) model = DEFAULT_MUSICGEN_MODEL;
    std::optional<fs::path> result;
    // Strictly greater: a duration equal to the threshold takes the single pass.
    if (duration > _continuation_threshold() && music_continuation::available()) {
      try {
        result = music_continuation::generate_music_continuation(output, prompt, duration, model, seed, true);
      } catch (const music_continuation::MusicContinuationError&) {
        result.reset();  // a failed continuation falls back to one pass
      }
    }
    if (!result)
      result = music_gen::generate_music({.duration = duration,
                                          .prompt = prompt,
                                          .output_path = output,
                                          .model = model,
                                          .seed = seed,
                                          .guidance_scale = guidance,
                                          .raise_on_error = true});

    job.report("finalizing", "Finalizing output");
    job.conclude(changes, result, "Generation returned no output");
  } catch (const std::exception& e) {
    job.fail(changes, e);
  }
  // Reached after success and after a caught failure alike, but not after the early returns above.
  job.finish(changes);
}

int music_generate_command(const std::string& track_id, std::ostream& out, std::ostream& err) {
  try {
    music_jobs::MusicJobs jobs;
    run_track_generation(jobs, track_id, [&](const std::string& message) { out << message << std::endl; });
  } catch (const MusicError& e) {
    err << e.what() << std::endl;
    return 1;
  }
  auto track = find_track(track_id);
  // The outcome is read back from the store, since the run returns nothing. A cancelled take is
  // "idle" and gives 0; a track deleted during the run gives 1.
  return !track || track->value("status", json(nullptr)) == "error" ? 1 : 0;
}

}  // namespace server::music
