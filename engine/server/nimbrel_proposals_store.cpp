/*
 * Keeps proposals in two tables: pending rows in nimbrel_proposals and decided ones in
 * nimbrel_proposal_feedback. stage_proposal inserts a pending row, and resolve_proposal later
 * turns that row into a feedback row under a new id and deletes the pending one. In both tables
 * the target, times and outcome are real columns that queries can filter and sort on, while the
 * client's remaining keys travel as one JSON text in the data column. The readers merge the two
 * back together, in full or as a shortened projection for lists.
 */
#include "server/nimbrel_proposals_store.h"

#include <algorithm>

#include "base/hashing.h"
#include "base/json_text.h"
#include "base/time_text.h"
#include "server/db.h"

namespace server::nimbrel_proposals_store {
namespace {

using nlohmann::ordered_json;

// Malformed JSON text throws from the parse; valid JSON that is not an object, such as a list,
// counts as an empty object, so callers can look up and set keys without checking the type.
ordered_json data_of(const base::Row& row) {
  ordered_json data = ordered_json::parse(*row.text("data"));
  return data.is_object() ? data : ordered_json::object();
}

// The columns are written after the data is loaded, so they win over equal keys inside it: a body
// staged with its own "id" still answers with the row's id.
ordered_json proposal_answer(const base::Row& row) {
  ordered_json answer = data_of(row);
  answer["id"] = *row.text("id");
  answer["targetType"] = *row.text("target_type");
  answer["targetId"] = *row.text("target_id");
  answer["createdAt"] = *row.integer("created_at");
  return answer;
}

// A missing key and a value of another type both give "", so a number stored under "title" reads
// as no title.
std::string text_or_empty(const ordered_json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

// Builds the short form used in lists: from the payload it takes just the "brief" text, and
// "resolution" is null when the decision came without one. Data keys not named here are dropped.
ordered_json feedback_projection(const base::Row& row) {
  ordered_json data = data_of(row);
  auto payload = data.find("payload");
  std::string brief = payload != data.end() && payload->is_object() ? text_or_empty(*payload, "brief") : "";
  auto resolution = data.find("resolution");
  return {{"id", *row.text("id")},
          {"proposalId", *row.text("proposal_id")},
          {"targetType", *row.text("target_type")},
          {"targetId", *row.text("target_id")},
          {"resolvedAt", *row.integer("resolved_at")},
          {"outcome", *row.text("outcome")},
          {"kind", text_or_empty(data, "kind")},
          {"origin", text_or_empty(data, "origin")},
          {"title", text_or_empty(data, "title")},
          {"summary", text_or_empty(data, "summary")},
          {"brief", brief},
          {"resolution", resolution != data.end() ? *resolution : ordered_json()}};
}

// Absent and wrong are kept apart: a missing key gives "", but an explicit null is present and not
// a string, so it throws.
std::string target_field(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return "";
  if (!it->is_string()) throw InvalidInputError(std::string(key) + " must be a string");
  return it->get<std::string>();
}

}  // namespace

ordered_json stage_proposal(const ordered_json& body) {
  if (!body.is_object()) throw InvalidInputError("proposal must be a JSON object");
  const std::string target_type = target_field(body, "targetType");
  const std::string target_id = target_field(body, "targetId");
  // The target moves into its own columns, so it is taken out of a copy of the body; otherwise it
  // would be stored twice. Erasing an absent key does nothing.
  ordered_json data = body;
  data.erase("targetType");
  data.erase("targetId");
  const std::string id = base::uuid4_hex();
  auto db = _get_conn();
  db.execute("INSERT INTO nimbrel_proposals (id, target_type, target_id, created_at, data) VALUES (?, ?, ?, ?, ?)",
             {id, target_type, target_id, base::epoch_ms(), base::dumps(data)});
  // Reads the new row back so that the answer has the same shape as one from get_proposal.
  return proposal_answer(*db.query_one("SELECT * FROM nimbrel_proposals WHERE id = ?", {id}));
}

std::vector<ordered_json> list_proposals_for(const std::string& target_type, const std::string& target_id) {
  auto db = _get_conn();
  std::vector<ordered_json> out;
  // Times are in milliseconds, so two proposals can share one; rowid then decides the order and
  // keeps the list stable.
  for (const auto& row : db.query("SELECT * FROM nimbrel_proposals WHERE target_type = ? AND target_id = ? "
                                  "ORDER BY created_at ASC, rowid ASC",
                                  {target_type, target_id}))
    out.push_back(proposal_answer(row));
  return out;
}

std::optional<ordered_json> get_proposal(const std::string& proposal_id) {
  auto db = _get_conn();
  auto row = db.query_one("SELECT * FROM nimbrel_proposals WHERE id = ?", {proposal_id});
  if (!row) return std::nullopt;
  return proposal_answer(*row);
}

std::vector<ordered_json> list_feedback_for(const std::string& target_type, const std::string& target_id,
                                            int64_t limit) {
  // A limit of 0 becomes 1 and 100 becomes 25. Negative values must not reach the query either,
  // because SQLite reads a negative LIMIT as no limit.
  limit = std::clamp<int64_t>(limit, 1, 25);
  auto db = _get_conn();
  std::vector<ordered_json> out;
  for (const auto& row : db.query("SELECT * FROM nimbrel_proposal_feedback WHERE target_type = ? AND target_id = ? "
                                  "ORDER BY resolved_at DESC, rowid DESC LIMIT ?",
                                  {target_type, target_id, limit}))
    out.push_back(feedback_projection(row));
  return out;
}

std::optional<ordered_json> get_feedback_by_proposal_id(const std::string& proposal_id) {
  auto db = _get_conn();
  auto row = db.query_one("SELECT * FROM nimbrel_proposal_feedback WHERE proposal_id = ?", {proposal_id});
  if (!row) return std::nullopt;
  // Starts from the whole data, payload included, unlike feedback_projection; the columns then
  // overwrite equal keys.
  ordered_json answer = data_of(*row);
  answer["id"] = *row->text("id");
  answer["proposalId"] = *row->text("proposal_id");
  answer["targetType"] = *row->text("target_type");
  answer["targetId"] = *row->text("target_id");
  answer["createdAt"] = *row->integer("created_at");
  answer["resolvedAt"] = *row->integer("resolved_at");
  answer["outcome"] = *row->text("outcome");
  return answer;
}

std::optional<ordered_json> resolve_proposal(const std::string& proposal_id, const std::string& outcome,
                                             const std::optional<ordered_json>& resolution) {
  // Checked before a connection is opened, so a bad outcome costs no write lock.
  if (outcome != "accepted" && outcome != "rejected" && outcome != "dismissed")
    throw InvalidInputError("outcome must be accepted, rejected, or dismissed");
  auto db = _get_conn();
  // Read, insert and delete under one write lock: a racing resolution finds
  // no pending row and answers none instead of a constraint failure.
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) -> std::optional<ordered_json> {
    auto row = c.query_one("SELECT * FROM nimbrel_proposals WHERE id = ?", {proposal_id});
    if (!row) return std::nullopt;
    ordered_json data = data_of(*row);
    // Null, non-object and empty resolutions leave the data as it was staged.
    if (resolution && resolution->is_object() && !resolution->empty()) data["resolution"] = *resolution;
    const int64_t resolved_at = base::epoch_ms();
    const std::string feedback_id = base::uuid4_hex();
    // The staging time is carried over, so the feedback row holds both when the proposal was made
    // and when it was decided.
    const int64_t created_at = *row->integer("created_at");
    c.execute("INSERT INTO nimbrel_proposal_feedback (id, proposal_id, target_type, target_id, created_at, "
              "resolved_at, outcome, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              {feedback_id, proposal_id, *row->text("target_type"), *row->text("target_id"), created_at, resolved_at,
               outcome, base::dumps(data)});
    // Shares the transaction with the insert: if either fails, the proposal stays pending with no
    // feedback row, and it cannot end up both pending and decided.
    c.execute("DELETE FROM nimbrel_proposals WHERE id = ?", {proposal_id});
    ordered_json answer = {{"id", feedback_id},
                           {"proposalId", proposal_id},
                           {"targetType", *row->text("target_type")},
                           {"targetId", *row->text("target_id")},
                           {"outcome", outcome},
                           {"createdAt", created_at},
                           {"resolvedAt", resolved_at}};
    for (auto& [key, value] : data.items()) answer[key] = value;
    return answer;
  });
}

}  // namespace server::nimbrel_proposals_store
