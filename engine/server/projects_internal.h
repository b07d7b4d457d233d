#pragma once
// What the store's own files share: a decoded row together with the items
// that failed validation, which a save keeps.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite.h"
#include "server/models/project.h"

namespace server::projects::detail {

// The stored objects of one list that failed validation, unchanged.
struct SkippedItems {
  std::vector<nlohmann::json> scenes, audio_tracks, effects, groups;
};

struct DecodedProject {
  models::ProjectData project;
  SkippedItems skipped;
};

DecodedProject decode_row(const base::Row& row);

// The row of `project_id` (all columns), or nullopt.
std::optional<base::Row> read_row(base::Connection& db, const std::string& project_id);

// `items` as a JSON array followed by the kept objects whose id none of the
// items has; the text the store writes for a list column.
std::string list_text(nlohmann::json items, const std::vector<nlohmann::json>& kept);

// Drops `removed` ids from every group's member_ids (groups as stored); a
// group left with fewer than 2 members no longer holds anything together and
// goes. True when anything changed.
bool drop_group_members(nlohmann::json& groups, const std::set<std::string>& removed);

// The extra_fields column as an object; anything unreadable counts as {}.
nlohmann::json parse_extra_fields(const std::optional<std::string>& text);

// JSON text of a column value as the store writes it (", " and ": ").
std::string json_text(const nlohmann::json& value);

// Deletes the project's row and every row keyed by it that no foreign key
// cascades (music links, its own media assets, timeline settings), inside
// the caller's transaction. Leaves the folder alone.
void delete_project_rows(base::Connection& c, const std::string& project_id);

// Warnings of the store.
void warn(const std::string& message);

}  // namespace server::projects::detail
