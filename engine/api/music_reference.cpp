/*
 * Learns from an uploaded song and stores what it finds on the track. An upload is either analysed
 * directly, or first split into preview stems, of which stems_commit mixes a chosen set and
 * analyses that mix. Both ways end in _analyze_reference_audio, which saves the
 * `reference_analysis` object along with key, tempo, genre and mood. Preview and commit share no
 * memory, only a folder named after the track and preview id, so a preview must come first.
 * import_stems stands apart: it splits a song and appends the parts to the track's lanes without
 * analysing them.
 */
#include "api/music_reference.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/media_tools.h"
#include "base/hashing.h"
#include "base/process.h"
#include "base/text.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "pellowin_core/paths.h"
#include "api/music_audio_upload.h"
#include "server/music/melody_guide.h"
#include "server/music/ml_runner.h"
#include "api/music_routes.h"
#include "server/music/tool_adapters.h"
#include "server/music_store.h"
#include "tessarine_shared/http_error.h"

namespace api::music {

using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

// These names also serve as file names: stems_commit accepts only entries listed here and turns
// "drums" into drums.wav in the preview folder.
const std::vector<std::string>& REFERENCE_STEM_NAMES() {
  static const std::vector<std::string> names = {"drums", "bass", "vocals", "guitar", "piano", "other"};
  return names;
}

namespace {


// An optional tool's result, or `fallback` when it fails; a failing
// environment lookup still ends the request.
template <class F>
json optional_tool(F&& call, json fallback) {
  // Handlers are tried in order, so the environment error must be caught ahead of the general one,
  // which would otherwise turn it into the fallback.
  try {
    return call();
  } catch (const pellowin_core::MlEnvironmentError&) {
    throw;
  } catch (const std::exception&) {
    return fallback;
  }
}

// Treats a tempo or duration of 0 as not found, the same as a missing value.
bool non_zero_number(const json& v) { return v.is_number() && v.get<double>() != 0; }

}  // namespace

bool _has_audible_signal(const fs::path& path, double threshold) {
  base::ProcessSpec spec;
  // volumedetect writes its figures to the log at info level, so unlike the other ffmpeg calls
  // here this one must not lower the log level. The null output decodes the file without writing
  // anything.
  spec.argv = base::media_tool_argv({"ffmpeg", "-i", path.string(), "-af", "volumedetect", "-f", "null", "-"});
  // Keeps the log separate in `result.error`, where it is searched below.
  spec.merge_stderr = false;
  base::ProcessResult result;
  try {
    result = base::run_process(spec);
  } catch (const base::ProcessError&) {
    return true;
  }
  // "... mean_volume: -20.4 dB"
  const std::string& text = result.error;
  const size_t at = text.find("mean_volume:");
  if (at == std::string::npos) return true;
  const char* start = text.c_str() + at + std::string_view("mean_volume:").size();
  char* end = nullptr;
  // For "mean_volume: -20.4 dB" this yields -20.4 and leaves `end` before " dB"; after the spaces
  // are skipped the unit must match. -20.4 is above -45, so the stem counts as audible, while
  // exactly -45 does not. A text that does not parse counts as audible, so a failed measurement
  // does not discard the vocals.
  const double mean = std::strtod(start, &end);
  if (end == start) return true;
  while (*end == ' ') ++end;
  if (std::strncmp(end, "dB", 2) != 0) return true;
  return mean > threshold;
}

// Needs at least one path, since the input count goes straight into amix; stems_commit refuses an
// empty choice beforehand.
void _mix_stem_files(const std::vector<fs::path>& paths, const fs::path& destination) {
  server::music::make_parent(destination);
  domain::rendering::Argv cmd = {"ffmpeg", "-y", "-loglevel", "error"};
  for (const auto& p : paths) {
    cmd.push_back("-i");
    cmd.push_back(p.string());
  }
  std::string graph, labels;
  // Two files give "[0:a]aformat=channel_layouts=stereo[a0];", the same for 1, and then
  // "[a0][a1]amix=inputs=2:duration=longest:normalize=0[out]". The order of `-i` arguments must
  // match these indexes.
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string n = std::to_string(i);
    graph += "[" + n + ":a]aformat=channel_layouts=stereo[a" + n + "];";
    labels += "[a" + n + "]";
  }
  graph += labels + "amix=inputs=" + std::to_string(paths.size()) + ":duration=longest:normalize=0[out]";
  cmd.push_back("-filter_complex");
  cmd.push_back(graph);
  cmd.push_back("-map");
  cmd.push_back("[out]");
  cmd.push_back(destination.string());
  domain::rendering::run_cmd(cmd);
}

json _analyze_reference_audio(const std::string& track_id, const fs::path& audio) {
  // `source` is what gets analysed: the whole song, unless audible vocals replace it below.
  // `vocals` stays empty in the first case, and later steps branch on that.
  fs::path source = audio;
  std::optional<fs::path> vocals;
  if (server::music::stem_separation::available()) {
    // A new short id per run keeps the stems of an earlier analysis from being mixed up with
    // these.
    const fs::path folder = server::music::_ensure_dir() / (track_id + "-refstems-" + server::music::new_short_id());
    json stems = optional_tool([&] { return server::music::stem_separation::separate_stems(audio, folder, false); },
                               json::array());
    for (const auto& stem : stems) {
      if (!stem.is_object() || stem.value("type", json(nullptr)) != "vocals") continue;
      const json file = stem.value("file_path", json(nullptr));
      if (!file.is_string() || file.get<std::string>().empty()) continue;
      // Near-silent vocals, as an instrumental would give, are ignored and the full mix stays the
      // source. The search ends at the first vocals stem with a path, audible or not.
      if (_has_audible_signal(file.get<std::string>())) {
        source = file.get<std::string>();
        vocals = source;
      }
      break;
    }
  }

  json analysis;
  try {
    // The one step here that cannot fall back: its failure ends the request with 500 before the
    // track is changed.
    analysis = server::music::reference_analysis::analyze_reference(source, true);
  } catch (const server::music::reference_analysis::ReferenceAnalysisError& e) {
    throw HttpError(500, e.what());
  }
  // Wrapped so that the keys added below always have an object to go into.
  if (!analysis.is_object()) analysis = json{{"result", analysis}};
  // Genre and mood are taken from the whole recording, even when the key and tempo come from
  // isolated vocals.
  json tags = server::music::genre_tagging::available()
                  ? optional_tool([&] { return server::music::genre_tagging::detect_genre_mood(audio, false); },
                                  server::music::genre_tagging::EMPTY_RESULT())
                  : server::music::genre_tagging::EMPTY_RESULT();

  // Holds only what was detected, so a value already on the track survives when the analysis finds
  // nothing for it.
  json fields = json::object();
  auto text = [](const json& object, const char* key) {
    const json v = object.is_object() ? object.value(key, json(nullptr)) : json(nullptr);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  if (!text(analysis, "key").empty()) {
    fields["key"] = analysis["key"];
    fields["key_mode"] = analysis.value("mode", json(nullptr));
  }
  if (non_zero_number(analysis.value("bpm", json(nullptr)))) fields["bpm"] = analysis["bpm"];
  if (!text(tags, "genre").empty()) fields["genre"] = tags["genre"];
  if (!text(tags, "mood").empty()) fields["mood"] = tags["mood"];

  const fs::path saved = server::music::_ensure_dir() / (track_id + "-reference-source.audio");
  std::error_code same_ec;
  // Copying a file onto itself is an error, so a source that already is the saved file is skipped.
  // On a first upload the saved file does not exist, the comparison gives false and the copy is
  // made.
  if (!fs::equivalent(saved, audio, same_ec))
    fs::copy_file(audio, saved, fs::copy_options::overwrite_existing);
  analysis["source"] = vocals ? "vocals" : "full_mix";
  analysis["genre_tagging"] = tags;
  analysis["audio_path"] = saved.string();

  // Preference order for the melody audio: a synthesised guide, else the isolated vocals, else the
  // saved full recording.
  fs::path melody = vocals ? *vocals : saved;
  json notes = json::array();
  // Notes are detected only on isolated vocals. For a full mix `detected_notes` stays empty, and
  // routes that require notes will refuse the track.
  if (vocals && server::music::voice_to_midi::available()) {
    json detection = optional_tool([&] { return server::music::voice_to_midi::detect_notes(*vocals, false); },
                                   server::music::voice_to_midi::EMPTY_RESULT());
    if (detection.is_object() && detection.value("notes", json(nullptr)).is_array()) notes = detection["notes"];
    double guide_duration = 0.0;
    // The detector's own duration goes first, then the analysed one. If both are missing or 0, no
    // guide is made and the vocals remain the melody audio.
    if (detection.is_object() && non_zero_number(detection.value("duration", json(nullptr))))
      guide_duration = detection["duration"].get<double>();
    else if (non_zero_number(analysis.value("duration", json(nullptr))))
      guide_duration = analysis["duration"].get<double>();
    if (!notes.empty() && guide_duration > 0) {
      if (auto guide = server::music::melody_guide::synthesize_guide_track(
              notes, guide_duration, server::music::_ensure_dir() / (track_id + "-melody-guide.wav")))
        melody = *guide;
    }
  }
  analysis["melody_audio_path"] = melody.string();
  analysis["detected_notes"] = notes;
  // Kept apart from `melody_audio_path`, which the guide may have taken over, so that a comparison
  // can still find the real voice.
  analysis["vocals_audio_path"] = vocals ? json(vocals->string()) : json(nullptr);

  // Everything is written in one update at the end. `reference_analysis` is replaced whole, while
  // the detected fields overwrite theirs one by one.
  server::music::update_track(track_id, [&](json& record) {
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = *it;
    record["reference_analysis"] = analysis;
  });
  return analysis;
}

namespace {

const char* const STEMSEP_MISSING = "Stem separation requires the 'stemsep' conda env (demucs)";

// The upload, refused with 400 when empty.
void require_audio(const AudioUpload& upload) {
  if (upload.empty()) throw HttpError(400, "Empty audio upload");
}

Response reference(Request& request) {
  const std::string id = request.path_param("track_id");
  AudioUpload upload(request);
  if (!server::music::reference_analysis::available())
    throw HttpError(503, "Reference analysis requires the 'videopost' conda env (librosa)");
  require_audio(upload);
  // The result is dropped: the read makes a missing track fail before the slow analysis. The track
  // is read again for the response to include the new fields.
  server::music::_read(id);
  json analysis = _analyze_reference_audio(id, upload.path());
  return tessarine_shared::json_response(json{{"track", server::music::_read(id)}, {"analysis", analysis}});
}

// For routes whose whole purpose is the stems: a separation failure is reported, where
// _analyze_reference_audio carries on with the full mix.
json separate_or_500(const fs::path& audio, const fs::path& folder) {
  try {
    return server::music::stem_separation::separate_stems(audio, folder, true);
  } catch (const server::music::stem_separation::StemSeparationError& e) {
    throw HttpError(500, e.what());
  }
}

Response stems_preview(Request& request) {
  const std::string id = request.path_param("track_id");
  AudioUpload upload(request);
  if (!server::music::stem_separation::available()) throw HttpError(503, STEMSEP_MISSING);
  require_audio(upload);
  server::music::_read(id);
  const std::string preview_id = server::music::new_short_id();
  // stems_commit rebuilds this folder name from the track id and the returned preview id, so the
  // two patterns must stay the same.
  json stems = separate_or_500(upload.path(), server::music::_ensure_dir() / (id + "-refpreview-" + preview_id));
  return tessarine_shared::json_response(json{{"preview_id", preview_id}, {"stems", stems}});
}

// Accepts "0a1b2c3d" but neither capitals nor other lengths. Slashes and dots fail too, so an
// accepted id names a folder directly under the library directory.
bool is_preview_id(const std::string& text) {
  return text.size() == 8 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Response stems_commit(Request& request) {
  const std::string id = request.path_param("track_id");
  json body = request.json_body();
  if (!body.is_object())
    throw base::ValidationError::single("dict_type", {"body"}, "Input should be a valid dictionary", body);
  server::music::_read(id);
  const json preview = body.value("preview_id", json(nullptr));
  if (preview.is_null() || (preview.is_string() && preview.get<std::string>().empty()))
    throw HttpError(400, "preview_id is required");
  // A value that is not a string is turned into its JSON text, so the number 12345678 still passes
  // as an id, while an array or object is refused below as unknown.
  const std::string preview_id = preview.is_string() ? preview.get<std::string>() : preview.dump();
  const fs::path folder = server::music::_ensure_dir() / (id + "-refpreview-" + preview_id);
  std::error_code ec;
  // The id is tested first, so the disk is not queried for a malformed one.
  if (!is_preview_id(preview_id) || !fs::is_directory(folder, ec))
    throw HttpError(400, "Unknown preview_id: " + preview_id);
  std::vector<fs::path> chosen;
  const json include = body.value("include", json(nullptr));
  if (include.is_array()) {
    const auto& names = REFERENCE_STEM_NAMES();
    for (const auto& entry : include) {
      // Unknown names are skipped without an error, and so are known ones with no file; only an
      // empty result is refused.
      if (!entry.is_string() || std::find(names.begin(), names.end(), entry.get<std::string>()) == names.end())
        continue;
      const fs::path file = folder / (entry.get<std::string>() + ".wav");
      if (fs::is_regular_file(file, ec)) chosen.push_back(file);
    }
  }
  if (chosen.empty()) throw HttpError(400, "No matching stem files found for the given include list");
  const fs::path mix = server::music::_ensure_dir() / (id + "-refmix.wav");
  _mix_stem_files(chosen, mix);
  // The mix is treated like a fresh upload, so vocals are separated from it again.
  json analysis = _analyze_reference_audio(id, mix);
  return tessarine_shared::json_response(json{{"track", server::music::_read(id)}, {"analysis", analysis}});
}

Response import_stems(Request& request) {
  const std::string id = request.path_param("track_id");
  AudioUpload upload(request);
  if (!server::music::stem_separation::available()) throw HttpError(503, STEMSEP_MISSING);
  require_audio(upload);
  server::music::_read(id);
  json stems =
      separate_or_500(upload.path(), server::music::_ensure_dir() / (id + "-import-" + server::music::new_short_id()));
  json imported = json::array();
  // Separation has finished by now, so the update callback only builds and appends entries.
  // `imported` is filled inside it because the lanes take their duration from the record, or 18
  // seconds when it has none.
  json stored = server::music::update_track(id, [&](json& record) {
    const json duration = record.value("duration", json(nullptr));
    for (const auto& stem : stems) {
      const std::string type = stem.is_object() && stem.value("type", json(nullptr)).is_string()
                                   ? stem["type"].get<std::string>()
                                   : "other";
      imported.push_back({{"id", "imported_" + type + "_" + server::music::new_short_id()},
                          {"type", type},
                          {"name", "Imported " + type},
                          {"file_path", stem.is_object() ? stem.value("file_path", json(nullptr)) : json(nullptr)},
                          {"start", 0},
                          {"duration", duration.is_number() ? duration : json(18.0)},
                          {"volume_db", -12},
                          {"pan", 0},
                          {"fade_in", 0},
                          {"fade_out", 0},
                          {"mute", false},
                          {"solo", false},
                          {"status", "ready"},
                          {"generated_at", server::music::_now()}});
    }
    json& lanes = record["stems"];
    if (!lanes.is_array()) lanes = json::array();
    for (const auto& lane : imported) lanes.push_back(lane);
  });
  return tessarine_shared::json_response(json{{"track_id", id}, {"imported", imported}, {"stems", stored["stems"]}});
}

}  // namespace

// The three upload routes are registered as streamed; stems_commit takes a small JSON body and
// uses a plain post.
void add_reference_routes(tessarine_shared::Router& router) {
  router.add_streamed("POST", "/{track_id}/reference", reference);
  router.add_streamed("POST", "/{track_id}/reference/stems-preview", stems_preview);
  router.post("/{track_id}/reference/stems-commit", stems_commit);
  router.add_streamed("POST", "/{track_id}/import-stems", import_stems);
}

}  // namespace api::music
