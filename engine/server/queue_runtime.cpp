/*
 * Holds an ordered list of render entries with their results, run flags, log and open attempts in
 * memory, and mirrors the list, statuses and start time to the database through queue_store.
 * Loosely shaped JSON is brought to one form by normalize_job, both when rows are loaded and again
 * when save() writes. A batch run goes through claim_run, run_list, then begin_entry, log and
 * set_result for its entries, and end_run. The run works on a copy of the list, so a removal or a
 * stop request made meanwhile reaches it through begin_entry. Attempts, leases and planned nodes
 * stay in memory and are not part of what save() writes.
 */
#include "server/queue_runtime.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/env.h"
#include "base/hashing.h"
#include "base/record.h"
#include "base/text.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/queue_store.h"

namespace server::queue_runtime {

using nlohmann::ordered_json;

namespace {

// Which entry fields each type carries besides "id" and "type".
const std::vector<std::string>& fields_of(const std::string& type) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"project", {"project_id"}},
      {"music", {"track_id"}},
      {"pip", {"project_id", "effect_id"}},
      {"pip_batch", {"project_id", "effect_ids"}},
  };
  // at() throws std::out_of_range for a type the table lacks. normalize_job checks is_job_type
  // first, so a type added to JOB_TYPES needs a row here too.
  return table.at(type);
}

bool is_job_type(const std::string& type) {
  for (const auto& t : JOB_TYPES)
    if (t == type) return true;
  return false;
}

// A stored value as text: texts as they are, anything else as its JSON.
std::string as_text(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : base::dumps(value);
}

}  // namespace

namespace {

// The effect ids an entry renders, in order, empty ones left out.
std::vector<std::string> targets_of(const Job& job) {
  // "project" and "music" entries carry neither field, so they give an empty list and save_queue
  // writes no item rows for them.
  std::vector<std::string> out;
  auto add = [&](const ordered_json& v) {
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  };
  if (job.contains("effect_id")) add(job["effect_id"]);
  if (job.contains("effect_ids") && job["effect_ids"].is_array())
    for (const auto& id : job["effect_ids"]) add(id);
  return out;
}

std::optional<std::string> text_field(const Job& job, const char* key) {
  auto it = job.find(key);
  if (it == job.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Job new_job(const std::string& type, const ordered_json& fields) {
  Job job = {{"id", base::uuid4_hex()}, {"type", type}};
  // A member of `fields` named "id" or "type" replaces the value set above but keeps its place at
  // the front.
  for (const auto& [key, value] : fields.items()) job[key] = value;
  return job;
}

std::optional<Job> normalize_job(const ordered_json& entry) {
  if (entry.is_string()) {
    if (entry.get<std::string>().empty()) return std::nullopt;
    // The id is drawn anew on each call, so normalising the same bare text twice gives two
    // distinct entries.
    return new_job("project", {{"project_id", entry}});
  }
  if (!entry.is_object()) return std::nullopt;
  auto type_it = entry.find("type");
  if (type_it == entry.end() || !type_it->is_string() || !is_job_type(type_it->get<std::string>()))
    return std::nullopt;
  const std::string type = type_it->get<std::string>();

  std::string id;
  // A non-text id is kept as its JSON, so a stored 7 becomes "7"; a null id counts as none.
  if (auto it = entry.find("id"); it != entry.end() && !it->is_null()) id = as_text(*it);
  // Rebuilding from scratch drops unknown members and fixes their order. The order matters to
  // save(), because ordered_json objects compare equal only when their members come in the same
  // order.
  Job job = {{"id", id.empty() ? base::uuid4_hex() : id}, {"type", type}};
  for (const auto& field : fields_of(type)) {
    auto it = entry.find(field);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (field == "effect_ids") {
      if (!it->is_array()) return std::nullopt;
      // Null and empty ids are dropped and the rest become texts: [null, "", "a", 5] gives ["a",
      // "5"]. Repeated ids stay. A list with nothing left rejects the whole entry.
      ordered_json ids = ordered_json::array();
      for (const auto& v : *it)
        if (!v.is_null() && !as_text(v).empty()) ids.push_back(as_text(v));
      if (ids.empty()) return std::nullopt;
      job[field] = std::move(ids);
      continue;
    }
    std::string text = as_text(*it);
    if (text.empty()) return std::nullopt;
    job[field] = std::move(text);
  }
  return job;
}

void QueueRuntime::save() {
  auto held = lock();
  const std::string now = base::local_iso();

  std::vector<Job> normalized;
  for (const auto& job : queue_)
    if (auto n = normalize_job(job)) normalized.push_back(std::move(*n));
  // Replaced before the database is touched, so the list in memory stays normalised even when the
  // write below throws.
  if (normalized != queue_) queue_ = std::move(normalized);  // same list object, new contents

  std::vector<queue_store::StoredJob> stored;
  for (const auto& job : queue_) {
    const std::string id = job["id"].get<std::string>();
    // The current entry of a run counts as "rendering" even if it still has a result from an
    // earlier batch; otherwise its result is the status, and an entry with neither is "pending".
    std::string status = "pending";
    if (running_ && current_id_ == id) status = "rendering";
    else if (auto r = results_.find(id); r != results_.end()) status = r->second;

    // The payload takes only what has no column of its own. A "pip" entry with project_id "p1" and
    // effect_id "e1" stores "p1" in its column and {"effect_id":"e1"} here.
    ordered_json payload = ordered_json::object();
    for (const auto& [key, value] : job.items())
      if (key != "id" && key != "type" && key != "project_id" && key != "track_id") payload[key] = value;
    stored.push_back({id, job["type"].get<std::string>(), text_field(job, "project_id"), text_field(job, "track_id"),
                      base::dumps(payload), status, targets_of(job)});
  }
  queue_store::save_queue(stored, scheduled_at_, now);
}

void QueueRuntime::load() {
  auto held = lock();
  const queue_store::StoredQueue stored = queue_store::load_queue();
  const auto& legacy = stored.legacy;

  // save_queue writes the settings row on each save, even with no start time, so a queue that was
  // emptied on purpose still counts as stored and the legacy row is not consulted.
  if (!stored.rows.empty() || stored.has_settings) {
    queue_.clear();
    results_.clear();
    for (const auto& row : stored.rows) {
      // The try sits inside the loop so that one row with broken JSON costs only that row, not the
      // rest of the queue.
      try {
        ordered_json entry = {{"id", *row.id}, {"type", *row.job_type}};
        ordered_json payload = ordered_json::parse(row.payload.value_or("{}"));
        if (payload.is_object())
          for (const auto& [key, value] : payload.items()) entry[key] = value;
        // The columns come after the payload, so a non-empty column wins over a payload member of
        // the same name.
        if (const auto& p = row.project_id; p && !p->empty()) entry["project_id"] = *p;
        if (const auto& t = row.track_id; t && !t->empty()) entry["track_id"] = *t;
        auto job = normalize_job(entry);
        if (!job) continue;
        const std::string status = row.status.value_or("pending");
        // Only finished states become results. A row left as "rendering" by a process that ended
        // mid-run comes back without a result and is written as "pending" by the next save.
        if (status == "done" || status == "error") results_[(*job)["id"].get<std::string>()] = status;
        queue_.push_back(std::move(*job));
      } catch (const std::exception& e) {
        base::log::get("quorvane.queue")->warn("Skipping unreadable queue row: {}", e.what());
      }
    }
    scheduled_at_ = stored.scheduled_at;
    return;
  }
  // With nothing stored in either form the members stay as they are, which is why reload() empties
  // them before calling here.
  if (!legacy) return;

  try {
    queue_.clear();
    results_.clear();
    const ordered_json list = ordered_json::parse(legacy->queue_json.value_or("[]"));
    if (list.is_array())
      for (const auto& entry : list)
        if (auto job = normalize_job(entry)) queue_.push_back(std::move(*job));
    // Must be set before save(), which writes this value and deletes the legacy row in the same
    // transaction; set later, the imported start time would be lost from the tables.
    scheduled_at_ = legacy->scheduled_at;
    save();
  } catch (const std::exception& e) {
    base::log::get("quorvane.queue")->warn("Could not import the legacy queue: {}", e.what());
    // Undoes a partly built import. The failed save was rolled back, so the legacy row is still
    // there for the next load to try.
    queue_.clear();
    results_.clear();
    scheduled_at_.reset();
  }
}

std::pair<int, int> parse_schedule_time(const std::string& text) {
  auto number = [&](const std::string& part) {
    const std::string t = base::trim(part);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // Rejects an empty part or a lone sign, which also makes t[0] below valid. At most nine digits
    // are let through, so the largest value, 999999999, fits an int and stoi cannot overflow.
    if (i == t.size() || t.size() - i > 9) throw base::ValueError(SCHEDULE_FORMAT_TEXT);
    for (size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') throw base::ValueError(SCHEDULE_FORMAT_TEXT);
    const int value = std::stoi(t.substr(i));
    // Signs are accepted here and judged by the range check: "+7" gives 7, while "-5" gives -5 and
    // is refused there.
    return t[0] == '-' ? -value : value;
  };
  const size_t colon = text.find(':');
  // Exactly one colon is required, so "12:30:00" is refused, while " 7 : 05" gives (7, 5).
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
    throw base::ValueError(SCHEDULE_FORMAT_TEXT);
  const int hour = number(text.substr(0, colon));
  const int minute = number(text.substr(colon + 1));
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) throw base::ValueError(SCHEDULE_FORMAT_TEXT);
  return {hour, minute};
}

void QueueRuntime::startup(std::function<void()> batch_job) {
  auto held = lock();
  load();
  running_ = false;
  current_id_.reset();
  stop_requested_ = false;
  log_lines_.clear();
  ensure_scheduler_started();
  // Has to be stored before arming, since arm_stored_schedule does nothing without a job. It is
  // kept so that reload() can arm it again.
  batch_job_ = std::move(batch_job);
  arm_stored_schedule();
}

void QueueRuntime::reload() {
  auto held = lock();
  queue_.clear();
  results_.clear();
  scheduled_at_.reset();
  load();
  // Removed first because arming may do nothing: if the tables now hold no start time, or one that
  // does not parse, the job armed for the earlier time must not remain.
  scheduler_.remove(BATCH_JOB_ID);
  arm_stored_schedule();
}

void QueueRuntime::arm_stored_schedule() {
  if (!scheduled_at_ || !batch_job_) return;
  try {
    const auto [hour, minute] = parse_schedule_time(*scheduled_at_);
    // Passes a copy, so `batch_job_` is still filled for the next reload().
    schedule_batch_job(hour, minute, batch_job_);
  } catch (const base::ValueError&) {
    base::log::get("quorvane.queue")
        ->warn("Stored batch start time \"{}\" is not HH:MM; no daily batch armed", *scheduled_at_);
  }
}

// Takes no lock: this joins a running batch, and that batch needs the mutex for its own steps,
// such as log() and end_run(), so holding it here would deadlock.
void QueueRuntime::shutdown() { scheduler_.shutdown(); }

void QueueRuntime::ensure_scheduler_started() { scheduler_.start(); }

void QueueRuntime::schedule_batch_job(int hour, int minute, std::function<void()> job) {
  const int offset = base::local_utc_offset_seconds(base::epoch_seconds(base::env::now()));
  ensure_scheduler_started();
  scheduler_.add_daily(BATCH_JOB_ID, hour, minute, offset, std::move(job));
}

// The caller must already hold the mutex; this method does not take it.
bool QueueRuntime::contains_locked(const std::string& entry_id) const {
  for (const auto& job : queue_)
    if (job.value("id", "") == entry_id) return true;
  return false;
}

Snapshot QueueRuntime::snapshot() {
  auto held = lock();
  return {queue_, results_, scheduled_at_, running_, current_id_};
}

Progress QueueRuntime::progress(size_t from) {
  auto held = lock();
  Progress out;
  // With five lines logged, from 3 gives the last two, from 5 gives none, and from 9 starts again
  // at 0 with all five.
  out.from = from > log_lines_.size() ? 0 : from;
  out.lines.assign(log_lines_.begin() + static_cast<long>(out.from), log_lines_.end());
  out.logged = log_lines_.size();
  out.running = running_;
  out.current_id = current_id_;
  out.length = queue_.size();
  return out;
}

bool QueueRuntime::running() {
  auto held = lock();
  return running_;
}

bool QueueRuntime::stop_requested() {
  auto held = lock();
  return stop_requested_;
}

bool QueueRuntime::contains(const std::string& entry_id) {
  auto held = lock();
  return contains_locked(entry_id);
}

std::optional<Job> QueueRuntime::entry(const std::string& entry_id) {
  auto held = lock();
  std::optional<Job> found;
  for (const auto& job : queue_)
    if (job.value("id", "") == entry_id) found = job;
  return found;
}

void QueueRuntime::add(const std::vector<std::string>& project_ids, const std::vector<Job>& entries) {
  auto held = lock();
  for (const auto& project_id : project_ids) {
    const bool queued = std::any_of(queue_.begin(), queue_.end(), [&](const Job& job) {
      return job.value("type", "") == "project" && job.value("project_id", "") == project_id;
    });
    if (!queued) queue_.push_back(new_job("project", {{"project_id", project_id}}));
  }
  // These are appended without a duplicate check; save() then drops those that do not normalise.
  queue_.insert(queue_.end(), entries.begin(), entries.end());
  save();
}

void QueueRuntime::reorder(std::vector<std::string> entry_ids, const std::vector<std::string>& project_ids) {
  auto held = lock();
  if (entry_ids.empty())
    for (const auto& project_id : project_ids)
      for (const auto& job : queue_)
        if (job.value("type", "") == "project" && job.value("project_id", "") == project_id) {
          entry_ids.push_back(job.value("id", ""));
          break;
        }
  std::vector<Job> ordered;
  std::set<std::string> taken;
  // `taken` lets an id in once and marks what the last loop must skip. A queue a, b, c with entry
  // ids c, x, c becomes c, a, b.
  for (const auto& id : entry_ids)
    for (const auto& job : queue_)
      if (job.value("id", "") == id && taken.insert(id).second) ordered.push_back(job);
  for (const auto& job : queue_)
    if (!taken.count(job.value("id", ""))) ordered.push_back(job);
  queue_.assign(ordered.begin(), ordered.end());
  save();
}

// Allowed while a batch runs: begin_entry then answers `removed` for an entry not yet reached, and
// set_result ignores the result of one removed during its render.
bool QueueRuntime::remove(const std::string& entry_id) {
  auto held = lock();
  const size_t before = queue_.size();
  std::erase_if(queue_, [&](const Job& job) { return job.value("id", "") == entry_id; });
  if (queue_.size() == before) return false;
  results_.erase(entry_id);
  save();
  return true;
}

bool QueueRuntime::clear() {
  auto held = lock();
  if (running_) return false;
  queue_.clear();
  results_.clear();
  save();
  return true;
}

ResetOutcome QueueRuntime::reset_result(const std::string& entry_id, const std::function<void(const Job&)>& prepare) {
  auto held = lock();
  // Points into queue_, so it is valid only while the list is unchanged. `prepare` runs on this
  // thread, where the recursive mutex would let it in again, so it must not alter the queue;
  // save() may replace the contents and comes after the last use.
  const Job* found = nullptr;
  for (const auto& job : queue_)
    if (job.value("id", "") == entry_id) found = &job;
  if (!found) return ResetOutcome::not_found;
  if (running_ && current_id_ == entry_id) return ResetOutcome::rendering;
  results_.erase(entry_id);
  prepare(*found);
  save();
  return ResetOutcome::reset;
}

void QueueRuntime::set_result(const std::string& entry_id, const std::string& result) {
  auto held = lock();
  // Not saved here; the status reaches the tables with the next save, at the latest the one in
  // end_run().
  if (contains_locked(entry_id)) results_[entry_id] = result;
}

void QueueRuntime::set_schedule(const std::string& at, int hour, int minute, std::function<void()> job) {
  auto held = lock();
  scheduled_at_ = at;
  save();
  schedule_batch_job(hour, minute, std::move(job));
}

void QueueRuntime::cancel_schedule() {
  auto held = lock();
  scheduled_at_.reset();
  save();
  scheduler_.remove(BATCH_JOB_ID);
}

Claim QueueRuntime::claim_run(const std::function<bool()>& render_active, bool need_entries) {
  auto held = lock();
  Claim claim;
  claim.length = queue_.size();
  // The first matching reason wins, and `render_active` is called only when the cheaper checks
  // have passed. With `need_entries` false an empty list can be claimed.
  if (running_) claim.outcome = Claim::running;
  else if (need_entries && queue_.empty()) claim.outcome = Claim::empty;
  else if (render_active()) claim.outcome = Claim::render_active;
  if (claim.outcome != Claim::claimed) return claim;
  // With the claim: a stop asked for once this returns, and its log line,
  // must hold.
  running_ = true;
  stop_requested_ = false;
  log_lines_.clear();
  return claim;
}

std::vector<Job> QueueRuntime::run_list() {
  auto held = lock();
  try {
    save();
  } catch (const std::exception& e) {
    base::log::get("quorvane.queue")->error("Could not save the queue: {}", e.what());
  }
  return queue_;
}

EntryTurn QueueRuntime::begin_entry(const std::string& entry_id) {
  auto held = lock();
  // Stop is tested before removal, so a stopped batch ends even at an entry that is gone. Neither
  // answer changes the current entry.
  if (stop_requested_) return EntryTurn::stop;
  if (!contains_locked(entry_id)) return EntryTurn::removed;
  current_id_ = entry_id;
  return EntryTurn::go;
}

void QueueRuntime::log(const std::string& line) {
  auto held = lock();
  log_lines_.push_back(line);
}

bool QueueRuntime::request_stop(std::optional<std::string>* current) {
  auto held = lock();
  if (!running_) return false;
  stop_requested_ = true;
  // Empty when the run has been claimed but has not reached an entry yet. When no batch runs, the
  // caller's variable is left untouched.
  if (current) *current = current_id_;
  return true;
}

void QueueRuntime::end_run() {
  auto held = lock();
  // Cleared before save(), which would otherwise write the last entry as "rendering" instead of
  // its result.
  current_id_.reset();
  running_ = false;
  stop_requested_ = false;
  save();
}

std::optional<std::string> QueueRuntime::attempt_of(const std::string& entry_id) {
  auto held = lock();
  auto it = attempts_.find(entry_id);
  if (it == attempts_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::string, bool>> QueueRuntime::attempt_with_node(const std::string& entry_id,
                                                                            const std::string& node_id) {
  auto held = lock();
  auto it = attempts_.find(entry_id);
  if (it == attempts_.end()) return std::nullopt;
  // Read under the same lock as the attempt, so both belong to the same moment. An entry with no
  // plan counts the node as not cached.
  auto planned = planned_cached_nodes_.find(entry_id);
  return std::pair{it->second, planned != planned_cached_nodes_.end() && planned->second.count(node_id) > 0};
}

std::optional<LeaseRequest> QueueRuntime::lease_of(const std::string& entry_id) {
  auto held = lock();
  auto it = lease_requests_.find(entry_id);
  if (it == lease_requests_.end()) return std::nullopt;
  return it->second;
}

void QueueRuntime::open_attempt(const std::string& entry_id, const std::string& attempt_id,
                                const std::optional<LeaseRequest>& lease) {
  auto held = lock();
  attempts_[entry_id] = attempt_id;
  planned_cached_nodes_[entry_id] = {};
  // Erased first because emplace leaves an existing key alone; without this, a lease from the
  // earlier attempt would survive, also when the new attempt has none.
  lease_requests_.erase(entry_id);
  if (lease) lease_requests_.emplace(entry_id, *lease);
}

void QueueRuntime::set_planned_cached(const std::string& entry_id, std::set<std::string> node_ids) {
  auto held = lock();
  // Call after open_attempt, which resets this set to empty.
  planned_cached_nodes_[entry_id] = std::move(node_ids);
}

// Hands the attempt and lease over once: a second call for the same entry finds nothing and
// returns both fields empty.
ClosedAttempt QueueRuntime::close_attempt(const std::string& entry_id) {
  auto held = lock();
  ClosedAttempt closed;
  if (auto it = attempts_.find(entry_id); it != attempts_.end()) {
    closed.attempt_id = it->second;
    attempts_.erase(it);
  }
  if (auto it = lease_requests_.find(entry_id); it != lease_requests_.end()) {
    closed.lease = it->second;
    lease_requests_.erase(it);
  }
  planned_cached_nodes_.erase(entry_id);
  return closed;
}

// Asks the table, not the list in memory, so an entry whose save failed may be listed and still
// not be found here.
bool job_exists(const std::string& id) { return queue_store::job_exists(id); }

}  // namespace server::queue_runtime
