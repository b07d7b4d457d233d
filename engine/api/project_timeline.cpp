/*
 * Answers the HTTP routes that read, preview and change a project's timing. Handlers take the
 * project id from the path, call the project or timeline store and turn the result into JSON, with
 * or_not_found turning the store's missing-project error into a 404. The timeline view and the
 * audio-alignment preview are computed here instead, from a loaded project whose scenes, effects,
 * tracks and markers are first put into StoredTimeline. Several of the changing routes answer with
 * the revision the store returned, or null. No state is kept between requests.
 */
#include "api/project_timeline.h"

#include <nlohmann/json.hpp>

#include "domain/timeline/anchors.h"
#include "domain/timeline/positions.h"
#include "server/models/timeline_api.h"
#include "server/projects.h"
#include "api/store_error_answers.h"
#include "api/catalog.h"
#include "server/store_errors.h"
#include "server/timeline_store.h"
#include "server/timing_alignment.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/http_response.h"

namespace api {

namespace {

namespace tl = domain::timeline;
namespace tl_store = server::timeline_store;
using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

// Runs `work`, answering a missing project (or revision) with 404 `detail`.
template <class Work>
auto or_not_found(const char* detail, Work&& work) -> decltype(work()) {
  // The return type follows work(), so one wrapper serves projects, JSON values and whole
  // responses. NotFoundError alone is translated here; other exceptions pass through, which lets
  // an answer_store_errors placed around this call still see them.
  try {
    return work();
  } catch (const server::NotFoundError&) {
    throw HttpError(404, detail);
  }
}
constexpr const char* kProjectNotFound = "Project not found";

const std::string& project_id(const Request& r) { return r.path_param("project_id"); }

// The key is present even without a revision: the answer is then {"revision": null}, not an empty
// object.
json revision_answer(const std::optional<json>& revision) {
  return {{"revision", revision ? *revision : json(nullptr)}};
}

tl_store::IdSet id_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// The stored forms the timeline math takes.
struct StoredTimeline {
  // Empty arrays and an empty object rather than null, so the loops and lookups over them work for
  // a project that has none of these.
  json scenes = json::array(), effects = json::array(), tracks = json::array(), markers = json::object();
};

StoredTimeline stored_timeline(const server::models::ProjectData& project) {
  StoredTimeline out;
  json lists = tl_store::stored_timeline(project);
  // The lists are moved out, so `lists` must not be read for them again. The scenes have to be in
  // place before the marker load below, which takes out.scenes.
  out.scenes = std::move(lists["scenes"]);
  out.effects = std::move(lists["effects_tracks"]);
  out.tracks = std::move(lists["audio_tracks"]);
  // Read afresh: markers recorded since the last save count too.
  out.markers = server::projects::markers_json(server::projects::load_capture_markers(project.meta.id, out.scenes));
  return out;
}

// A missing key, a null or a text counts as 0.0; an integer such as 3 is read as 3.0.
double number_or_zero(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_number() ? it->get<double>() : 0.0;
}

server::models::TimelineResponse timeline_of(const server::models::ProjectData& project) {
  auto t = stored_timeline(project);
  // Has to run before the effects loop and the gap search below: its result is left in the lists
  // themselves, and both read the clips' start and duration from there.
  tl::layout_effects(t.scenes, t.effects, t.markers, tl::DEFAULT_TRANSITION_DURATION, t.tracks);
  server::models::TimelineResponse out;
  out.duration = tl::timeline_duration(t.scenes);
  for (const auto& [id, start] : tl::compute_scene_starts(t.scenes)) out.scene_starts[id] = start;
  for (const auto& b : tl::boundary_transitions(t.scenes)) out.boundaries.push_back({b.name, b.seconds});
  for (const auto& clip : t.effects) {
    server::models::TimelineEffectModel e;
    auto id = clip.value("id", json());
    // A text id is kept as it is, a missing or null one becomes "", and another JSON value is
    // written out as text, so the number 7 becomes "7".
    e.id = id.is_string() ? id.get<std::string>() : (id.is_null() ? "" : id.dump());
    e.start = number_or_zero(clip, "start");
    e.duration = number_or_zero(clip, "duration");
    if (clip.contains("duration_source") && clip["duration_source"].is_string())
      e.duration_source = clip["duration_source"].get<std::string>();
    // A null or missing anchor leaves e.anchor unset. An object that does not fit the anchor model
    // makes validate throw, which fails the whole view instead of dropping the one clip.
    if (clip.contains("anchor") && clip["anchor"].is_object())
      e.anchor = base::validate<server::models::EffectAnchorModel>(clip["anchor"]);
    out.effects.push_back(std::move(e));
  }
  for (const auto& [scene, marks] : t.markers.items())
    for (const auto& [marker, seconds] : marks.items()) out.markers[scene][marker] = seconds.get<double>();
  out.gaps = tl_store::gaps_from_laid_out_timeline(t.scenes, t.effects, t.tracks);
  return out;
}

// The apply's body is optional: none selects every fit change.
server::models::NarrationFitRequest fit_request(const Request& r) {
  // A body of nothing but blanks and line ends counts as absent, since parsing it as JSON would
  // fail. The default request leaves both id lists unset.
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  return base::validate<server::models::NarrationFitRequest>(r.json_body(), {"body"});
}

}  // namespace

void add_project_timeline_routes(tessarine_shared::Router& router) {
  // The explicit timing operations. A project holding scenes that cannot be
  // saved back is refused (422) rather than having them dropped.
  router.post("/timing/normalize", [](Request&) {
    json answer = json::array();
    // Projects are handled one after another, and the first error ends the request: those before
    // it have been through the operation, those after it have not. A project deleted between the
    // listing and its turn answers 404.
    for (const auto& project : server::projects::list_projects())
      answer.push_back(base::dump(answer_store_errors(422, [&] {
        return or_not_found(kProjectNotFound,
                            [&] { return server::projects::normalize_project_media_timing(project.id); });
      })));
    return tessarine_shared::json_response(answer);
  });
  using Operation = server::models::ProjectData (*)(const std::string&);
  // Three routes share one handler body and differ in the store function they call. or_not_found
  // sits inside answer_store_errors, so a missing project has already become a 404 before the 422
  // translation looks at the error.
  for (auto [path, operation] : std::initializer_list<std::pair<const char*, Operation>>{
           {"/{project_id}/timing/normalize", &server::projects::normalize_project_media_timing},
           {"/{project_id}/timing/align-speech", &server::projects::align_speech_end_to_end},
           {"/{project_id}/timing/align-scenes", &server::projects::align_visual_lane}}) {
    // `operation` is captured by value, because the loop variable is gone by the time a request
    // arrives.
    router.post(path, [operation](Request& r) {
      return tessarine_shared::json_response(base::dump(answer_store_errors(422, [&] {
        return or_not_found(kProjectNotFound, [&] { return operation(project_id(r)); });
      })));
    });
  }

  router.get("/{project_id}/timing/narration-fit/preview", [](Request& r) {
    return tessarine_shared::json_response(
        or_not_found(kProjectNotFound, [&] { return tl_store::preview_narration_fit(project_id(r)); }));
  });

  router.post("/{project_id}/timing/narration-fit/apply", [](Request& r) {
    auto body = fit_request(r);
    // An unset optional and an empty set are different requests: a list left out of the body stays
    // nullopt, while "change_ids": [] is passed on as a set with no ids.
    std::optional<tl_store::IdSet> changes, coverage;
    if (body.change_ids) changes = id_set(*body.change_ids);
    if (body.coverage_ids) coverage = id_set(*body.coverage_ids);
    return or_not_found(kProjectNotFound, [&] {
      auto revision = tl_store::apply_narration_fit(project_id(r), changes, coverage);
      json answer = revision_answer(revision);
      // Loaded after the apply, so the answer carries the project as the change left it and the
      // client needs no second request.
      answer["project"] = base::dump(server::projects::load_project(project_id(r)));
      return tessarine_shared::json_response(answer);
    });
  });

  router.get("/{project_id}/timeline", [](Request& r) {
    auto project = or_not_found(kProjectNotFound, [&] { return server::projects::load_project(project_id(r)); });
    return tessarine_shared::json_response(base::dump(timeline_of(project)));
  });

  router.get("/{project_id}/timeline/audio-alignment-preview", [](Request& r) {
    auto project = or_not_found(kProjectNotFound, [&] { return server::projects::load_project(project_id(r)); });
    auto t = stored_timeline(project);
    return tessarine_shared::json_response(tl::preview_audio_alignment(t.scenes, t.tracks, t.markers));
  });

  router.get("/{project_id}/timeline/revisions", [](Request& r) {
    return tessarine_shared::json_response(or_not_found(kProjectNotFound, [&] {
      // The loaded project is thrown away. The call is there for its NotFoundError, so that an
      // unknown id answers 404 before the revisions are listed.
      server::projects::load_project(project_id(r));
      return tl_store::list_timeline_revisions(project_id(r));
    }));
  });

  router.post("/{project_id}/timeline/audio-alignment/selected", [](Request& r) {
    auto body = base::validate<server::models::SelectedAudioAlignmentRequest>(r.json_body(), {"body"});
    // With no tracks selected there is nothing to apply: the answer is a null revision and the
    // store is not touched, so this path does not check that the project exists either.
    if (body.track_ids.empty()) return tessarine_shared::json_response(revision_answer(std::nullopt));
    return tessarine_shared::json_response(or_not_found(kProjectNotFound, [&] {
      return revision_answer(tl_store::apply_selected_audio_alignment(project_id(r), id_set(body.track_ids)));
    }));
  });

  router.get("/{project_id}/timeline/full-linked-reflow-preview", [](Request& r) {
    return tessarine_shared::json_response(
        or_not_found(kProjectNotFound, [&] { return tl_store::preview_full_linked_reflow(project_id(r)); }));
  });

  router.post("/{project_id}/timeline/full-linked-reflow", [](Request& r) {
    return tessarine_shared::json_response(or_not_found(
        kProjectNotFound, [&] { return revision_answer(tl_store::apply_full_linked_reflow(project_id(r))); }));
  });

  router.post("/{project_id}/timeline/baseline", [](Request& r) {
    return tessarine_shared::json_response(or_not_found(
        kProjectNotFound, [&] { return revision_answer(tl_store::save_timeline_baseline(project_id(r))); }));
  });

  router.post("/{project_id}/timeline/revisions/{revision_id}/restore", [](Request& r) {
    auto body = base::validate<server::models::TimelineRevisionRestoreRequest>(r.json_body(), {"body"});
    // Checked before the store is called, so a misspelt direction changes nothing.
    if (body.direction != "undo" && body.direction != "redo")
      throw HttpError(422, "direction must be 'undo' or 'redo'");
    // The store reports a missing project and a missing revision with the same error type, hence
    // one text naming both.
    auto project = or_not_found("Project or revision not found", [&] {
      return tl_store::restore_timeline_revision(project_id(r), r.path_param("revision_id"), body.direction);
    });
    return tessarine_shared::json_response(base::dump(project));
  });

  // View settings live in their own table: no project check, and the
  // project's updated_at is left alone.
  router.get("/{project_id}/timeline-prefs", [](Request& r) {
    return tessarine_shared::json_response(base::dump(server::projects::load_timeline_prefs(project_id(r))));
  });

  router.put("/{project_id}/timeline-prefs", [](Request& r) {
    auto prefs = base::validate<server::models::TimelinePrefs>(r.json_body(), {"body"});
    return tessarine_shared::json_response(base::dump(server::projects::save_timeline_prefs(project_id(r), prefs)));
  });
}

}  // namespace api
