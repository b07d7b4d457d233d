/*
 * Compiles a storyboard into a campaign and, when asked, saves it as a project and has its media,
 * scenes and narration made in the background. compile naturalises the voice-over lines, feeds the
 * changed ones back as overrides, and ends in a dry-run answer or in a commit followed by job
 * dispatch. regenerate recompiles a campaign folder and dispatches chosen scenes for an existing
 * project. Background jobs get copies of their data because they can outlive the request. The
 * remaining routes naturalise or score loose lines of copy and return a saved storyboard.
 */
#include "api/campaigns.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "server/copy_evaluation.h"
#include "server/copy_naturalization.h"
#include "server/media.h"
#include "server/projects.h"
#include "api/project_timeline.h"
#include "api/route_params.h"
#include "jobs/campaign/background_pool.h"
#include "jobs/campaign/campaign_generate.h"
#include "jobs/campaign/campaign_media.h"
#include "jobs/campaign/commit.h"
#include "jobs/campaign/compile.h"
#include "jobs/campaign/narration_rewrite.h"
#include "api/campaigns_testing.h"
#include "api/media_generation.h"
#include "server/store_errors.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/http_response.h"

namespace api {

namespace {

namespace fs = std::filesystem;
namespace campaign = jobs::campaign;
using ::jobs::campaign::BackgroundPool;
namespace cn = server::copy_naturalization;
using nlohmann::json;
using nlohmann::ordered_json;
using ojson = nlohmann::ordered_json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

constexpr const char* kNoProject = "no project with that id";

// A refused media request is answered 422; the media jobs' refusals keep
// their own statuses and details.
template <class Work>
auto answering_media_requests(Work&& work) -> decltype(work()) {
  // Serves both the check, which returns nothing, and the dispatch, which returns the targets: C++
  // allows returning a void call, so one wrapper fits both.
  try {
    return answering_media_job_errors(std::forward<Work>(work));
  } catch (const campaign::MediaRequestRefused& e) {
    throw HttpError(422, std::string(e.what()));
  }
}

// Guards generation_tier, which request threads copy while set_generation_problem_tier may be
// replacing it.
std::mutex tier_mutex;
campaign::campaign_generate::ProblemTier generation_tier;

// Returns a copy, so the lock is released before a job uses the tier.
campaign::campaign_generate::ProblemTier current_tier() {
  std::lock_guard lock(tier_mutex);
  return generation_tier;
}

// A missing key, a null and a value of another type all read as nullopt without an error:
// {"project_name": 5} counts as no name.
std::optional<std::string> optional_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The fallback replaces a missing or non-string value but not an empty string, which is how
// plain_file_name gets to see and refuse "".
std::string text_or(const json& body, const char* key, const std::string& fallback) {
  auto value = optional_text(body, key);
  return value ? *value : fallback;
}

// A file name taken from outside names a file directly inside the campaign
// folder, nothing else.
std::string plain_file_name(const json& body, const char* key, const std::string& fallback) {
  const std::string name = text_or(body, key, fallback);
  // Separators of both styles are refused on every platform, so "sub/SCRIPT.md" and
  // "sub\SCRIPT.md" each answer 422, as do "", "." and "..".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || fs::path(name).is_absolute())
    throw HttpError(422, std::string(key) + " must be a plain file name");
  return name;
}

// A campaign folder and the names of three files directly inside it. The names have passed
// plain_file_name; whether the files exist is not checked when this is filled.
struct CampaignFiles {
  fs::path dir;
  std::string storyboard, script, brief;
};

// A confined engine reads campaigns only inside its allowed folders, and says
// so before it looks whether the folder exists: no answer tells a client
// what lies outside them.
CampaignFiles campaign_files(const json& body, const std::string& directory) {
  if (!server::media_path_allowed(directory))
    throw HttpError(403, "campaign_dir must lie inside an allowed asset folder; '" + base::clean_name(directory) +
                             "' lies outside them.");
  std::error_code ec;
  // With an error_code, is_directory returns false on a filesystem error instead of throwing, so a
  // folder that cannot be examined also answers 404.
  if (!fs::is_directory(directory, ec)) throw HttpError(404, "no campaign directory at " + directory);
  return {directory, plain_file_name(body, "storyboard_file", "STORYBOARD.16x9.md"),
          plain_file_name(body, "script_file", "SCRIPT.md"), plain_file_name(body, "brief_file", "BRIEF.md")};
}

// The storyboard's voice-over lines naturalised: the revisions (one per
// panel with a voiceover) and, for the changed ones, the panel overrides.
struct Naturalised {
  std::vector<ordered_json> revisions;
  // Keyed by panel index, while the line ids count one higher: index 0 belongs to
  // "panel-1-voiceover".
  campaign::VoiceoverOverrides overrides;
  // The pointers lead into board.panels. They hold only while board is left unchanged, and a copy
  // of this struct would still point into the board of its source.
  std::map<std::string, const campaign::Panel*> panel_of_line;
  // Owns the panels that panel_of_line refers to, so it has to live as long as that map is read.
  campaign::StoryboardManifest board;
};

// Fills `out` in place, because panel_of_line must point into the very board the caller keeps. The
// board is parsed first and not touched after the first pointer is taken.
void naturalise_storyboard(Naturalised& out, const std::string& storyboard, const json& body) {
  out.board = campaign::parse_storyboard(storyboard);
  json lines = json::array();
  std::vector<const campaign::Panel*> panels;
  for (const auto& panel : out.board.panels) {
    // Silent panels are skipped, so a position in `lines` is not a panel index. If only panels 0
    // and 2 speak, position 1 is panel 2 with the id "panel-3-voiceover". `panels` grows in step
    // with `lines` to keep that link.
    if (!panel.voiceover || panel.voiceover->empty()) continue;
    const std::string id = "panel-" + std::to_string(panel.index + 1) + "-voiceover";
    lines.push_back({{"id", id},
                     {"text", *panel.voiceover},
                     {"source", panel.voiceover_source.value_or("human_authored")}});
    panels.push_back(&panel);
  }
  out.revisions =
      cn::naturalize_lines(lines, optional_text(body, "brand_voice"), optional_text(body, "reasoning_effort"));
  // panels[i] is the right panel only if naturalize_lines returns one revision per line, in the
  // order the lines were sent.
  for (size_t i = 0; i < out.revisions.size(); ++i) {
    out.panel_of_line[out.revisions[i]["id"].get<std::string>()] = panels[i];
    // Unchanged lines get no override, so their panels compile with the storyboard's own words.
    if (out.revisions[i].value("changed", false))
      out.overrides[panels[i]->index] = out.revisions[i]["applied_text"].get<std::string>();
  }
}

// The answer's keys from the result; `take` moves the lists out (a dry run
// needs the result no more), else they are copied.
ordered_json compile_answer(campaign::CompileResult& r, bool take) {
  // Moving leaves the list null in the result, so with `take` set the caller may no longer read it
  // there. A commit still needs the lists, hence the copy.
  auto list = [take](ojson& value) { return take ? std::move(value) : value; };
  // Both read the lists: taken before anything moves.
  std::vector<std::string> blockers = r.commit_blockers();
  std::string summary = r.summary();
  ordered_json a;
  a["ok"] = r.ok();
  a["project_name"] = r.project_name;
  // An unset brand or voice is written as null, so the key is present either way.
  a["brand"] = r.brand ? ordered_json(*r.brand) : ordered_json(nullptr);
  a["voice"] = r.voice ? ordered_json(*r.voice) : ordered_json(nullptr);
  a["output_resolution"] = r.output_resolution;
  a["render_profiles"] = r.render_profiles;
  a["total_duration"] = r.total_duration;
  a["scenes"] = list(r.scenes);
  a["effects_tracks"] = list(r.effects_tracks);
  a["audio_tracks"] = list(r.audio_tracks);
  a["capture_documents"] = list(r.capture_documents);
  a["hyperframes_scenes"] = list(r.hyperframes_scenes);
  a["generation_requests"] = list(r.generation_requests);
  a["narration_rewrite_requests"] = list(r.narration_rewrite_requests);
  a["voice_lines"] = list(r.voice_lines);
  a["commit_blockers"] = std::move(blockers);
  ordered_json warnings = ordered_json::array();
  for (const auto& w : r.warnings) warnings.push_back(w.text());
  a["warnings"] = std::move(warnings);
  a["errors"] = r.errors;
  a["summary"] = std::move(summary);
  return a;
}

// Puts the whole compile answer beside the message in the 422 detail. `errors`, when given,
// replaces the compile's own "errors" entry; nullopt keeps it. Callers rely on this function not
// returning.
[[noreturn]] void refuse(const ordered_json& answer, const std::optional<std::vector<std::string>>& errors) {
  ordered_json detail;
  detail["message"] = "compile refused";
  for (const auto& [key, value] : answer.items()) detail[key] = value;
  if (errors) detail["errors"] = *errors;
  throw HttpError(422, json(detail));
}

bool has_id(const ojson& items, const std::string& id, const char* type = nullptr) {
  return std::any_of(items.begin(), items.end(), [&](const ojson& item) {
    // An item without an id or type yields null here, which equals no string, so it counts as no
    // match.
    return item.value("id", ojson()) == id && (!type || item.value("type", ojson()) == type);
  });
}

// The compiled item that carries a panel's spoken text, so undo and rerun
// find it: the presenter clip, else the talking-head scene, else the line.
std::string stored_line_id(const campaign::CompileResult& r, const campaign::Panel* panel, const std::string& line_id) {
  if (!panel) return line_id;
  // For scene id "s1", an effect "s1-pip" is used first, then a talking_head scene "s1"; with
  // neither, an id such as "panel-1-voiceover" stays as it is.
  const std::string scene_id = campaign::panel_scene_id(*panel);
  if (has_id(r.effects_tracks, scene_id + "-pip")) return scene_id + "-pip";
  if (has_id(r.scenes, scene_id, "talking_head")) return scene_id;
  return line_id;
}

ordered_json generation_targets(const std::string& project_id, const ojson& requests) {
  ordered_json targets = ordered_json::array();
  for (const auto& request : requests) {
    const std::string scene_id = request.value("scene_id", "");
    // The composition id is computed, not looked up, because the job may not have started yet:
    // project "p1" and scene "s2" give "p1-s2".
    targets.push_back(ordered_json{{"scene_id", scene_id}, {"composition_id", project_id + "-" + scene_id}});
  }
  return targets;
}

// "dispatched" means handed to the background, not finished; callers add what the job was asked to
// produce.
ordered_json dispatched(const std::string& project_id) {
  ordered_json out;
  out["status"] = "dispatched";
  out["project_id"] = project_id;
  return out;
}

// The job captures copies, because the request's data is gone by the time it may run. The tier is
// read at submission, so a later change does not affect a job already queued.
void submit_generation(BackgroundPool& pool, const std::string& project_id, const ojson& requests,
                       const std::optional<std::string>& brand_id, const std::string& project_name) {
  ::jobs::campaign::submit_background_job(pool, [project_id, requests = json(requests), brand_id, project_name,
                                                tier = current_tier()] {
    campaign::campaign_generate::run_campaign_generation(project_id, requests, brand_id, project_name, tier);
  });
}

Response compile(BackgroundPool& pool, Request& request) {
  const json body = object_body(request);
  json media_requests = json::array();
  // An explicit null counts as no media requests; any other value that is not an array is refused.
  if (auto it = body.find("media_requests"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) throw HttpError(422, "media_requests must be an array");
    media_requests = *it;
  }
  // The defaults write nothing: a body holding just a storyboard is naturalised and compiled as a
  // dry run. Saving needs dry_run false, and starting jobs needs generate true as well.
  const bool dry_run = truth_value(body, "dry_run", true);
  const bool naturalize = truth_value(body, "naturalize_copy", true);
  const bool allow_stubs = truth_value(body, "allow_stubs", false);
  const bool generate = truth_value(body, "generate", false);
  const auto project_name = optional_text(body, "project_name");
  const std::string storyboard = text_or(body, "storyboard", "");
  const std::string campaign_dir = text_or(body, "campaign_dir", "");

  // Lives to the end of the function, because the panel pointers inside it are read again after
  // the commit.
  Naturalised natural;
  campaign::CompileResult result;
  // An inline storyboard wins when both sources are sent; campaign_dir is then not looked at.
  if (!storyboard.empty()) {
    if (naturalize) naturalise_storyboard(natural, storyboard, body);
    result = campaign::compile_campaign(storyboard, optional_text(body, "script"), project_name,
                                        optional_text(body, "brief"), natural.overrides);
  } else if (!campaign_dir.empty()) {
    const CampaignFiles files = campaign_files(body, campaign_dir);
    std::error_code ec;
    // The storyboard is read here just for naturalisation. If it is missing or unreadable, the
    // overrides stay empty and compile_campaign_from_dir deals with the file itself.
    if (naturalize && fs::is_regular_file(files.dir / files.storyboard, ec))
      if (auto text = base::read_text(files.dir / files.storyboard)) naturalise_storyboard(natural, *text, body);
    result = campaign::compile_campaign_from_dir(files.dir, files.storyboard, files.script, files.brief, project_name,
                                                 natural.overrides);
  } else {
    throw HttpError(422, "provide either `storyboard` markdown or a `campaign_dir`");
  }

  // On a dry run this moves the lists out of `result`, so the code up to the dry-run return may
  // use only its other fields, such as the brand.
  ordered_json answer = compile_answer(result, dry_run);
  // Holds copies, so the ids rewritten after the commit do not alter the "revisions" in the
  // answer, which keep their panel line ids.
  std::vector<ordered_json> changed;
  for (const auto& revision : natural.revisions)
    if (revision.value("changed", false)) changed.push_back(revision);
  answer["copy_naturalization"] = ordered_json{{"changed", changed.size()}, {"revisions", natural.revisions}};
  if (!media_requests.empty()) answer["media_requests"] = media_requests;

  const auto brand_id = campaign::_resolve_brand_id(result.brand);
  // A brand that is named but matches no node is only a warning on a dry run. On a commit it also
  // becomes a blocker.
  std::optional<std::string> brand_blocker;
  if (result.brand && !result.brand->empty() && !brand_id) {
    brand_blocker = "brand " + campaign::quoted_form(*result.brand) + " does not match any hyperframes brand node";
    answer["warnings"].push_back(*brand_blocker);
  }
  if (dry_run) {
    answer["committed"] = false;
    return tessarine_shared::ordered_json_response(answer);
  }
  if (!result.ok()) refuse(answer, std::nullopt);
  // allow_stubs waives the compile's own blockers. The brand blocker is appended afterwards, so it
  // still stops the commit.
  std::vector<std::string> blockers = allow_stubs ? std::vector<std::string>{} : result.commit_blockers();
  if (brand_blocker) blockers.push_back(*brand_blocker);
  if (!blockers.empty()) refuse(answer, blockers);
  // Every media request is checked before anything is written, so a bad one
  // creates no project (and a retry no duplicate).
  if (generate)
    for (const auto& media_request : media_requests) answering_media_requests([&] { campaign::validate_media_request(media_request); });

  campaign::CommitOptions options;
  options.brand_id = brand_id;
  // The commit precedes every dispatch, because the jobs need the project id it returns. It also
  // updates `result`, so the steps below see the saved form.
  const std::string project_id = campaign::commit_campaign(result, options);
  answer["effects_tracks"] = result.effects_tracks;  // the clips now name their saved compositions
  answer["committed"] = true;
  answer["project_id"] = project_id;

  if (generate && !media_requests.empty()) {
    ordered_json media = dispatched(project_id);
    media["targets"] = answering_media_requests([&] { return campaign::dispatch_media_requests(project_id, media_requests); });
    answer["media_generation"] = std::move(media);
  }
  if (!changed.empty()) {
    for (auto& revision : changed) {
      const std::string line_id = revision["id"].get<std::string>();
      auto panel = natural.panel_of_line.find(line_id);
      // The revision moves from its storyboard line id to the id of the compiled item. This has to
      // happen before persist_revisions, since undo and rerun look the text up under the stored
      // id.
      revision["id"] = stored_line_id(result, panel == natural.panel_of_line.end() ? nullptr : panel->second, line_id);
    }
    answer["copy_naturalization"]["stored"] = cn::persist_revisions(project_id, changed);
  }
  // These requests came out of the compile itself, unlike media_requests, which the client sent in
  // the body; either kind can be present without the other.
  if (generate && !result.generation_requests.empty()) {
    submit_generation(pool, project_id, result.generation_requests, brand_id, result.project_name);
    ordered_json generation = dispatched(project_id);
    generation["targets"] = generation_targets(project_id, result.generation_requests);
    answer["generation"] = std::move(generation);
  }
  if (generate && !result.narration_rewrite_requests.empty()) {
    // Without a resolved brand, the rewrites take their direction from the fallback id given here,
    // whereas submit_generation above receives the unset brand id unchanged.
    const auto direction =
        campaign::campaign_generate::_resolve_brand_direction(brand_id ? brand_id : std::optional<std::string>("tessarine"));
    // An empty design text becomes nullopt, so the rewrites see no brand voice instead of a blank
    // one.
    const std::optional<std::string> brand_voice =
        direction.design.empty() ? std::nullopt : std::optional<std::string>(direction.design);
    ::jobs::campaign::submit_background_job(
        pool, [project_id, requests = json(result.narration_rewrite_requests), name = result.project_name,
               scenes = json(result.scenes), effects = json(result.effects_tracks), story = result.storyboard_source,
               brand_voice] {
      // Everything used here was copied into the lambda, because `result` and the request no
      // longer exist once the handler has returned.
      campaign::narration_rewrite::run_narration_rewrites(project_id, requests, name, std::nullopt, scenes, effects,
                                                          story, brand_voice, calibrated_timing);
    });
    ordered_json rewrites = dispatched(project_id);
    ordered_json clip_ids = ordered_json::array();
    // Each request adds one entry, null when it names no clip, so positions match the request
    // list.
    for (const auto& r : result.narration_rewrite_requests) clip_ids.push_back(r.value("clip_id", ojson()));
    rewrites["clip_ids"] = std::move(clip_ids);
    answer["narration_rewrites"] = std::move(rewrites);
  }
  return tessarine_shared::ordered_json_response(answer);
}

// "[" + the quoted forms joined with ", " + "]".
std::string quoted_list(const std::set<std::string>& items) {
  std::string out = "[";
  // `out` already holds "[", so a size above 1 means an item was written and a separator is due.
  // An empty set gives "[]", and the set itself keeps the items sorted and free of duplicates.
  for (const auto& item : items) out += (out.size() > 1 ? ", " : "") + campaign::quoted_form(item);
  return out + "]";
}

Response regenerate(BackgroundPool& pool, Request& request) {
  const std::string& project_id = request.path_param("project_id");
  try {
    // Loaded only to learn whether the project exists; the result is dropped. This runs before the
    // body is read, so an unknown project answers 404 whatever the body holds.
    server::projects::load_project(project_id);
  } catch (const server::NotFoundError&) {
    throw HttpError(404, kNoProject);
  }
  const json body = object_body(request);
  const std::string campaign_dir = text_or(body, "campaign_dir", "");
  // Repeated ids collapse in the set and entries that are not strings are skipped. A scene_ids
  // that is no array leaves the set empty and is refused below.
  std::set<std::string> wanted;
  if (auto it = body.find("scene_ids"); it != body.end() && it->is_array())
    for (const auto& id : *it)
      if (id.is_string()) wanted.insert(id.get<std::string>());
  if (campaign_dir.empty() || wanted.empty())
    throw HttpError(422, "provide both `campaign_dir` and a non-empty `scene_ids` list");
  const CampaignFiles files = campaign_files(body, campaign_dir);
  // Compiled without overrides or a project name, so the panels carry the storyboard's own
  // wording. Nothing is committed; the result supplies the generation requests and the names that
  // go with them.
  const campaign::CompileResult result =
      campaign::compile_campaign_from_dir(files.dir, files.storyboard, files.script, files.brief);
  ojson kept = ojson::array();
  std::set<std::string> available;
  for (const auto& r : result.generation_requests) {
    const std::string scene_id = r.value("scene_id", "");
    available.insert(scene_id);
    // Wanted ids without a pending panel are dropped: asking for s1 and s9 when s1 and s2 are
    // pending keeps s1. The answer's targets show what was accepted, and only an empty match is
    // refused.
    if (wanted.count(scene_id)) kept.push_back(r);
  }
  if (kept.empty())
    throw HttpError(422, "none of " + quoted_list(wanted) + " match a generate-pending panel; available: " +
                             quoted_list(available));
  const auto brand_id = campaign::_resolve_brand_id(result.brand);
  submit_generation(pool, project_id, kept, brand_id, result.project_name);
  ordered_json answer = dispatched(project_id);
  answer["targets"] = generation_targets(project_id, kept);
  return tessarine_shared::ordered_json_response(answer);
}

// A storyboard the parser refuses outright (YAML aliases) answers 422 with
// the line it names.
tessarine_shared::Handler refusing_storyboards(tessarine_shared::Handler handler) {
  // The handler is moved into the wrapper and lives as long as the route. Exceptions other than
  // StoryboardRefused, such as the handlers' own HttpErrors, pass through unchanged.
  return [handler = std::move(handler)](Request& request) {
    try {
      return handler(request);
    } catch (const campaign::StoryboardRefused& e) {
      throw HttpError(422, std::string("storyboard ") + e.what());
    }
  };
}

json lines_of(const json& body) {
  auto it = body.find("lines");
  if (it == body.end() || !it->is_array()) throw HttpError(422, "lines must be an array");
  // Returns a copy, which matters to evaluate_copy: it passes a temporary body that is gone after
  // the call.
  return *it;
}

Response naturalize_copy(Request& request) {
  const json body = object_body(request);
  const json lines = lines_of(body);
  // The options are spelled in camel case on this route, while compile reads brand_voice and
  // reasoning_effort.
  auto revisions = cn::naturalize_lines(lines, optional_text(body, "brandVoice"), optional_text(body, "reasoningEffort"));
  ordered_json answer;
  answer["lines"] = revisions;
  answer["changed"] = std::count_if(revisions.begin(), revisions.end(),
                                    [](const ordered_json& r) { return r.value("changed", false); });
  return tessarine_shared::ordered_json_response(answer);
}

// The first of the two spellings that holds text; null and absence read as "".
std::string either(const json& line, const char* snake, const char* camel) {
  // Being a string is what counts, not being non-empty: with "original_text" set to "" and
  // "originalText" set to "Hi", the result is "".
  for (const char* key : {snake, camel})
    if (auto value = optional_text(line, key)) return *value;
  return "";
}

Response evaluate_copy(Request& request) {
  const json lines = lines_of(object_body(request));
  std::vector<ordered_json> evaluations;
  for (const auto& line : lines) {
    // Entries that are not objects are skipped, so there can be fewer evaluations than lines. The
    // copied id lets a client match them up.
    if (!line.is_object()) continue;
    ordered_json row;
    row["id"] = text_or(line, "id", "");
    const ordered_json evaluation = server::copy_evaluation::evaluate_candidate(
        either(line, "original_text", "originalText"), either(line, "candidate_text", "candidateText"));
    // The evaluation's keys follow "id" in their own order, in the same flat row.
    for (const auto& [key, value] : evaluation.items()) row[key] = value;
    evaluations.push_back(std::move(row));
  }
  ordered_json answer;
  answer["evaluations"] = evaluations;
  answer["summary"] = server::copy_evaluation::summarize_evaluations(evaluations);
  return tessarine_shared::ordered_json_response(answer);
}

}  // namespace

namespace campaigns_testing {

// Takes effect for jobs submitted afterwards, since submit_generation copies the tier into each
// job.
void set_generation_problem_tier(jobs::campaign::campaign_generate::ProblemTier tier) {
  std::lock_guard lock(tier_mutex);
  generation_tier = std::move(tier);
}

}  // namespace campaigns_testing

// The compile and regenerate handlers keep a reference to `pool`, so it must outlive the router.
tessarine_shared::Router campaigns_router(BackgroundPool& pool) {
  tessarine_shared::Router router("/campaigns", "campaigns");
  router.post("/naturalize-copy", naturalize_copy);
  router.post("/evaluate-copy", evaluate_copy);
  // Only the two routes that parse a storyboard need the refusing_storyboards wrapper.
  router.post("/compile", refusing_storyboards([&pool](Request& request) { return compile(pool, request); }));
  router.get("/{project_id}/storyboard", [](Request& request) {
    const std::string& project_id = request.path_param("project_id");
    auto source = server::projects::get_storyboard_source(project_id);
    // Only an absent source is a 404; a source that is present but empty is answered as it stands.
    if (!source) throw HttpError(404, kNoProject);
    ordered_json answer;
    answer["project_id"] = project_id;
    answer["storyboard_source"] = *source;
    return tessarine_shared::ordered_json_response(answer);
  });
  router.post("/{project_id}/regenerate",
              refusing_storyboards([&pool](Request& request) { return regenerate(pool, request); }));
  return router;
}

}  // namespace api
