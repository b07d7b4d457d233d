/*
 * Answers the "/queue" routes: viewing, adding, reordering, starting, stopping, scheduling and
 * clearing the render queue, and streaming a batch's progress. Handlers act on the shared queue
 * runtime, and many answer with a fresh view of it. That view joins three sources: the queue's own
 * entries, the stored state of projects and tracks, and renders running or waiting outside the
 * batch. One ViewSource per view keeps store reads from repeating. The queue, render and batch
 * runtimes are held by reference and must outlive the router.
 */
#include "api/queue.h"

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/record.h"
#include "base/regex.h"
#include "base/text.h"
#include "server/db.h"
#include "server/models/render_state.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_runtime.h"
#include "server/render_state.h"
#include "api/project_route_helpers.h"
#include "api/route_params.h"
#include "server/queue_attempts.h"
#include "jobs/queue_run.h"
#include "tessarine_shared/event_stream.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/http_response.h"

namespace api {
namespace {

namespace qr = server::queue_runtime;
namespace rr = server::render_runtime;
using nlohmann::json;
using nlohmann::ordered_json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

// The engine's runtimes the queue's routes reach.
struct Runtimes {
  // Copying this struct copies references, not runtimes, so the route closures can hold it by
  // value and still act on the same queue.
  qr::QueueRuntime& queue;
  rr::Runtime& renders;
  jobs::queue_run::BatchThreads& batches;
};

// Gives the wording for a part of a project. The scope "project" is absent, so live_label then
// shows the bare project name.
const std::map<std::string, std::string>& scope_labels() {
  static const std::map<std::string, std::string> labels = {
      {"scene", "scene"}, {"effect", "effect"}, {"audio", "audio track"}, {"prepare", "preparing"}};
  return labels;
}

// The first `n` characters (code points) of `text`.
std::string first_chars(const std::string& text, size_t n) {
  // Steps by whole characters, so a multi-byte one is not cut in half: the first 2 characters of
  // "né!" are 3 bytes. A text shorter than n comes back whole.
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < n; ++count) at += base::utf8_step(text, at);
  return text.substr(0, at);
}

// A key that is missing and one that does not hold a text are treated alike.
std::optional<std::string> queue_text_of(const qr::Job& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct ProjectRow {
  std::string name;
  std::string render_status;
};

// What one view needs of the store, each read once.
class ViewSource {
 public:
  std::optional<ProjectRow> project(const std::string& id) {
    // The first question loads the states of the whole project list, and later ones are answered
    // from the map. One view therefore judges its entries by a single reading. A project without a
    // render status counts as "idle".
    if (!projects_) {
      projects_.emplace();
      for (const auto& p : server::projects::list_project_states())
        (*projects_)[p.id] = {p.name, p.render_status.value_or("idle")};
    }
    auto it = projects_->find(id);
    if (it == projects_->end()) return std::nullopt;
    return it->second;
  }
  const server::models::ProjectData* document(const std::string& id) {
    auto it = documents_.find(id);
    // A failed load is remembered as an empty value, so a project that cannot be read is tried
    // once per view, not once per clip. The returned pointer stays good for the life of the
    // ViewSource, as a std::map does not move its nodes.
    if (it == documents_.end()) {
      std::optional<server::models::ProjectData> loaded;
      try {
        loaded = server::projects::load_project(id);
      } catch (const std::exception&) {
      }
      it = documents_.emplace(id, std::move(loaded)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::optional<std::map<std::string, ProjectRow>> projects_;
  std::map<std::string, std::optional<server::models::ProjectData>> documents_;
};

std::string pip_label(ViewSource& source, const std::string& project_id, const std::string& effect_id) {
  // The label starts from the first 8 bytes of the id: "a1b2c3d4e5" gives "PIP a1b2c3d4". A clip
  // with text adds a dash and up to 48 characters of it; an unreadable project or a blank text
  // leaves the short form.
  std::string label = "PIP " + effect_id.substr(0, 8);
  if (const auto* project = source.document(project_id))
    for (const auto& clip : project->effects_tracks)
      if (clip.id == effect_id && clip.text && !base::trim(*clip.text).empty())
        return label + " \xE2\x80\x94 " + first_chars(*clip.text, 48);
  return label;
}

std::vector<server::models::QueueItem> _queue_items(qr::QueueRuntime& q, ViewSource& source,
                                                    std::set<std::string>& batch_projects) {
  // Entries, results and the current id are taken from one snapshot, so a status is not pieced
  // together from two moments.
  auto [entries, results, scheduled_at, running, current] = q.snapshot();
  std::vector<server::models::QueueItem> items;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    server::models::QueueItem item;
    item.id = entry.value("id", "");
    item.job_type = entry.value("type", "project");
    item.label = item.id;
    item.position = static_cast<int>(i);
    // The entry being rendered comes first, even if a result is recorded under its id. Next comes
    // the recorded result; otherwise the model's default status stands until the stored state is
    // consulted below.
    if (running && current == item.id) item.status = "rendering";
    else if (auto r = results.find(item.id); r != results.end()) item.status = r->second;
    try {
      if (item.job_type == "project") {
        item.project_id = queue_text_of(entry, "project_id");
        // Tells _live_render_items which projects already have a line. Entries of type "project"
        // alone do this, so a queued PIP does not hide a live render of its project.
        batch_projects.insert(*item.project_id);
        const auto row = source.project(*item.project_id);
        item.label = row ? row->name : *item.project_id;
        // The stored status fills in for an entry without a result of its own, and just when it is
        // final. This is also why rerender sets the project back to "idle": with an old "done" in
        // place, the entry would keep showing as done.
        if (row && item.status == "pending" && (row->render_status == "done" || row->render_status == "error"))
          item.status = row->render_status;
      } else if (item.job_type == "music") {
        item.track_id = queue_text_of(entry, "track_id");
        const auto track = server::music::find_track(*item.track_id);
        if (track && track->contains("name") && (*track)["name"].is_string())
          item.label = (*track)["name"].get<std::string>();
        else
          item.label = "Track " + item.track_id->substr(0, 8);
        // The same fallback for music, with the track's "ready" shown as the queue's "done".
        if (track && item.status == "pending") {
          const std::string state = track->value("status", "");
          if (state == "ready") item.status = "done";
          else if (state == "error") item.status = "error";
        }
      } else if (item.job_type == "pip") {
        item.project_id = queue_text_of(entry, "project_id");
        item.effect_id = queue_text_of(entry, "effect_id");
        item.label = pip_label(source, *item.project_id, *item.effect_id);
      } else if (item.job_type == "pip_batch") {
        item.project_id = queue_text_of(entry, "project_id");
        const auto row = source.project(*item.project_id);
        const size_t count = entry.contains("effect_ids") ? entry["effect_ids"].size() : 0;
        // Reads, for example, "Launch — 3 PIPs (render & sync)", and "1 PIP" for a single one.
        item.label = (row ? row->name : *item.project_id) + " \xE2\x80\x94 " + std::to_string(count) + " PIP" +
                     (count == 1 ? "" : "s") + " (render & sync)";
      }
    } catch (const std::exception&) {
      // The label and status reached so far stand.
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string live_label(ViewSource& source, const std::string& project_id, const std::string& scope_kind,
                       const std::optional<std::string>& scope_id) {
  // A render of a part names it after the project, as in "Launch — effect: fx1". An unknown
  // project is shown by its id, and an unlisted kind or an empty scope id leaves the name alone.
  const auto row = source.project(project_id);
  std::string name = row ? row->name : project_id;
  auto label = scope_labels().find(scope_kind);
  if (label != scope_labels().end() && scope_id && !scope_id->empty())
    name += " \xE2\x80\x94 " + label->second + ": " + *scope_id;
  return name;
}

void _live_render_items(rr::Runtime& renders, ViewSource& source, const std::set<std::string>& batch_projects,
                        std::vector<server::models::QueueItem>& items) {
  // Keeps a project to one live line. The renders under way are added before the waiting ones, so
  // a project found in both shows as rendering.
  std::set<std::string> listed;
  auto add = [&](const std::string& project_id, const std::string& prefix, const std::string& status,
                 const std::string& label) {
    server::models::QueueItem item;
    // The prefix makes the id of a live line differ from the bare project id and tells a running
    // render from a waiting one.
    item.id = prefix + project_id;
    item.job_type = "project";
    item.label = label;
    item.project_id = project_id;
    // `items` already holds the queue's entries, so the live lines carry on their numbering: after
    // 3 entries the first live line is at position 3.
    item.position = static_cast<int>(items.size());
    item.status = status;
    items.push_back(std::move(item));
    listed.insert(project_id);
  };
  // A failed read of the scopes keeps the lines added so far, and the waiting renders are still
  // listed.
  try {
    for (const auto& row : server::rendering_scopes()) {
      const std::string& id = row.project_id;
      // A project may have several scopes rendering at once; the first row met gives the label and
      // the others are passed over.
      if (id.empty() || listed.count(id) || batch_projects.count(id)) continue;
      add(id, "live:", "rendering", live_label(source, id, row.scope_kind, row.scope_id));
    }
  } catch (const std::exception&) {
  }
  for (const auto& id : renders.waiting()) {
    if (listed.count(id) || batch_projects.count(id)) continue;
    add(id, "live-queued:", "pending", live_label(source, id, "project", std::nullopt));
  }
}

server::models::QueueResponse queue_view(const Runtimes& rt) {
  ViewSource source;
  std::set<std::string> batch_projects;
  server::models::QueueResponse view;
  // Has to come before the live lines, which depend on the filled batch_projects and on the
  // entries already in the list.
  view.items = _queue_items(rt.queue, source, batch_projects);
  _live_render_items(rt.renders, source, batch_projects, view.items);
  // Taken after the items were built, so these three fields can be a moment newer than the
  // statuses above.
  const auto now = rt.queue.snapshot();
  view.scheduled_at = now.scheduled_at;
  view.running = now.running;
  view.current_project_id = now.current_id;
  return view;
}

Response view_response(const Runtimes& rt, int status = 200) {
  return tessarine_shared::json_response(base::dump(queue_view(rt)), status);
}

Response queue_no_content() {
  Response response;
  response.status = 204;
  return response;
}


// The checks of one PIP target: the project, the clip, its kind.
void check_pip(const std::string& project_id, const std::string& effect_id) {
  const auto project = with_project([&] { return server::projects::load_project(project_id); });
  for (const auto& clip : project.effects_tracks) {
    if (clip.id != effect_id) continue;
    // A clip with the right id but another kind is a wrong request, 400, and not a missing clip,
    // 404.
    if (clip.kind != "talking_head_pip") throw HttpError(400, "Only talking_head_pip effects can be queued");
    return;
  }
  throw HttpError(404, "Effect '" + effect_id + "' not found in project");
}

Response add_entries(const Runtimes& rt, Request& request) {
  const auto body = base::validate<server::models::AddToQueueRequest>(object_body(request), {"body"});
  // Every id is checked before anything is queued: a refused body adds nothing.
  for (const auto& track_id : body.track_ids)
    if (!server::music::find_track(track_id)) throw HttpError(404, "Music track '" + track_id + "' not found");
  for (const auto& pip : body.pip_effects) check_pip(pip.project_id, pip.effect_id);
  std::vector<std::vector<std::string>> batch_ids;
  for (const auto& group : body.pip_batches) {
    std::vector<std::string> ids;
    // Drops repeated ids and keeps the order of first mention: b, a, b becomes b, a.
    std::set<std::string> seen;
    for (const auto& id : group.effect_ids)
      if (seen.insert(id).second) ids.push_back(id);
    if (ids.empty()) throw HttpError(422, "Select at least one PIP");
    for (const auto& id : ids) check_pip(group.project_id, id);
    // One list is stored per group, so batch_ids[i] belongs to body.pip_batches[i]; the loop that
    // builds the entries relies on that.
    batch_ids.push_back(std::move(ids));
  }

  // The order here is the order handed to the queue: tracks, then single PIPs, then PIP batches. A
  // batch becomes one entry carrying its ids, while a single PIP becomes an entry of its own.
  std::vector<qr::Job> entries;
  for (const auto& track_id : body.track_ids) entries.push_back(qr::new_job("music", {{"track_id", track_id}}));
  for (const auto& pip : body.pip_effects)
    entries.push_back(qr::new_job("pip", {{"project_id", pip.project_id}, {"effect_id", pip.effect_id}}));
  for (size_t i = 0; i < body.pip_batches.size(); ++i)
    entries.push_back(
        qr::new_job("pip_batch", {{"project_id", body.pip_batches[i].project_id}, {"effect_ids", batch_ids[i]}}));
  rt.queue.add(body.project_ids, entries);
  return view_response(rt, 201);
}

Response rerender(const Runtimes& rt, Request& request) {
  const std::string id = request.path_param("entry_id");
  // The callback does the part of the reset that lies outside the queue. It concerns project
  // entries alone, since their stored status would otherwise show through in the view. Its 404 for
  // a deleted project passes out through reset_result.
  const auto outcome = rt.queue.reset_result(id, [](const qr::Job& entry) {
    if (entry.value("type", "") != "project") return;
    const std::string project_id = entry.value("project_id", "");
    if (!server::projects::project_exists(project_id)) throw HttpError(404, "Project not found");
    server::projects::set_render_status(project_id, "idle");
  });
  if (outcome == qr::ResetOutcome::not_found) throw HttpError(404, "Queue entry not found");
  if (outcome == qr::ResetOutcome::rendering) throw HttpError(409, "Entry is currently rendering");
  return view_response(rt);
}

Response events(Request& request) {
  const std::string id = request.path_param("entry_id");
  // Separates an unknown entry, 404, from a known one that has no events yet, which answers with
  // an empty list.
  if (!server::queue_runtime::job_exists(id)) throw HttpError(404, "Queue entry not found");
  ordered_json list = ordered_json::array();
  for (auto& event : qr::read_events(id)) list.push_back(std::move(event));
  return tessarine_shared::ordered_json_response(
      {{"version", qr::RENDER_EVENT_VERSION}, {"render_id", id}, {"events", std::move(list)}});
}

// Lenient on purpose of the callers' optional keys: a missing key or one that is not a list gives
// no ids, and ["a", 3, "b"] gives a and b.
std::vector<std::string> id_list(const json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Response reorder(const Runtimes& rt, Request& request) {
  const json body = object_body(request);
  rt.queue.reorder(id_list(body, "entry_ids"), id_list(body, "project_ids"));
  return view_response(rt);
}

Response start(const Runtimes& rt, Request&) {
  size_t count = 0;
  // Each refusal has its own status: 409 while a batch or another render is active, 422 for an
  // empty queue. `count` is filled by the call and goes into the answer when nothing was refused.
  switch (jobs::queue_run::start_batch(rt.queue, rt.renders, rt.batches, &count)) {
    case jobs::queue_run::StartRefusal::running: throw HttpError(409, "Batch already running");
    case jobs::queue_run::StartRefusal::empty: throw HttpError(422, "Queue is empty");
    case jobs::queue_run::StartRefusal::render_active: throw HttpError(409, jobs::queue_run::RENDER_ACTIVE_TEXT);
    case jobs::queue_run::StartRefusal::none: break;
  }
  return tessarine_shared::json_response({{"started", true}, {"count", count}});
}

Response stop(const Runtimes& rt, Request&) {
  jobs::queue_run::request_stop(rt.queue, rt.renders);
  // The view is built straight after the request to stop, so it may still show the batch as
  // running.
  return view_response(rt);
}

Response schedule(const Runtimes& rt, Request& request) {
  const auto body = base::validate<server::models::ScheduleRequest>(object_body(request), {"body"});
  std::pair<int, int> at;
  try {
    // Parsed before the schedule is touched, so a text that is not a time answers 422 and leaves
    // an existing schedule as it was.
    at = qr::parse_schedule_time(body.at);
  } catch (const base::ValueError& e) {
    throw HttpError(422, e.what());
  }
  // The job runs long after this request has ended. It therefore captures references to the
  // runtimes themselves and not `rt`, which here is just a parameter of the handler.
  rt.queue.set_schedule(body.at, at.first, at.second,
                        [&queue = rt.queue, &renders = rt.renders] { jobs::queue_run::_run_batch(queue, renders); });
  return tessarine_shared::json_response({{"scheduled_at", body.at}});
}

Response cancel_schedule(const Runtimes& rt, Request&) {
  rt.queue.cancel_schedule();
  return queue_no_content();
}

Response remove_entry(const Runtimes& rt, Request& request) {
  const std::string id = request.path_param("entry_id");
  // The answer is 204 whatever the call did, so a client may repeat the removal of the same id.
  rt.queue.remove(id);
  return queue_no_content();
}

Response clear(const Runtimes& rt, Request&) {
  if (!rt.queue.clear()) throw HttpError(409, "Batch is running \xE2\x80\x94 stop it before clearing the queue");
  return view_response(rt);
}

// The batch's progress: new log lines, the current entry's new events, the
// state; "done" once no batch runs and every line went out.
void status_stream(const Runtimes& rt, tessarine_shared::EventStream& stream) {
  size_t lines_sent = 0;
  std::set<std::string> events_sent;
  // A false from wait_for or send ends the stream at once, here and below.
  if (!stream.wait_for(std::chrono::milliseconds(200))) return;
  for (;;) {
    // From the start again when a new batch cleared the lines.
    auto [lines, from, logged, running, current, length] = rt.queue.progress(lines_sent);
    lines_sent = from;
    for (const auto& line : lines) {
      if (!stream.send({line, std::string("log"), std::nullopt, std::nullopt})) return;
      // Raised after a successful send, so the count matches what went out.
      ++lines_sent;
    }
    if (current) {
      std::vector<ordered_json> events;
      try {
        // A failed read counts as no events for this round; the next round tries again.
        events = qr::read_events(*current);
      } catch (const std::exception&) {
      }
      for (const auto& event : events) {
        const std::string id = event.value("id", "");
        // read_events returns the entry's list from the start each time, so ids already sent are
        // skipped. The set is kept across entries of the batch.
        if (!events_sent.insert(id).second) continue;
        if (!stream.send({base::dumps(event), std::string("render-event"), std::nullopt, std::nullopt})) return;
      }
    }
    const ordered_json state = {{"running", running},
                        {"current_project_id", current ? ordered_json(*current) : ordered_json(nullptr)},
                        {"queue_length", length}};
    // Sent in each round even when nothing changed, about twice a second, so a client that just
    // connected soon knows the state.
    if (!stream.send({base::dumps(state), std::string("state"), std::nullopt, std::nullopt})) return;
    // Looks again, because the batch may have logged and ended while this round was sending. With
    // 12 lines sent and 13 logged, the loop goes round once more instead of closing without the
    // last line. An idle queue gets its log, one state and then "done".
    const auto now = rt.queue.progress(lines_sent);
    if (!now.running && lines_sent >= now.logged) {
      (void)stream.send({"batch complete", std::string("done"), std::nullopt, std::nullopt});
      return;
    }
    if (!stream.wait_for(std::chrono::milliseconds(500))) return;
  }
}

}  // namespace

tessarine_shared::Router queue_router(server::queue_runtime::QueueRuntime& queue,
                                      server::render_runtime::Runtime& renders,
                                      jobs::queue_run::BatchThreads& batches) {
  tessarine_shared::Router router("/queue", "queue");
  // Lives until this function returns; the closures below take copies, which refer to the same
  // three runtimes.
  const Runtimes rt{queue, renders, batches};
  // Turns a handler that needs the runtimes into one the router can call with just a request. Both
  // the runtimes and the function pointer are captured by value, since the closure outlives this
  // call.
  auto on = [rt](Response (*route)(const Runtimes&, Request&)) {
    return [rt, route](Request& request) { return route(rt, request); };
  };
  router.get("", [rt](Request&) { return view_response(rt); });
  router.post("", on(add_entries));
  router.post("/reorder", on(reorder));
  router.post("/start", on(start));
  router.post("/stop", on(stop));
  router.get("/status",
             [rt](Request&) {
               // The inner closure holds its own copy of rt, because the streaming goes on after
               // the route handler has returned.
               return tessarine_shared::event_stream_response(
                   [rt](tessarine_shared::EventStream& stream) { status_stream(rt, stream); });
             });
  router.post("/schedule", on(schedule));
  router.del("/schedule", on(cancel_schedule));
  router.post("/clear", on(clear));
  router.post("/{entry_id}/rerender", on(rerender));
  router.get("/{entry_id}/events", events);
  router.del("/{entry_id}", on(remove_entry));
  return router;
}

}  // namespace api
