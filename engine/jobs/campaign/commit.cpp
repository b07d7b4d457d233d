/*
 * Turns a compiled result into a stored project and undoes the work if a step fails. The project
 * is created first because its id is part of each composition id; the compositions follow, since
 * saving them rewrites the clips that the timeline write then stores. The alignment steps run
 * last, on the project as written. The ids of saved compositions are collected along the way so
 * that the rollback knows what to delete.
 */
#include "jobs/campaign/commit.h"

#include <algorithm>

#include "base/text.h"
#include "server/hyperframes_store.h"
#include "server/media_references.h"
#include "server/models/project.h"
#include "server/projects.h"
#include "server/timing_alignment.h"

namespace jobs::campaign {

namespace {

using json = nlohmann::json;

// Makes brand names comparable: " My Brand " and "my-brand" both give "my-brand". Each inner blank
// becomes its own dash, so two blanks in a row give two dashes.
std::string normalised(const std::string& text) {
  std::string out;
  for (char c : base::ascii_lower(strip(text))) out += (c == ' ' || c == '\t') ? '-' : c;
  return out;
}

// Reads null or any other non-text value as "", so a missing field compares like an empty one.
std::string text_of(const ojson& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Pairs each HyperFrames clip with its scene record by scene id; a clip without a record is left
// alone. A panel still waiting for generation has a null composition and a null block, so it gets
// a composition with an empty block_name under its usual id.
void materialise_compositions(CompileResult& result, const std::string& project_id,
                              const std::optional<std::string>& brand_id, std::vector<std::string>& saved_ids) {
  for (auto& clip : result.effects_tracks) {
    if (text_of(clip.value("kind", ojson())) != "hyperframes") continue;
    const std::string scene_id = text_of(clip.value("scene_id", ojson()));
    auto record = std::find_if(result.hyperframes_scenes.begin(), result.hyperframes_scenes.end(),
                               [&](const ojson& r) { return text_of(r.value("id", ojson())) == scene_id; });
    if (record == result.hyperframes_scenes.end()) continue;
    const std::string block = text_of(record->value("block_name", ojson()));
    const ojson& named = clip.value("composition", ojson());
    // A panel that names an existing composition keeps it.
    if (!named.is_null() && text_of(named) != block) continue;
    ojson variables = record->value("variables", ojson::object());
    // An empty schema means nothing is known about the block's variables, so they are all kept;
    // otherwise the undeclared ones are dropped.
    if (auto declared = _resolve_block_variable_schema(block); !declared.empty()) {
      ojson kept = ojson::object();
      for (const auto& [id, value] : variables.items())
        if (declared.count(id)) kept[id] = value;
      variables = std::move(kept);
    }
    const std::string comp_id = project_id + "-" + scene_id;
    ojson document{{"id", comp_id},
                   {"block_name", block},
                   {"name", result.project_name + " — " + scene_id},
                   {"brand_id", brand_id ? ojson(*brand_id) : ojson(nullptr)},
                   {"variables", variables}};
    auto saved = server::hyperframes_store::upsert_hyperframes_composition(std::move(document), comp_id);
    // Recorded only after the save succeeded and before the clip is touched, so a later failure
    // still finds this composition to delete.
    saved_ids.push_back(comp_id);
    clip["composition"] = saved.value("id", comp_id);
  }
}

}  // namespace

std::optional<std::string> _resolve_brand_id(const std::optional<std::string>& brand) {
  if (!brand || brand->empty()) return std::nullopt;
  const std::string wanted = normalised(*brand);
  // Both tests run on each node in turn, so an earlier node that matches by name wins over a later
  // one that matches by id.
  for (const auto& node : server::hyperframes_store::list_hyperframes_brands())
    if (node.id == *brand || normalised(node.name) == wanted) return node.id;
  return std::nullopt;
}

std::optional<std::pair<int, int>> resolution_size(const std::string& resolution) {
  auto x = resolution.find('x');
  if (x == std::string::npos) return std::nullopt;
  std::string w = base::trim(resolution.substr(0, x)), h = base::trim(resolution.substr(x + 1));
  // At most six digits per part keeps stoi within int. "1080x1920" gives 1080 and 1920;
  // "1080x1920x2" gives nullopt because the second part is then "1920x2".
  if (!base::is_digits(w) || !base::is_digits(h) || w.size() > 6 || h.size() > 6) return std::nullopt;
  return std::pair{std::stoi(w), std::stoi(h)};
}

std::string commit_campaign(CompileResult& result, const CommitOptions& options) {
  server::models::CreateProjectRequest request;
  request.name = result.project_name;
  request.voice = result.voice;
  if (options.with_avatar_profile) request.default_avatar_profile = result.default_avatar_profile;
  request.brand_id = options.brand_id;
  // Stays outside the try block: if the creation itself throws, there is no project id to roll
  // back.
  const std::string project_id = server::projects::create_project(request).meta.id;

  // A commit that fails half way leaves no half-made project behind: the
  // project and the compositions saved for it go, and the error passes on.
  std::vector<std::string> saved_ids;
  try {
    // The commit saves a project like any other save, so a confined engine
    // refuses what it would refuse there, before anything more is written.
    if (auto refusal = server::media_references::first_refused(json(result.scenes), json(result.audio_tracks),
                                                                server::projects::get_assets_dir(project_id)))
      server::media_references::refuse_save(*refusal, {});
    // Must come before the timeline write, which stores the composition ids set on the clips here.
    materialise_compositions(result, project_id, options.brand_id, saved_ids);

    // An unreadable resolution is treated as landscape: the commit must not fail on it.
    auto size = resolution_size(result.output_resolution);
    // Only a height strictly above the width is vertical, so 1080x1080 counts as landscape.
    const bool vertical = size && size->second > size->first;
    server::projects::write_timeline_and_storyboard(project_id, json(result.scenes), json(result.audio_tracks),
                                            json(result.effects_tracks), result.output_resolution,
                                            result.storyboard_source, options.captions_when_vertical && vertical,
                                            "word_pop");
    if (options.tidy) {
      server::projects::align_speech_end_to_end(project_id);
      // The limit is 30 seconds for vertical cuts and 60 otherwise: a 45 second cut has its visual
      // lane closed at 1920x1080 but not at 1080x1920. The duration is the one the compile
      // computed, not one measured after the speech alignment.
      if (vertical ? result.total_duration <= 30.0 : result.total_duration <= 60.0)
        server::projects::align_visual_lane(project_id);
    }
  } catch (...) {
    // Best effort: the commit's own error is the one the caller must see.
    for (const auto& comp_id : saved_ids) {
      // Each delete has its own try block, so one that fails does not keep the remaining
      // compositions or the project from being deleted.
      try {
        server::hyperframes_store::delete_hyperframes_composition(comp_id);
      } catch (const std::exception&) {
      }
    }
    try {
      server::projects::delete_project(project_id);
    } catch (const std::exception&) {
    }
    // Rethrows the error that started the rollback; errors from the deletes were already handled
    // inside their own blocks.
    throw;
  }
  return project_id;
}

}  // namespace jobs::campaign
