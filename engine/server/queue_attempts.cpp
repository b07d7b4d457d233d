/*
 * Turns each run of a queued render into database rows: an attempt, its metrics, its events and
 * its artifacts. A run goes through start_attempt, then any number of record_* calls, then
 * finish_attempt; the QueueRuntime passed in remembers which attempt and lease are open in
 * between, while the figures themselves live in the database. Counters are merged into what the
 * row already holds, so the record_* calls can come in several portions. read_events turns the
 * stored events back into one uniform shape. AttemptMetricsCollector stands apart from the
 * database: it derives planning and stage times from output lines and hands them back to its
 * caller.
 */
#include "server/queue_attempts.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "base/hashing.h"
#include "base/json_text.h"
#include "base/numbers.h"
#include "base/record.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/queue_runtime.h"
#include "server/render_leases.h"

namespace server::queue_runtime {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Stage names with their markers, in the order they are tried.
const std::vector<std::pair<std::string, std::vector<std::string>>>& stage_markers() {
  // Order matters, because the first entry with a matching marker wins. Markers are plain
  // substrings compared with a lower-cased line, so an upper-case letter here would never match.
  // Stems such as "validat" cover "validate", "validating" and "validation" at once.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"model_warmup", {"warm-up", "warm up", "warming model", "model warm"}},
      {"lipsync", {"lipsync", "lip-sync", "lip sync"}},
      {"voice", {"speak", "voice:", "voiceover", "tts"}},
      {"digest", {"digest", "hashing", "sha-"}},
      {"validation", {"validat", "ffprobe", "probe"}},
      {"normalization", {"normalis", "normaliz"}},
      {"assembly", {"assemble", "assembly", "concat"}},
      {"effects", {"composit", "effects"}},
      {"caption", {"caption", "subtitle"}},
      {"post", {"post-process", "post process", "upscale", "interpolat"}},
      {"preview", {"preview"}},
      {"thumbnail", {"thumbnail"}},
      {"transcript", {"transcript"}},
      {"qc", {"quality check", "qc"}},
  };
  return table;
}

// Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. Zero and negative spans give 0,
// which keeps a sum of durations from shrinking.
int64_t whole_ms(double milliseconds) {
  const double rounded = base::round_half_even(milliseconds, 0);
  return rounded > 0 ? static_cast<int64_t>(rounded) : 0;
}

// Only differences between two readings mean anything; unlike the local time texts, they are
// unaffected when the system clock is set.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sorting the keys means the insertion order of the payload is not kept in the table; read_events
// sees the fields alphabetically.
std::string event_text(const ordered_json& payload) { return base::dumps(payload, {.sort_keys = true}); }

// The payload must hold a string "event". It is stored twice, in event_type and inside the message
// text, so that read_events can still name the event when the message is not a version-1 payload.
void insert_event(base::Connection& c, const std::string& entry_id, const std::string& created_at,
                  const ordered_json& payload) {
  c.execute("INSERT INTO render_job_events (id, job_id, created_at, event_type, message) VALUES (?, ?, ?, ?, ?)",
            {base::uuid4_hex(), entry_id, created_at, payload["event"].get<std::string>(), event_text(payload)});
}

// The answer holds only as long as the caller's transaction does, so check and dependent writes
// belong in the same one.
bool job_row_exists(base::Connection& c, const std::string& entry_id) {
  return c.query_one("SELECT 1 AS one FROM render_jobs WHERE id = ?", {entry_id}).has_value();
}

// Null, empty, malformed and non-object text all read as {}, so the mergers can start from any
// column value. For example "[1]" gives {} and not an array.
json parse_object(const std::optional<std::string>& text) {
  if (!text || text->empty()) return json::object();
  try {
    json value = json::parse(*text);
    return value.is_object() ? value : json::object();
  } catch (const std::exception&) {
    return json::object();
  }
}

// Fractions are cut toward zero, so 2.9 counts as 2. Strings, booleans, null and containers count
// as 0 instead of throwing.
int64_t as_int(const json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number()) return static_cast<int64_t>(value.get<double>());
  return 0;
}

// Integer sums of `add` into `into`, key by key.
void add_counts(json& into, const json& add) {
  // A target that is null or of another type starts over as an empty object. Adding {"cached": 1,
  // "stale": 1} to {"cached": 2} then gives {"cached": 3, "stale": 1}.
  if (!into.is_object()) into = json::object();
  for (const auto& [key, value] : add.items()) into[key] = as_int(into.value(key, json(0))) + as_int(value);
}

}  // namespace

ordered_json _event_payload(const std::string& entry_id, const std::string& event,
                            const std::optional<std::string>& node_id, const std::optional<std::string>& kind,
                            const std::optional<std::string>& profile, const std::optional<std::string>& outcome,
                            const std::optional<std::string>& reason, const std::optional<std::string>& resolution,
                            const std::optional<int64_t>& elapsed_ms, const std::optional<int64_t>& bytes,
                            const std::optional<std::string>& message) {
  ordered_json payload = {{"version", RENDER_EVENT_VERSION}, {"render_id", entry_id}, {"event", event}};
  // Generic because it serves both text and integer optionals. An absent value leaves its key out
  // altogether; no null is written.
  auto put = [&](const char* key, const auto& value) {
    if (value) payload[key] = *value;
  };
  put("node_id", node_id);
  put("kind", kind);
  put("profile", profile);
  put("outcome", outcome);
  put("reason", reason);
  put("resolution", resolution);
  put("elapsed_ms", elapsed_ms);
  put("bytes", bytes);
  put("message", message);
  return payload;
}

// Two nodes {"state": "cached", "kind": "scene"} and {"state": "cached"} give "cached": 2, by_kind
// {"scene": 1, "unknown": 1} and by_reason {"unknown": 2}. Input that is not an array yields just
// the two empty groups, and elements that are not objects are passed over.
json cache_plan_state_counts(const json& nodes) {
  json counts = {{"by_kind", json::object()}, {"by_reason", json::object()}};
  if (!nodes.is_array()) return counts;
  auto text_of = [](const json& node, const char* key) {
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
  };
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    const std::string state = text_of(node, "state");
    counts[state] = counts.value(state, 0) + 1;
    // Indexing a new key creates a null entry, which is not a number, so the first node of a kind
    // sets the count to 1.
    auto& by_kind = counts["by_kind"][text_of(node, "kind")];
    by_kind = by_kind.is_number() ? by_kind.get<int64_t>() + 1 : 1;
    auto& by_reason = counts["by_reason"][text_of(node, "reason_code")];
    by_reason = by_reason.is_number() ? by_reason.get<int64_t>() + 1 : 1;
  }
  return counts;
}

int _sweep_orphaned_node_leases(const std::string& project_id) {
  auto db = get_db();
  // Immediate mode takes the write lock before the check, so no other connection can insert an
  // attempt between finding none open and deleting the leases.
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    // An attempt is open while finished_at is null or '', the value start_attempt inserts. The
    // join ignores attempts whose job row is gone, so those do not hold back the sweep.
    const auto in_flight = c.query_one(
        "SELECT 1 AS one FROM render_job_attempts a JOIN render_jobs j ON j.id = a.job_id "
        "WHERE j.project_id = ? AND (a.finished_at IS NULL OR a.finished_at = '') LIMIT 1",
        {project_id});
    if (in_flight) return 0;
    return c.execute("DELETE FROM render_node_leases WHERE project_id = ?", {project_id});
  });
}

int64_t _elapsed_ms(const std::string& started, const std::string& finished) {
  const auto a = base::parse_iso(started);
  const auto b = base::parse_iso(finished);
  if (!a || !b) return 0;
  return whole_ms(std::chrono::duration<double, std::milli>(*b - *a).count());
}

// The lease comes first, then the rows, and the runtime learns of the attempt last, so it never
// holds one whose rows failed to commit. The result is true on every normal return; failure is
// reported by exception.
bool start_attempt(QueueRuntime& queue, const std::string& entry_id) {
  const std::string now = base::local_iso();
  // Made before the lease request, since the lease and the rows must carry the same attempt id.
  const std::string attempt_id = base::uuid4_hex();
  std::optional<std::string> project_id, type;
  {
    const auto job = queue.entry(entry_id);
    if (!job) throw std::runtime_error("entry was removed from the queue");
    // Set for every entry that was found, which is why `*type` can be read below without a check.
    type = job->value("type", "");
    if (job->contains("project_id") && (*job)["project_id"].is_string())
      project_id = (*job)["project_id"].get<std::string>();
  }
  std::optional<LeaseRequest> lease;
  int64_t lease_wait_ms = 0;
  if (project_id) {
    // Must run before the lease is requested, so that rows left over from earlier runs are gone
    // when no attempt of the project is open.
    _sweep_orphaned_node_leases(*project_id);
    LeaseRequest request(*project_id, *type, entry_id, attempt_id);
    const double before = steady_seconds();
    // If this throws, no attempt row exists yet and `lease` is still empty, so there is nothing to
    // undo.
    acquire_or_raise(request);
    lease_wait_ms = whole_ms((steady_seconds() - before) * 1000.0);
    // Filled only after the lease was obtained; the catch block below relies on that to release
    // nothing it does not hold.
    lease = request;
  }
  try {
    auto db = get_db();
    // All four inserts commit together or not at all, so an attempt never appears without its
    // metrics row, which later updates expect to find.
    base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) {
      c.execute(
          "INSERT INTO render_job_attempts (id, job_id, started_at, finished_at, status, error) "
          "VALUES (?, ?, ?, '', 'rendering', '')",
          {attempt_id, entry_id, now});
      c.execute("INSERT INTO render_job_metrics (attempt_id, job_id, lease_wait_ms) VALUES (?, ?, ?)",
                {attempt_id, entry_id, lease_wait_ms});
      // Both events carry the same timestamp; their insertion order is what puts "plan_created"
      // first in read_events.
      insert_event(c, entry_id, now, _event_payload(entry_id, "plan_created"));
      insert_event(c, entry_id, now, _event_payload(entry_id, "node_started"));
    });
  } catch (...) {
    // Nothing was opened: the lease must not outlive the failed write.
    if (lease) release(*lease);
    throw;
  }
  queue.open_attempt(entry_id, attempt_id, lease);
  return true;
}

void finish_attempt(QueueRuntime& queue, const std::string& entry_id, const std::string& status, const std::optional<std::string>& message) {
  const std::string now = base::local_iso();
  // Done before any database work, so a failed write below does not leave the attempt open in the
  // runtime.
  auto closed = queue.close_attempt(entry_id);
  const auto& attempt_id = closed.attempt_id;
  auto& lease = closed.lease;
  // Releases the lease on every way out, including an exception from the database. The destructor
  // must swallow errors, because one escaping during unwinding would end the process. It refers to
  // `closed.lease`, so `closed` has to be declared before it.
  struct ReleaseLease {
    std::optional<LeaseRequest>& lease;
    ~ReleaseLease() {
      if (!lease) return;
      try {
        release(*lease);
      } catch (const std::exception&) {
        // A lease that could not be released lapses after its lifetime.
      }
    }
  } release_on_exit{lease};

  auto db = get_db();
  // It reads before it writes: another writer's commit in between (a route
  // saving the queue) would otherwise fail the write at once as busy.
  base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    if (!job_row_exists(c, entry_id)) return;  // removed while it ran
    // Without an open attempt the row updates are skipped, but the closing events are still
    // written.
    if (attempt_id) {
      const auto row = c.query_one("SELECT started_at FROM render_job_attempts WHERE id = ?", {*attempt_id});
      // The error column is filled only for status "error"; for other statuses the message
      // survives in the events alone.
      c.execute("UPDATE render_job_attempts SET finished_at = ?, status = ?, error = ? WHERE id = ?",
                {now, status, status == "error" ? message.value_or("") : std::string(), *attempt_id});
      // Stays empty when the attempt row or its start time is missing, which stores NULL and not a
      // misleading 0.
      std::optional<int64_t> wall;
      if (row && row->text("started_at")) wall = _elapsed_ms(*row->text("started_at"), now);
      c.execute("UPDATE render_job_metrics SET total_wall_ms = ? WHERE attempt_id = ?", {wall, *attempt_id});
    }
    // Every status other than "done" takes the failure pair. A status "cancelled" writes
    // "node_failed" and "render_superseded", both with outcome "cancelled"; the message goes in as
    // reason and as message.
    const bool done = status == "done";
    insert_event(c, entry_id, now,
                 _event_payload(entry_id, done ? "node_completed" : "node_failed", std::nullopt, std::nullopt,
                                std::nullopt, status, message, std::nullopt, std::nullopt, std::nullopt, message));
    insert_event(c, entry_id, now,
                 _event_payload(entry_id, done ? "render_completed" : "render_superseded", std::nullopt,
                                std::nullopt, std::nullopt, status, message, std::nullopt, std::nullopt,
                                std::nullopt, message));
  });
}

// An entry without a project never took a lease, so false does not by itself mean that one was
// lost.
bool renew_attempt_lease(QueueRuntime& queue, const std::string& entry_id) {
  const auto lease = queue.lease_of(entry_id);
  return lease && renew(*lease);
}

// Stores the cached ids in the runtime and adds the plan's counts to the open attempt; throws
// base::ValueError when none is open. Cached nodes count as both reused and read: a cached node of
// 100 bytes and another of 40 give bytes_reused 100 and bytes_read 140.
void record_planned_nodes(QueueRuntime& queue, const std::string& entry_id, const json& nodes) {
  std::set<std::string> cached;
  AttemptMetrics metrics;
  metrics.state_counts = cache_plan_state_counts(nodes);
  if (nodes.is_array()) {
    for (const auto& node : nodes) {
      if (!node.is_object()) continue;
      const bool has_size = node.contains("size_bytes") && node["size_bytes"].is_number();
      const int64_t size = has_size ? as_int(node["size_bytes"]) : 0;
      // Compared as JSON values, so a state that is a number or null is simply unequal and does
      // not throw.
      if (node.value("state", json("")) == json("cached")) {
        if (node.contains("id") && node["id"].is_string()) cached.insert(node["id"].get<std::string>());
        metrics.bytes_reused += size;
      }
      if (has_size) metrics.bytes_read += size;
    }
  }
  // Lets record_node_reused recognise nodes already counted here and avoid counting them twice.
  queue.set_planned_cached(entry_id, std::move(cached));
  record_attempt_metrics(queue, entry_id, metrics);
}

void record_node_reused(QueueRuntime& queue, const std::string& entry_id, const std::string& node_id, const std::string& kind,
                        const std::optional<std::string>& profile, const std::optional<std::string>& reason,
                        const std::optional<int64_t>& elapsed_ms, const std::optional<int64_t>& bytes) {
  const std::string now = base::local_iso();
  std::optional<std::string> attempt_id;
  bool counted = false;
  // Without an open attempt `attempt_id` stays empty, and only the event is written.
  if (const auto open = queue.attempt_with_node(entry_id, node_id)) std::tie(attempt_id, counted) = *open;
  auto db = get_db();
  base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) {
    insert_event(c, entry_id, now,
                 _event_payload(entry_id, "node_reused", node_id, kind, profile, std::string("cached"), reason,
                                std::nullopt, elapsed_ms, bytes));
    // Returning here still commits the event inserted above; only the counters are left alone.
    if (!attempt_id || counted) return;
    // The insert above already took the write lock, so no other connection can change the counts
    // between this read and the update.
    const auto row = c.query_one("SELECT state_counts FROM render_job_metrics WHERE attempt_id = ?", {*attempt_id});
    json counts = parse_object(row ? row->text("state_counts") : std::nullopt);
    add_counts(counts, {{"cached", 1}});
    json by_kind = counts.value("by_kind", json::object());
    add_counts(by_kind, {{kind, 1}});
    // `value` returned a copy, so the merged group has to be put back.
    counts["by_kind"] = by_kind;
    json by_reason = counts.value("by_reason", json::object());
    // A missing reason is filed under "unspecified" here, while the plan's counts use "unknown";
    // the two remain separate keys.
    add_counts(by_reason, {{reason.value_or("unspecified"), 1}});
    counts["by_reason"] = by_reason;
    const int64_t size = bytes.value_or(0);
    c.execute(
        "UPDATE render_job_metrics SET state_counts = ?, bytes_reused = bytes_reused + ?, "
        "bytes_read = bytes_read + ? WHERE attempt_id = ?",
        {base::dumps(counts, {.sort_keys = true}), size, size, *attempt_id});
  });
}

// Writes one event per object, all in one transaction, and needs no open attempt. An entry {"id":
// "n1", "legacy_state": "cached", "v2_state": "stale"} gets outcome "cached -> stale", kind
// "legacy_shadow", reason "unknown" and resolution "rebuild_v2".
void record_shadow_disagreements(const std::string& entry_id, const json& disagreements,
                                 const std::optional<std::string>& profile) {
  if (!disagreements.is_array() || disagreements.empty()) return;
  const std::string now = base::local_iso();
  auto text_or = [](const json& d, const char* key, const char* fallback) {
    auto it = d.find(key);
    return it != d.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  auto db = get_db();
  base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) {
    for (const auto& d : disagreements) {
      if (!d.is_object()) continue;
      const std::string outcome = text_or(d, "legacy_state", "unknown") + " -> " + text_or(d, "v2_state", "unknown");
      insert_event(c, entry_id, now,
                   _event_payload(entry_id, "cache_shadow_disagreement", text_or(d, "id", "unknown"),
                                  text_or(d, "family", "legacy_shadow"), profile, outcome,
                                  text_or(d, "v2_reason_code", "unknown"), text_or(d, "resolution", "rebuild_v2")));
    }
  });
}

void record_attempt_metrics(QueueRuntime& queue, const std::string& entry_id, const AttemptMetrics& m) {
  const auto attempt_id = queue.attempt_of(entry_id);
  if (!attempt_id) throw base::ValueError("no active attempt for " + entry_id);
  auto db = get_db();
  const auto row = db.query_one("SELECT * FROM render_job_metrics WHERE attempt_id = ?", {*attempt_id});
  auto stored_int = [&](const char* column) -> int64_t {
    return row ? row->integer(column).value_or(0) : 0;
  };
  // A stored 0 is a figure too and is kept; only NULL lets the new one in.
  std::optional<int64_t> planning = row ? row->integer("planning_ms") : std::nullopt;
  if (!planning) planning = m.planning_ms;

  json stages = parse_object(row ? row->text("stage_metrics") : std::nullopt);
  if (m.stage_metrics && m.stage_metrics->is_object())
    for (const auto& [stage, value] : m.stage_metrics->items()) {
      auto it = stages.find(stage);
      if (it != stages.end() && it->is_number() && value.is_number()) {
        // Two integers stay an integer, so 120 and 30 give 150; a fraction on either side makes
        // the sum a double. A value that cannot be added replaces the stored one.
        if (it->is_number_integer() && value.is_number_integer()) *it = it->get<int64_t>() + value.get<int64_t>();
        else *it = it->get<double>() + value.get<double>();
      } else {
        stages[stage] = value;
      }
    }

  json counts = parse_object(row ? row->text("state_counts") : std::nullopt);
  if (m.state_counts && m.state_counts->is_object())
    for (const auto& [key, value] : m.state_counts->items()) {
      // The two groups are merged one level deeper. Treated as plain counts they would become 0,
      // since as_int reads an object as 0.
      if ((key == "by_kind" || key == "by_reason") && value.is_object()) {
        json merged = counts.value(key, json::object());
        add_counts(merged, value);
        counts[key] = merged;
      } else {
        counts[key] = as_int(counts.value(key, json(0))) + as_int(value);
      }
    }

  std::string planned_actual = row ? row->text("planned_actual").value_or("{}") : "{}";
  // Keeps the column parseable as JSON when it was empty and no new value is given.
  if (planned_actual.empty()) planned_actual = "{}";
  if (m.planned_actual) planned_actual = base::dumps(*m.planned_actual, {.sort_keys = true});

  db.execute(
      "UPDATE render_job_metrics SET planning_ms = ?, stage_metrics = ?, state_counts = ?, bytes_reused = ?, "
      "bytes_read = ?, bytes_written = ?, digest_ms = ?, validation_ms = ?, lease_wait_ms = ?, planned_actual = ? "
      "WHERE attempt_id = ?",
      {planning, base::dumps(stages, {.sort_keys = true}), base::dumps(counts, {.sort_keys = true}),
       stored_int("bytes_reused") + m.bytes_reused, stored_int("bytes_read") + m.bytes_read,
       stored_int("bytes_written") + m.bytes_written, stored_int("digest_ms") + m.digest_ms,
       stored_int("validation_ms") + m.validation_ms, stored_int("lease_wait_ms") + m.lease_wait_ms,
       planned_actual, *attempt_id});
}

void record_artifact(QueueRuntime& queue, const std::string& entry_id, const std::string& path, const std::string& kind) {
  auto db = get_db();
  // An entry removed while it ran has no rows left to add to.
  db.execute(
      "INSERT INTO render_job_artifacts (id, job_id, path, kind) SELECT ?, ?, ?, ? "
      "WHERE EXISTS (SELECT 1 FROM render_jobs WHERE id = ?)",
      {base::uuid4_hex(), entry_id, path, kind, entry_id});
  // The artifact row is kept even when no attempt is open; only the byte count needs one.
  const auto attempt_id = queue.attempt_of(entry_id);
  if (!attempt_id) return;
  std::error_code ec;
  // The error_code form does not throw. A file that is missing or unreadable adds 0 bytes, and
  // `size` must not be used once `ec` is set.
  const auto size = std::filesystem::file_size(path, ec);
  db.execute("UPDATE render_job_metrics SET bytes_written = bytes_written + ? WHERE attempt_id = ?",
             {ec ? int64_t{0} : static_cast<int64_t>(size), *attempt_id});
}

std::vector<ordered_json> read_events(const std::string& entry_id) {
  auto db = get_db();
  std::vector<ordered_json> out;
  // Events of one transaction can share a created_at, so rowid settles their order by insertion.
  for (const auto& row : db.query(
           "SELECT id, created_at, event_type, message FROM render_job_events WHERE job_id = ? "
           "ORDER BY created_at, rowid",
           {entry_id})) {
    ordered_json event = {{"id", row.text("id").value_or("")}, {"created_at", row.text("created_at").value_or("")}};
    ordered_json payload;
    const auto message = row.text("message");
    try {
      if (message) payload = ordered_json::parse(*message);
    } catch (const std::exception&) {
      payload = nullptr;
    }
    // The object test must come first, because `value` throws on other types. A null message,
    // broken JSON, a bare number or another version all end up in the rebuilt payload.
    if (!payload.is_object() || payload.value("version", ordered_json()) != ordered_json(RENDER_EVENT_VERSION)) {
      payload = {{"version", RENDER_EVENT_VERSION},
                 {"render_id", entry_id},
                 {"event", row.text("event_type").value_or("")}};
      if (message) payload["message"] = *message;
    }
    // Copied over the row's own fields, so a payload key "id" or "created_at" would win;
    // _event_payload writes neither.
    for (const auto& [key, value] : payload.items()) event[key] = value;
    out.push_back(std::move(event));
  }
  return out;
}

// `started_at_` is read through `clock_`, so `clock_` must stay declared before it in the class.
AttemptMetricsCollector::AttemptMetricsCollector(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(steady_seconds)), started_at_(clock_()) {}

// The table's order decides, not the position in the line: "concat voice: intro" is "voice",
// because that stage is tried before "assembly".
std::optional<std::string> AttemptMetricsCollector::stage_for_line(const std::string& line) {
  const std::string lower = base::ascii_lower(line);
  for (const auto& [stage, markers] : stage_markers())
    for (const auto& marker : markers)
      if (lower.find(marker) != std::string::npos) return stage;
  return std::nullopt;
}

void AttemptMetricsCollector::close_active(double now) {
  if (!active_) return;
  // Added, not assigned, since a stage can come back later in the run. The reset below makes a
  // second close do nothing.
  totals_[*active_] += whole_ms((now - active_start_) * 1000.0);
  active_.reset();
}

void AttemptMetricsCollector::observe_line(const std::string& line) {
  const auto stage = stage_for_line(line);
  // Lines without a marker leave the running stage open, so their time counts toward it.
  if (!stage || stage == active_) return;
  const double now = clock_();
  // Planning is the time from construction to the first recognised stage and is set once.
  if (!planning_ms_) planning_ms_ = whole_ms((now - started_at_) * 1000.0);
  // Closing and starting with the same reading leaves no gap. Built at 0 s, with "voice:" at 2 s,
  // "concat" at 5 s and finish at 6 s, the result is planning 2000, voice 3000 and assembly 1000.
  close_active(now);
  active_ = stage;
  active_start_ = now;
}

std::pair<int64_t, std::map<std::string, int64_t>> AttemptMetricsCollector::finish() {
  const double now = clock_();
  close_active(now);
  // When no line named a stage, the whole run counts as planning and the totals are empty.
  if (!planning_ms_) planning_ms_ = whole_ms((now - started_at_) * 1000.0);
  return {*planning_ms_, totals_};
}

}  // namespace server::queue_runtime
