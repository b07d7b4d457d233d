/*
 * Keeps drafts in one table and copies of their earlier data in another. What identifies a draft
 * sits in columns and the rest is JSON text in `data`; draft_answer joins the two into the object
 * callers receive. update_draft and restore_draft_version read, snapshot, write and read again
 * inside one transaction, so the version holds exactly the data being replaced. review_draft
 * changes only the review keys and records no version.
 */
#include "server/hyperframes_drafts_store.h"

#include "base/hashing.h"
#include "base/json_text.h"
#include "base/time_text.h"
#include "server/db.h"

namespace server::hyperframes_drafts_store {
namespace {

using nlohmann::ordered_json;

// Data that parses to something other than an object, such as a list, reads as an empty object,
// because setting a text key on a list would throw. Text that is not JSON still throws.
ordered_json parse_object(const base::Row& row) {
  ordered_json data = ordered_json::parse(*row.text("data"));
  return data.is_object() ? data : ordered_json::object();
}

ordered_json draft_answer(const base::Row& row) {
  ordered_json answer = parse_object(row);
  // The default goes into the answer only; the stored data stays without the key until a write
  // adds it.
  if (!answer.contains("reviewStatus")) answer["reviewStatus"] = "pending";
  // Columns are set after the data keys, so an "id" or "createdAt" that a body carried into the
  // data cannot mask the row's own.
  answer["id"] = *row.text("id");
  answer["compositionId"] = *row.text("composition_id");
  answer["compositionName"] = *row.text("composition_name");
  answer["createdAt"] = *row.integer("created_at");
  return answer;
}

std::optional<base::Row> draft_row(base::Connection& db, const std::string& draft_id) {
  return db.query_one("SELECT * FROM hyperframes_drafts WHERE id = ?", {draft_id});
}

// Copies the text of the row as it was read, so the row must come from the same transaction and
// the call must precede write_data.
void snapshot(base::Connection& db, const base::Row& draft) {
  db.execute("INSERT INTO hyperframes_draft_versions (id, draft_id, created_at, data) VALUES (?, ?, ?, ?)",
             {base::uuid4_hex(), *draft.text("id"), base::epoch_ms(), *draft.text("data")});
}

// Replaces the whole text: callers pass the complete document, not just the changed keys.
void write_data(base::Connection& db, const std::string& draft_id, const std::string& data) {
  db.execute("UPDATE hyperframes_drafts SET data = ? WHERE id = ?", {data, draft_id});
}

std::string text_field(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::vector<ordered_json> list_drafts(const std::optional<std::string>& composition_id) {
  auto db = _get_conn();
  // rowid settles the order of drafts created in the same millisecond, the later insert coming
  // first.
  std::vector<base::Row> rows =
      composition_id ? db.query("SELECT * FROM hyperframes_drafts WHERE composition_id = ? "
                                "ORDER BY created_at DESC, rowid DESC",
                                {*composition_id})
                     : db.query("SELECT * FROM hyperframes_drafts ORDER BY created_at DESC, rowid DESC");
  std::vector<ordered_json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(draft_answer(row));
  return out;
}

std::optional<ordered_json> get_draft(const std::string& draft_id) {
  auto db = _get_conn();
  auto row = draft_row(db, draft_id);
  if (!row) return std::nullopt;
  return draft_answer(*row);
}

ordered_json create_draft(const ordered_json& body) {
  if (!body.is_object()) throw InvalidInputError("draft must be a JSON object");
  ordered_json data = body;
  // These two live in columns, so they leave the data; the insert below still finds them in the
  // untouched `body`.
  data.erase("compositionId");
  data.erase("compositionName");
  const std::string id = base::uuid4_hex();
  auto db = _get_conn();
  db.execute("INSERT INTO hyperframes_drafts (id, composition_id, composition_name, created_at, data) "
             "VALUES (?, ?, ?, ?, ?)",
             {id, text_field(body, "compositionId"), text_field(body, "compositionName"), base::epoch_ms(),
              base::dumps(data)});
  // Read back from the table, so the answer has the same shape as one from get_draft.
  return draft_answer(*draft_row(db, id));
}

void delete_draft(const std::string& draft_id) {
  auto db = _get_conn();
  db.execute("DELETE FROM hyperframes_drafts WHERE id = ?", {draft_id});
  db.execute("DELETE FROM hyperframes_draft_versions WHERE draft_id = ?", {draft_id});
}

std::vector<ordered_json> list_draft_versions(const std::string& draft_id) {
  auto db = _get_conn();
  std::vector<ordered_json> out;
  for (const auto& row : db.query("SELECT * FROM hyperframes_draft_versions WHERE draft_id = ? "
                                  "ORDER BY created_at DESC, rowid DESC",
                                  {draft_id})) {
    ordered_json version = parse_object(row);
    // This is the version's own id, the one restore_draft_version expects, and it replaces any
    // "id" inside the copied data.
    version["id"] = *row.text("id");
    version["createdAt"] = *row.integer("created_at");
    out.push_back(std::move(version));
  }
  return out;
}

std::optional<ordered_json> restore_draft_version(const std::string& draft_id, const std::string& version_id) {
  auto db = _get_conn();
  // An immediate transaction takes SQLite's write lock at its start, so no other writer can change
  // the draft between the read and the snapshot.
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) -> std::optional<ordered_json> {
    auto draft = draft_row(c, draft_id);
    if (!draft) return std::nullopt;
    auto version =
        c.query_one("SELECT data FROM hyperframes_draft_versions WHERE id = ? AND draft_id = ?", {version_id, draft_id});
    // Both lookups come before the snapshot, so a restore that finds nothing leaves no new version
    // behind. The draft_id condition also rules out a version of another draft.
    if (!version) return std::nullopt;
    // Saving the current data first lets a restore be undone: a draft with data B and version A
    // ends with data A and versions A and B.
    snapshot(c, *draft);
    write_data(c, draft_id, *version->text("data"));
    return draft_answer(*draft_row(c, draft_id));
  });
}

std::optional<ordered_json> update_draft(const std::string& draft_id, const ordered_json& updates) {
  auto db = _get_conn();
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) -> std::optional<ordered_json> {
    auto draft = draft_row(c, draft_id);
    if (!draft) return std::nullopt;
    // Taken whatever the updates hold, so even an empty object adds a version.
    snapshot(c, *draft);
    ordered_json data = parse_object(*draft);
    for (auto& [key, value] : updates.items()) {
      if (key == "id" || key == "createdAt" || key == "compositionId" || key == "compositionName") continue;
      // The merge is shallow: {"a": {"x": 1}} updated with {"a": {"y": 2}} becomes {"a": {"y":
      // 2}}. A null is stored as null and does not remove the key.
      data[key] = value;
    }
    write_data(c, draft_id, base::dumps(data));
    return draft_answer(*draft_row(c, draft_id));
  });
}

std::optional<ordered_json> review_draft(const std::string& draft_id, const std::string& status) {
  if (status != "pending" && status != "selected" && status != "rejected")
    throw InvalidInputError("review status must be pending, selected, or rejected");
  auto db = _get_conn();
  // The sibling reset and the selection share one write transaction, so two
  // selections racing each other still leave one selected draft.
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) -> std::optional<ordered_json> {
    auto draft = draft_row(c, draft_id);
    if (!draft) return std::nullopt;
    // One time for the whole review, so the draft and the siblings it resets carry the same
    // reviewedAt.
    const int64_t now = base::epoch_ms();
    if (status == "selected") {
      for (const auto& sibling : c.query("SELECT * FROM hyperframes_drafts WHERE composition_id = ? AND id <> ?",
                                         {*draft->text("composition_id"), draft_id})) {
        ordered_json data = parse_object(sibling);
        // A missing status compares as null and is skipped too. With siblings selected, rejected
        // and pending, only the first is rewritten; the others keep their status and reviewedAt.
        if (data.value("reviewStatus", ordered_json()) != "selected") continue;
        data["reviewStatus"] = "pending";
        data["reviewedAt"] = now;
        write_data(c, *sibling.text("id"), base::dumps(data));
      }
    }
    // The row read at the start is still current, because the loop above leaves this draft out.
    ordered_json data = parse_object(*draft);
    data["reviewStatus"] = status;
    data["reviewedAt"] = now;
    write_data(c, draft_id, base::dumps(data));
    return draft_answer(*draft_row(c, draft_id));
  });
}

}  // namespace server::hyperframes_drafts_store
