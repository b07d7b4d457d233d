/*
 * Starts a render as a child process, reads its output and reports progress to a client as
 * messages. _stream_render prepares paths, waits for its turn, launches the child and hands it to
 * drain, which fills the shared RenderStatus line by line and runs the completion once the child
 * has exited. follow_render only reads that status, through the runtime's lock, so a client that
 * leaves doesn't end the render and a second one can attach to it. stream_render joins the two
 * halves. _stream_hyperframes_prepare is a separate path that follows composition renders in their
 * own registry and then promotes their durations.
 */
#include "jobs/render_stream.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "base/env.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/numbers.h"
#include "base/record.h"
#include "base/text.h"
#include "base/time_text.h"
#include "marketing/duration_promotion.h"
#include "domain/rendering/artifact_checks.h"
#include "domain/rendering/cache_kinds.h"
#include "domain/rendering/cli_runner.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/render_context.h"
#include "domain/rendering/render_events.h"
#include "domain/rendering/render_fingerprint.h"
#include "domain/rendering/render_lock.h"
#include "server/db.h"
#include "server/hyperframes_store.h"
#include "server/render_history.h"
#include "server/projects.h"
#include "server/render_child.h"
#include "jobs/render_completion.h"
#include "jobs/hyperframes_status_registry.h"
#include "server/store_errors.h"

namespace jobs::render_stream {
namespace {

namespace rendering = domain::rendering;
namespace rr = server::render_runtime;
using std::chrono::milliseconds;

// The longest child line kept as one; a longer one is split, never lost.
constexpr size_t MAX_LINE_BYTES = 1 << 20;
// How often a queued request looks for its turn, and the longest single wait for child output
// before the drain looks at its cancel flag again.
constexpr milliseconds WAIT_POLL{1000};
constexpr milliseconds CANCEL_POLL{200};

// Declared ahead because _stream_render closes a withdrawn request with it, while its definition
// stands further down beside the follower.
bool send_closing_pair(const rr::RenderStatus& status, bool timed, const std::optional<std::string>& profile,
                       MessageSink& sink);

// Events carry no id. Only the log lines of follow_render are numbered, by their place in
// progress_lines, which is what a returning client's `since` refers to.
StreamMessage event_message(const nlohmann::ordered_json& payload) {
  return {"render-event", render_event_data(payload), std::nullopt};
}

// A project-wide render uses the project id as its node; a narrower one uses the id of its scope,
// or an empty text when there is none.
nlohmann::ordered_json own_event(const rr::RenderStatus& status, const std::string& event,
                                 const std::optional<std::string>& profile) {
  const std::string node = status.scope_kind == "project" ? status.project_id : status.scope_id.value_or("");
  return rr::structured_render_event(status.project_id, event, node, status.scope_kind, profile);
}

// Other types are given as their JSON text, so the number 12 becomes "12"; null counts as missing.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Fractions are rounded to the nearest whole number, halves away from zero: 12.5 becomes 13. Text
// that looks like a number is not converted.
std::optional<int64_t> int_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->is_number_float() ? static_cast<int64_t>(std::llround(it->get<double>())) : it->get<int64_t>();
}

// What the drain needs beyond the status.
struct DrainJob {
  // Borrowed, not owned: the runtime has to outlive the drain.
  rr::Runtime* runtime = nullptr;
  std::shared_ptr<base::ChildProcess> child;
  std::shared_ptr<rr::DrainTask> task;
  StatusPtr status;
  std::unique_ptr<std::ofstream> log;
  render_completion::CompletionRequest completion;
  // The profile as the request gave it, listed or not, used for events and the fingerprint;
  // completion.profile holds only a listed id.
  std::optional<std::string> profile_text;
  // The project's render status from before this render set it to "rendering".
  std::string prior_status;
  fs::path work_dir;
  // The output of a full render, whose output checks run when it finishes.
  std::optional<fs::path> checks_ahead;
};

// Handles one line of child output, without its newline. Invalid UTF-8 is replaced first, because
// the text ends up in JSON, and trailing white space goes too, including the carriage return of a
// CRLF ending. A line then becomes either a structured event or a progress line, and both kinds
// are written to the log file.
void take_line(DrainJob& job, std::string_view raw) {
  std::string line = base::utf8_replace_invalid(raw);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  // Said to the engine alone: a failed render removes only these files.
  if (auto delivered = rendering::parse_delivered_line(line)) {
    // Returns before the log and the status are touched, so neither the client nor the log file
    // shows these lines.
    job.completion.delivered.push_back(*delivered);
    return;
  }
  const std::string& project_id = job.status->project_id;
  // Nullopt means an ordinary line. Since events stay out of progress_lines, the line numbers sent
  // to clients count ordinary lines only.
  auto payload = drain_render_event(line, project_id, job.profile_text);
  job.runtime->with_status([&] {
    if (payload) job.status->structured_events.push_back(base::JsonObject(*payload));
    else job.status->progress_lines.push_back(line);
  });
  *job.log << line << "\n";
  // Flushed after each line so that the log file can be read while the render is still running.
  job.log->flush();
  // No value means the line doesn't change the stage. When it does, the new stage is stored only
  // after the fingerprint below has been taken again.
  const auto stage = job.runtime->with_status([&] { return rr::stage_after_line(line, job.status->stage); });
  // The measure stage has written measured durations into the project by
  // the first assemble line: those are the render's own, not an edit.
  if (stage == "assemble")
    render_completion::_rebaseline_fingerprint_after_measure(*job.runtime, project_id, job.status, job.profile_text);
  if (stage) job.runtime->with_status([&] { job.status->stage = *stage; });
  // The child has published the output it names: the output checks' audio
  // pass starts over it now, beside the child's last steps and the
  // engine's finishing, for a render whose checks will run.
  if (job.checks_ahead && line == "Done → " + job.checks_ahead->string())
    render_completion::start_checks_ahead(*job.checks_ahead, job.work_dir);
}

// Owns the render from launch to end: reads until the output ends or the task is cancelled, waits
// for the child, closes the log, completes the render if the runtime agrees, and reports itself
// finished last.
void drain(std::shared_ptr<DrainJob> job) {
  const std::string project_id = job->status->project_id;
  // Holds the unfinished tail of a chunk until a later chunk brings the rest of the line.
  std::string pending;
  auto on_chunk = [&](std::string_view chunk, bool) {
    pending.append(chunk);
    size_t start = 0;
    for (;;) {
      size_t end = pending.find('\n', start);
      if (end == std::string::npos) {
        // Example without any newline: of 2,500,000 pending bytes, two pieces of 1,048,576 are
        // taken as lines and the last 402,848 wait for more output.
        if (pending.size() - start < MAX_LINE_BYTES) break;
        end = start + MAX_LINE_BYTES;
        take_line(*job, std::string_view(pending).substr(start, end - start));
        start = end;
        continue;
      }
      // Example: with the newline 1,048,580 bytes after the start, the first 1,048,576 bytes form
      // one line and the next round takes the remaining 4.
      if (end - start > MAX_LINE_BYTES) end = start + MAX_LINE_BYTES;
      take_line(*job, std::string_view(pending).substr(start, end - start));
      // The newline is stepped over only when the cut fell on it; after a cut inside a line the
      // next byte is still text and must be kept.
      start = pending[end] == '\n' ? end + 1 : end;
    }
    // Erased once per chunk, after the loop, because `start` and the views handed to take_line
    // index into this buffer.
    pending.erase(0, start);
  };
  bool ok = true;
  try {
    // Each call returns by its deadline even when the child is silent, so a cancelled task is
    // noticed within about 200 ms.
    while (!job->child->pump_raw(on_chunk, std::chrono::steady_clock::now() + CANCEL_POLL))
      if (job->task->cancelled) break;
    // The last line may come without a newline. After a cancel the leftover is dropped, since it
    // may be half a line.
    if (!pending.empty() && !job->task->cancelled) take_line(*job, pending);
  } catch (const std::exception&) {
    // Covers failures while reading and while handling a line; the child is still waited for
    // below, and child_exited is told of the failure.
    ok = false;
  }
  // Without an exit code the child counts as having ended with -1, so it can't pass for a success.
  const int exit_code = rendering::wait_render_child(*job->child).value_or(-1);
  // Closes the log file before the completion begins.
  job->log.reset();
  auto& rt = *job->runtime;
  // The runtime decides whether this drain still has the outcome to record; when it says no, the
  // completion is skipped.
  if (rt.child_exited(project_id, job->child, job->task, ok)) {
    try {
      render_completion::complete_render(rt, exit_code, job->status, job->completion, job->prior_status,
                                         job->work_dir);
    } catch (const std::exception& e) {
      render_completion::completion_failed(rt, job->status, e);
    }
  }
  // The checks took the pass, or never will.
  if (job->checks_ahead) render_completion::drop_checks_ahead(*job->checks_ahead);
  rt.drain_finished(project_id, job->task);
}

// Chooses where the video goes: nowhere for a measuring run, the requested path when given, else a
// new file under the project's "renders" folder. That folder is named after the profile, or after
// the resolution with "x" replaced: "1280x720" gives "1280_720", and an empty resolution gives
// "1920_1080". Only this last case creates a folder.
fs::path delivered_path(const RenderStreamRequest& request, const server::models::ProjectData& project,
                        const fs::path& project_dir, const std::optional<server::models::RenderProfileModel>& profile) {
  if (request.measure_only) return {};
  if (request.output_path) return *request.output_path;
  std::string folder;
  if (profile) {
    folder = profile->id;
  } else {
    folder = project.output_resolution.empty() ? "1920x1080" : project.output_resolution;
    std::replace(folder.begin(), folder.end(), 'x', '_');
  }
  const fs::path dir = project_dir / "renders" / folder;
  fs::create_directories(dir);
  return dir / (_new_render_id() + ".mp4");
}

// A missing or blank ".cache_key" is no claim, so the clean-up leaves such a folder alone.
bool has_claim(const fs::path& dir) {
  auto text = base::read_text(dir / ".cache_key");
  return text && !base::trim(*text).empty();
}

bool regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// True for the first marker that counts. A "props.json" has to pass the JSON check as well; any
// other marker only has to be a regular file.
bool holds_marker(const fs::path& dir) {
  for (const auto& marker : rendering::SCENE_GC_MARKERS) {
    const fs::path file = dir / marker;
    if (!regular(file)) continue;
    if (marker != "props.json" || rendering::validate_json_artifact(file).first) return true;
  }
  return false;
}

}  // namespace

// The random part keeps two renders started at the same moment from sharing an output name.
std::string _new_render_id() { return base::utc_compact(base::env::now()) + "-" + base::uuid4_hex(); }

std::string render_event_data(const nlohmann::ordered_json& payload) { return base::dumps(payload); }

// An id that isn't listed gives nullopt, just like no id at all; the output folder then follows
// the project's resolution.
std::optional<server::models::RenderProfileModel> listed_profile(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const auto& profile : server::models::RENDER_PROFILES)
    if (profile.id == *id) return profile;
  return std::nullopt;
}

// The order of the tests decides when several fields are set: a request with both an effect and a
// scene has the scope "effect", and with both PIPs and voice-overs the PIP value is the id.
std::pair<std::string, std::optional<std::string>> render_scope(const RenderStreamRequest& r) {
  if (r.pips || r.voiceovers) return {"prepare", r.pips ? r.pips : r.voiceovers};
  if (r.effect) return {"effect", r.effect};
  if (r.audio) return {"audio", r.audio};
  if (r.scene) return {"scene", r.scene};
  return {"project", std::nullopt};
}

// Builds the child's command line and returns through `stages` the stages it settled on, which the
// caller keeps in the status.
std::vector<std::string> build_render_command(const RenderStreamRequest& r, const fs::path& assets_dir,
                                              const std::string& output_path,
                                              const std::optional<server::models::RenderProfileModel>& profile,
                                              const fs::path& work_dir, std::optional<std::string>& stages) {
  rendering::RenderChildArgs a;
  a.project_id = r.project_id;
  a.assets = assets_dir;
  if (!r.measure_only) a.output = output_path;
  if (!r.measure_only && r.output_folder) {
    // The child is told a fixed descriptor number, not this process's own. _stream_render hands
    // over the folder's descriptor under the same condition, so the two must change together.
    a.output_folder_fd = HANDED_OUTPUT_FOLDER_FD;
    a.output_new = r.output_new;
  }
  if (profile) a.resolution = profile->resolution();
  // A single scene is always rendered afresh.
  a.force = r.force || r.scene.has_value();
  a.only = r.scene;
  a.only_effect = r.effect;
  a.only_audio = r.audio;
  a.only_pips = r.pips;
  a.only_voiceovers = r.voiceovers;
  a.prepare = r.prepare;
  stages = r.stages;
  // Stages named in the request win. Otherwise the scope picks them, so PIPs alone give
  // "voice,measure"; a scene or a full render leaves them unset.
  if (!stages) {
    if (r.effect) stages = "voice";
    else if (r.audio) stages = "assemble";
    else if (r.pips) stages = "voice,measure";
    else if (r.voiceovers) stages = "voice";
  }
  a.stages = stages;
  a.work_dir = work_dir;
  return server::render_child::render_command(a);
}

// Removes the outputs joined from several scenes together with their cache keys, so that no key is
// left vouching for a file that is gone. Files that don't exist are passed over.
void _invalidate_scene_dependants(const fs::path& work) {
  for (const char* name : {"output.mp4", "assembled.master.mkv", "effects.master.mkv", "final.preview.mp4",
                           ".assembly_cache_key", ".effects_comp_cache_key", ".final_preview_cache_key",
                           "manifest.json"}) {
    std::error_code ec;
    fs::remove(work / name, ec);
  }
}

// Removes folders of items that have left the project. A folder goes only when it is a real
// directory, isn't one of the two reserved names, belongs to no live item, and has both a claim
// and a marker. Example: after scene "s2" is deleted, its claimed folder with a marker goes, while
// an unclaimed folder of unknown origin stays.
void _cleanup_orphaned_scene_dirs(const nlohmann::json& project, const fs::path& work) {
  // A render of the project started by hand or by the queue may be reading
  // these folders and the outputs built from them: they are left to a later
  // render rather than waited for, since the stream has not answered yet.
  const auto lock = rendering::ProjectRenderLock::try_take(rendering::RenderContext::for_work(work).project_dir());
  // The lock is held until this function returns, so it also covers the removal of the joined
  // outputs at the end.
  if (!lock) return;
  std::set<std::string> live;
  for (const auto& scene : project.value("scenes", nlohmann::json::array()))
    if (scene.contains("id") && scene["id"].is_string()) live.insert(scene["id"].get<std::string>());
  for (const auto& clip : project.value("effects_tracks", nlohmann::json::array())) {
    if (!clip.is_object() || !clip.contains("id") || !clip["id"].is_string()) continue;
    // A clip without a kind counts as a composition, and only PIP clips add names to the live set.
    const auto kind = clip.contains("kind") && clip["kind"].is_string() ? clip["kind"].get<std::string>()
                                                                          : std::string("composition");
    if (kind != "talking_head_pip") continue;
    live.insert(clip["id"].get<std::string>());
    // Both spellings of the folder name are kept, with and without the prefix.
    live.insert("pip_" + clip["id"].get<std::string>());
  }
  bool removed = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code e2;
    // Links are passed over, so nothing is removed on account of a folder that is only linked
    // here.
    if (entry.is_symlink(e2) || !entry.is_directory(e2)) continue;
    if (name == "voiceovers" || name == "_auto_black_base" || live.count(name)) continue;
    if (!has_claim(entry.path()) || !holds_marker(entry.path())) continue;
    fs::remove_all(entry.path(), e2);
    removed = true;
  }
  // The joined outputs may still contain the removed item, so the next render has to build them
  // anew.
  if (removed) _invalidate_scene_dependants(work);
}

// Turns a child line into the event sent to clients. A line that isn't an event, or whose "event"
// isn't text, gives nullopt and is then kept by take_line as a progress line.
std::optional<nlohmann::ordered_json> drain_render_event(const std::string& line, const std::string& render_id,
                                                         const std::optional<std::string>& profile) {
  auto object = rendering::parse_render_event(line);
  if (!object || !object->contains("event") || !(*object)["event"].is_string()) return std::nullopt;
  return rr::structured_render_event(render_id, (*object)["event"].get<std::string>(), text_member(*object, "node_id"),
                                     text_member(*object, "kind"), profile, text_member(*object, "outcome"),
                                     text_member(*object, "reason_code"), int_member(*object, "elapsed_ms"),
                                     int_member(*object, "bytes"));
}

// Prepares and launches a render, or finds the one to attach to. An empty result means there is
// nothing to follow: the client has been told why, or has left the queue. Otherwise the result
// carries the status to follow, either this render's own or the one already running.
StreamResult _stream_render(rr::Runtime& rt, const RenderStreamRequest& r, MessageSink& sink) {
  const std::string& project_id = r.project_id;
  std::optional<server::models::ProjectData> project;
  fs::path project_dir;
  try {
    project = server::projects::load_project(project_id);
    project_dir = server::projects::_project_dir(project_id);
  } catch (const server::NotFoundError&) {
    sink.send({"error", "Project not found", std::nullopt});
    return {};
  }
  const auto profile = listed_profile(r.profile);
  // Read before the status is set to "rendering" further down, since the completion needs the
  // earlier value; an empty one counts as "idle".
  const std::string prior_status = project->meta.render_status.empty() ? "idle" : project->meta.render_status;
  // The completion's fence compares the stored project with this value, unless the assemble stage
  // has taken it again by then.
  const std::string fingerprint = rendering::render_input_fingerprint(
      *project, rendering::RenderRequest(project_id, rendering::RenderPass::final, {}, false, r.profile));
  const fs::path output = delivered_path(r, *project, project_dir, profile);
  const auto context =
      rendering::RenderContext::for_project(project_dir, profile ? std::optional(profile->id) : std::nullopt);
  const fs::path work = context.work_dir();
  fs::create_directories(work);
  _cleanup_orphaned_scene_dirs(nlohmann::json(base::dump(*project, true)), work);

  const auto [scope_kind, scope_id] = render_scope(r);
  std::optional<std::string> stages;
  const auto command =
      build_render_command(r, server::projects::get_assets_dir(project_id), output.string(), profile, work, stages);
  // Filled in completely while still private to this call; put_status later makes it visible to
  // others.
  auto status = std::make_shared<rr::RenderStatus>();
  status->project_id = project_id;
  status->status = "rendering";
  status->stage = "starting";
  status->output_path = output.string();
  status->started_at = base::epoch_seconds(base::env::now());
  status->scope_kind = scope_kind;
  status->scope_id = scope_id;
  status->scope_stages = stages;
  status->profile = r.profile;
  status->input_fingerprint = fingerprint;

  // Start, attach or wait: one step per project under the start gate, so a
  // double click or a second tab attaches to the render the first started.
  // Single-render rule: strictly first in, first out once anyone waits.
  std::unique_lock<std::mutex> gate;
  bool waiting = false;
  uint64_t withdrawals = 0;
  // No real position is -1, so the first one is always announced.
  int last_position = -1;
  for (;;) {
    auto turn = rt.take_turn(project_id, waiting, withdrawals);
    if (turn.kind == rr::Turn::withdrawn) {
      // Works on a copy that was never registered, as this render didn't run. The closing pair is
      // therefore sent without an elapsed time.
      rr::RenderStatus cancelled = *status;
      cancelled.status = "error";
      cancelled.error = rr::CANCELLED_TEXT;
      send_closing_pair(cancelled, false, r.profile, sink);
      return {};
    }
    // Another request's render is under way: its status is returned and the one built above is
    // dropped.
    if (turn.kind == rr::Turn::attach) return {StreamOutcome::reattached, turn.current};
    if (turn.kind == rr::Turn::start) {
      gate = std::move(turn.gate);  // held until the child runs
      break;
    }
    waiting = true;
    const int position = rt.queue_position(project_id);
    bool open = true;
    // Polled every second but sent only on a change, so a long wait at position 2 produces one
    // message.
    if (position != last_position) {
      last_position = position;
      open = sink.send({"queued",
                        "Queued (position " + std::to_string(position) +
                            ") \xE2\x80\x94 waiting for the current render to finish",
                        "-1"});
    }
    // A client that has gone gives up its place, so that it doesn't hold back those waiting behind
    // it.
    if (!open || !sink.wait_for(WAIT_POLL)) {
      rt.dequeue(project_id);
      return {};
    }
  }

  // Shared because the drain goes on using it after this function has returned.
  auto job = std::make_shared<DrainJob>();
  job->runtime = &rt;
  job->status = status;
  // Filled by position, so the order must match the fields of CompletionRequest. The list of
  // delivered files stays empty here and grows in take_line.
  job->completion = {r.measure_only, r.scene, r.effect, profile ? std::optional(profile->id) : std::nullopt,
                     r.audio_publish, r.measure_only ? nullptr : r.output_folder};
  job->profile_text = r.profile;
  job->prior_status = prior_status;
  job->work_dir = work;
  // Only a full render with an output has its checks started early; scene, effect, audio and
  // measuring runs leave this unset.
  if (scope_kind == "project" && !r.measure_only && !output.empty()) job->checks_ahead = output;
  try {
    if (waiting) rt.dequeue(project_id);
    rt.cleanup_before_render(project_id);
    rt.put_status(project_id, status);
    server::projects::set_render_status(project_id, "rendering");
    // Truncated at the start, so the file holds the output of this render alone.
    job->log = std::make_unique<std::ofstream>(rr::log_path(project_dir), std::ios::binary | std::ios::trunc);
    if (!*job->log) throw std::runtime_error("cannot open " + rr::log_path(project_dir).string());
    rr::save_state(project_dir, *status);
    base::ProcessSpec spec;
    spec.argv = command;
    spec.env = {{"QUORVANE_DB_PATH", server::DB_PATH().string()}, {"QUORVANE_RENDER_MANAGED", "1"}};
    spec.cwd = server::render_child::render_children_dir();
    // Error output arrives in the same stream, so take_line sees it in the log and the status like
    // any other line.
    spec.merge_stderr = true;
    // A session of its own: its tools that start process groups of their
    // own stay in it, so killing the session ends every one of them.
    spec.new_session = true;
    if (job->completion.output_folder) spec.handed_fd = job->completion.output_folder->fd();
    job->child = std::make_shared<base::ChildProcess>(spec);
    job->task = std::make_shared<rr::DrainTask>();
    // Saved a second time because the state now includes what registering the child returned.
    rr::save_state(project_dir, rt.register_render(project_id, status, job->child, job->task));
  } catch (const std::exception& e) {
    rt.abandon_start(project_id, status, e.what());
    gate.unlock();
    // The child may already be running when a later step throws, and without a drain nobody would
    // read its output or wait for it, so its whole session is ended.
    if (job->child) job->child->kill_session();
    // A failure to save is swallowed so that the client still receives the original error.
    try {
      rr::save_state(project_dir, *status);
    } catch (const std::exception&) {
    }
    sink.send({"error", e.what(), std::nullopt});
    return {};
  }
  // Released only once the child is registered: a second request for this project then finds a
  // render to attach to instead of starting another.
  gate.unlock();
  sink.send(event_message(own_event(*status, "plan_created", r.profile)));
  // Built before the drain starts writing to the status, but sent after the "start" message.
  const auto started = own_event(*status, "node_started", r.profile);
  // The captured pointer keeps child, log and status alive for as long as the drain runs, whatever
  // becomes of this request.
  rt.spawn_drain([job] { drain(job); });

  sink.send({"start", "Rendering " + project->meta.name, "-1"});
  sink.send(event_message(started));
  return {StreamOutcome::started, status};
}

namespace {

// What one poll step needs of the followed status, copied under the lock.
struct FollowView {
  std::vector<std::string> lines;
  std::vector<base::JsonObject> events;
  rr::RenderStatus closing;  // its lists left empty
};

FollowView read_follow(rr::Runtime& rt, const rr::RenderStatus& status, size_t line_from, size_t event_from) {
  return rt.with_status([&] {
    FollowView view;
    if (line_from < status.progress_lines.size())
      view.lines.assign(status.progress_lines.begin() + static_cast<long>(line_from), status.progress_lines.end());
    if (event_from < status.structured_events.size())
      view.events.assign(status.structured_events.begin() + static_cast<long>(event_from),
                         status.structured_events.end());
    view.closing = status;
    view.closing.progress_lines.clear();
    view.closing.structured_events.clear();
    return view;
  });
}

// Ends a stream with a structured event followed by the plain "done" or "error" message. False
// means the client has gone.
bool send_closing_pair(const rr::RenderStatus& status, bool timed, const std::optional<std::string>& profile,
                       MessageSink& sink) {
  std::optional<int64_t> elapsed;
  if (timed) {
    const double now = base::epoch_seconds(base::env::now());
    // Example: started at 100.0 s and now 102.5 s gives 2500 ms. Without a start time the
    // difference is 0.
    const double ms = (now - status.started_at.value_or(now)) * 1000.0;
    elapsed = static_cast<int64_t>(base::round_half_even(ms, 0));
  }
  const std::string node = status.scope_kind == "project" ? status.project_id : status.scope_id.value_or("");
  if (status.status == "done") {
    const std::string output = status.output_path.value_or("");
    std::optional<int64_t> bytes;
    std::error_code ec;
    // The size is sent only when the output is a regular file that can be measured now; otherwise
    // it is left out and the render still closes as done.
    if (!output.empty() && fs::is_regular_file(output, ec)) {
      const auto size = fs::file_size(output, ec);
      if (!ec) bytes = static_cast<int64_t>(size);
    }
    auto payload = rr::structured_render_event(status.project_id, "node_completed", node, status.scope_kind, profile,
                                               "done", std::nullopt, elapsed, bytes);
    return sink.send(event_message(payload)) && sink.send({"done", output, std::nullopt});
  }
  // Every status other than "done" closes as a failure, "superseded" included, with a general text
  // when no error was stored.
  const std::string reason = status.error && !status.error->empty() ? *status.error : "render failed";
  auto payload = rr::structured_render_event(status.project_id, "node_failed", node, status.scope_kind, profile,
                                             "error", reason, elapsed);
  return sink.send(event_message(payload)) && sink.send({"error", reason, std::nullopt});
}

}  // namespace

// Polls the status and sends what is new until the render ends or the client leaves. It changes
// nothing in the status, so any number of followers can run side by side.
void follow_render(rr::Runtime& rt, const StatusPtr& status, bool reattached, long since, const std::optional<std::string>& profile,
                   MessageSink& sink) {
  size_t line_pos = 0;
  size_t event_pos = 0;
  if (reattached) {
    const auto first = read_follow(rt, *status, 0, 0);
    if (!sink.send(event_message(own_event(first.closing, "node_started", profile)))) return;
    line_pos = since < 0 ? 0 : static_cast<size_t>(since);
    auto replay = read_follow(rt, *status, line_pos, 0);
    // Past events are counted but not replayed; a client that attaches gets only the node_started
    // event above and whatever follows.
    event_pos = replay.events.size();
    for (const auto& line : replay.lines)
      if (!sink.send({"log", line, std::to_string(line_pos++)})) return;
  }
  const std::string project_id = rt.with_status([&] { return status->project_id; });
  for (;;) {
    // Lines and outcome come from one read, so when the outcome says the render has ended, the
    // lines it had by then are sent before the closing pair.
    auto view = read_follow(rt, *status, line_pos, event_pos);
    for (const auto& line : view.lines)
      if (!sink.send({"log", line, std::to_string(line_pos++)})) return;
    for (const auto& event : view.events) {
      ++event_pos;
      if (!sink.send({"render-event", render_event_data(rr::payload_in_order(event.get())), std::nullopt}))
        return;
    }
    if (view.closing.status != "rendering") {
      // A client that attached gets no elapsed time.
      send_closing_pair(view.closing, !reattached, profile, sink);
      return;
    }
    // A status that the registry no longer holds (stale-marked, cleared or
    // restored after a restart) never changes again: close with the
    // registry's word on it instead.
    StatusPtr current;
    // A failed look-up is ignored: the follower keeps to its own status and asks again on the next
    // round.
    try {
      current = rt.get_status(project_id);
    } catch (const std::exception&) {
    }
    if (current && current != status) {
      // If the registry's status is itself still rendering, this follower keeps waiting.
      auto latest = read_follow(rt, *current, SIZE_MAX, SIZE_MAX).closing;
      if (latest.status != "rendering") {
        send_closing_pair(latest, !reattached, profile, sink);
        return;
      }
    }
    if (!sink.wait_for(FOLLOW_POLL)) return;
  }
}

// Nothing is followed after an "ended" result, because _stream_render has already dealt with the
// client.
void stream_render(rr::Runtime& rt, const RenderStreamRequest& request, MessageSink& sink) {
  auto result = _stream_render(rt, request, sink);
  if (result.outcome == StreamOutcome::ended || !result.status) return;
  follow_render(rt, result.status, result.outcome == StreamOutcome::reattached, request.since, request.profile, sink);
}

// Renders the compositions of the given effects one after another, streaming their lines with the
// effect id in front. One that fails or is skipped doesn't stop the rest.
void _stream_hyperframes_prepare(::jobs::hyperframes_status_registry::StatusRegistry& compositions,
                                 const std::string& project_id, const std::vector<std::string>& effect_ids,
                                 MessageSink& sink) {
  namespace hfr = server::hyperframes_runtime;
  namespace statuses = ::jobs::hyperframes_status_registry;
  auto log = [&](const std::string& line) { return sink.send({"log", line, std::nullopt}); };
  try {
    server::projects::set_render_status(project_id, "rendering");
    const auto project = server::projects::load_project(project_id);
    // The pointers lead into `project`, which therefore has to stay alive and unchanged for the
    // whole loop.
    std::map<std::string, const server::models::EffectClipModel*> clips;
    for (const auto& clip : project.effects_tracks) clips.emplace(clip.id, &clip);
    std::vector<std::string> rendered;
    for (const auto& effect_id : effect_ids) {
      auto it = clips.find(effect_id);
      if (it == clips.end() || !it->second->composition || it->second->composition->empty()) {
        if (!log("[hyperframes " + effect_id + "] no composition set, skipping")) return;
        continue;
      }
      const std::string comp_id = *it->second->composition;
      auto doc = server::hyperframes_store::get_hyperframes_composition(comp_id);
      if (!doc) {
        if (!log("[hyperframes " + effect_id + "] composition " + comp_id + " not found, skipping")) return;
        continue;
      }
      // A composition already rendering is followed, not started again.
      if (statuses::get_status(compositions, comp_id).status != "rendering") {
        hfr::RenderRequest request;
        request.composition_id = comp_id;
        // Only members of the expected type are copied; the others keep the request's defaults.
        if (auto b = doc->find("block_name"); b != doc->end() && b->is_string()) request.block_name = *b;
        if (auto v = doc->find("variables"); v != doc->end() && v->is_object()) request.variables = nlohmann::json(*v);
        if (auto d = doc->find("draft_block_html"); d != doc->end() && d->is_string()) request.draft_html = *d;
        request.output_name = comp_id + ".mp4";
        statuses::start_render(compositions, request);
      }
      // Starts at zero for each effect, so following a composition that was already rendering
      // first replays its earlier lines.
      size_t sent = 0;
      for (;;) {
        const auto status = statuses::get_status(compositions, comp_id);
        // Lines are sent before the outcome is looked at, and both come from the same read, so the
        // last lines aren't lost when the render ends.
        for (; sent < status.progress_lines.size(); ++sent)
          if (!log("[hyperframes " + effect_id + "] " + status.progress_lines[sent])) return;
        if (status.status != "rendering") {
          if (status.status == "done") {
            rendered.push_back(effect_id);
            if (!log("[hyperframes " + effect_id + "] done")) return;
          } else if (!log("[hyperframes " + effect_id + "] failed: " + status.error.value_or("render failed"))) {
            return;
          }
          break;
        }
        if (!sink.wait_for(milliseconds(300))) return;
      }
    }
    if (!rendered.empty()) {
      // Only effects that finished are promoted. A failed promotion is logged and leaves the
      // outcome as it is, since the rendered files exist already.
      try {
        const fs::path dir = server::projects::_project_dir(project_id);
        marketing::_promote_rendered_durations(project_id, dir, std::nullopt, std::nullopt,
                                               std::set<std::string>(rendered.begin(), rendered.end()), false,
                                               rendering::RenderContext::for_project(dir).work_dir());
      } catch (const std::exception& e) {
        if (!log(std::string("[hyperframes] duration promotion failed: ") + e.what())) return;
      }
    }
    // One finished effect is enough for "done": with one finished and two failed the project reads
    // "done", with none finished it reads "idle". The client gets the "done" message either way.
    server::projects::set_render_status(project_id, rendered.empty() ? "idle" : "done");
    sink.send({"done", "", std::nullopt});
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (message.empty()) message = "Error";
    // Recording the failure may fail too; that is ignored so the client still gets the first
    // error.
    try {
      server::projects::set_render_status(project_id, "error");
      server::render_history::record_render_failure(project_id, message);
    } catch (const std::exception&) {
    }
    sink.send({"error", message, std::nullopt});
  }
}

}  // namespace jobs::render_stream
