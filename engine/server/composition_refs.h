#pragma once
// Which projects use which layer compositions: the scan behind the "used_in"
// lists of GET /api/compositions.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace server {

// What the scan needs of one project: its name and its stored scenes.
struct ScannedProject {
  std::string name;
  std::vector<nlohmann::json> scenes;  // mappings, each with its "type"
};

// The projects as the project store offers them.
class ProjectSource {
 public:
  virtual ~ProjectSource() = default;
  // Every project id in the store's list order (newest update first).
  // Throws when the projects cannot be listed.
  virtual std::vector<std::string> list_projects() = 0;
  // The project's name and scenes. Throws when it cannot be loaded.
  virtual ScannedProject load_project(const std::string& project_id) = 0;
};

// The projects of the store database: the names and stored scenes of the
// `projects` rows, read directly.
std::unique_ptr<ProjectSource> stored_project_source();

// Composition id -> names of the projects whose "custom" scenes name it, once
// per project, ids in the order of their first reference. A failed listing
// gives no references; a project that cannot be loaded is skipped. Effect
// clips do not count.
using CompositionRefs = std::vector<std::pair<std::string, std::vector<std::string>>>;
CompositionRefs composition_references(ProjectSource& projects);

}  // namespace server
