/*
 * Serves the "/music" routes: library tracks with their versions and project links, presets,
 * uploads and captures of rendered music. A handler usually takes a track or preset as loosely
 * typed JSON, changes it and hands it to the store, and the record the store returns becomes the
 * answer. Files and rows follow one order: new audio is in place before the row that names it is
 * written, and old audio is offered for removal only after its row has stopped naming it.
 * music_router registers the handlers, lets the sibling modules add theirs, and wraps every route
 * so that a MusicError becomes an HTTP status.
 */
#include "api/music.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/disk_full_answer.h"
#include "api/route_params.h"
#include "base/errors.h"
#include "base/file_sink.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/record.h"
#include "base/text.h"
#include "domain/rendering/file_names.h"
#include "domain/rendering/render_context.h"
#include "server/db.h"
#include "server/models/music_track.h"
#include "api/music_routes.h"
#include "api/music_testing.h"
#include "server/music/music_errors.h"
#include "server/music_presets_store.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "server/store_errors.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/multipart.h"

namespace api {

namespace fs = std::filesystem;
using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace {

// Callbacks that a test plants inside a handler. An empty function means the handler runs straight
// through.
struct MusicTestingHooks {
  std::function<void()> before_restore_write;
};

// One instance for the whole process, built on first use. It is read and set without a lock, so a
// hook has to be set before the request that should meet it.
MusicTestingHooks& music_testing_hooks() {
  static MusicTestingHooks hooks;
  return hooks;
}

// The formats named here must stay in step with the `allowed` endings in store_uploaded_track,
// which decide what is really taken.
const char* const UNSUPPORTED_AUDIO =
    "Unsupported audio format. Import AAC, FLAC, M4A, MKV, MP3, OGG, OPUS, WAV, or WebM audio.";

// The body as a JSON object; an empty body counts as {} where the body is optional.
json music_body(const Request& request, bool optional) {
  // The body is trimmed first, so one of blanks alone also counts as empty. Where the body is
  // required, even an empty one goes on to object_body, which decides the answer.
  if (optional && base::trim(request.body).empty()) return json::object();
  return object_body(request);
}

// A track id that a client chose; it becomes part of file names, so it must be one.
std::string usable_track_id(const json& id) {
  // An id that is not a string is taken as its JSON text, so the number 42 becomes "42" and is
  // then checked like any other name.
  std::string text = id.is_string() ? id.get<std::string>() : base::dumps(id);
  try {
    return domain::rendering::usable_file_name(text);
  } catch (const base::ValueError& e) {
    throw HttpError(400, e.what());
  }
}

// The body's id when it names one, else a fresh id from `make`.
template <class Make>
std::string chosen_id(const json& body, Make make) {
  // Missing, null and "" all ask for a fresh id. Any other value goes through usable_track_id, so
  // a bad id is refused with 400 and not silently replaced.
  auto it = body.find("id");
  if (it == body.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
    return make();
  return usable_track_id(*it);
}

// Works on its own copy of the record, so the links appear in the answer without being written to
// the row. They are looked up at each call and therefore show the links as they are after the
// handler's change.
json with_links(json record) {
  json ids = json::array();
  for (const auto& id : server::projects::list_projects_for_track(record.value("id", ""))) ids.push_back(id);
  record["linked_project_ids"] = std::move(ids);
  return record;
}

Response no_content() {
  Response r;
  r.status = 204;
  return r;
}

// A missing parameter is false, but one that is present must be one of the twelve words, whatever
// its case or outer blanks. "YES" gives true and " off " gives false, while "2" is a validation
// error and does not quietly count as false.
bool query_flag(const Request& request, const std::string& name) {
  auto value = request.query_param(name);
  if (!value) return false;
  const std::string v = base::ascii_lower(base::trim(*value));
  for (const char* yes : {"true", "1", "yes", "on", "t", "y"})
    if (v == yes) return true;
  for (const char* no : {"false", "0", "no", "off", "f", "n"})
    if (v == no) return false;
  // The error carries the value as it was sent, not the trimmed and lowered form used for the
  // comparison.
  throw base::ValidationError::single("bool_parsing", {"query", name},
                                      "Input should be a valid boolean, unable to interpret input", *value);
}

// A blank or non-string value counts as absent. Calls can be nested to form a chain, as
// restore_version does when it picks a version's audio.
std::string text_or(const json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
  return it->get<std::string>();
}

// ---- presets ---------------------------------------------------------------

Response list_presets(Request&) {
  json out = json::array();
  for (auto& preset : server::music_presets_store::list_music_presets()) out.push_back(std::move(preset));
  return tessarine_shared::json_response(out);
}

// Builds the preset from the fields named here alone; anything else in the body is dropped.
// Without a usable id it gets "preset_" and eight hex digits.
Response create_preset(Request& request) {
  json body = music_body(request, false);
  // `field` turns a missing key into null. `text` goes further and turns null into "", but leaves
  // a value of another type as it was sent.
  auto field = [&](const char* key) { return body.contains(key) ? body[key] : json(nullptr); };
  auto text = [&](const char* key) {
    json v = field(key);
    return v.is_null() ? json("") : v;
  };
  const std::string id = body.contains("id") && body["id"].is_string() && !body["id"].get<std::string>().empty()
                             ? body["id"].get<std::string>()
                             : "preset_" + base::uuid4_hex().substr(0, 8);
  // Settings of any other type become {}, because preset_track_payload later looks keys up in
  // them.
  json settings = field("settings").is_object() ? field("settings") : json::object();
  const std::string now = server::music::_now();
  // A created_at in the body is kept, so a preset sent back after editing keeps its first date
  // while updated_at moves to now.
  json created = field("created_at").is_null() ? json(now) : field("created_at");
  json preset = {{"id", id},
                 {"name", text("name")},
                 {"genre", text("genre")},
                 {"mood", text("mood")},
                 {"bpm", field("bpm")},
                 {"energy", field("energy")},
                 {"prompt", text("prompt")},
                 {"avoid", field("avoid")},
                 {"settings", settings},
                 {"created_at", created},
                 {"updated_at", now}};
  return tessarine_shared::json_response(server::music_presets_store::save_music_preset(preset), 201);
}

// Whether a loosely typed settings value counts as set (0, "", [], {} and null do not).
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Builds the track that a preset describes, with defaults where the preset is silent. The body is
// asked here for asset_type only; track_from_preset lays its other fields over the result.
json preset_track_payload(const json& preset, const json& body) {
  const json settings = preset.value("settings", json::object());
  // Only a missing key takes the fallback. A stored null comes through as null, and a stored 0 as
  // 0.
  auto setting = [&](const char* key, json fallback) {
    auto it = settings.find(key);
    return it == settings.end() ? fallback : *it;
  };
  json asset_type = body.value("asset_type", json(nullptr));
  if (asset_type.is_null()) asset_type = setting("asset_type", json("track"));
  // Null and 0 both mean that no tempo was chosen and give 120 below; any other value passes as it
  // is.
  json bpm = preset.value("bpm", json(nullptr));
  json lock = setting("lock_seed", json(false));
  return json{
      {"name", text_or(preset, "name", "Untitled Track")},
      {"scope", "library"},
      {"asset_type", asset_type},
      {"genre", text_or(preset, "genre", "")},
      {"mood", text_or(preset, "mood", "")},
      {"bpm", bpm.is_null() || bpm == 0 ? json(120) : bpm},
      {"duration", setting("duration", json(18))},
      {"model", setting("model", json(server::models::DEFAULT_MUSICGEN_MODEL))},
      {"guidance_scale", setting("guidance_scale", json(3.0))},
      {"prompt", text_or(preset, "prompt", "")},
      {"avoid", preset.value("avoid", json(nullptr))},
      {"preset_name", preset.value("name", json(nullptr))},
      {"stems", setting("stems", json::array())},
      {"instrument_tracks", setting("instrument_tracks", json::array())},
      {"arrangement", setting("arrangement", json::object())},
      {"mastering_settings", setting("mastering_settings", json::object())},
      {"key", setting("key", json(nullptr))},
      {"key_mode", setting("key_mode", json(nullptr))},
      {"seed", setting("seed", json(nullptr))},
      {"lock_seed", truthy(lock)},
  };
}

Response track_from_preset(Request& request) {
  const std::string preset_id = request.path_param("preset_id");
  auto preset = server::music_presets_store::get_music_preset(preset_id);
  // The preset is checked before the body is parsed, so an unknown preset answers 404 even when
  // the body is malformed.
  if (!preset) throw HttpError(404, "Preset not found");
  json body = music_body(request, true);
  json record = preset_track_payload(*preset, body);
  // The body wins over the preset, except where it holds null: {"bpm": null, "mood": "calm"}
  // changes the mood and keeps the preset's bpm.
  for (auto it = body.begin(); it != body.end(); ++it)
    if (!it->is_null()) record[it.key()] = *it;
  // The preset's payload sets neither id nor created_at, so whatever stands here came from the
  // body.
  record["id"] = chosen_id(record, server::music::new_short_id);
  if (!record.contains("created_at") || record["created_at"].is_null()) record["created_at"] = server::music::_now();
  return tessarine_shared::json_response(server::music::_write(record), 201);
}

// ---- tracks ----------------------------------------------------------------

Response list_tracks(Request& request) {
  // Every link in one read rather than one per track: the library can be large.
  const auto links = server::projects::list_track_links();
  // The store puts the JSON together as text and calls back for each track's links. The callback
  // has to return a complete member, key included, with its strings already escaped; dump() sees
  // to that. A track without links gets an empty list.
  auto text = server::music::list_tracks_text(
      request.query_param("scope"), request.query_param("asset_type"), request.query_param("project_id"),
      [&](const std::string& id) {
        auto it = links.find(id);
        return "\"linked_project_ids\":" + (it == links.end() ? std::string("[]") : json(it->second).dump());
      });
  return tessarine_shared::text_response(std::move(text), 200, "application/json");
}

// Streams the "audio" part to its file as it arrives; the bytes are never
// re-encoded, so an import is the user's file exactly.
Response store_uploaded_track(Request& request) {
  const std::string id = server::music::new_short_id();
  std::optional<tessarine_shared::MultipartPart> audio_part;
  std::optional<std::string> suffix;
  fs::path path;
  std::unique_ptr<base::StreamedFileSink> out;
  std::exception_ptr failure;
  // Tells the data callback whether the current bytes belong to the accepted audio part. It is
  // cleared at the start of each part, so the data of other parts is read past and dropped.
  bool in_audio = false;

  bool read = tessarine_shared::read_multipart(
      request,
      [&](const tessarine_shared::MultipartPart& part) {
        in_audio = false;
        // The first "audio" part is the one that counts, even if its ending turns out to be
        // unsupported; later ones are skipped.
        if (part.name != "audio" || audio_part) return true;
        audio_part = part;
        audio_part->filename = base::clean_name(part.filename);
        std::string ext = base::ascii_lower(fs::path(audio_part->filename).extension().string());
        // A file name without an ending counts as WAV, so an upload named "take1" is stored under
        // an "-upload.wav" name.
        if (ext.empty()) ext = ".wav";
        static const std::vector<std::string> allowed = {".aac", ".m4a", ".mkv", ".mp3", ".ogg",
                                                         ".flac", ".opus", ".webm", ".wav"};
        // The part stays remembered while `suffix` stays unset. Reading goes on, and the 400 is
        // thrown after the reader has returned.
        if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) return true;
        suffix = ext;
        path = server::music::_ensure_dir() / (id + "-upload" + ext);
        try {
          out = std::make_unique<base::StreamedFileSink>(path);
        } catch (...) {
          failure = std::current_exception();  // thrown once the reader has unwound
          return false;
        }
        in_audio = true;
        return true;
      },
      [&](std::string_view data) { return !in_audio || out->add(data); });
  // This comes before the other checks. A sink that could not be opened also stops the reader, and
  // would otherwise be answered as a body that cannot be parsed.
  if (failure) std::rethrow_exception(failure);
  // The sink removes the file on the way out unless it was kept.
  if (out) out->finish();
  auto discard = [&] { out.reset(); };
  // A missing audio part is reported before a parsing error, so a body that breaks off ahead of
  // its audio gets the "Field required" answer.
  if (!audio_part) {
    discard();
    throw base::ValidationError::single("missing", {"body", "audio"}, "Field required", nullptr);
  }
  // Past this line `out` is set: a suffix is stored just before the sink is opened, and a failed
  // opening was rethrown above. The size check below relies on it.
  if (!suffix) throw HttpError(400, UNSUPPORTED_AUDIO);
  if (!read) {
    discard();
    throw HttpError(400, "There was an error parsing the body");
  }
  if (out->size() == 0) {
    discard();
    throw HttpError(400, "Empty audio upload");
  }
  // The name comes from the query, else from the file name without its ending, else it is
  // "Imported Track". For "dawn.mp3" with no name in the query that gives "dawn".
  std::string name = base::clean_name(request.query_param("name").value_or(""));
  if (name.empty()) name = base::clean_name(fs::path(audio_part->filename).stem().string());
  if (name.empty()) name = "Imported Track";
  // The probe reads the file from disk, so it has to follow finish(). A file whose length cannot
  // be told is still imported, with a duration of 0.
  auto duration = server::music::_probe_duration(path);
  json record = {{"id", id},           {"name", name},          {"scope", "library"},
                 {"asset_type", "track"}, {"status", "ready"},   {"genre", "imported"},
                 {"mood", "imported"},  {"duration", duration ? *duration : 0.0},
                 {"file_path", path.string()}, {"draft_file_path", path.string()}};
  // From here on the sink leaves the file alone, so the catch below takes over the clean-up.
  // Without it a failed write would leave audio that no row names.
  out->keep();
  try {
    return tessarine_shared::json_response(server::music::_write(record), 201);
  } catch (...) {
    // The removal reports into `ec` and does not throw, so the caller sees the store's error and
    // not one from the clean-up.
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }
}

// What store_uploaded_track throws passes through answer_disk_full first, including the sink's own
// exception, which that function rethrows unchanged.
Response upload_track(Request& request) {
  return answer_disk_full(server::music::MUSIC_DIR(), "upload again", [&] { return store_uploaded_track(request); });
}

// Stores the body as the track, filling in only the id and the creation time when they are missing
// or null.
Response create_track(Request& request) {
  json record = music_body(request, false);
  record["id"] = chosen_id(record, server::music::new_short_id);
  if (!record.contains("created_at") || record["created_at"].is_null()) record["created_at"] = server::music::_now();
  return tessarine_shared::json_response(server::music::_write(record), 201);
}

Response get_track(Request& request) {
  return tessarine_shared::json_response(with_links(server::music::_read(request.path_param("track_id"))));
}

Response put_track(Request& request) {
  const std::string id = request.path_param("track_id");
  // Called for its refusal alone: an unknown track answers 404 before the body is looked at. Other
  // handlers use _read in the same way.
  server::music::_read(id);
  json body = music_body(request, false);
  // The fields are laid over the record that the store passes in, not over the one read above.
  // Unlike in track_from_preset, null is stored too, so {"mood": null} clears the mood.
  json stored = server::music::update_track(id, [&](json& record) {
    for (auto it = body.begin(); it != body.end(); ++it) record[it.key()] = *it;
  });
  return tessarine_shared::json_response(with_links(std::move(stored)));
}

// Every project that uses the track, linked or only naming it in its beds.
json linked_projects(const std::string& track_id) {
  json out = json::array();
  for (const auto& project_id : server::projects::list_projects_using_track(track_id)) {
    try {
      auto p = server::projects::load_project(project_id);
      out.push_back({{"id", project_id}, {"name", p.meta.name}, {"rendering", p.meta.render_status == "rendering"}});
    } catch (const server::NotFoundError&) {
      // The track is still tied to a project that cannot be loaded. It is listed under its id, so
      // that delete_track refuses for this tie as well.
      out.push_back({{"id", project_id}, {"name", project_id}, {"rendering", false}});
    }
  }
  return out;
}

Response delete_track(Request& request) {
  const std::string id = request.path_param("track_id");
  server::music::_read(id);
  // Without force, a track that is in use is refused with 409 and the list of its projects. With
  // force the projects are not even looked up.
  if (!query_flag(request, "force")) {
    json linked = linked_projects(id);
    if (!linked.empty())
      throw HttpError(409, json{{"message",
                                 "Track is linked to one or more projects. Unlink it first, or pass force=true to "
                                 "delete it everywhere."},
                                {"linked_projects", linked}});
  }
  // The files named by the row as it was removed, not as it was read: an
  // operation that wrote the track meanwhile (a restore) named files of its own.
  auto removed = server::music::delete_track_row(id);
  if (!removed) server::music::_read(id);  // a delete that ran beside this one: its 404
  // Gathers every file the row named: its own three paths, each stem's file, and the three paths
  // of each version. Entries of an unexpected type are passed over.
  std::vector<std::string> paths;
  auto add = [&](const json& object) {
    for (const char* field : {"file_path", "draft_file_path", "mastered_file_path"})
      if (object.is_object() && object.value(field, json(nullptr)).is_string()) paths.push_back(object[field]);
  };
  add(*removed);
  for (const auto& stem : removed->value("stems", json::array()))
    if (stem.is_object() && stem.value("file_path", json(nullptr)).is_string()) paths.push_back(stem["file_path"]);
  for (const auto& version : removed->value("versions", json::array())) add(version);
  // The paths are candidates, not files to remove outright: copy_to_project makes rows that name
  // the same files as their source. The row has to be gone by now, or it would still count as a
  // user of them.
  server::music::remove_unreferenced(paths, id);
  return no_content();
}

// Makes a project-scoped row from a library track. The audio is not copied, unlike in
// duplicate_track, so both rows name the same files.
Response copy_to_project(Request& request) {
  json body = music_body(request, true);
  const std::string project_id = text_or(body, "project_id", "");
  if (project_id.empty()) throw HttpError(400, "project_id is required");
  json source = server::music::_read(request.path_param("track_id"));
  json copy = source;
  copy["id"] = chosen_id(body, [] { return "pm_" + base::uuid4_hex().substr(0, 8); });
  // With no name in the body, a source called "Dawn" gives "Dawn copy", and one without a name
  // gives "Track copy".
  copy["name"] = text_or(body, "name", text_or(source, "name", "Track") + " copy");
  copy["scope"] = "project";
  copy["project_id"] = project_id;
  const std::string type = source.value("asset_type", json("track")).is_string() ? source["asset_type"].get<std::string>() : "";
  // At most one of the two source fields is set, by the type of the source; for any other type
  // both are null.
  copy["source_track_id"] = type == "track" ? source["id"] : json(nullptr);
  copy["source_composition_id"] = type == "composition" ? source["id"] : json(nullptr);
  copy["source_version_id"] = body.value("source_version_id", json(nullptr));
  copy["created_at"] = server::music::_now();
  return tessarine_shared::json_response(server::music::_write(copy), 201);
}

Response capture_render_music(Request& request) {
  const std::string project_id = request.path_param("project_id");
  server::models::ProjectData project;
  fs::path project_dir;
  // The wrapper around the routes translates MusicError only, so a missing project is turned into
  // its 404 here.
  try {
    project = server::projects::load_project(project_id);
    project_dir = server::projects::_project_dir(project_id);
  } catch (const server::NotFoundError&) {
    throw HttpError(404, "Project not found");
  }
  const std::string project_name = project.meta.name.empty() ? project_id : project.meta.name;
  const std::string product =
      project.meta.product && !project.meta.product->empty() ? *project.meta.product : "generated";
  const fs::path work = domain::rendering::RenderContext::for_project(project_dir).work_dir();

  // One file that a render may have left behind. `origin` ends the new track's id and also names
  // the candidate in the skipped list.
  struct Candidate {
    std::string origin;
    fs::path file;
    std::string name;
    std::optional<std::string> mood;
    std::optional<std::string> audio_track_id;
  };
  // The bed is tried in every capture, even when the project has no generated audio tracks.
  std::vector<Candidate> candidates = {{"bed", work / "generated_music.wav", project_name + " — bed", {}, {}}};
  for (const auto& track : project.audio_tracks) {
    if (track.source != "generated") continue;
    // An empty mood is treated as none, so the display name falls back to the track's id.
    std::optional<std::string> mood = track.mood && !track.mood->empty() ? track.mood : std::nullopt;
    candidates.push_back(
        {track.id, work / ("music_" + track.id + ".wav"), project_name + " — " + mood.value_or(track.id), mood, track.id});
  }
  json captured = json::array();
  json skipped = json::array();
  for (const auto& c : candidates) {
    // The id is derived and not random: project "p1" with audio track "a2" gives "rm_p1_a2" at
    // each capture, so a repeated capture writes under the same id and draft path.
    const std::string id = "rm_" + project_id + "_" + c.origin;
    std::error_code ec;
    // An origin that cannot be part of a file name is skipped like a missing file.
    if (!base::safe_join(server::music::MUSIC_DIR(), id + "-draft.wav") || !fs::is_regular_file(c.file, ec)) {
      skipped.push_back(c.origin);
      continue;
    }
    const fs::path draft = server::music::_output_path(id, "draft");
    // The library gets its own copy, so the captured track does not depend on what later happens
    // in the render's work folder.
    server::music::copy_audio(c.file, draft);
    auto duration = server::music::_probe_duration(draft);
    json record = {{"id", id},
                   {"name", c.name},
                   {"scope", "library"},
                   {"asset_type", "track"},
                   {"project_id", nullptr},
                   {"source_track_id", c.audio_track_id ? json(*c.audio_track_id) : json(nullptr)},
                   {"genre", product},
                   {"mood", c.mood.value_or("generated")},
                   {"prompt", c.mood ? *c.mood : "Rendered background music for " + project_name},
                   {"status", "ready"},
                   {"model", "facebook/musicgen-small"},
                   {"duration", duration ? *duration : 18.0},
                   {"file_path", draft.string()},
                   {"draft_file_path", draft.string()},
                   {"preset_name", "Render capture"}};
    json stored = server::music::_write(record);
    // The link is made after the row is written, so that it names a track that exists.
    server::projects::link_track_to_project(id, project_id);
    captured.push_back(std::move(stored));
  }
  // Skipped candidates are no failure: if none could be captured, the answer is still 201, with an
  // empty "captured" list.
  return tessarine_shared::json_response(
      json{{"captured", captured}, {"skipped", skipped}, {"project_id", project_id}}, 201);
}

// Gives the same list that delete_track sends with its 409, so a client can show it before trying
// to delete.
Response track_projects(Request& request) {
  const std::string id = request.path_param("track_id");
  server::music::_read(id);
  return tessarine_shared::json_response(linked_projects(id));
}

// Makes an independent library track: new id, no project, and its own copies of the audio files.
Response duplicate_track(Request& request) {
  json source = server::music::_read(request.path_param("track_id"));
  json body = music_body(request, true);
  const std::string id = server::music::new_short_id();
  json copy = source;
  copy["id"] = id;
  copy["name"] = text_or(body, "name", text_or(source, "name", "Track") + " (copy)");
  copy["scope"] = "library";
  copy["project_id"] = nullptr;
  copy["source_track_id"] = source["id"];
  // The versions stay with the source, since their entries name the source's files.
  copy["versions"] = json::array();
  copy["created_at"] = server::music::_now();
  for (const auto& [field, suffix] : {std::pair{"draft_file_path", "draft"}, {"file_path", "draft"},
                                      {"mastered_file_path", "master"}}) {
    const json value = source.value(field, json(nullptr));
    std::error_code ec;
    // A path outside the library, or one whose file is gone, is not copied; the new row then keeps
    // the source's value for that field.
    if (!value.is_string() || !server::music::is_library_file(value) ||
        !fs::is_regular_file(value.get<std::string>(), ec))
      continue;
    const fs::path target = server::music::_output_path(id, suffix);
    server::music::copy_audio(value.get<std::string>(), target);
    copy[field] = target.string();
  }
  return tessarine_shared::json_response(with_links(server::music::_write(copy)), 201);
}

Response link_project(Request& request) {
  const std::string id = request.path_param("track_id");
  const std::string project_id = request.path_param("project_id");
  server::music::_read(id);
  server::projects::link_track_to_project(id, project_id);
  return tessarine_shared::json_response(
      json{{"status", "linked"}, {"track_id", id}, {"project_id", project_id}}, 201);
}

// The track is not read first, unlike in link_project, so the request is not refused here because
// the track itself is gone.
Response unlink_project(Request& request) {
  server::projects::unlink_track_from_project(request.path_param("track_id"), request.path_param("project_id"));
  return no_content();
}

// Returns a copy of the version or throws the 404, so callers can use the result unchecked.
// Entries that are not objects are passed over.
json find_version(const json& record, const std::string& version_id) {
  for (const auto& v : record.value("versions", json::array()))
    if (v.is_object() && v.value("id", json(nullptr)) == version_id) return v;
  throw HttpError(404, "Version not found");
}

Response delete_version(Request& request) {
  const std::string id = request.path_param("track_id");
  const std::string version_id = request.path_param("version_id");
  // Taken before the update, because the version's file paths are needed once its entry has left
  // the row.
  json version = find_version(server::music::_read(id), version_id);
  json stored = server::music::update_track(id, [&](json& record) {
    // Filters the list in the record the store passes in, so a version added since the read above
    // is kept.
    json kept = json::array();
    for (auto& v : record.value("versions", json::array()))
      if (!(v.is_object() && v.value("id", json(nullptr)) == version_id)) kept.push_back(v);
    record["versions"] = std::move(kept);
  });
  std::vector<std::string> paths;
  for (const char* field : {"file_path", "draft_file_path", "mastered_file_path"})
    if (version.value(field, json(nullptr)).is_string()) paths.push_back(version[field]);
  server::music::remove_unreferenced(paths, id, &stored);
  return no_content();
}

// Makes a version's audio the track's draft again. The steps are: copy the audio aside, snapshot
// the present state, move the copy to the draft path, write the row. Each step relies on the one
// before it.
Response restore_version(Request& request) {
  const std::string id = request.path_param("track_id");
  json record = server::music::_read(id);
  json version = find_version(record, request.path_param("version_id"));
  // The mastered audio of the version is preferred, and its plain file is used when there is none.
  std::string audio = text_or(version, "mastered_file_path", text_or(version, "file_path", ""));
  std::error_code ec;
  if (!server::music::is_library_file(audio) || !fs::is_regular_file(audio, ec))
    throw HttpError(400, "Version audio file is missing");
  // The version's audio is taken aside before the snapshot, whose pruning may
  // drop that very version when the list is full.
  const fs::path draft = server::music::_output_path(id, "draft");
  // The copy lies in the draft's own folder, so moving it into place is a plain rename. The random
  // part keeps two restores of one track from sharing a file.
  const fs::path aside = draft.parent_path() / ("." + draft.filename().string() + ".restore-" + base::random_hex(16));
  server::music::copy_audio(audio, aside);
  // Reads `record` by reference, so calls before and after the snapshot can give different
  // versions. The newest version is the last in the list.
  auto newest_version = [&] {
    const json versions = record.value("versions", json::array());
    return versions.empty() || !versions.back().is_object() ? json(nullptr) : versions.back();
  };
  const json newest_before = newest_version();
  try {
    // The snapshot has to come before the rename, which puts other audio at the draft path.
    server::music::_snapshot_version(record, "pre_restore");
    fs::rename(aside, draft);
  } catch (...) {
    fs::remove(aside, ec);
    throw;
  }
  record["file_path"] = draft.string();
  record["draft_file_path"] = draft.string();
  // The restored audio now counts as a draft, even if it was the version's master, so the track
  // has no master until it is mastered again.
  record["mastered_file_path"] = nullptr;
  record["mastering_status"] = "idle";
  record["status"] = "ready";
  record["error"] = nullptr;
  // Lets a test slip a delete in between the moved file and the row's write.
  if (music_testing_hooks().before_restore_write) music_testing_hooks().before_restore_write();
  try {
    // A forced delete that ran meanwhile wins: the row is not written back.
    return tessarine_shared::json_response(with_links(server::music::replace_track(record)));
  } catch (const server::music::MusicError& e) {
    // Only a missing row means that the track was deleted meanwhile. After any other error the row
    // may still name the draft, so the files stay.
    if (e.kind() != server::music::MusicError::Kind::Missing) throw;
    // The restored draft and the snapshot are this restore's own files; the
    // delete may have run before they were made.
    std::vector<std::string> made = {draft.string()};
    // The snapshot's file is added only when the newest version differs from the one seen before,
    // so an older version is not mistaken for this restore's own.
    if (const json snapshot = newest_version(); snapshot != newest_before && snapshot.is_object())
      made.push_back(snapshot.value("file_path", ""));
    server::music::remove_unreferenced(made, id);
    throw;
  }
}

// The library's refusals answered by their kind: a settings or state
// refusal 400, a missing track 404.
tessarine_shared::Handler answering_music_errors(tessarine_shared::Handler handler) {
  return [handler = std::move(handler)](Request& request) {
    try {
      return handler(request);
    } catch (const server::music::MusicError& e) {
      // Only MusicError is caught; an HttpError or a validation error thrown by a handler passes
      // through with its own status.
      throw HttpError(e.kind() == server::music::MusicError::Kind::Missing ? 404 : 400, std::string(e.what()));
    }
  };
}

}  // namespace

namespace music_testing {

void set_before_restore_write(std::function<void()> hook) { music_testing_hooks().before_restore_write = std::move(hook); }

}  // namespace music_testing

// Fixed paths such as "/presets" would also fit the pattern "/{track_id}"; in the list below they
// are registered ahead of it.
tessarine_shared::Router music_router(server::music::music_jobs::MusicJobs& jobs) {
  tessarine_shared::Router router("/music", "music");
  router.get("", list_tracks);
  router.get("/presets", list_presets);
  router.post("/presets", create_preset);
  router.add_streamed("POST", "/upload", upload_track);
  router.post("", create_track);
  router.post("/presets/{preset_id}/track", track_from_preset);
  router.get("/{track_id}", get_track);
  router.put("/{track_id}", put_track);
  router.del("/{track_id}", delete_track);
  router.post("/{track_id}/copy-to-project", copy_to_project);
  router.post("/capture-render/{project_id}", capture_render_music);
  router.get("/{track_id}/projects", track_projects);
  router.post("/{track_id}/duplicate", duplicate_track);
  router.post("/{track_id}/projects/{project_id}", link_project);
  router.del("/{track_id}/projects/{project_id}", unlink_project);
  router.del("/{track_id}/versions/{version_id}", delete_version);
  router.post("/{track_id}/versions/{version_id}/restore", restore_version);
  // The take, melody and mastering routes receive `jobs`; the other modules work without it.
  api::music::add_take_routes(router, jobs);
  api::music::add_reference_routes(router);
  api::music::add_melody_routes(router, jobs);
  api::music::add_stem_routes(router);
  api::music::add_arrangement_routes(router);
  api::music::add_mastering_routes(router, jobs);
  // Every route is copied into a second router with the same prefix and tag, its handler wrapped
  // on the way. The modules' handlers thus need no error handling of their own, but a route added
  // to `router` after this loop would be lost.
  tessarine_shared::Router answering(router.prefix(), router.tag());
  for (const auto& route : router.routes()) {
    // A streamed route has to be added as streamed again, because store_uploaded_track reads its
    // body as it arrives.
    if (route.streamed_body) answering.add_streamed(route.method, route.path, answering_music_errors(route.handler));
    else answering.add(route.method, route.path, answering_music_errors(route.handler));
  }
  return answering;
}

}  // namespace api
