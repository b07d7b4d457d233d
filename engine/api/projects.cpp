/*
 * Builds the "/projects" router and answers its routes for listing, saving, reviewing, copying and
 * deleting projects, for their assets and for rendered outputs. A handler typically reads the id
 * from the path, checks the body, runs store calls inside with_project and dumps the resulting
 * project as JSON. Routes that hand out files first resolve or open the path, then pass it to
 * file_response. Variations combine several steps: a copy per combination, an update of that copy,
 * then one addition to the render queue, the one long-lived object this router refers to.
 */
#include "api/projects.h"

#include "api/project_timeline.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file_sink.h"
#include "base/held_folder.h"
#include "base/files.h"
#include "base/record.h"
#include "base/temp_names.h"
#include "base/text.h"
#include "domain/rendering/media_probe.h"
#include "api/auth_gate.h"
#include "server/auth.h"
#include "server/db.h"
#include "server/models/variations.h"
#include "server/project_copies.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "api/disk_full_answer.h"
#include "api/project_copy.h"
#include "api/project_pip.h"
#include "api/project_takes.h"
#include "api/project_route_helpers.h"
#include "api/project_timeline.h"
#include "api/route_params.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/multipart.h"

namespace api {

namespace fs = std::filesystem;
using nlohmann::json;
using server::models::ProjectData;
using server::models::ProjectMeta;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace {

// Given separately to the probe and to the cut, so the backfill of one project can wait on both
// limits in turn.
constexpr auto kThumbnailToolLimit = std::chrono::seconds(60);

Response projects_project_response(const ProjectData& project, int status = 200) {
  return tessarine_shared::json_response(base::dump(project), status);
}

const std::string& project_id_of(const Request& request) { return request.path_param("project_id"); }

// ---- Listing -------------------------------------------------------------------

// Gives a finished project without a thumbnail one cut from its batch
// output, once; any failure leaves the metadata as it was.
ProjectMeta maybe_backfill_thumbnail(const ProjectMeta& meta) {
  // The cheap test on the metadata comes first, so a listing touches the disk and the media tools
  // just for finished projects that name no thumbnail.
  if (meta.render_status != "done" || (meta.thumbnail && !meta.thumbnail->empty())) return meta;
  try {
    const fs::path dir = server::projects::_project_dir(meta.id);
    const fs::path output = dir / "output.mp4", thumbnail = dir / "thumbnail.jpg";
    std::error_code ec;
    // Nothing to cut from, or a picture already on disk: either way the tools are not started.
    if (!fs::exists(output, ec) || fs::exists(thumbnail, ec)) return meta;

    const auto duration = domain::rendering::probe_seconds(output, kThumbnailToolLimit);
    if (!duration) return meta;
    char seek[32];
    // The frame is taken one tenth into the video: a length of 45 seconds gives "4.500". The lower
    // bound of 0 keeps a negative length from becoming a negative seek.
    std::snprintf(seek, sizeof seek, "%.3f", std::max(0.0, *duration / 10.0));

    // Written beside the thumbnail and renamed onto it, so a cut that fails
    // half-way never leaves a broken "thumbnail.jpg" that blocks the next try.
    const fs::path partial = base::temp_sibling(thumbnail);
    // With -ss ahead of -i, ffmpeg seeks in the input rather than decoding up to that point. The
    // -1 keeps the aspect ratio: a 1920x1080 video gives a 640x360 picture.
    ToolRun cut = run_media_tool("ffmpeg",
                                 {"-y", "-loglevel", "error", "-ss", seek, "-i", media_file_arg(output), "-frames:v",
                                  "1", "-vf", "scale=640:-1", media_file_arg(partial)},
                                 kThumbnailToolLimit);
    // A successful exit is not enough, since ffmpeg can end without having written a frame; the
    // partial file must exist too. Whatever was left of it is removed before giving up.
    if (!cut.ok || !fs::is_regular_file(partial, ec)) {
      fs::remove(partial, ec);
      return meta;
    }
    fs::rename(partial, thumbnail, ec);
    if (ec) {
      fs::remove(partial, ec);
      return meta;
    }
    const std::string address = "/projects/" + meta.id + "/thumbnail";
    // Recorded after the rename, so the stored address is not set before the picture exists. The
    // status is passed as "done" again because it shares this call with the address.
    server::projects::set_render_status(meta.id, "done", std::nullopt, address);
    // `meta` is the caller's and const. The changed copy lets the current listing show the new
    // address without reading the store again.
    ProjectMeta updated = meta;
    updated.thumbnail = address;
    return updated;
  } catch (const std::exception&) {
    // A failed backfill must not fail the listing, so the project is shown without its thumbnail.
    return meta;
  }
}

Response list_projects(Request& request) {
  const server::AuthedUser user = require_auth(request);
  // For a user who is not an admin the flag is ignored rather than refused: the listing comes back
  // without the fixtures.
  const bool with_fixtures = query_bool(request, "include_fixtures", false) && user.is_admin;
  json items = json::array();
  for (const auto& meta : server::projects::list_projects()) {
    if (!with_fixtures && server::projects::is_fixture_project(meta)) continue;
    // Just the metadata is filled in; the other fields keep their defaults. Clients that need
    // scenes or tracks have to load the single project.
    ProjectData item;
    item.meta = maybe_backfill_thumbnail(meta);
    items.push_back(base::dump(item));
  }
  return tessarine_shared::json_response(items);
}

// ---- Files of renders ----------------------------------------------------------

Response get_file(Request& request) {
  const std::string raw = required_query(request, "path");
  // An empty text names no file (and cannot be made absolute).
  if (raw.empty())
    throw base::ValidationError::single("string_too_short", {"query", "path"}, "String should have at least 1 character",
                                        raw);
  base::require_path_text(raw, {"query", "path"});
  std::error_code ec;
  // Resolves links and ".." before the folder test below, so a path is judged by where it really
  // leads. When that fails, the fallback tidies the text of the path without asking the file
  // system.
  fs::path resolved = fs::weakly_canonical(fs::absolute(raw), ec);
  if (ec) resolved = fs::absolute(raw).lexically_normal();
  // Comes before the existence test, so a path outside the folders answers 403 whether or not a
  // file lies there.
  if (!base::is_within(server::PROJECTS_DIR(), resolved)) throw HttpError(403, "File is outside the project folders.");
  if (!fs::is_regular_file(resolved, ec)) throw HttpError(404, "File not found");
  return tessarine_shared::file_response(request, resolved, media_type_for(resolved));
}

// ---- One project ----------------------------------------------------------------

Response save_project(Request& request) {
  const std::string& id = project_id_of(request);
  auto body = base::validate<server::models::UpdateProjectRequest>(request.json_body(), {"body"});
  return with_project([&] {
    // The stored project is loaded last in this test, so the extra read happens just for an empty
    // scene list sent without allow_empty_scenes. Emptying a project that has no scenes passes;
    // leaving "scenes" out of the body passes as well.
    if (body.scenes && body.scenes->empty() && !body.allow_empty_scenes &&
        !server::projects::load_project(id).scenes.empty())
      throw HttpError(400, "Refusing to overwrite non-empty scenes with an empty list. This is likely a bug.");
    try {
      return projects_project_response(server::projects::update_project(id, body));
    } catch (const server::InvalidInputError& e) {
      // The store's refusal of a value is the client's mistake, so it answers 422 with the store's
      // own text.
      throw HttpError(422, std::string(e.what()));
    }
  });
}

Response set_review(Request& request) {
  const std::string& id = project_id_of(request);
  const json body = request.json_body();
  if (!body.is_object())
    throw base::ValidationError::single("dict_type", {"body"}, "Input should be a valid dictionary", body);
  // Presence is tested apart from the value, because "note": null is a change and a missing "note"
  // is not. The flags also guard the lookups below: body is const, and reading an absent key of a
  // const JSON object is undefined.
  const bool has_status = body.contains("status"), has_needs_work = body.contains("needs_work"),
             has_note = body.contains("note");
  if (!has_status && !has_needs_work && !has_note)
    throw HttpError(422, "provide at least one of: status, needs_work, note");
  // Fields left out of the body stay unset in the update. The fields are checked in full before
  // the store is called, so a bad note does not leave a changed status behind.
  server::projects::ReviewUpdate update;
  if (has_status) {
    const json& s = body["status"];
    if (!s.is_string() || (s != "in_progress" && s != "reviewed" && s != "complete"))
      throw HttpError(422, "status must be one of: in_progress, reviewed, complete");
    update.review_status = s.get<std::string>();
  }
  if (has_needs_work) {
    if (!body["needs_work"].is_boolean()) throw HttpError(422, "needs_work must be a boolean");
    update.needs_work = body["needs_work"].get<bool>();
  }
  if (has_note) {
    const json& note = body["note"];
    // Null is accepted here, unlike for status and needs_work, and is handed on as a note without
    // text.
    if (!note.is_null() && !note.is_string()) throw HttpError(422, "note must be a string or null");
    update.review_note = note.is_null() ? std::nullopt : std::optional<std::string>(note.get<std::string>());
  }
  return with_project([&] {
    server::projects::set_review_status(id, update);
    // Read back after the change, so the answer shows what was stored and not what was asked for.
    return projects_project_response(server::projects::load_project(id));
  });
}

// The "name" of a copy's body; 422 "name is required" when absent or empty.
std::string copy_name(const Request& request) {
  const json body = request.json_body();
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
      body["name"].get<std::string>().empty())
    throw HttpError(422, "name is required");
  return body["name"].get<std::string>();
}

Response copy_project(Request& request, bool as_template) {
  const std::string& id = project_id_of(request);
  // The body is checked first: a missing name answers 422 even when the project is unknown.
  const std::string name = copy_name(request);
  return with_project([&] {
    server::projects::load_project(id);  // an unknown source answers 404 before any copy starts
    return projects_project_response(server::projects::duplicate_project(id, name, as_template), 201);
  });
}

// ---- Variations --------------------------------------------------------------

// Every combination of one value per axis, axes in order, the last varying
// fastest; none when an axis has no values.
std::vector<std::vector<size_t>> combinations(const std::vector<server::models::VariationAxis>& axes) {
  std::vector<std::vector<size_t>> out;
  for (const auto& axis : axes)
    if (axis.values.empty()) return out;
  // Holds one index per axis, starting with the first value of each. For axes of 2 and 3 values
  // the results are 00, 01, 02, 10, 11, 12. With no axes there would be a single empty pick, which
  // make_variations rules out beforehand.
  std::vector<size_t> at(axes.size(), 0);
  while (true) {
    out.push_back(at);
    // Counts up like an odometer. From {0,2} with sizes 2 and 3, the last index reaches 3, is set
    // back to 0, and the carry makes {1,0}. From {1,2} both wheels roll over, k arrives at 0, and
    // the list is complete.
    size_t k = axes.size();
    while (k > 0 && ++at[k - 1] == axes[k - 1].values.size()) at[--k] = 0;
    if (k == 0) return out;
  }
}

// The change a combination makes to its variant, as an update body; empty
// when it only labels the variant.
json variant_change(const ProjectData& variant, const std::vector<server::models::VariationAxis>& axes,
                    const std::vector<size_t>& pick) {
  json change = json::object();
  std::optional<std::string> hook;
  for (size_t i = 0; i < axes.size(); ++i) {
    const std::string& axis = axes[i].axis;
    const std::string& value = axes[i].values[pick[i]];
    // These three axis names are also field names of the update body. An axis by another name,
    // apart from "hook", changes nothing and shows up in the variant's name alone.
    if (axis == "voice" || axis == "music" || axis == "source") change[axis] = value;
    else if (axis == "hook") hook = value;
  }
  if (!hook) return change;
  json scenes = json::array();
  bool replaced = false;
  // The scene list is replaced as a whole by an update, so the unchanged scenes are dumped too.
  // They come from the variant, not from the source project. The hook goes into the first
  // talking-head scene; later ones keep their text.
  for (const auto& scene : variant.scenes) {
    json s = server::models::dump_scene(scene);
    if (!replaced && server::models::scene_type(scene) == server::models::TalkingHeadSceneModel::kType) {
      s["text"] = *hook;
      replaced = true;
    }
    scenes.push_back(std::move(s));
  }
  // Without a talking-head scene the hook has nowhere to go. The scenes are then left out of the
  // change, and the variant differs by its name.
  if (replaced) change["scenes"] = std::move(scenes);
  return change;
}

Response make_variations(server::queue_runtime::QueueRuntime& queue, Request& request) {
  const std::string& id = project_id_of(request);
  auto body = base::validate<server::models::VariationsRequest>(request.json_body(), {"body"});
  // Loaded once, for its name and so that an unknown project answers 404 before the axes are
  // looked at or a copy is made.
  const ProjectData base_project = with_project([&] { return server::projects::load_project(id); });
  if (body.axes.empty()) throw HttpError(422, "axes must not be empty");

  std::vector<std::string> created;
  // Two axes of 2 and 3 values make 6 projects. An axis without values makes none, and the answer
  // is then 201 with a count of 0. An error part-way ends the request: the copies made so far
  // stay, and the queue is not reached.
  for (const auto& pick : combinations(body.axes)) {
    std::string name = base_project.meta.name;
    // The name lists the picked values in axis order, for example "Launch [voice=anna]
    // [music=calm]".
    for (size_t i = 0; i < body.axes.size(); ++i)
      name += " [" + body.axes[i].axis + "=" + body.axes[i].values[pick[i]] + "]";
    const ProjectData variant = server::projects::duplicate_project(id, name);
    const json change = variant_change(variant, body.axes, pick);
    // An empty change means the copy already is the variant, so no update is made.
    if (!change.empty())
      server::projects::update_project(variant.meta.id,
                                       base::validate<server::models::UpdateProjectRequest>(change, {"body"}));
    created.push_back(variant.meta.id);
  }
  // Every new variant not queued yet as a project entry, saved once.
  if (body.queue && !created.empty()) queue.add(created);
  return tessarine_shared::json_response({{"created", created}, {"count", created.size()}}, 201);
}

// ---- Assets ------------------------------------------------------------------

// The project's "assets" folder; 404 "Project not found" when it is missing.
fs::path existing_assets_dir(const std::string& id) {
  fs::path dir = with_project([&] { return server::projects::get_assets_dir(id); });
  std::error_code ec;
  // get_assets_dir gives a path, which need not exist; the test here tells a missing folder apart
  // before a file is stored or listed.
  if (!fs::is_directory(dir, ec)) throw HttpError(404, "Project not found");
  return dir;
}

// The last component of a client's file name, after its last "/" or "\".
std::string last_component(const std::string& filename) {
  // Both separators are cut whatever the server's platform: "C:\clips\a.mp4" and "clips/a.mp4"
  // give "a.mp4". A name that ends in a separator gives an empty text, left to the checks that
  // follow.
  auto cut = filename.find_last_of("/\\");
  return cut == std::string::npos ? filename : filename.substr(cut + 1);
}

// Streams the "file" part straight to disk. The two callbacks do not answer the client themselves:
// they note what happened in these locals and return false to stop the reading. The checks after
// the reading turn the notes into one answer.
Response store_uploaded_asset(Request& request, const fs::path& dir) {
  std::optional<std::string> stored_name;
  std::optional<fs::path> target;
  bool file_seen = false, in_file = false;
  std::unique_ptr<base::StreamedFileSink> sink;
  std::exception_ptr failure;
  bool name_too_long = false;

  const bool read = tessarine_shared::read_multipart(
      request,
      [&](const tessarine_shared::MultipartPart& part) {
        // Cleared at the start of a part, so the data of a field that is not the upload is passed
        // over and not written to the sink.
        in_file = false;
        // Returning true goes on with the next data. A second part called "file" is skipped, so
        // the first one wins.
        if (part.name != "file" || file_seen) return true;
        file_seen = true;
        const std::string name = base::clean_name(last_component(part.filename));
        // The limit counts bytes, not characters, and is applied to the cleaned name, the one that
        // would be stored.
        if (name.size() > base::kMaxStoredNameBytes) {
          name_too_long = true;
          return false;
        }
        target = base::safe_join(dir, name);
        if (!target) return false;  // no usable name: nothing more to read
        stored_name = name;
        try {
          sink = std::make_unique<base::StreamedFileSink>(*target, base::StreamedFileSink::Placement::kIntoPlace);
        } catch (...) {
          // Kept and rethrown after the reading, so the exception does not have to travel through
          // the multipart reader.
          failure = std::current_exception();
          return false;
        }
        in_file = true;
        return true;
      },
      [&](std::string_view data) { return !in_file || sink->add(data); });

  // The order of these checks matters. Each deliberate stop in the callbacks also makes `read`
  // false, so the particular causes have to be told before the general parsing error at the end.
  if (failure) std::rethrow_exception(failure);
  // A write that failed stopped the reading too: its error, not the body's.
  if (sink) sink->finish();
  if (name_too_long)
    throw HttpError(400, "Uploaded file name is too long: at most " + std::to_string(base::kMaxStoredNameBytes) +
                             " bytes are allowed");
  if (file_seen && !target) throw HttpError(400, "Uploaded file has no filename");
  if (!file_seen) throw base::ValidationError::single("missing", {"body", "file"}, "Field required", nullptr);
  if (!read) throw HttpError(400, "There was an error parsing the body");
  // Reached just when the body was read to its end and the file was finished. The checks above
  // also guarantee a sink here: without one, an earlier throw has already ended the request.
  sink->keep();
  return tessarine_shared::json_response({{"filename", *stored_name}, {"path", fs::absolute(*target).string()}}, 201);
}

Response projects_upload_asset(Request& request) {
  const fs::path dir = existing_assets_dir(project_id_of(request));
  // The store runs inside answer_disk_full, so running out of space while writing gets its own
  // answer, with the advice to upload again.
  return answer_disk_full(dir, "upload again", [&] { return store_uploaded_asset(request, dir); });
}

Response projects_list_assets(Request& request) {
  const fs::path dir = existing_assets_dir(project_id_of(request));
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted to give the same listing each time;
  // the order is by bytes, with "B" before "a".
  std::sort(names.begin(), names.end());
  return tessarine_shared::json_response(names);
}

// One file of the project's "assets" folder, for the editor's asset bin (its
// thumbnail, size and measured length): 404 when no such file lies there.
Response projects_asset_file(Request& request) {
  const fs::path dir = existing_assets_dir(project_id_of(request));
  const auto file = base::safe_join(dir, request.path_param("filename"));
  std::error_code ec;
  // Link targets are resolved on both sides of the comparison below; otherwise an assets folder
  // that is itself reached through a link would not match its own files. `ec` is tested before the
  // later calls, which overwrite it.
  const fs::path resolved = file ? fs::weakly_canonical(*file, ec) : fs::path();
  if (!file || ec || !base::is_within(fs::weakly_canonical(dir, ec), resolved) || !fs::is_regular_file(resolved, ec))
    throw HttpError(404, "Asset not found");
  return tessarine_shared::file_response(request, resolved, media_type_for(resolved));
}

// ---- Outputs -----------------------------------------------------------------

Response get_output(Request& request) {
  const std::string& id = project_id_of(request);
  const bool master = query_choice(request, "variant", {"preview", "master"}, "preview") == "master";
  auto path = with_project(
      [&] { return master ? server::projects::get_master_output_path(id) : server::projects::get_output_path(id); });
  if (!path) throw HttpError(404, master ? "No lossless master yet" : "No output yet");
  // Opened once, never through a link: a name swapped for a link after the
  // render delivered it is refused, not followed.
  std::shared_ptr<const base::HeldFile> opened;
  try {
    // Shared ownership, because the file has to stay open after this handler returns, until the
    // response is sent.
    opened = std::make_shared<const base::HeldFile>(base::HeldFolder::open_file_at(*path));
  } catch (const std::system_error& e) {
    // ELOOP is what an open that does not follow links reports for a link. These two codes mean
    // that something else now has the name, a conflict; another error, such as a file that is
    // gone, answers 404 like an output not made yet.
    if (e.code().value() == ELOOP || e.code().value() == EINVAL)
      throw HttpError(409, "The output file " + path->filename().string() +
                               " was replaced by a link or something that is not a file after the render "
                               "delivered it: it is not served.");
    throw HttpError(404, master ? "No lossless master yet" : "No output yet");
  }
  auto response = tessarine_shared::file_response(request, opened->path(), master ? "video/x-matroska" : "video/mp4");
  // Hands the open file to the response. Without this the last owner would go at return, before
  // the body is read from opened->path(). A response without a file part has nothing to hold.
  if (response.file) response.file->hold = opened;
  return response;
}

Response get_master_audio(Request& request) {
  const std::string& id = project_id_of(request);
  auto master = with_project([&] { return server::projects::get_master_output_path(id); });
  // Tested before the extraction, which needs an existing master to read from.
  if (!master) throw HttpError(404, "No lossless master yet");
  return tessarine_shared::file_response(request, _extract_master_flac(*master), "audio/flac");
}

Response get_transcript(Request& request) {
  const std::string& id = project_id_of(request);
  auto path = with_project([&] { return server::projects::get_transcript_path(id); });
  std::optional<std::string> text;
  if (path) {
    // Read once, never through a link, as the output is.
    try {
      // The opened file is a temporary that lives to the end of this statement, so it is still
      // open while read_text works on its path.
      text = base::read_text(base::HeldFolder::open_file_at(*path).path());
    } catch (const std::system_error& e) {
      if (e.code().value() == ELOOP || e.code().value() == EINVAL)
        throw HttpError(409, "The transcript " + path->filename().string() +
                                 " was replaced by a link or something that is not a file after the render "
                                 "delivered it: it is not read.");
    }
  }
  // Reached both when no transcript path is known and when the file could not be opened for a
  // reason other than the two above, so the client sees one answer for either.
  if (!text) throw HttpError(404, "No transcript yet");
  return tessarine_shared::json_response({{"srt", *text}});
}

}  // namespace

tessarine_shared::Router projects_router(server::queue_runtime::QueueRuntime& queue) {
  tessarine_shared::Router router("/projects", "projects");
  add_project_timeline_routes(router);
  add_project_pip_routes(router);
  add_project_take_routes(router);
  add_project_audio_track_routes(router);
  add_project_copy_routes(router);
  router.get("", list_projects);
  router.post("", [](Request& request) {
    auto body = base::validate<server::models::CreateProjectRequest>(request.json_body(), {"body"});
    return projects_project_response(server::projects::create_project(body), 201);
  });
  router.get("/files", get_file);
  router.get("/{project_id}", [](Request& request) {
    return with_project(
        [&] { return projects_project_response(server::projects::load_project(project_id_of(request))); });
  });
  router.get("/{project_id}/resolved-brand", [](Request& request) {
    return with_project([&] {
      return tessarine_shared::ordered_json_response(
          server::hyperframes_store::to_json(server::projects::resolve_project_brand(project_id_of(request))));
    });
  });
  router.put("/{project_id}", save_project);
  router.patch("/{project_id}/review-status", set_review);
  router.del("/{project_id}", [](Request& request) {
    with_project([&] { server::projects::delete_project(project_id_of(request)); });
    // Built by hand, since a 204 answer has no body to dump.
    Response response;
    response.status = 204;
    return response;
  });
  router.post("/{project_id}/duplicate", [](Request& request) { return copy_project(request, false); });
  router.post("/{project_id}/save-as-template", [](Request& request) { return copy_project(request, true); });
  // Captures the queue by reference, which ties the router's life to it; the other handlers here
  // capture nothing.
  router.post("/{project_id}/variations", [&queue](Request& request) { return make_variations(queue, request); });
  // Registered as streamed, because the handler reads the multipart body itself, piece by piece,
  // and a large upload need not be held in memory.
  router.add_streamed("POST", "/{project_id}/assets", projects_upload_asset);
  router.get("/{project_id}/assets", projects_list_assets);
  router.get("/{project_id}/assets/{filename}", projects_asset_file);
  router.get("/{project_id}/output", get_output);
  router.get("/{project_id}/output/master-audio", get_master_audio);
  router.get("/{project_id}/transcript", get_transcript);
  return router;
}

}  // namespace api
