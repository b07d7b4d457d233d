#pragma once
// Projects made from other projects: a copy inside the engine (duplicate,
// template, variations) and the JSON payload that export and import carry
// between engines. Derived media assets travel with their project; library
// assets are referenced, never copied.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/models/project.h"

namespace server::projects {

using models::ProjectData;

// A copy of project `source_id` named `new_name` (a template when
// `is_template`), with its own HTML-block compositions and derived assets.
// Throws NotFoundError when the source is unknown.
ProjectData duplicate_project(const std::string& source_id, const std::string& new_name, bool is_template = false);

// The export payload of `project_id`: its document, "timeline_prefs" and
// "project_media_assets". Throws NotFoundError when the project is unknown.
nlohmann::json export_project_payload(const std::string& project_id);

// Creates a project from an export payload, under `target_id` when given;
// its render status and thumbnail are not taken over, nor its setup and
// teardown scripts (stored as null). The caller has placed the asset files
// in the project's "assets" folder.
// Throws base::ValidationError for an invalid payload, InvalidInputError for
// refused content, AlreadyExistsError when the id is taken.
ProjectData import_project_payload(const nlohmann::json& payload,
                                   const std::optional<std::string>& target_id = std::nullopt);

// What an import of `payload` does not take over, for its answer: "setup_script
// was cleared on import" and "teardown_script was cleared on import" for each
// that the payload carries non-empty (scripts that arrived in an archive are
// never run). Empty otherwise.
std::vector<std::string> import_script_warnings(const nlohmann::json& payload);

}  // namespace server::projects
