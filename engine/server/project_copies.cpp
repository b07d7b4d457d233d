#include "server/project_copies.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace server::projects {

// Placeholders until the copies are written; callers can already link.
ProjectData duplicate_project(const std::string&, const std::string&, bool) {
  throw std::logic_error("duplicate_project is not available yet");
}

nlohmann::json export_project_payload(const std::string&) {
  throw std::logic_error("export_project_payload is not available yet");
}

ProjectData import_project_payload(const nlohmann::json&, const std::optional<std::string>&) {
  throw std::logic_error("import_project_payload is not available yet");
}

}  // namespace server::projects
