/*
 * Serves the HTTP routes for a project's rendered scenes, effects and audio tracks: current
 * output, recorded takes, and the edits that bring a take back. Read handlers look a take up
 * through server::projects, turn its stored paths into files, and build browser-friendly copies
 * with ffmpeg when a cached one is missing or older than its source. Edit handlers load the
 * project, change a copy of one list, and send just the changed lists to update_project, so a
 * check that throws beforehand leaves the project unsaved. Missing projects, takes and files end
 * as HttpError, mostly 404. The two add_ functions at the end bind these handlers to URL patterns,
 * whose placeholder names must match the names passed to param.
 */
#include "api/project_takes.h"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/numbers.h"
#include "base/record.h"
#include "base/text.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/artifact_refs.h"
#include "domain/rendering/cache_kinds.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/render_context.h"
#include "server/models/render_profiles.h"
#include "server/models/take_routes.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "api/project_route_helpers.h"
#include "server/take_histories.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/http_response.h"

namespace api {

namespace fs = std::filesystem;
namespace rendering = domain::rendering;
using nlohmann::json;
using server::models::AudioTrackModel;
using server::models::EffectClipModel;
using server::models::EffectSegmentMetadata;
using server::models::ProjectData;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace {

const std::string& param(const Request& request, const char* name) { return request.path_param(name); }

Response project_takes_project_response(const ProjectData& project) { return tessarine_shared::json_response(base::dump(project)); }

Response project_takes_no_content() {
  Response response;
  response.status = 204;
  return response;
}

// Turns an empty lookup into a 404, so callers such as label_route can pass on an optional result
// without checking it themselves.
Response take_response(const std::optional<server::projects::TakeRecord>& take) {
  if (!take) throw HttpError(404, "History entry not found");
  return tessarine_shared::ordered_json_response(*take);
}

// Starts from an explicit array so that an item with no takes answers [] rather than null.
Response takes_response(const std::vector<server::projects::TakeRecord>& takes) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& take : takes) list.push_back(take);
  return tessarine_shared::ordered_json_response(list);
}

// The project's shared work folder (no profile).
fs::path work_of(const std::string& project_id) {
  return with_project(
      [&] { return rendering::RenderContext::for_project(server::projects::_project_dir(project_id)).work_dir(); });
}

// The error_code overload makes a failed lookup read as absent instead of throwing. The empty test
// matters because text_of yields "" for a take field that holds no string, and that becomes an
// empty path here.
bool present(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// A file whose time cannot be read gets the smallest possible time, so it sorts as older than a
// file with a readable one. The preview freshness checks compare these values directly and need no
// error branch.
fs::file_time_type mtime(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  return ec ? fs::file_time_type::min() : time;
}

// A null or non-string field becomes "", which present() then reports as no file. Handlers can
// therefore read optional paths such as audio_path without testing their type first.
std::string text_of(const nlohmann::ordered_json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Fixed-point text for ffmpeg arguments and preview names: fixed(1.5, 3) gives "1.500". The
// constant number of decimals makes equal trims produce equal file names.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The container's duration as ffprobe reads it, unrounded.
std::optional<double> probe_format_duration(const fs::path& path) {
  return rendering::probe_seconds(path, std::chrono::seconds(300));
}

// Looks for an 'a' in the part of the name before the first 'p': "yuva420p" leaves "yuva420" and
// counts as alpha, "yuv420p" leaves "yuv420" and does not. An empty format, which is what a failed
// probe supplies, counts as opaque.
bool pixel_format_has_alpha(const std::string& format) {
  std::string before_p = format.substr(0, format.find('p'));
  return before_p.find('a') != std::string::npos || format.rfind("yuva", 0) == 0 || format == "rgba" ||
         format == "bgra";
}

// Runs ffmpeg writing a temporary sibling of `output`, promoted only when the
// run succeeded and left a file: a failed or killed build is never served.
void encode_to(const fs::path& output, std::vector<std::string> args, const std::string& failure) {
  // The output folder may not exist yet, and ffmpeg does not create folders itself.
  fs::create_directories(output.parent_path());
  fs::path temporary = rendering::temporary_sibling(output);
  // ffmpeg applies options to the file that follows them, so the output path has to be the last
  // argument. Callers pass everything except the output.
  args.push_back(media_file_arg(temporary));
  auto run = run_media_tool("ffmpeg", args, std::chrono::hours(1));
  // A successful exit alone is not enough: the file must also exist before it can replace the
  // previous output. On failure the partial file is removed first, then the tool's own error text
  // is appended to the caller's message.
  if (!run.ok || !present(temporary)) {
    rendering::remove_quietly(temporary);
    throw HttpError(500, failure + run.error);
  }
  rendering::promote_artifact(temporary, output);
}

// The effect's current artifact: the PIP templates, then the composition ones.
std::optional<fs::path> current_effect_artifact(const fs::path& work, const std::string& effect_id) {
  // This is a copy because the composition templates are appended to it; inserting into the shared
  // table would make the list grow with each request. The order sets the priority of the search.
  std::vector<std::string> names = rendering::BY_NAME["pip"].artifact_templates();
  const auto& more = rendering::BY_NAME["composition_effect"].artifact_templates();
  names.insert(names.end(), more.begin(), more.end());
  try {
    return rendering::first_existing_artifact(work, names, effect_id);
  } catch (const base::ValueError&) {
    return std::nullopt;  // an id that cannot be a file name has no artifact
  }
}

std::optional<fs::path> _effect_master_path(const fs::path& work, const std::string& effect_id) {
  // The first existing file wins, so the order is a priority. For effect "e1" the candidates are
  // e1/segment.master.mkv, effect_e1.master.mkv and effect_e1_master.mkv, all inside the work
  // folder.
  for (const fs::path& candidate :
       {work / effect_id / "segment.master.mkv", work / ("effect_" + effect_id + ".master.mkv"),
        work / ("effect_" + effect_id + "_master.mkv")})
    if (present(candidate)) return candidate;
  return std::nullopt;
}

Response segment_answer(const EffectSegmentMetadata& meta) {
  return tessarine_shared::json_response(base::dump(meta));
}

EffectSegmentMetadata flac_answer(const std::string& effect_id, const fs::path& master, bool master_available) {
  fs::path flac = _extract_master_flac(master);
  EffectSegmentMetadata meta;
  meta.effect_id = effect_id;
  meta.path = flac.string();
  meta.duration = probe_format_duration(flac).value_or(0.0);
  meta.source_path = master.string();
  meta.flattened_alpha = false;
  meta.master_available = master_available;
  return meta;
}

// The trimmed interval of a scene take, cut frame-accurately beside it.
fs::path trimmed_scene_preview(const fs::path& take, const fs::path& preview, double trim_in, double trim_out,
                               double duration) {
  // What remains after both trims: a 10 s take trimmed by 2 and 3 plays for 5 s. The caller has
  // already made sure that something remains; the floor of 0.05 keeps a tiny remainder from
  // becoming a near-zero length for ffmpeg.
  double played = std::max(0.05, duration - trim_in - trim_out);
  // The trims are part of the preview's name, so only the take's own time has to be compared. A
  // take file rewritten later makes the preview stale and it is cut again.
  if (present(preview) && mtime(preview) >= mtime(take)) return preview;
  // Placing -ss after -i makes ffmpeg decode from the start and discard frames up to the cut,
  // which is slower than seeking in the input but exact. The '?' in 0:a? lets a take without sound
  // through; a plain 0:a would make ffmpeg fail on it.
  encode_to(preview,
            {"-y", "-loglevel", "error", "-i", media_file_arg(take), "-ss", fixed(trim_in, 6), "-t", fixed(played, 6),
             "-map", "0:v:0", "-map", "0:a?", "-c:v", "libx264", "-preset", "veryfast", "-crf", "22", "-pix_fmt",
             "yuv420p", "-c:a", "aac", "-movflags", "+faststart"},
            "Could not build trimmed scene preview: ");
  return preview;
}

// "{base}", else "{base}-2", "{base}-3", ...: the first no item has.
template <class Items>
std::string _unique_id(const std::string& base, const Items& items) {
  auto taken = [&](const std::string& id) {
    for (const auto& item : items)
      if (item.id == id) return true;
    return false;
  };
  if (!taken(base)) return base;
  // Numbering begins at 2 because the bare base counts as the first: with "a" and "a-2" taken the
  // result is "a-3". The list is finite, so a free number is reached.
  for (int n = 2;; ++n)
    if (!taken(base + "-" + std::to_string(n))) return base + "-" + std::to_string(n);
}

fs::path with_suffix_of(const std::string& stem, const fs::path& file) { return stem + file.extension().string(); }

// ---- Scenes ----

Response scene_segment(Request& request) {
  const auto& project_id = param(request, "project_id");
  const auto& scene_id = param(request, "scene_id");
  // Called only for its 404 on an unknown project; the loaded project itself is not used.
  load_project_or_404(project_id);
  fs::path segment = work_of(project_id) / scene_id / "segment.mp4";
  if (!present(segment)) throw HttpError(404, "Rendered scene segment not found");
  // The duration is required here, so a failed probe is a 500. The effect routes report 0.0 in the
  // same situation.
  auto duration = probe_format_duration(segment);
  if (!duration) throw HttpError(500, "Could not probe rendered segment duration");
  server::models::SceneSegmentMetadata meta{scene_id, segment.string(), *duration};
  return tessarine_shared::json_response(base::dump(meta));
}

// The scene's current trims, 0.0 where the scene or its value is missing.
std::pair<double, double> current_scene_trims(const std::string& project_id, const std::string& scene_id) {
  // Goes through load_project directly so that a project that is not found falls back to zero
  // trims, instead of turning into an error for a take that has already been located.
  try {
    for (const auto& scene : server::projects::load_project(project_id).scenes) {
      // Reading the serialized form lets the id and both trims be looked up by key, with a default
      // wherever a key is missing or its value is not a number.
      json stored = server::_scene_to_dict(scene);
      if (stored.value("id", "") != scene_id) continue;
      auto number = [&](const char* key) {
        auto it = stored.find(key);
        return it != stored.end() && it->is_number() ? it->get<double>() : 0.0;
      };
      return {number("trim_in"), number("trim_out")};
    }
  } catch (const server::NotFoundError&) {
  }
  return {0.0, 0.0};
}

// Serves a scene take with its trims applied. Untrimmed takes are sent as they are; others go
// through trimmed_scene_preview, which reuses an earlier cut when it is still fresh.
Response scene_take_video(Request& request) {
  const auto& project_id = param(request, "project_id");
  const auto& scene_id = param(request, "scene_id");
  auto take = with_project(
      [&] { return server::projects::get_scene_render(project_id, scene_id, param(request, "entry_id")); });
  if (!take || !(*take)["available"].get<bool>()) throw HttpError(404, "This take's file is missing");
  fs::path file = text_of((*take)["file_path"]);
  double trim_in = 0, trim_out = 0;
  // The two trims are taken as a pair from one place. If either is null in the take, both come
  // from the scene as it stands now, so a recorded trim_in is not mixed with a current trim_out.
  if ((*take)["trim_in"].is_null() || (*take)["trim_out"].is_null()) {
    std::tie(trim_in, trim_out) = current_scene_trims(project_id, scene_id);
  } else {
    trim_in = (*take)["trim_in"].get<double>();
    trim_out = (*take)["trim_out"].get<double>();
  }
  // Negative trims count as none. This has to come before the zero test below, so that a pair such
  // as -1 and 0 serves the file untouched.
  trim_in = std::max(0.0, trim_in);
  trim_out = std::max(0.0, trim_out);
  if (trim_in == 0 && trim_out == 0) return tessarine_shared::file_response(request, file, "video/mp4");
  double duration = (*take)["duration_sec"].is_number() ? (*take)["duration_sec"].get<double>() : 0.0;
  // A recorded duration that is absent or too short for the trims is checked against the file
  // before giving up. With 4 s recorded and trims of 3 and 2 the file is probed; if it turns out
  // to be 6 s long, 1 s remains and the request goes on, otherwise it ends as a 422.
  if (duration <= trim_in + trim_out) duration = _probe_duration(file).value_or(0.0);
  if (duration <= trim_in + trim_out) throw HttpError(422, "Scene trim leaves no playable history duration");
  // Both trims go into the name, for example "take.trim-2.000-3.000.mp4", so cuts of one take with
  // different trims can sit side by side without overwriting each other.
  fs::path preview =
      file.parent_path() / (file.stem().string() + ".trim-" + fixed(trim_in, 3) + "-" + fixed(trim_out, 3) + ".mp4");
  return tessarine_shared::file_response(request, trimmed_scene_preview(file, preview, trim_in, trim_out, duration),
                                         "video/mp4");
}

// ---- Effects ----

Response effect_segment(Request& request) {
  const auto& project_id = param(request, "project_id");
  const auto& effect_id = param(request, "effect_id");
  fs::path work = work_of(project_id);
  auto artifact = current_effect_artifact(work, effect_id);
  if (!artifact) throw HttpError(404, "Rendered effect artifact not found");
  fs::path preview = work / ("effect_" + effect_id + "_preview.mp4");
  // Sound kept separately for the effect, in the same place add_pip_take copies a take's audio to.
  // When it is absent a null pointer is passed and the preview uses whatever sound the artifact
  // itself carries.
  fs::path audio = work / effect_id / "audio.wav";
  EffectSegmentMetadata meta;
  meta.flattened_alpha = _build_browser_preview(*artifact, present(audio) ? &audio : nullptr, preview);
  meta.effect_id = effect_id;
  meta.path = preview.string();
  meta.duration = probe_format_duration(preview).value_or(0.0);
  meta.source_path = artifact->string();
  meta.master_available = _effect_master_path(work, effect_id).has_value();
  return segment_answer(meta);
}

// The lookup shared by the video and audio routes: an unknown entry and one marked unavailable
// give the same 404, so the optional it returns always holds a value.
std::optional<server::projects::TakeRecord> available_effect_take(const Request& request) {
  auto take = with_project([&] {
    return server::projects::get_effect_render(param(request, "project_id"), param(request, "effect_id"),
                                               param(request, "entry_id"));
  });
  if (!take || !(*take)["available"].get<bool>()) throw HttpError(404, "This take's file is missing");
  return take;
}

Response effect_take_video(Request& request) {
  auto take = available_effect_take(request);
  fs::path file = text_of((*take)["file_path"]);
  fs::path preview = file;
  // Replaces the last extension, so "take.mov" is previewed as "take.preview.mp4" in the same
  // folder and the take's own file stays untouched.
  preview.replace_extension(".preview.mp4");
  _build_browser_preview(file, nullptr, preview);
  return tessarine_shared::file_response(request, preview, "video/mp4");
}

Response effect_take_audio(Request& request) {
  auto take = available_effect_take(request);
  return tessarine_shared::file_response(request, text_of((*take)["file_path"]), "audio/wav");
}

// ---- PIP takes ----

server::projects::TakeRecord pip_take(const Request& request) {
  auto take = with_project([&] {
    return server::projects::get_pip_render(param(request, "project_id"), param(request, "effect_id"),
                                            param(request, "entry_id"));
  });
  if (!take) throw HttpError(404, "History entry not found");
  return *take;
}

Response pip_take_preview(Request& request) {
  auto take = pip_take(request);
  fs::path file = text_of(take["file_path"]);
  if (!present(file)) throw HttpError(404, "This take's file is missing");
  // The take's sound is optional: an empty or missing audio_path leads to a null pointer below
  // rather than to an error.
  fs::path audio = text_of(take["audio_path"]);
  fs::path preview = file.parent_path() / (file.stem().string() + "_preview.mp4");
  EffectSegmentMetadata meta;
  meta.flattened_alpha = _build_browser_preview(file, present(audio) ? &audio : nullptr, preview);
  meta.effect_id = param(request, "effect_id");
  meta.path = preview.string();
  meta.duration = probe_format_duration(preview).value_or(0.0);
  meta.source_path = file.string();
  meta.master_available = false;
  return segment_answer(meta);
}

fs::path _pip_history_master(const Request& request) {
  auto take = pip_take(request);
  fs::path master = text_of(take["master_path"]);
  if (!present(master)) throw HttpError(404, "This take has no archived lossless master");
  return master;
}

// The caller supplies the 404 text because the master video and its extracted audio share this
// lookup but word the failure differently.
fs::path current_master(const Request& request, const char* missing) {
  auto master = _effect_master_path(work_of(param(request, "project_id")), param(request, "effect_id"));
  if (!master) throw HttpError(404, missing);
  return *master;
}

// Only the effects list is set on the change request. The list replaces the stored one as a whole,
// so callers must pass all the clips and not just the one they edited.
Response save_effects(const std::string& project_id, std::vector<EffectClipModel> clips) {
  server::models::UpdateProjectRequest change;
  change.effects_tracks = std::move(clips);
  return project_takes_project_response(
      with_project([&] { return server::projects::update_project(project_id, change); }));
}

// Makes an archived PIP take current again, then brings the clip's duration in line with it. The
// response is the project, whether or not that second step had to save anything.
Response restore_pip_take(Request& request) {
  const auto& project_id = param(request, "project_id");
  const auto& effect_id = param(request, "effect_id");
  auto take = with_project(
      [&] { return server::projects::restore_pip_render(project_id, effect_id, param(request, "entry_id")); });
  if (!take) throw HttpError(404, "History entry not found, or its file is missing");
  // Loaded after the restore, so the clips edited and saved below already include whatever the
  // restore changed in the project. Loading earlier could write stale clips back over it.
  ProjectData project = load_project_or_404(project_id);
  if (!(*take)["duration_sec"].is_number()) return project_takes_project_response(project);
  // Rounded before the comparison below, which is an exact one: an unrounded value could differ
  // from the stored duration every time and cause a needless save.
  double duration = base::round3((*take)["duration_sec"].get<double>());
  auto clips = project.effects_tracks;
  for (auto& clip : clips) {
    if (clip.id != effect_id) continue;
    // Already in step with the take, so the second save is skipped.
    if (clip.duration == duration && clip.duration_source == "actual") return project_takes_project_response(project);
    clip.duration = duration;
    clip.duration_source = "actual";
    // Moving the list ends the life of the reference held by the loop, so the function must return
    // here and not go on iterating.
    return save_effects(project_id, std::move(clips));
  }
  return project_takes_project_response(project);
}

// Places a PIP take on the timeline as a new clip beside the original, which keeps its own files.
// The take's video and sound are copied under the new id before the clip is saved, so a failed
// copy throws while the project is still unchanged.
Response add_pip_take(Request& request) {
  const auto& project_id = param(request, "project_id");
  const auto& effect_id = param(request, "effect_id");
  const auto& entry_id = param(request, "entry_id");
  auto take = with_project([&] { return server::projects::get_pip_render(project_id, effect_id, entry_id); });
  if (!take || !(*take)["available"].get<bool>())
    throw HttpError(404, "History entry not found, or its file is missing");
  ProjectData project = load_project_or_404(project_id);
  // Points into project.effects_tracks, so that list must not be altered until the clip has been
  // copied below. The additions go to a separate copy of the list for this reason.
  const EffectClipModel* source = nullptr;
  for (const auto& clip : project.effects_tracks)
    if (clip.id == effect_id) source = &clip;
  if (!source) throw HttpError(404, "Effect not found");

  // Entry "7" of effect "e1" becomes "e1-take-7"; adding the same take again gives "e1-take-7-2".
  std::string new_id = _unique_id(effect_id + "-take-" + entry_id, project.effects_tracks);
  fs::path work = work_of(project_id);
  fs::path file = text_of((*take)["file_path"]);
  // The new id names files in the work folder: it must stay one plain name.
  auto artifact = base::safe_join(work, "effect_" + new_id + "_pip" + file.extension().string());
  auto audio_dir = base::safe_join(work, new_id);
  if (!artifact || !audio_dir) throw HttpError(400, "not a usable file name: " + new_id);
  fs::create_directories(work);
  fs::copy_file(file, *artifact, fs::copy_options::overwrite_existing);
  fs::path audio = text_of((*take)["audio_path"]);
  if (present(audio)) {
    fs::create_directories(*audio_dir);
    fs::copy_file(audio, *audio_dir / "audio.wav", fs::copy_options::overwrite_existing);
  }
  // Starting from the source clip keeps its other settings; only the id, the duration and the
  // duration's source are set anew.
  EffectClipModel copy = *source;
  copy.id = new_id;
  copy.duration = (*take)["duration_sec"].is_number() ? base::round3((*take)["duration_sec"].get<double>())
                                                      : source->duration;
  copy.duration_source = "actual";
  auto clips = project.effects_tracks;
  clips.push_back(std::move(copy));
  return save_effects(project_id, std::move(clips));
}

// Shared by the scene, effect and PIP label routes. `owner` is the name of the path placeholder
// that holds the owning item's id and must match the registered pattern. The body is validated
// before `set` runs, and an empty result from `set` becomes a 404 in take_response.
template <class Label>
Response label_route(Request& request, const char* owner, Label&& set) {
  auto body = base::validate<server::models::RenderLabelRequest>(request.json_body(), {"body"});
  return take_response(with_project([&] {
    return set(param(request, "project_id"), param(request, owner), param(request, "entry_id"), body.label);
  }));
}

// The deletion counterpart of label_route, with the same rule for `owner`. Whatever `drop` returns
// is discarded, so the answer is 204 unless something throws.
template <class Delete>
Response delete_route(Request& request, const char* owner, Delete&& drop) {
  with_project([&] { drop(param(request, "project_id"), param(request, owner), param(request, "entry_id")); });
  return project_takes_no_content();
}

// ---- Audio tracks ----

struct LocatedTrack {
  ProjectData project;
  size_t index;
};

LocatedTrack _load_project_and_track(const Request& request) {
  ProjectData project = load_project_or_404(param(request, "project_id"));
  auto found = server::projects::find_audio_track(project, param(request, "track_id"));
  if (!found) throw HttpError(404, "Audio track not found");
  // An index stays meaningful when the project is moved into the result.
  return {std::move(project), found->first};
}

// As with save_effects, the list replaces the stored one as a whole, so it must contain the
// unchanged tracks too.
Response save_tracks(const std::string& project_id, std::vector<AudioTrackModel> tracks) {
  server::models::UpdateProjectRequest change;
  change.audio_tracks = std::move(tracks);
  return project_takes_project_response(
      with_project([&] { return server::projects::update_project(project_id, change); }));
}

// Replaces the located track by `change(track)` and saves the list.
template <class Change>
Response patch_track(Request& request, Change&& change) {
  // Locating the track comes first, so an unknown project or track answers 404 before `change` has
  // a chance to reject the values.
  auto located = _load_project_and_track(request);
  auto tracks = located.project.audio_tracks;
  // `change` may throw to refuse an edit. Nothing has been saved at this point, so the stored
  // track stays as it was.
  tracks[located.index] = change(tracks[located.index]);
  return save_tracks(param(request, "project_id"), std::move(tracks));
}

// The track with `values` set, validated again as a whole; a refusal is a
// 400 carrying the validation's own words.
AudioTrackModel revalidated(const AudioTrackModel& track, const json& values) {
  // Checks the new values together with the rest of the track, so rules that span several fields
  // are applied to the combined result. A json null in `values` overwrites the old value rather
  // than leaving it in place.
  json whole = base::dump(track);
  for (auto it = values.begin(); it != values.end(); ++it) whole[it.key()] = it.value();
  try {
    return base::validate<AudioTrackModel>(whole, {"body"});
  } catch (const base::ValidationError& error) {
    throw HttpError(400, error.what());
  }
}

// Parses and validates a request body as the given type. Unlike revalidated, it lets a
// ValidationError travel on to the caller.
template <class Request_>
Request_ body_of(const Request& request) {
  return base::validate<Request_>(request.json_body(), {"body"});
}

// Scans the track's whole history for the entry id and returns a copy of the match. It does not
// look at the disk, so a caller that needs the file must check for it, as add_audio_take does.
std::optional<server::projects::TakeRecord> find_audio_take(const Request& request) {
  auto takes = with_project([&] {
    return server::projects::list_audio_render_history(param(request, "project_id"), param(request, "track_id"));
  });
  for (auto& take : takes)
    if (text_of(take["id"]) == param(request, "entry_id")) return take;
  return std::nullopt;
}

Response restore_audio_take(Request& request) {
  auto take = find_audio_take(request);
  if (!take) throw HttpError(404, "History entry not found");
  // Only the source changes; the track keeps its position, trims, fades and other settings.
  return patch_track(request, [&](AudioTrackModel track) {
    track.source = text_of((*take)["file_path"]);
    return track;
  });
}

Response publish_audio_take(Request& request) {
  auto take = find_audio_take(request);
  if (!take) throw HttpError(404, "History entry not found");
  // The scope is optional in the query and defaults to "project". The value actually used is
  // echoed in the answer.
  std::string scope = request.query_param("scope").value_or("project");
  auto track_id = server::music::publish_project_audio_render(param(request, "project_id"), param(request, "track_id"),
                                                              text_of((*take)["file_path"]), std::nullopt, std::nullopt,
                                                              "promoted-take", scope);
  if (!track_id) throw HttpError(400, "Nothing to publish — the take's audio is missing");
  nlohmann::ordered_json answer;
  answer["ok"] = true;
  answer["music_track_id"] = *track_id;
  answer["scope"] = scope;
  return tessarine_shared::ordered_json_response(answer);
}

// Adds a take as a second track next to the original. The copy inherits the original's settings,
// then gets its own id and source, and its music_track_id is cleared because it now plays the
// take's file.
Response add_audio_take(Request& request) {
  auto take = find_audio_take(request);
  if (!take || !present(text_of((*take)["file_path"])))
    throw HttpError(404, "History entry not found, or its file is missing");
  auto located = _load_project_and_track(request);
  auto tracks = located.project.audio_tracks;
  AudioTrackModel copy = tracks[located.index];
  copy.id = _unique_id(copy.id + "-take-" + param(request, "entry_id"), tracks);
  copy.source = text_of((*take)["file_path"]);
  copy.music_track_id = std::nullopt;
  // The end follows the take's own length: a start at 12.5 with a 4 s take ends at 16.5. Without a
  // recorded duration the original track's end is kept.
  if ((*take)["duration_sec"].is_number())
    copy.end_at = base::round3(copy.start_at + (*take)["duration_sec"].get<double>());
  tracks.push_back(std::move(copy));
  return save_tracks(param(request, "project_id"), std::move(tracks));
}

// Removing a track also takes it out of its groups, dissolving a group left
// with fewer than two members, so the next whole save still passes the
// group check.
Response project_takes_delete_track(Request& request) {
  auto located = _load_project_and_track(request);
  const std::string track_id = located.project.audio_tracks[located.index].id;
  auto tracks = located.project.audio_tracks;
  tracks.erase(tracks.begin() + static_cast<std::ptrdiff_t>(located.index));
  std::vector<server::models::GroupModel> groups;
  bool groups_changed = false;
  // Works on a copy of each group. Deleting "a" from {a, b, c} keeps {b, c}, while {a, b} would be
  // left with one member and is dropped. A group that already had fewer than two members is
  // dropped as well, even if the track was not in it.
  for (auto group : located.project.groups) {
    auto before = group.member_ids.size();
    std::erase(group.member_ids, track_id);
    groups_changed |= group.member_ids.size() != before;
    if (group.member_ids.size() >= 2) groups.push_back(std::move(group));
    else groups_changed = true;
  }
  // Tracks and groups travel in one request, so they are not saved in two steps with a group still
  // naming the removed track in between. Groups are left unset when none changed.
  server::models::UpdateProjectRequest change;
  change.audio_tracks = std::move(tracks);
  if (groups_changed) change.groups = std::move(groups);
  with_project([&] { return server::projects::update_project(param(request, "project_id"), change); });
  return project_takes_no_content();
}

}  // namespace

// Builds or reuses an H.264 copy that browsers can play, and returns whether the source has alpha,
// meaning that the preview was flattened onto a solid background. Separate audio, when given and
// present, takes the place of the source's own sound. A failed encode throws from encode_to.
bool _build_browser_preview(const fs::path& source, const fs::path* audio, const fs::path& preview) {
  // Probed even when the cached preview will be reused, because the return value depends on the
  // source's pixel format. A failed probe leaves the format empty and the source is treated as
  // opaque.
  const auto probe = rendering::probe_within(
      {"-show_entries", "stream=pix_fmt", "-of", "default=noprint_wrappers=1:nokey=1"}, source,
      std::chrono::seconds(300));
  const std::string format = probe && probe->exit_code == 0 ? rendering::first_output_line(*probe) : "";
  bool alpha = pixel_format_has_alpha(format);
  bool with_audio = audio && present(*audio);
  // The preview must be at least as new as everything it is made from. New separate audio
  // therefore triggers a rebuild even if the video has not changed.
  if (present(preview) && mtime(preview) >= mtime(source) && (!with_audio || mtime(*audio) <= mtime(preview)))
    return alpha;
  std::vector<std::string> args = {"-y", "-loglevel", "error"};
  if (alpha) {
    // The background is input 0, which makes the source input 1 and the separate audio input 2.
    // The filter and the -map options below depend on this order.
    args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=#18181b:s=1280x720", "-i", media_file_arg(source)});
    if (with_audio) args.insert(args.end(), {"-i", media_file_arg(*audio)});
    // The source is fitted inside 1280x720 and centred: 1440x1080 becomes 960x720 placed at x =
    // (1280-960)/2 = 160, y = 0. The generated background has no end of its own, so shortest=1 is
    // what stops the encode when the source runs out.
    args.insert(args.end(), {"-filter_complex",
                             "[1:v]scale=1280:720:force_original_aspect_ratio=decrease[fg];"
                             "[0:v][fg]overlay=(W-w)/2:(H-h)/2:shortest=1[v]",
                             "-map", "[v]", "-map", with_audio ? "2:a" : "1:a?"});
  } else {
    args.insert(args.end(), {"-i", media_file_arg(source)});
    if (with_audio) args.insert(args.end(), {"-i", media_file_arg(*audio)});
    // The -2 keeps the aspect ratio and rounds the height to an even number, which yuv420p with
    // libx264 requires: 1440x1080 becomes 1280x960.
    args.insert(args.end(), {"-vf", "scale=1280:-2"});
    // Explicit maps are needed only to take the sound from the second file. Without them ffmpeg
    // picks the streams itself, including the source's own audio if it has any.
    if (with_audio) args.insert(args.end(), {"-map", "0:v", "-map", "1:a"});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "26", "-pix_fmt", "yuv420p",
                           "-movflags", "+faststart"});
  encode_to(preview, args, "Could not build an effect preview: ");
  return alpha;
}

// Effects have two separate histories here: paths with render-history use the effect_render
// functions, and paths with plain history use the pip_render ones. An entry id must be used with
// the family it was listed under.
void add_project_take_routes(tessarine_shared::Router& router) {
  router.get("/{project_id}/scenes/{scene_id}/segment", scene_segment);
  router.get("/{project_id}/effects/{effect_id}/segment", effect_segment);
  router.get("/{project_id}/scenes/{scene_id}/history", [](Request& request) {
    return takes_response(with_project([&] {
      return server::projects::list_scene_render_history(param(request, "project_id"), param(request, "scene_id"));
    }));
  });
  router.get("/{project_id}/scenes/{scene_id}/history/{entry_id}/video", scene_take_video);
  router.patch("/{project_id}/scenes/{scene_id}/history/{entry_id}", [](Request& request) {
    return label_route(request, "scene_id", server::projects::set_scene_render_label);
  });
  router.del("/{project_id}/scenes/{scene_id}/history/{entry_id}",
             [](Request& request) { return delete_route(request, "scene_id", server::projects::delete_scene_render); });
  router.get("/{project_id}/effects/{effect_id}/render-history", [](Request& request) {
    return takes_response(with_project([&] {
      return server::projects::list_effect_render_history(param(request, "project_id"), param(request, "effect_id"));
    }));
  });
  router.get("/{project_id}/effects/{effect_id}/render-history/{entry_id}/video", effect_take_video);
  router.get("/{project_id}/effects/{effect_id}/render-history/{entry_id}/audio", effect_take_audio);
  router.patch("/{project_id}/effects/{effect_id}/render-history/{entry_id}", [](Request& request) {
    return label_route(request, "effect_id", server::projects::set_effect_render_label);
  });
  router.del("/{project_id}/effects/{effect_id}/render-history/{entry_id}", [](Request& request) {
    return delete_route(request, "effect_id", server::projects::delete_effect_render);
  });
  router.get("/{project_id}/effects/{effect_id}/history", [](Request& request) {
    return takes_response(with_project([&] {
      return server::projects::list_pip_render_history(param(request, "project_id"), param(request, "effect_id"));
    }));
  });
  router.get("/{project_id}/effects/{effect_id}/history/{entry_id}/preview", pip_take_preview);
  // Without /download the master-audio routes answer with JSON about the extracted FLAC; with it
  // they send the FLAC itself. Both forms run _extract_master_flac on the same master.
  router.get("/{project_id}/effects/{effect_id}/history/{entry_id}/master-audio", [](Request& request) {
    return segment_answer(flac_answer(param(request, "effect_id"), _pip_history_master(request), false));
  });
  router.get("/{project_id}/effects/{effect_id}/history/{entry_id}/master", [](Request& request) {
    return tessarine_shared::file_response(request, _pip_history_master(request), "video/x-matroska");
  });
  router.get("/{project_id}/effects/{effect_id}/history/{entry_id}/master-audio/download", [](Request& request) {
    return tessarine_shared::file_response(request, _extract_master_flac(_pip_history_master(request)),
                                           "audio/flac");
  });
  router.get("/{project_id}/effects/{effect_id}/master-audio", [](Request& request) {
    return segment_answer(flac_answer(param(request, "effect_id"),
                                      current_master(request, "This effect has no lossless master audio"), true));
  });
  router.get("/{project_id}/effects/{effect_id}/master", [](Request& request) {
    return tessarine_shared::file_response(request, current_master(request, "This effect has no lossless master"),
                                           "video/x-matroska");
  });
  router.get("/{project_id}/effects/{effect_id}/master-audio/download", [](Request& request) {
    return tessarine_shared::file_response(
        request, _extract_master_flac(current_master(request, "This effect has no lossless master audio")),
        "audio/flac");
  });
  router.post("/{project_id}/effects/{effect_id}/history/{entry_id}/restore", restore_pip_take);
  router.post("/{project_id}/effects/{effect_id}/history/{entry_id}/add", add_pip_take);
  router.patch("/{project_id}/effects/{effect_id}/history/{entry_id}", [](Request& request) {
    return label_route(request, "effect_id", server::projects::set_pip_render_label);
  });
  router.del("/{project_id}/effects/{effect_id}/history/{entry_id}",
             [](Request& request) { return delete_route(request, "effect_id", server::projects::delete_pip_render); });
}

// Registers the audio track routes. The PATCH handlers validate the body first and then edit the
// track through patch_track, so a malformed body is refused before the project is loaded.
void add_project_audio_track_routes(tessarine_shared::Router& router) {
  router.get("/{project_id}/audio-tracks/{track_id}/segment", [](Request& request) {
    // The rendered file is found purely by its name in the work folder; the project's track list
    // is not consulted.
    fs::path file = work_of(param(request, "project_id")) / ("music_" + param(request, "track_id") + ".wav");
    if (!present(file)) throw HttpError(404, "Rendered audio track not found");
    server::models::AudioTrackSegmentMetadata meta{param(request, "track_id"), file.string()};
    return tessarine_shared::json_response(base::dump(meta));
  });
  router.get("/{project_id}/audio-tracks/{track_id}/history", [](Request& request) {
    return takes_response(with_project([&] {
      return server::projects::list_audio_render_history(param(request, "project_id"), param(request, "track_id"));
    }));
  });
  router.post("/{project_id}/audio-tracks/{track_id}/history/{entry_id}/restore", restore_audio_take);
  router.post("/{project_id}/audio-tracks/{track_id}/history/{entry_id}/publish", publish_audio_take);
  router.del("/{project_id}/audio-tracks/{track_id}/history/{entry_id}",
             [](Request& request) { return delete_route(request, "track_id", server::projects::delete_audio_render); });
  router.del("/{project_id}/audio-tracks/{track_id}", project_takes_delete_track);
  router.patch("/{project_id}/audio-tracks/{track_id}/source", [](Request& request) {
    auto body = body_of<server::models::AudioTrackSourceRequest>(request);
    return patch_track(request, [&](AudioTrackModel track) {
      track.source = body.source;
      return track;
    });
  });
  router.patch("/{project_id}/audio-tracks/{track_id}/trim", [](Request& request) {
    auto body = body_of<server::models::AudioTrackTrimRequest>(request);
    // The checks sit inside the callback because the last one needs the loaded track's
    // source_duration.
    return patch_track(request, [&](AudioTrackModel track) {
      if (body.trim_in < 0) throw HttpError(400, "trim_in must be non-negative");
      if (body.trim_out < 0) throw HttpError(400, "trim_out must be non-negative");
      // Something must remain to play: for a 10 s source, trims of 4 and 6 are refused and 4 and
      // 5.9 are accepted. When the source's length is unknown this check is skipped.
      if (track.source_duration && body.trim_in + body.trim_out >= *track.source_duration)
        throw HttpError(400, "trim_in and trim_out must leave part of the source");
      track.trim_in = body.trim_in;
      track.trim_out = body.trim_out;
      return track;
    });
  });
  router.patch("/{project_id}/audio-tracks/{track_id}/volume", [](Request& request) {
    auto body = body_of<server::models::AudioTrackVolumeRequest>(request);
    return patch_track(request, [&](AudioTrackModel track) {
      track.volume_db = body.volume_db;
      return track;
    });
  });
  router.patch("/{project_id}/audio-tracks/{track_id}/fade", [](Request& request) {
    auto body = body_of<server::models::AudioTrackFadeRequest>(request);
    return patch_track(request, [&](AudioTrackModel track) {
      if (body.fade_in < 0 || body.fade_out < 0) throw HttpError(400, "Fade lengths must be non-negative");
      track.fade_in = body.fade_in;
      track.fade_out = body.fade_out;
      return track;
    });
  });
  router.patch("/{project_id}/audio-tracks/{track_id}/transition", [](Request& request) {
    auto body = body_of<server::models::AudioTrackTransitionRequest>(request);
    return patch_track(request, [&](AudioTrackModel track) {
      track.transition_in = body.transition_in;
      track.transition_out = body.transition_out;
      return track;
    });
  });
  router.patch("/{project_id}/audio-tracks/{track_id}/anchor", [](Request& request) {
    auto body = body_of<server::models::AudioTrackAnchorRequest>(request);
    return patch_track(request, [&](const AudioTrackModel& track) {
      // The four anchor fields are replaced as a set. One left out of the request is written as
      // null, which clears the old value, so an earlier anchor's marker or offset cannot linger
      // under a new anchor.
      return revalidated(track, {{"anchor_kind", body.anchor_kind},
                                 {"anchor_id", body.anchor_id ? json(*body.anchor_id) : json(nullptr)},
                                 {"anchor_marker", body.anchor_marker ? json(*body.anchor_marker) : json(nullptr)},
                                 {"anchor_offset", body.anchor_offset ? json(*body.anchor_offset) : json(nullptr)}});
    });
  });
  router.patch("/{project_id}/audio-tracks/{track_id}/ducking", [](Request& request) {
    auto body = body_of<server::models::AudioTrackDuckingRequest>(request);
    return patch_track(request, [&](AudioTrackModel track) {
      // Called for its refusal alone; the returned track is dropped and the fields are set on the
      // original below.
      revalidated(track, {{"ducking", body.ducking}});  // the allowed values, as a 400
      track.duck_under_voice = body.duck_under_voice;
      track.ducking = body.ducking;
      return track;
    });
  });
  router.post("/{project_id}/audio-tracks/{track_id}/history/{entry_id}/add", add_audio_take);
}

}  // namespace api
