/*
 * Handles the HTTP routes for rendering a project: starting or rejoining a render, previewing a
 * scene, stopping, reading cache state and serving archived takes. A streaming route makes its
 * checks first, failing with an HTTP status, then returns a stream whose callback runs the job and
 * reports through a MessageSink. The full render, final, measure and prepare routes differ mainly
 * in the RenderStreamRequest they fill for stream_render. They share the Runtime, which knows what
 * is rendering; the callbacks hold it by reference, so it must outlive them. Take routes go
 * through take_id before anything is read or changed.
 */
#include "api/render.h"

#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/record.h"
#include "base/regex.h"
#include "base/text.h"
#include "marketing/cache_plan.h"
#include "marketing/cache_plan_keys.h"
#include "marketing/cache_status.h"
#include "marketing/pipeline.h"
#include "marketing/render_planner.h"
#include "domain/rendering/cli_runner.h"
#include "domain/rendering/render_lock.h"
#include "domain/rendering/render_context.h"
#include "server/connections/pellowin_client.h"
#include "server/copy_naturalization.h"
#include "server/models/cache_plan.h"
#include "server/models/render_profiles.h"
#include "server/db.h"
#include "server/media_references.h"
#include "server/projects.h"
#include "server/render_child.h"
#include "server/render_history.h"
#include "server/render_runtime.h"
#include "api/project_route_helpers.h"
#include "api/render_output.h"
#include "api/route_params.h"
#include "jobs/render_stream.h"
#include "tessarine_shared/event_stream.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/http_response.h"
#include "server/models/allowed_values.h"

namespace api {

namespace fs = std::filesystem;
namespace rendering = domain::rendering;
namespace rr = server::render_runtime;
namespace rs = jobs::render_stream;
using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace {

const char* TARGET_FORMAT_TEXT =
    "Prepare targets must be pip:<id>, avatar_voiceover:<id>, generated_audio:<id>, or hyperframes:<id>";

// Sends stream messages as server-sent events; a keep-alive comment goes out
// after a quiet spell so a silent follow notices a departed client.
class SseSink : public rs::MessageSink {
 public:
  explicit SseSink(tessarine_shared::EventStream& stream) : stream_(stream) {}
  // The two structures order their fields differently: a StreamMessage starts with its event name,
  // the stream's own event with its data. Both are text, so a swap here would compile unnoticed.
  bool send(const rs::StreamMessage& m) override { return stream_.send({m.data, m.event, m.id, std::nullopt}); }
  // A keep-alive that cannot be written returns false without waiting. The quiet spell is tested
  // before the wait, so the gap between writes can reach 15 seconds plus one timeout.
  bool wait_for(std::chrono::milliseconds timeout) override {
    if (std::chrono::steady_clock::now() - stream_.last_write() > std::chrono::seconds(15) && !stream_.keep_alive())
      return false;
    return stream_.wait_for(timeout);
  }
  bool connected() override { return stream_.connected(); }

 private:
  tessarine_shared::EventStream& stream_;
};

// produce is moved into the callback, because the route's own locals may be gone by the time the
// stream is served. What it captures must therefore be copied or outlive the stream. The sink
// lives on the callback's stack, so produce must not keep a reference to it.
Response message_stream(std::function<void(rs::MessageSink&)> produce) {
  return tessarine_shared::event_stream_response([produce = std::move(produce)](tessarine_shared::EventStream& s) {
    SseSink sink(s);
    produce(sink);
  });
}

const std::string& project_param(const Request& request) { return request.path_param("project_id"); }

fs::path project_dir(const std::string& project_id) {
  return with_project([&] { return server::projects::_project_dir(project_id); });
}

// The listed id of the requested profile, or none: nothing else of the query
// text reaches a path.
std::optional<std::string> profile_query(const Request& request) {
  // An unknown profile gives the same result as none, so a mistyped name goes on without a profile
  // instead of being refused.
  auto text = request.query_param("profile");
  if (!text) return std::nullopt;
  const auto* profile = server::models::find_render_profile(*text);
  return profile ? std::optional(profile->id) : std::nullopt;
}

// `Last-Event-ID` as an integer; -1 when absent or not a plain decimal.
long reconnect_index(const Request& request) {
  auto text = request.header("Last-Event-ID");
  if (!text) return -1;
  static const base::Regex pattern(R"(^-?\d+$)");
  const std::string value = base::trim(*text);
  // "7" gives 7 and "abc" gives -1. A negative number passes the pattern but means no reconnect to
  // reconnect_rule, and a number too large for long makes stol throw and ends as -1 as well.
  if (!pattern.search(value)) return -1;
  try {
    return std::stol(value);
  } catch (const std::exception&) {
    return -1;
  }
}

void reconnect_rule(rr::Runtime& rt, const std::string& project_id, long since) {
  // An index of 0 is already a reconnect; only a negative one lets a new render start. A reconnect
  // with nothing rendering is refused, so a client that returns after the end does not set off
  // another render.
  if (since < 0) return;
  if (rt.status_snapshot(project_id).status != "rendering") throw HttpError(400, "No render in progress to reconnect to");
}

void copy_review_gate(const std::string& project_id) {
  const auto summary = server::copy_naturalization::review_summary(project_id);
  // A summary without readyForRollout counts as not ready, so the gate stays shut when the field
  // is missing. The reason travels with the 409.
  if (summary.value("readyForRollout", false)) return;
  throw HttpError(409, json{{"code", "copy_review_required"}, {"reason", summary.value("gateReason", "")}});
}

rendering::RenderPlan plan(const rendering::RenderRequest& request) {
  try {
    return with_project([&] { return marketing::plan_sql_project(request); });
  } catch (const marketing::RenderPlanningError& e) {
    throw HttpError(422, e.what());
  }
}

// The client's output path, checked before anything starts.
std::optional<CheckedOutput> output_query(const Request& request, const std::string& project_id) {
  auto text = request.query_param("output_path");
  if (!text || text->empty()) return std::nullopt;
  return checked_render_output(project_id, *text);
}

std::optional<std::string> optional_query(const Request& request, const char* name) {
  auto value = request.query_param(name);
  // "?scene=" is read as no scene at all, so it does not ask for a scene with an empty name.
  if (value && value->empty()) return std::nullopt;
  return value;
}

// An id that may become one file name under the work folder.
void require_file_name(const std::string& id, const std::string& not_found) {
  // Only the success of the join matters; its result is dropped. The refusal is a 404 with the
  // caller's text, the same kind of answer as for an id that is simply unknown.
  if (id.empty() || !base::safe_join("/", id)) throw HttpError(404, not_found);
}

std::vector<std::string> scene_ids(const server::models::ProjectData& project) {
  std::vector<std::string> ids;
  const json doc = base::dump(project);
  for (const auto& scene : doc.value("scenes", json::array()))
    if (scene.contains("id") && scene["id"].is_string()) ids.push_back(scene["id"]);
  return ids;
}

// The first colon splits, so "pip:a:b" is kind pip with id "a:b", while "pip:" and "pip" are
// refused. The kind project is refused as well, although the enum has it. No values give an empty
// list, which is not an error here: the caller judges the planned targets instead.
std::vector<rendering::RenderTarget> parse_targets(const std::vector<std::string>& values) {
  std::vector<rendering::RenderTarget> targets;
  for (const auto& value : values) {
    const auto colon = value.find(':');
    if (colon == std::string::npos) throw HttpError(422, TARGET_FORMAT_TEXT);
    const auto kind = rendering::from_text<rendering::RenderTargetKind>(value.substr(0, colon));
    const std::string id = value.substr(colon + 1);
    if (!kind || *kind == rendering::RenderTargetKind::project || id.empty()) throw HttpError(422, TARGET_FORMAT_TEXT);
    targets.emplace_back(*kind, id);
  }
  return targets;
}

// A confined engine starts no render (nor scene preview: its child loads the
// whole project) of a project whose media would be read from outside its
// allowed folders, or whose capture would open a local file: refused before
// anything starts, naming the field.
void require_allowed_media(const std::string& project_id) {
  namespace mr = server::media_references;
  const auto project = load_project_or_404(project_id);
  if (auto refusal = mr::first_refused(project, server::projects::get_assets_dir(project_id)))
    throw HttpError(403, refusal->message);
}

// ---- Streams ------------------------------------------------------------

// The checks both render streams make, in their order (copy review, plan,
// reconnect), and the request they share.
rs::RenderStreamRequest checked_render_request(rr::Runtime& rt, Request& request, const std::string& project_id) {
  const auto profile = profile_query(request);
  if (query_bool(request, "require_copy_review", false)) copy_review_gate(project_id);
  const bool force = query_bool(request, "force", false);
  // The plan itself is dropped; the call is made for its refusal, so a project that cannot be
  // planned is a 422 here and not an error event in a stream that has already begun.
  plan(rendering::RenderRequest(project_id, rendering::RenderPass::final, {}, force, profile));
  require_allowed_media(project_id);
  const long since = reconnect_index(request);
  reconnect_rule(rt, project_id, since);
  rs::RenderStreamRequest r;
  r.project_id = project_id;
  r.force = force;
  if (auto output = output_query(request, project_id)) {
    r.output_path = output->path;
    r.output_folder = std::move(output->folder);
    r.output_new = std::move(output->new_names);
  }
  r.since = since;
  r.profile = profile;
  return r;
}

Response render_route(rr::Runtime& rt, Request& request) {
  const std::string project_id = project_param(request);
  // Comes first so that an unknown project is a 404 before copy review or planning looks at it.
  load_project_or_404(project_id);
  rs::RenderStreamRequest r = checked_render_request(rt, request, project_id);
  r.scene = optional_query(request, "scene");
  r.stages = optional_query(request, "stages");
  r.effect = optional_query(request, "effect");
  r.audio = optional_query(request, "audio");
  r.audio_publish = request.query_param("audio_publish").value_or("project");
  // Scene and effect ids may become file names, so they are vetted before the stream starts. This
  // does not prove that the scene or effect exists, only that its name can be used.
  if (r.scene) require_file_name(*r.scene, "Scene '" + *r.scene + "' not found in project");
  if (r.effect) require_file_name(*r.effect, "Effect '" + *r.effect + "' not found in project");
  return message_stream([&rt, r](rs::MessageSink& sink) { rs::stream_render(rt, r, sink); });
}

Response final_route(rr::Runtime& rt, Request& request) {
  const std::string project_id = project_param(request);
  const rs::RenderStreamRequest r = checked_render_request(rt, request, project_id);
  return message_stream([&rt, r](rs::MessageSink& sink) { rs::stream_render(rt, r, sink); });
}

// Unlike the render routes, this asks for neither copy review nor a plan. The stage list is fixed,
// and the query cannot widen it.
Response measure_route(rr::Runtime& rt, Request& request) {
  const std::string project_id = project_param(request);
  require_allowed_media(project_id);
  const long since = reconnect_index(request);
  reconnect_rule(rt, project_id, since);
  rs::RenderStreamRequest r;
  r.project_id = project_id;
  r.since = since;
  r.measure_only = true;
  r.stages = "voice,measure";
  return message_stream([&rt, r](rs::MessageSink& sink) { rs::stream_render(rt, r, sink); });
}

// Turns the requested targets into one job of a single kind. The plan's targets, not the requested
// ones, drive everything after it, so what the planner adds or leaves out decides what is
// prepared. Once the targets are parsed, the checks run in the order plan, media, no targets,
// mixed kinds, reconnect, and the first that fails gives the answer.
Response prepare_route(rr::Runtime& rt, ::jobs::hyperframes_status_registry::StatusRegistry& compositions,
                       Request& request) {
  const std::string project_id = project_param(request);
  const auto targets = parse_targets(request.query_params("targets"));
  const bool force = query_bool(request, "force", false);
  const auto planned = plan(rendering::RenderRequest(project_id, rendering::RenderPass::prepare, targets, force));
  require_allowed_media(project_id);
  if (planned.targets().empty()) throw HttpError(422, "No prepare targets are available for this project");
  std::set<rendering::RenderTargetKind> kinds;
  std::vector<std::string> ids;
  for (const auto& target : planned.targets()) {
    kinds.insert(target.kind());
    ids.push_back(target.id());
  }
  if (kinds.size() > 1)
    throw HttpError(422, "Prepare one target kind at a time so progress and cancellation remain unambiguous");
  const long since = reconnect_index(request);
  reconnect_rule(rt, project_id, since);
  // The set holds exactly one kind here: an empty plan and a mixed one were both refused above.
  const auto kind = *kinds.begin();
  // Compositions are followed through their own registry and not through the render runtime, so
  // this branch returns before a RenderStreamRequest is built.
  if (kind == rendering::RenderTargetKind::hyperframes)
    return message_stream(
        [&compositions, project_id, ids](rs::MessageSink& sink) {
          rs::_stream_hyperframes_prepare(compositions, project_id, ids, sink);
        });
  rs::RenderStreamRequest r;
  r.project_id = project_id;
  r.since = since;
  r.force = force;
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  // Each kind fills its own id list and stage set: pips run voice and measure, voiceovers voice
  // alone, and the remaining kind assembles audio. That last branch leaves prepare at its default.
  if (kind == rendering::RenderTargetKind::pip) {
    r.measure_only = true;
    r.prepare = true;
    r.stages = "voice,measure";
    r.pips = joined;
  } else if (kind == rendering::RenderTargetKind::avatar_voiceover) {
    r.prepare = true;
    r.stages = "voice";
    r.voiceovers = joined;
  } else {
    r.stages = "assemble";
    r.audio = joined;
  }
  return message_stream([&rt, r](rs::MessageSink& sink) { rs::stream_render(rt, r, sink); });
}

// The preview of one scene: the render child in its preview mode, its lines
// sent as "log", then "done" with the preview's path or "error". Nothing but
// its viewer wants it, so it ends, with every tool it started, as soon as
// the viewer leaves (the connection is watched between lines: a preview may
// print nothing for a long time), and when a later preview of the same
// scene replaces it.
void preview_stream(rr::Runtime& rt, const std::string& project_id, const std::string& scene_id,
                    rs::MessageSink& sink) {
  const fs::path dir = server::projects::_project_dir(project_id);
  base::ProcessSpec spec;
  spec.argv = server::render_child::render_command(
      {.project_id = project_id, .assets = dir / "assets", .force = true, .preview_scene = scene_id});
  spec.cwd = server::render_child::render_children_dir();
  spec.merge_stderr = true;
  spec.new_session = true;  // ended with what it started, as a render is
  std::shared_ptr<base::ChildProcess> child;
  try {
    // The response is already a stream, so a failed start is reported as an error event. The
    // return comes before the registration exists, since there is no child to end.
    child = rt.start_preview(project_id, scene_id, spec);
  } catch (const std::exception& e) {
    sink.send({"error", e.what(), std::nullopt});
    return;
  }
  // However the stream ends, the scene is free for the next preview only
  // once this one's tree has gone.
  struct Registration {
    // These refer to variables of the enclosing function. The guard is declared after child, so it
    // is destroyed first and its destructor still finds child alive.
    rr::Runtime& rt;
    const std::string& project_id;
    const std::string& scene_id;
    const std::shared_ptr<base::ChildProcess>& child;
    ~Registration() {
      child->kill_session();
      rendering::wait_render_child(*child);
      rt.end_preview(project_id, scene_id, child);
    }
  } registration{rt, project_id, scene_id, child};
  bool open = sink.send({"start", "Preview " + scene_id, std::nullopt});
  auto on_line = [&](std::string_view raw, bool) {
    if (!open) return;
    // A tool may print bytes that are not UTF-8, while an event stream is UTF-8 text, so they are
    // replaced. Trailing white space goes too, which covers the carriage return of a Windows line
    // end.
    std::string line = base::utf8_replace_invalid(raw);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    open = sink.send({"log", line, std::nullopt});
  };
  // A true from pump ends the loop. Until then each round waits to a deadline 300 ms ahead, so a
  // departed viewer is noticed within about that time even while the preview prints nothing.
  while (open && !child->pump(on_line, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)))
    open = sink.connected();
  // The viewer left: the preview has no one to show it to.
  if (!open) return;
  const int code = rendering::wait_render_child(*child).value_or(-1);
  // Asked before the exit code is judged: a replaced preview was ended from outside, and its code
  // would otherwise be reported as a failure of its own.
  if (rt.preview_replaced(project_id, scene_id, child)) {
    sink.send({"error", "Preview replaced by a newer preview of scene " + scene_id, std::nullopt});
  } else if (code == 0) {
    sink.send({"done", (rendering::preview_work_dir(dir) / scene_id / "preview.mp4").string(), std::nullopt});
  } else {
    sink.send({"error", "Preview exited with code " + std::to_string(code), std::nullopt});
  }
}

Response preview_route(rr::Runtime& rt, Request& request) {
  const std::string project_id = project_param(request);
  const std::string scene_id = request.path_param("scene_id");
  const auto project = load_project_or_404(project_id);
  // The id must equal a listed scene's, which matters beyond the 404: preview_stream later uses it
  // as a folder name in the path it reports.
  const auto ids = scene_ids(project);
  if (std::find(ids.begin(), ids.end(), scene_id) == ids.end())
    throw HttpError(404, "Scene '" + scene_id + "' not found in project");
  require_allowed_media(project_id);
  return message_stream(
      [&rt, project_id, scene_id](rs::MessageSink& sink) { preview_stream(rt, project_id, scene_id, sink); });
}

// ---- Render state -------------------------------------------------------

Response status_route(rr::Runtime& rt, Request& request) {
  const std::string project_id = project_param(request);
  load_project_or_404(project_id);
  return tessarine_shared::json_response(base::dump(rt.status_snapshot(project_id)));
}

Response stop_route(rr::Runtime& rt, Request& request) {
  const std::string project_id = project_param(request);
  load_project_or_404(project_id);
  const fs::path dir = project_dir(project_id);
  server::connections::pellowin_client::cancel_project_tts_jobs(dir);
  const auto stopped = rt.stop(project_id);
  // Its child has finished well and its take is being archived: there is
  // nothing left to stop, and cutting the completion short would lose the
  // take.
  if (stopped.completing) return tessarine_shared::json_response({{"ok", true}});
  rr::kill_pid_tree(stopped.pid);  // reaches a child started by an earlier engine process
  // The outcome is kept in three places: the saved state, the render history and the project's
  // status. Dropping one of these calls would leave them disagreeing.
  rr::save_state(dir, stopped.snapshot);
  server::render_history::record_render_failure(project_id, rr::CANCELLED_TEXT, "cancelled");
  server::projects::set_render_status(project_id, "error");
  return tessarine_shared::json_response({{"ok", true}});
}

Response console_clear_route(rr::Runtime& rt, Request& request) {
  const std::string project_id = project_param(request);
  load_project_or_404(project_id);
  // Tested before the log, the saved state and the project's status are touched, so a refusal
  // leaves those three as they were.
  if (!rt.clear_status(project_id)) throw HttpError(409, "Render in progress \xE2\x80\x94 stop it first");
  with_project([&] { server::projects::set_render_status(project_id, "idle"); });
  try {
    const fs::path log = rr::log_path(server::projects::_project_dir(project_id));
    std::error_code ec;
    // An existing log is emptied in place, and an absent one is not created. An exception over the
    // log is swallowed, so the saved state is still deleted below.
    if (fs::exists(log, ec)) std::ofstream(log, std::ios::trunc);
  } catch (const std::exception&) {
  }
  rr::delete_state(project_id);
  return tessarine_shared::json_response({{"ok", true}});
}

// ---- Cache ----------------------------------------------------------------

Response rerender_scene_route(Request& request) {
  const std::string project_id = project_param(request);
  const std::string scene_id = request.path_param("scene_id");
  load_project_or_404(project_id);
  require_file_name(scene_id, "Scene '" + scene_id + "' not found in project");
  // An empty result is taken to mean that there is no such scene, hence the 404; the route makes
  // no separate lookup in the project.
  auto treated = marketing::invalidate_scene_cache("project:" + project_id, scene_id);
  if (treated.empty()) throw HttpError(404, "Scene '" + scene_id + "' not found in project");
  return tessarine_shared::json_response({{"ok", true}, {"invalidated", treated}});
}

Response rerender_effect_route(Request& request) {
  const std::string project_id = project_param(request);
  const std::string effect_id = request.path_param("effect_id");
  const auto project = load_project_or_404(project_id);
  const std::string missing = "Effect '" + effect_id + "' not found in project";
  std::optional<server::models::EffectClipModel> clip;
  for (const auto& c : project.effects_tracks)
    if (c.id == effect_id) clip = c;
  // The saved project comes first. Only when it lacks the effect is a clip in the body considered,
  // and it counts only if its id equals the one in the path. A client can thus name a clip that
  // the saved project does not hold.
  if (!clip && !request.body.empty()) {
    auto body = base::validate<server::models::EffectClipModel>(object_body(request), {"body"});
    if (body.id == effect_id) clip = body;
  }
  if (!clip) throw HttpError(404, missing);
  if (!server::models::is_speech_kind(clip->kind))
    throw HttpError(400, "Only talking_head_pip and voiceover effects support rerender");
  require_file_name(effect_id, missing);
  const auto invalidated = marketing::invalidate_effect_cache(project_id, effect_id);
  return tessarine_shared::json_response({{"ok", true},
                                          {"invalidated", invalidated},
                                          {"effect_id", effect_id},
                                          {"render_target_effect_id", effect_id},
                                          {"source_scene_id", effect_id}});
}

Response cache_status_route(Request& request) {
  const std::string project_id = project_param(request);
  const auto profile = profile_query(request);
  std::optional<server::models::ProjectData> project;
  try {
    // Only a missing project is a 404. One that fails to load for another reason answers an empty
    // object, so the client gets a reply it can read instead of a server error.
    project = server::projects::load_project(project_id);
  } catch (const server::NotFoundError&) {
    throw HttpError(404, "Project not found");
  } catch (const std::exception&) {
    return tessarine_shared::json_response(json::object());
  }
  // ordered_json keeps the scenes in the order in which they were added; plain json would sort
  // them by id.
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  try {
    const fs::path dir = server::projects::_project_dir(project_id);
    const auto work = rendering::RenderContext::for_project(dir, profile).work_dir();
    for (const auto& [id, state] :
         marketing::scene_cache_status("project:" + project_id, dir / "assets", work, marketing::_profile_resolution(profile)))
      answer[id] = state;
  } catch (const std::exception&) {
    // Drops whatever was filled in before the failure, then reports every scene that has an id as
    // stale: an unknown cache state is not passed off as a ready one.
    answer = nlohmann::ordered_json::object();
    for (const auto& id : scene_ids(*project)) answer[id] = "stale";
  }
  return tessarine_shared::ordered_json_response(answer);
}

Response cache_plan_route(Request& request) {
  const std::string project_id = project_param(request);
  const auto profile = profile_query(request);
  auto plan_doc = with_project([&] { return marketing::build_cache_plan(project_id, profile); });
  // The plan passes through the response model before it is sent, so one that does not fit the
  // model fails here and does not reach the client in an unexpected shape.
  const auto response = base::validate<server::models::CachePlanResponse>(nlohmann::json(plan_doc));
  return tessarine_shared::json_response(base::dump(response, true));
}

// ---- Files and archived renders ------------------------------------------

Response thumbnail_route(Request& request) {
  const fs::path file = project_dir(project_param(request)) / "thumbnail.jpg";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw HttpError(404, "No thumbnail yet");
  return tessarine_shared::file_response(request, file, "image/jpeg");
}

// The take of the request: an id of the archive's form that the history
// holds, else `missing`.
std::string take_id(const Request& request, const std::string& missing) {
  const std::string& id = request.path_param("render_id");
  if (!server::render_history::is_render_id(id) || !server::render_history::get_render(project_param(request), id))
    throw HttpError(404, missing);
  return id;
}

fs::path existing(const std::optional<fs::path>& path, const std::string& missing) {
  std::error_code ec;
  // A recorded path is not enough, as its file may have been removed since. No path and no file
  // give the same 404, with the text of the calling route.
  if (!path || !fs::is_regular_file(*path, ec)) throw HttpError(404, missing);
  return *path;
}

Response renders_route(Request& request) {
  const std::string project_id = project_param(request);
  project_dir(project_id);
  json list = json::array();
  for (const auto& record : server::render_history::list_renders(project_id)) list.push_back(base::dump(record));
  return tessarine_shared::json_response(list);
}

Response take_video_route(Request& request) {
  // The same text serves for an unknown take and for a known one whose file is gone, so the client
  // cannot tell the two apart.
  const std::string missing = "Render not found";
  const auto id = take_id(request, missing);
  return tessarine_shared::file_response(
      request, existing(server::render_history::render_video_path(project_param(request), id), missing), "video/mp4");
}

const char* NO_MASTER = "This render has no archived lossless master";

Response take_master_route(Request& request) {
  const auto id = take_id(request, NO_MASTER);
  return tessarine_shared::file_response(
      request, existing(server::render_history::render_master_path(project_param(request), id), NO_MASTER),
      "video/x-matroska");
}

Response take_thumbnail_route(Request& request) {
  const std::string missing = "No thumbnail for this render";
  const auto id = take_id(request, missing);
  return tessarine_shared::file_response(
      request, existing(server::render_history::render_thumb_path(project_param(request), id), missing), "image/jpeg");
}

Response take_captions_route(Request& request) {
  const std::string missing = "No captions for this render";
  const auto id = take_id(request, missing);
  const auto path = existing(server::render_history::render_captions_path(project_param(request), id), missing);
  auto text = base::read_text(path);
  // The file may vanish after the check, so a failed read is the same 404. Invalid bytes are
  // replaced below because the JSON library by default refuses to write text that is not UTF-8.
  if (!text) throw HttpError(404, missing);
  return tessarine_shared::json_response({{"srt", base::utf8_replace_invalid(*text)}});
}

Response take_master_audio_route(Request& request) {
  const auto id = take_id(request, NO_MASTER);
  const auto master = existing(server::render_history::render_master_path(project_param(request), id), NO_MASTER);
  return tessarine_shared::file_response(request, _extract_master_flac(master), "audio/flac");
}

Response record_response(const std::optional<server::models::RenderRecord>& record) {
  if (!record) throw HttpError(404, "Render not found");
  return tessarine_shared::json_response(base::dump(*record));
}

Response render_label_route(Request& request) {
  const auto id = take_id(request, "Render not found");
  auto body = base::validate<server::models::RenderLabelRequest>(object_body(request), {"body"});
  std::optional<std::string> label = body.label;
  // An empty label is handed on as no label, so set_label gets the same value for both.
  if (label && label->empty()) label.reset();
  return record_response(server::render_history::set_label(project_param(request), id, label));
}

Response approve_route(Request& request) {
  const auto id = take_id(request, "Render not found");
  auto body = base::validate<server::models::RenderApproveRequest>(object_body(request), {"body"});
  return record_response(server::render_history::set_approved(project_param(request), id, body.approved, body.reason));
}

Response render_delete_route(Request& request) {
  const auto id = take_id(request, "Render not found");
  // take_id found the take a moment ago, but another request may have deleted it since; the later
  // one then gets a 404.
  if (!server::render_history::delete_render(project_param(request), id)) throw HttpError(404, "Render not found");
  Response response;
  response.status = 204;
  return response;
}


}  // namespace

tessarine_shared::Router render_router(server::render_runtime::Runtime& renders,
                                       ::jobs::hyperframes_status_registry::StatusRegistry& compositions) {
  tessarine_shared::Router router("/projects", "render");
  // Gives a two-argument route the one-argument form the router takes. The inner lambda copies the
  // function pointer but refers to the runtime, so renders and compositions must live at least as
  // long as the router and its copies.
  auto on = [&renders](Response (*route)(rr::Runtime&, Request&)) {
    return [&renders, route](Request& request) { return route(renders, request); };
  };
  // Routes that need no runtime are registered directly. The cache-plan, cache-plan/v1 and
  // render-plan paths share one handler, so a change to it shows on all three.
  router.get("/{project_id}/render", on(render_route))
      .get("/{project_id}/final", on(final_route))
      .get("/{project_id}/measure", on(measure_route))
      .get("/{project_id}/prepare",
           [&renders, &compositions](Request& request) { return prepare_route(renders, compositions, request); })
      .get("/{project_id}/status", on(status_route))
      .get("/{project_id}/scenes/{scene_id}/preview", on(preview_route))
      .post("/{project_id}/scenes/{scene_id}/rerender", rerender_scene_route)
      .post("/{project_id}/effects/{effect_id}/rerender", rerender_effect_route)
      .post("/{project_id}/stop", on(stop_route))
      .post("/{project_id}/console/clear", on(console_clear_route))
      .get("/{project_id}/cache-status", cache_status_route)
      .get("/{project_id}/cache-plan", cache_plan_route)
      .get("/{project_id}/cache-plan/v1", cache_plan_route)
      .get("/{project_id}/render-plan", cache_plan_route)
      .get("/{project_id}/thumbnail", thumbnail_route)
      .get("/{project_id}/renders", renders_route)
      .get("/{project_id}/renders/{render_id}/video", take_video_route)
      .get("/{project_id}/renders/{render_id}/master", take_master_route)
      .get("/{project_id}/renders/{render_id}/thumbnail", take_thumbnail_route)
      .get("/{project_id}/renders/{render_id}/captions", take_captions_route)
      .get("/{project_id}/renders/{render_id}/master-audio", take_master_audio_route)
      .patch("/{project_id}/renders/{render_id}", render_label_route)
      .post("/{project_id}/renders/{render_id}/approve", approve_route)
      .del("/{project_id}/renders/{render_id}", render_delete_route);
  return router;
}

}  // namespace api
