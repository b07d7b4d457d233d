#pragma once
// Drafts of HyperFrames compositions: every generated block page, kept as the
// composition's generation history and curated by the user (pending,
// selected, rejected). Every change of a draft's content first snapshots its
// previous data as a version, so no edit or automated fix can destroy the
// only copy. Every call opens its own store connection (_get_conn).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/store_errors.h"

namespace server::hyperframes_drafts_store {

// All drafts, or those of one composition, newest first. Each answer holds
// the draft's data keys ("reviewStatus" "pending" when absent), then id,
// compositionId, compositionName and createdAt.
std::vector<nlohmann::ordered_json> list_drafts(const std::optional<std::string>& composition_id = std::nullopt);

// The draft, or nullopt.
std::optional<nlohmann::ordered_json> get_draft(const std::string& draft_id);

// Stores `body` as a new draft: compositionId and compositionName (empty when
// absent or not text) in their columns, the other keys as its data. Writes
// no version. Throws InvalidInputError when `body` is not an object.
nlohmann::ordered_json create_draft(const nlohmann::ordered_json& body);

// Removes the draft, then its versions; an unknown id is no error.
void delete_draft(const std::string& draft_id);

// The draft's versions (their data, then id and createdAt), newest first.
std::vector<nlohmann::ordered_json> list_draft_versions(const std::string& draft_id);

// Snapshots the draft, then sets its data to that of the version; nullopt
// when the draft, or a version of it with that id, is missing.
std::optional<nlohmann::ordered_json> restore_draft_version(const std::string& draft_id, const std::string& version_id);

// Snapshots the draft, then merges `updates` into its data (id, createdAt,
// compositionId and compositionName are ignored); nullopt when missing.
// Reading, snapshot and write share one write transaction, so concurrent
// updates never lose one another's keys.
std::optional<nlohmann::ordered_json> update_draft(const std::string& draft_id, const nlohmann::ordered_json& updates);

// Sets reviewStatus and reviewedAt; selecting returns any other selected
// draft of the composition to "pending" in the same transaction. nullopt
// when missing. Throws InvalidInputError "review status must be pending,
// selected, or rejected" before reading anything.
std::optional<nlohmann::ordered_json> review_draft(const std::string& draft_id, const std::string& status);

}  // namespace server::hyperframes_drafts_store
