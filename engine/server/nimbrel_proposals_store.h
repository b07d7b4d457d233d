#pragma once
// Assistant proposals: suggestions staged for one target (a composition, a
// clip, whatever a client names) that wait for the user's decision. A
// decision moves the proposal into the immutable feedback history, which
// later generation for the same target reads. Every call opens its own store
// connection (_get_conn). Answers are camelCase JSON objects.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/store_errors.h"

namespace server::nimbrel_proposals_store {

inline constexpr int64_t DEFAULT_FEEDBACK_LIMIT = 12;

// Stores `body` (an object) as a pending proposal: its `targetType` and
// `targetId` (empty when absent) in their columns, every other key as its
// data. Returns the stored proposal. Throws InvalidInputError "targetType
// must be a string" (or targetId) when either is present but not text.
nlohmann::ordered_json stage_proposal(const nlohmann::ordered_json& body);

// The target's pending proposals, oldest first.
std::vector<nlohmann::ordered_json> list_proposals_for(const std::string& target_type, const std::string& target_id);

// The pending proposal, or nullopt.
std::optional<nlohmann::ordered_json> get_proposal(const std::string& proposal_id);

// The target's feedback projections (never the payload), newest resolution
// first, at most `limit` clamped to 1..25.
std::vector<nlohmann::ordered_json> list_feedback_for(const std::string& target_type, const std::string& target_id,
                                                      int64_t limit = DEFAULT_FEEDBACK_LIMIT);

// The full feedback of a resolved proposal; nullopt while pending or unknown.
std::optional<nlohmann::ordered_json> get_feedback_by_proposal_id(const std::string& proposal_id);

// Records the decision and removes the pending row, both in one write
// transaction; nullopt when no pending proposal has the id (also when a
// racing resolution came first). A non-empty `resolution` object is kept in
// the feedback's data. Throws InvalidInputError "outcome must be accepted,
// rejected, or dismissed" before touching the database.
std::optional<nlohmann::ordered_json> resolve_proposal(const std::string& proposal_id, const std::string& outcome,
                                                       const std::optional<nlohmann::ordered_json>& resolution);

}  // namespace server::nimbrel_proposals_store
