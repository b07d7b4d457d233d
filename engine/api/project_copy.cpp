/*
 * Rewrites the spoken lines of a project and keeps a revision for each changed line, which can be
 * reviewed, undone or run again. A line is an effect clip or a talking-head scene, addressed by
 * id. Text reaches the project through write_texts: _apply_copy_text uses it for rewrites and undo
 * calls it directly. Rewrites are applied to the project first and recorded as revisions
 * afterwards. Freshly persisted rows have snake_case keys such as "line_id", while get_revision
 * gives "lineId", so the two shapes must not be mixed.
 */
#include "api/project_copy.h"

#include <map>
#include <stdexcept>

#include "base/record.h"
#include "server/copy_naturalization.h"
#include "server/projects.h"
#include "api/project_route_helpers.h"
#include "api/route_params.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/http_response.h"
#include "server/models/allowed_values.h"

namespace api {

namespace {

namespace cn = server::copy_naturalization;
using nlohmann::json;
using nlohmann::ordered_json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

constexpr const char* kRevisionNotFound = "Copy revision not found";
constexpr const char* kLineNotFound = "Copy line not found";

// Sets the text of the project's matching items on copies and saves them;
// nullopt (nothing written) when no item matched. `any_clip` lets every
// effect clip match, not only the speech clips.
std::optional<server::models::ProjectData> write_texts(const std::string& project_id,
                                                       server::models::ProjectData project,
                                                       const std::map<std::string, std::string>& texts, bool any_clip) {
  // Clips and scenes are tracked apart so that the update carries only the list that changed.
  bool clips_changed = false, scenes_changed = false;
  for (auto& clip : project.effects_tracks) {
    auto it = texts.find(clip.id);
    // The kind test guards rewrites, which must not put text on a clip that is not speech; undo
    // switches it off through any_clip.
    if (it == texts.end() || !(any_clip || server::models::is_speech_kind(clip.kind))) continue;
    clip.text = it->second;
    clips_changed = true;
  }
  for (auto& scene : project.scenes) {
    auto* head = std::get_if<server::models::TalkingHeadSceneModel>(&scene);
    if (!head) continue;
    auto it = texts.find(head->id);
    if (it == texts.end()) continue;
    head->text = it->second;
    scenes_changed = true;
  }
  if (!clips_changed && !scenes_changed) return std::nullopt;
  server::models::UpdateProjectRequest change;
  if (clips_changed) change.effects_tracks = project.effects_tracks;
  // Scenes go back only when one changed: a scene of a type the save cannot
  // write must not block a change to the clips.
  if (scenes_changed) change.scenes = savable(project.scenes);
  return with_project([&] { return server::projects::update_project(project_id, change); });
}

// The line's text in the project: the first effect clip with the id, else
// (no such clip, or its text is null) the first talking-head scene.
std::optional<std::string> line_text(const server::models::ProjectData& project, const std::string& line_id) {
  for (const auto& clip : project.effects_tracks)
    if (clip.id == line_id) {
      // A text that is present but empty is returned as "", and the scenes are not searched. rerun
      // treats that like a missing line.
      if (clip.text) return clip.text;
      break;
    }
  for (const auto& scene : project.scenes)
    if (auto* head = std::get_if<server::models::TalkingHeadSceneModel>(&scene); head && head->id == line_id)
      return head->text;
  return std::nullopt;
}

// A value of another type is ignored like a missing one, not refused.
std::optional<std::string> optional_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Turns a persisted row into the form the client gets, with camelCase keys. The row is const, so
// all five keys must be present in it.
ordered_json short_form(const ordered_json& stored) {
  ordered_json out;
  out["id"] = stored["revision_id"];
  out["lineId"] = stored["line_id"];
  out["originalText"] = stored["original_text"];
  out["appliedText"] = stored["applied_text"];
  out["findings"] = stored["findings"];
  return out;
}

ordered_json line_answer(const std::string& revision_id, const std::string& line_id, const std::string& text) {
  ordered_json out;
  out["revisionId"] = revision_id;
  out["lineId"] = line_id;
  out["text"] = text;
  return out;
}

ordered_json require_revision(const std::string& project_id, const std::string& revision_id) {
  auto revision = cn::get_revision(project_id, revision_id);
  if (!revision) throw HttpError(404, kRevisionNotFound);
  return *revision;
}

// A revision without a "changed" flag counts as unchanged. The list is taken by value, so its
// entries can be moved out.
std::vector<ordered_json> changed_only(std::vector<ordered_json> revisions) {
  std::vector<ordered_json> out;
  for (auto& r : revisions)
    if (r.value("changed", false)) out.push_back(std::move(r));
  return out;
}

// Unchanged lines are dropped at the start, so they are neither applied nor stored. With "apply"
// false the revisions are still stored and returned, but "project" stays null.
Response naturalize(Request& request) {
  const std::string& project_id = request.path_param("project_id");
  load_project_or_404(project_id);
  const json body = object_body(request);
  auto lines = body.find("lines");
  if (lines == body.end() || !lines->is_array()) throw HttpError(422, "lines must be an array");
  auto changed = changed_only(
      cn::naturalize_lines(*lines, optional_text(body, "brandVoice"), optional_text(body, "reasoningEffort")));
  ordered_json answer;
  answer["project"] = nullptr;
  // Saving comes before the revisions are persisted: if it throws, no revision claims a text that
  // was never applied.
  if (truth_value(body, "apply", true) && !changed.empty())
    answer["project"] = ordered_json(base::dump(_apply_copy_text(project_id, changed)));
  ordered_json stored = ordered_json::array();
  if (!changed.empty())
    for (const auto& row : cn::persist_revisions(project_id, changed)) stored.push_back(short_form(row));
  answer["revisions"] = std::move(stored);
  return tessarine_shared::ordered_json_response(answer);
}

// Puts back the text from before the revision, whatever the line holds now. The revision itself
// stays as it is.
Response undo(Request& request) {
  const std::string& project_id = request.path_param("project_id");
  const std::string& revision_id = request.path_param("revision_id");
  const ordered_json revision = require_revision(project_id, revision_id);
  const std::string line_id = revision["lineId"].get<std::string>();
  const std::string original = revision["originalText"].get<std::string>();
  // Any clip kind may match here, so a line can be restored even if its clip no longer counts as
  // speech.
  if (!write_texts(project_id, load_project_or_404(project_id), {{line_id, original}}, true)) throw HttpError(404, kLineNotFound);
  return tessarine_shared::ordered_json_response(line_answer(revision_id, line_id, original));
}

Response review(Request& request) {
  const std::string& project_id = request.path_param("project_id");
  const json body = object_body(request);
  auto status = body.find("review_status");
  if (status == body.end() || !status->is_string()) throw HttpError(422, "review_status is required");
  std::optional<ordered_json> updated;
  try {
    updated = cn::review_revision(project_id, request.path_param("revision_id"), status->get<std::string>(),
                                  optional_text(body, "review_note"));
  } catch (const std::invalid_argument& e) {
    // The store reports an unacceptable value by this exception and an unknown revision by an
    // empty result, hence 422 here and 404 below.
    throw HttpError(422, std::string(e.what()));
  }
  if (!updated) throw HttpError(404, kRevisionNotFound);
  return tessarine_shared::ordered_json_response(*updated);
}

// Rewrites the line's present text, not the text stored in the revision, so edits made since then
// are kept as the starting point. The old revision only supplies the line id.
Response rerun(Request& request) {
  const std::string& project_id = request.path_param("project_id");
  const std::string& revision_id = request.path_param("revision_id");
  const ordered_json revision = require_revision(project_id, revision_id);
  const server::models::ProjectData project = load_project_or_404(project_id);
  const std::string line_id = revision["lineId"].get<std::string>();
  const auto current = line_text(project, line_id);
  if (!current || current->empty()) throw HttpError(404, kLineNotFound);
  auto rewritten =
      cn::naturalize_lines(json::array({{{"id", line_id}, {"text", *current}, {"source", "ai_generated"}}}),
                           std::nullopt, std::nullopt);
  // Nothing new was produced, so nothing is saved and the answer carries the old revision's id
  // with the current text.
  if (rewritten.empty() || !rewritten[0].value("changed", false))
    return tessarine_shared::ordered_json_response(line_answer(revision_id, line_id, *current));
  const server::models::ProjectData saved = _apply_copy_text(project_id, rewritten);
  const auto stored = cn::persist_revisions(project_id, rewritten);
  // The id is that of the new revision. The text is read back from the saved project, so it shows
  // what the line really holds, even if no item accepted the rewrite.
  return tessarine_shared::ordered_json_response(
      line_answer(stored[0]["revision_id"].get<std::string>(), line_id, line_text(saved, line_id).value_or("")));
}

}  // namespace

server::models::ProjectData _apply_copy_text(const std::string& project_id,
                                             const std::vector<ordered_json>& revisions) {
  // Loads the project again, so that changes saved while the rewrite ran are not lost.
  server::models::ProjectData project = server::projects::load_project(project_id);
  std::map<std::string, std::string> texts;
  for (const auto& r : revisions)
    if (r.value("changed", false) && r.contains("id") && r["id"].is_string() && r.contains("applied_text") &&
        r["applied_text"].is_string())
      texts.emplace(r["id"].get<std::string>(), r["applied_text"].get<std::string>());
  auto saved = write_texts(project_id, project, texts, false);
  // With no matching item nothing was saved, and the project is returned as loaded.
  return saved ? *saved : project;
}

void add_project_copy_routes(tessarine_shared::Router& router) {
  router.post("/{project_id}/copy/naturalize", naturalize);
  router.get("/{project_id}/copy/revisions", [](Request& request) {
    const std::string& project_id = request.path_param("project_id");
    // Called for its 404, so an unknown project is not answered with an empty list.
    load_project_or_404(project_id);
    ordered_json answer = ordered_json::array();
    for (auto& r : cn::list_revisions(project_id)) answer.push_back(std::move(r));
    return tessarine_shared::ordered_json_response(answer);
  });
  router.get("/{project_id}/copy/review-summary", [](Request& request) {
    const std::string& project_id = request.path_param("project_id");
    load_project_or_404(project_id);
    return tessarine_shared::ordered_json_response(cn::review_summary(project_id));
  });
  router.get("/{project_id}/copy/rollout-gate", [](Request& request) {
    const std::string& project_id = request.path_param("project_id");
    load_project_or_404(project_id);
    ordered_json summary = cn::review_summary(project_id);
    // The summary decides: a project that is not ready gets a 409 with the reason, and one that is
    // ready gets the summary itself.
    if (!summary["readyForRollout"].get<bool>())
      throw HttpError(409, json{{"code", "copy_review_required"}, {"reason", summary["gateReason"]}});
    ordered_json answer;
    answer["ready"] = true;
    answer["summary"] = std::move(summary);
    return tessarine_shared::ordered_json_response(answer);
  });
  router.post("/{project_id}/copy/revisions/{revision_id}/undo", undo);
  router.post("/{project_id}/copy/revisions/{revision_id}/review", review);
  router.post("/{project_id}/copy/revisions/{revision_id}/rerun", rerun);
}

}  // namespace api
