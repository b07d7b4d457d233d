/*
 * Finds which projects use each composition. The scan asks a ProjectSource for the project ids,
 * then loads one project at a time and reads its scenes, so it does not depend on where projects
 * are kept. The source defined here reads the database and opens a connection for each call.
 */
#include "server/composition_refs.h"

#include <exception>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "server/db.h"
#include "server/store_errors.h"

namespace server {
namespace {

class StoredProjects : public ProjectSource {
 public:
  std::vector<std::string> list_projects() override {
    auto db = _get_conn();
    std::vector<std::string> ids;
    for (const auto& row : db.query("SELECT id FROM projects ORDER BY updated_at DESC")) ids.push_back(*row.text("id"));
    return ids;
  }

  ScannedProject load_project(const std::string& project_id) override {
    auto db = _get_conn();
    auto row = db.query_one("SELECT name, scenes FROM projects WHERE id = ?", {project_id});
    if (!row) throw NotFoundError(project_id);
    // NULL scenes count as an empty list. Malformed JSON throws, which composition_references
    // turns into skipping this project.
    auto scenes = nlohmann::json::parse(row->text("scenes").value_or("[]"));
    if (!scenes.is_array()) throw InvalidInputError("Stored scenes are not a list");
    ScannedProject project{row->text("name").value_or(""), {}};
    // Dropping entries that are not objects lets the scan look up keys without checking each scene
    // again.
    for (auto& scene : scenes)
      if (scene.is_object()) project.scenes.push_back(std::move(scene));
    return project;
  }
};

}  // namespace

std::unique_ptr<ProjectSource> stored_project_source() { return std::make_unique<StoredProjects>(); }

CompositionRefs composition_references(ProjectSource& projects) {
  CompositionRefs refs;
  std::vector<std::string> ids;
  try {
    ids = projects.list_projects();
  } catch (const std::exception&) {
    return refs;
  }
  // Composition id -> its index in refs and the last project counted for it;
  // projects are scanned one at a time, so that is enough for "once per project".
  std::unordered_map<std::string, std::pair<size_t, size_t>> seen;
  for (size_t p = 0; p < ids.size(); ++p) {
    ScannedProject project;
    try {
      project = projects.load_project(ids[p]);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& scene : project.scenes) {
      auto type = scene.find("type");
      auto comp = scene.find("composition");
      if (type == scene.end() || *type != "custom" || comp == scene.end() || !comp->is_string()) continue;
      const auto& comp_id = comp->get_ref<const std::string&>();
      if (comp_id.empty()) continue;
      // refs.size() is taken before the push below, so it is the index of the element about to be
      // added. If project 0 names "a" twice and project 1 once, the first reference creates the
      // entry, the second finds p unchanged and is skipped, and the third adds project 1's name.
      auto [it, fresh] = seen.try_emplace(comp_id, refs.size(), p);
      if (fresh)
        refs.push_back({comp_id, {}});
      else if (it->second.second == p)
        continue;
      it->second.second = p;
      // An index is kept in `seen` because growing refs can move its elements, which would leave a
      // pointer dangling.
      refs[it->second.first].second.push_back(project.name);
    }
  }
  return refs;
}

}  // namespace server
