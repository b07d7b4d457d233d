/*
 * Turns a track's stored reference analysis into note tracks, a rendered instrument, a similarity
 * score and two kinds of generated take. Quick routes finish their work within the request, while
 * generate_melody and generate_melody_mix queue a job and reply 202. Both sides read the
 * `reference_analysis` object through the small helpers at the top, which turn a missing or
 * malformed entry into an empty value. Routes store results through update_track; jobs collect
 * them in a `changes` object handed to the JobReporter. Routes that need notes or reference audio
 * answer 400 until an analysis has put them on the track.
 */
#include "api/music_melody.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "api/music_audio_upload.h"
#include "server/music/job_support.h"
#include "server/music/ml_runner.h"
#include "server/music/music_gen.h"
#include "api/music_routes.h"
#include "server/music/music_runs.h"
#include "api/music_reference.h"
#include "server/music/tool_adapters.h"
#include "server/music_mastering/music_mastering.h"
#include "server/music_store.h"
#include "tessarine_shared/http_error.h"

namespace api::music {

namespace fs = std::filesystem;
using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace {

const char* const NO_NOTES = "No detected notes available — upload a reference via /reference first";
const char* const NO_REFERENCE = "No reference audio available — upload one via /reference first";
const char* const VIDEOPOST_MISSING = "videopost conda env not found - cannot generate music";


// Hands back a reference into `track`, or to one shared empty object, so the caller must keep
// `track` alive while using it. A null or non-object entry counts as missing, which lets callers
// look up keys without checking first.
const json& analysis_of(const json& track) {
  static const json empty = json::object();
  auto it = track.find("reference_analysis");
  return it != track.end() && it->is_object() ? *it : empty;
}

// Returns a copy, so it can be called on a temporary track, as generate_melody_track does. A value
// that is not an array becomes an empty array, and callers need only test empty().
json detected_notes(const json& track) {
  const json notes = analysis_of(track).value("detected_notes", json(nullptr));
  return notes.is_array() ? notes : json::array();
}

// A key holding null or a string also yields the fallback, where json::value() with a double
// default would throw on the type mismatch.
double number_or(const json& object, const char* key, double fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// melody_audio_path, else audio_path: the first naming an existing library file.
std::optional<fs::path> melody_audio(const json& track) {
  const json& analysis = analysis_of(track);
  if (auto path = server::music::library_file(analysis, "melody_audio_path")) return path;
  return server::music::library_file(analysis, "audio_path");
}

// A note track of detected notes; each note keeps only its own four values.
json note_track(const std::string& id, const std::string& instrument, const std::string& name, const json& notes) {
  json kept = json::array();
  for (const auto& note : notes) {
    // Entries that are not objects are dropped. Of the rest, a value the detector left out stays
    // absent and is not given a default.
    if (!note.is_object()) continue;
    // The id is always new: an id on the incoming note is not among the copied keys.
    json n = {{"id", "n_" + server::music::new_short_id()}};
    for (const char* key : {"pitch", "start", "duration", "velocity"})
      if (note.contains(key)) n[key] = note[key];
    kept.push_back(std::move(n));
  }
  return {{"id", id},       {"instrument", instrument}, {"name", name}, {"volume_db", -6},
          {"pan", 0},       {"mute", false},            {"solo", false}, {"notes", kept}};
}

// Appends `track_entry` to the note tracks of the track as read again.
Response add_note_track(const std::string& id, const json& track_entry) {
  // The append works on the record as update_track supplies it, not on a copy the caller read
  // earlier, so note tracks added in between are kept. Indexing creates a null entry when the key
  // is absent, and the array check then replaces it.
  json stored = server::music::update_track(id, [&](json& record) {
    json& tracks = record["instrument_tracks"];
    if (!tracks.is_array()) tracks = json::array();
    tracks.push_back(track_entry);
  });
  return tessarine_shared::json_response(
      json{{"track_id", id}, {"instrument_track", track_entry}, {"instrument_tracks", stored["instrument_tracks"]}});
}

// Picks the seed and records it only when it is new. With `lock_seed` true and `seed` 42 it
// returns 42 and leaves `changes` alone; with the lock off, or a seed that is no integer, it rolls
// one and puts it in `changes` so the take can be repeated later.
int64_t job_seed(const json& track, json& changes) {
  const json seed = track.value("seed", json(nullptr));
  if (track.value("lock_seed", false) && seed.is_number_integer()) return seed.get<int64_t>();
  const int64_t rolled = server::music::roll_seed();
  changes["seed"] = rolled;
  return rolled;
}

// ---- routes ----------------------------------------------------------------

Response voice_to_instrument(Request& request) {
  AudioUpload upload(request);
  if (!server::music::voice_to_midi::available())
    throw HttpError(503, "Voice-to-instrument requires the 'videopost' conda env (librosa)");
  if (upload.empty()) throw HttpError(400, "Empty audio upload");
  try {
    // The detection goes straight back to the client. No track is read or changed, which is why
    // this route carries no track id.
    return tessarine_shared::json_response(server::music::voice_to_midi::detect_notes(upload.path(), true));
  } catch (const server::music::voice_to_midi::VoiceToMidiError& e) {
    throw HttpError(500, e.what());
  }
}

std::string instrument_param(const Request& request) {
  return request.query_param("instrument").value_or("piano");
}

// Needs only the stored notes, so it checks for no tool environment. The empty check comes first
// because add_note_track would otherwise store a track without notes.
Response generate_melody_track(Request& request) {
  const std::string id = request.path_param("track_id");
  const json notes = detected_notes(server::music::_read(id));
  if (notes.empty()) throw HttpError(400, NO_NOTES);
  return add_note_track(id, note_track("melody_" + server::music::new_short_id(), instrument_param(request),
                                       "Melody (from reference)", notes));
}

Response render_melody_audio(Request& request) {
  const std::string id = request.path_param("track_id");
  if (!server::music::instrument_render::available())
    throw HttpError(503, "Instrument rendering requires the 'synthrender' conda env");
  const json track = server::music::_read(id);
  const json notes = detected_notes(track);
  if (notes.empty()) throw HttpError(400, NO_NOTES);
  std::optional<fs::path> rendered;
  try {
    // A missing analysis duration is passed as 0.0. The output name is fixed per track and is the
    // same one the backing job uses, so a new render takes the place of the last.
    rendered = server::music::instrument_render::render_instrument_track(
        notes, number_or(analysis_of(track), "duration", 0.0), instrument_param(request),
        server::music::_ensure_dir() / (id + "-melody-render.wav"), true);
  } catch (const server::music::instrument_render::InstrumentRenderError& e) {
    throw HttpError(500, e.what());
  }
  // A renderer that returns no file without throwing leads to a null path, which is stored and
  // returned with a normal response.
  const json path = rendered ? json(rendered->string()) : json(nullptr);
  server::music::update_track(id, [&](json& record) {
    server::music::apply_changes(record, {{"melody_render_path", path}});
  });
  return tessarine_shared::json_response(json{{"track_id", id}, {"melody_render_path", path}});
}

Response melody_similarity_route(Request& request) {
  const std::string id = request.path_param("track_id");
  if (!server::music::melody_similarity::available())
    throw HttpError(503, "Melody similarity requires the 'videopost' conda env (librosa)");
  const json track = server::music::_read(id);
  auto generated = server::music::library_file(track, "file_path");
  if (!generated) throw HttpError(400, "Track has no generated audio yet");
  // The user's melody, never the synthesised guide.
  auto reference = server::music::library_file(analysis_of(track), "vocals_audio_path");
  if (!reference) reference = server::music::library_file(analysis_of(track), "audio_path");
  if (!reference) throw HttpError(400, NO_REFERENCE);
  try {
    return tessarine_shared::json_response(
        server::music::melody_similarity::compare_melody(*reference, *generated, true));
  } catch (const server::music::melody_similarity::MelodySimilarityError& e) {
    throw HttpError(500, e.what());
  }
}

Response extract_midi(Request& request) {
  const std::string id = request.path_param("track_id");
  const std::string stem_id = request.path_param("stem_id");
  if (!server::music::voice_to_midi::available())
    throw HttpError(503, "MIDI extraction requires the 'videopost' conda env (librosa)");
  const json track = server::music::_read(id);
  // The loop runs over a temporary list that value() returns, so the matching stem is copied out
  // to outlive it. The first stem with the id wins; an id that is not a string never equals
  // `stem_id`.
  std::optional<json> lane;
  for (const auto& stem : track.value("stems", json::array()))
    if (stem.is_object() && stem.value("id", json(nullptr)) == stem_id) {
      lane = stem;
      break;
    }
  if (!lane) throw HttpError(404, "Stem not found");
  auto file = server::music::library_file(*lane, "file_path");
  if (!file) throw HttpError(400, "Stem has no rendered audio to extract MIDI from");
  json detection;
  try {
    detection = server::music::voice_to_midi::detect_notes(*file, true);
  } catch (const server::music::voice_to_midi::VoiceToMidiError& e) {
    throw HttpError(500, e.what());
  }
  // Takes the first non-empty string of `name` and `type`. A stem with name "" and type "bass"
  // gives "bass (extracted)"; one with neither gives "stem (extracted)".
  std::string name = "stem";
  for (const char* key : {"name", "type"}) {
    const json v = lane->value(key, json(nullptr));
    if (v.is_string() && !v.get<std::string>().empty()) {
      name = v.get<std::string>();
      break;
    }
  }
  // Unlike generate_melody_track, a detection without notes is no error here: a note track with an
  // empty list is added.
  const json notes = detection.is_object() && detection.value("notes", json(nullptr)).is_array()
                         ? detection["notes"]
                         : json::array();
  return add_note_track(
      id, note_track("extracted_" + server::music::new_short_id(), "piano", name + " (extracted)", notes));
}

Response generate_melody(server::music::music_jobs::MusicJobs& jobs, Request& request) {
  const std::string id = request.path_param("track_id");
  // The first callback refuses a track without usable audio with 400, and the second does the
  // work. The work callback copies `id` because it may run after this request is gone, but holds
  // `jobs` by reference, so `jobs` must outlive it.
  queue_track_job(
      jobs, id, [](const json& track) {
        if (!melody_audio(track)) throw HttpError(400, NO_REFERENCE);
      },
      [&jobs, id] { _run_melody_generation(jobs, id); });
  return tessarine_shared::json_response(json{{"status", "generating"}, {"id", id}}, 202);
}

Response generate_melody_mix(server::music::music_jobs::MusicJobs& jobs, Request& request) {
  const std::string id = request.path_param("track_id");
  const std::string instrument = instrument_param(request);
  // The instrument is read from the query before queueing and copied into the job, which has no
  // access to the request.
  queue_track_job(
      jobs, id, [](const json& track) {
        if (detected_notes(track).empty()) throw HttpError(400, NO_NOTES);
      },
      [&jobs, id, instrument] { _run_melody_backing_generation(jobs, id, instrument); });
  return tessarine_shared::json_response(json{{"status", "generating"}, {"id", id}}, 202);
}

}  // namespace

std::string _melody_pitch_range_descriptor(const json& notes) {
  std::optional<long long> low, high;
  if (!notes.is_array()) return "";
  for (const auto& note : notes) {
    if (!note.is_object()) continue;
    auto it = note.find("pitch");
    if (it == note.end() || !it->is_number()) continue;
    // Fractions are cut off before comparing, so 59.9 counts as 59 and stays below the dividing
    // pitch of 60.
    const auto p = static_cast<long long>(std::trunc(it->get<double>()));
    low = low ? std::min(*low, p) : p;
    high = high ? std::max(*high, p) : p;
  }
  // `low` and `high` are set together, so testing one covers both. Pitches 52 and 55 have a high
  // below 60 and give the low-to-mid words; 60 and 72 give mid-to-high; 55 and 67 straddle 60 and
  // give "mid register".
  if (!low) return "";
  if (*high < 60) return "low-to-mid register";
  if (*low >= 60) return "mid-to-high register";
  return "mid register";
}

void _mix_melody_and_backing(const fs::path& melody, const fs::path& backing, const fs::path& destination) {
  server::music::make_parent(destination);
  // Both inputs are made stereo before mixing. normalize=0 stops amix from scaling its inputs
  // down, so the 3 dB and 6 dB cuts alone set the balance and leave the lead 3 dB less reduced
  // than the backing. loudnorm can raise the sample rate while it works, hence the explicit -ar on
  // the output.
  domain::rendering::run_cmd(
      {"ffmpeg", "-y", "-loglevel", "error", "-i", melody.string(), "-i", backing.string(), "-filter_complex",
       "[0:a]aformat=channel_layouts=stereo,volume=-3dB[m];[1:a]aformat=channel_layouts=stereo,volume=-6dB[b];"
       "[m][b]amix=inputs=2:duration=longest:normalize=0,loudnorm=I=-18:TP=-3:LRA=11,"
       "aformat=channel_layouts=stereo[out]",
       "-map", "[out]", "-ar", std::to_string(server::music_mastering::MASTER_SAMPLE_RATE), destination.string()});
  // Runs on the finished file with the same two targets given to loudnorm, -18 and -3, so a change
  // to one place must be made in both.
  server::music_mastering::hold_delivery_numbers(destination, {-18.0, -3.0});
}

void _run_melody_generation(server::music::music_jobs::MusicJobs& jobs, const std::string& track_id) {
  // Read before the try block: a failure here leaves the function before a reporter exists, so it
  // is not reported through `job`.
  json track = server::music::_read(track_id);
  server::music::JobReporter job(jobs, track_id, {});
  json changes = json::object();
  try {
    // A refusal returns at once and so skips job.finish; success and exceptions both go on to it.
    if (!server::music::music_gen::available()) return job.refuse(changes, VIDEOPOST_MISSING, "Conda env not found");
    // Looked up again although the route already checked, since the file may have gone while the
    // job waited.
    auto melody = melody_audio(track);
    if (!melody) return job.refuse(changes, NO_REFERENCE, "No reference audio");
    job.report("generating", "Generating melody-conditioned track");
    // Drawn before generation, so a rolled seed is already in `changes` if the generator throws.
    const int64_t seed = job_seed(track, changes);
    const std::string prompt = server::music::_generation_prompt(track) +
                               ". Instrumental only, no vocals, no singing, no humming, no lyrics, no human voice";
    const fs::path draft = server::music::_output_path(track_id, "draft");
    // The draft this take replaces stays as a version, as for a plain take.
    server::music::_snapshot_version(track, "generate");
    if (track.contains("versions")) changes["versions"] = track["versions"];
    auto result =
        server::music::music_gen::generate_music_with_melody({.melody_audio_path = *melody,
                                                              .output_path = draft,
                                                              .prompt = prompt,
                                                              .duration = number_or(track, "duration", 18.0),
                                                              .seed = seed,
                                                              .guidance_scale = number_or(track, "guidance_scale", 3.0),
                                                              .raise_on_error = true});
    job.report("finalizing", "Finalizing output");
    // `result` may be empty even without an exception; the last argument is the message for that
    // case.
    job.conclude(changes, result, "Melody-conditioned generation returned no output");
  } catch (const std::exception& e) {
    job.fail(changes, e);
  }
  job.finish(changes);
}

void _run_melody_backing_generation(server::music::music_jobs::MusicJobs& jobs, const std::string& track_id,
                                    const std::string& instrument) {
  json track = server::music::_read(track_id);
  server::music::JobReporter job(jobs, track_id, {});
  json changes = json::object();
  try {
    if (!server::music::music_gen::available()) return job.refuse(changes, VIDEOPOST_MISSING, "Conda env not found");
    if (!server::music::instrument_render::available())
      return job.refuse(changes, "synthrender conda env not found - cannot render melody instrument", "Conda env not found");
    const json notes = detected_notes(track);
    if (notes.empty()) return job.refuse(changes, NO_NOTES, "No detected notes");

    // This refers into `track`, so it is used only here, before _snapshot_version is given `track`
    // to work on.
    const json& analysis = analysis_of(track);
    const double analysed = number_or(analysis, "duration", 0.0);
    // An analysed duration of 0 counts as unknown. With 12.5 analysed and 30 on the track, 12.5 is
    // used; with nothing analysed, 30; with neither, 18. Instrument and backing share this one
    // value so that they cover the same span.
    const double duration = analysed != 0 ? analysed : number_or(track, "duration", 18.0);
    const int64_t seed = job_seed(track, changes);

    job.report("generating", "Rendering melody instrument");
    auto rendered = server::music::instrument_render::render_instrument_track(
        notes, duration, instrument, server::music::_ensure_dir() / (track_id + "-melody-render.wav"), true);
    // Noted before the backing is generated, so the rendered instrument is still in `changes` if a
    // later step refuses or throws.
    changes["melody_render_path"] = rendered ? json(rendered->string()) : json(nullptr);

    job.report("generating", "Generating AI backing track");
    const std::string register_words = _melody_pitch_range_descriptor(notes);
    std::string prompt =
        server::music::_generation_prompt(track) + ". Instrumental backing track, no lead melody or vocals";
    // The words come from the melody's own pitches, asking the backing to stay out of its range.
    // They are left out when no note has a numeric pitch.
    if (!register_words.empty()) prompt += ", leave space in the " + register_words + " for a separate melody line";
    std::string model = track.value("model", json(nullptr)).is_string() ? track["model"].get<std::string>() : "";
    if (model.empty()) model = server::music::DEFAULT_MUSICGEN_MODEL;
    auto backing = server::music::music_gen::generate_music(
        {.duration = duration,
         .prompt = prompt,
         .output_path = server::music::_ensure_dir() / (track_id + "-backing.wav"),
         .model = model,
         .seed = seed,
         .guidance_scale = number_or(track, "guidance_scale", 3.0),
         .raise_on_error = true});
    if (!backing) return job.refuse(changes, "Backing-track generation returned no output", "Generation returned no output");

    job.report("finalizing", "Mixing melody with backing track");
    // Taken later than in the plain melody job: the backing has a file of its own, and only the
    // mix below overwrites the draft.
    server::music::_snapshot_version(track, "pre_melody_mix");
    if (track.contains("versions")) changes["versions"] = track["versions"];
    const fs::path draft = server::music::_output_path(track_id, "draft");
    if (!rendered) throw std::runtime_error("Instrument rendering returned no output");
    _mix_melody_and_backing(*rendered, *backing, draft);
    job.conclude(changes, draft, "");
  } catch (const std::exception& e) {
    job.fail(changes, e);
  }
  job.finish(changes);
}

// The two job routes capture `jobs` by reference, so it must live as long as the router. The
// recording upload is the only route registered as streamed.
void add_melody_routes(tessarine_shared::Router& router, server::music::music_jobs::MusicJobs& jobs) {
  router.add_streamed("POST", "/voice-to-instrument", voice_to_instrument);
  router.post("/{track_id}/generate-melody-track", generate_melody_track);
  router.post("/{track_id}/render-melody-audio", render_melody_audio);
  router.post("/{track_id}/generate-melody", [&jobs](Request& r) { return generate_melody(jobs, r); });
  router.post("/{track_id}/generate-melody-mix", [&jobs](Request& r) { return generate_melody_mix(jobs, r); });
  router.get("/{track_id}/melody-similarity", melody_similarity_route);
  router.post("/{track_id}/stems/{stem_id}/extract-midi", extract_midi);
}

}  // namespace api::music
