#include "server/queue_runtime.h"

#include <time.h>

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
  for (const auto& [key, value] : fields.items()) job[key] = value;
  return job;
}

std::optional<Job> normalize_job(const ordered_json& entry) {
  if (entry.is_string()) {
    if (entry.get<std::string>().empty()) return std::nullopt;
    return new_job("project", {{"project_id", entry}});
  }
  if (!entry.is_object()) return std::nullopt;
  auto type_it = entry.find("type");
  if (type_it == entry.end() || !type_it->is_string() || !is_job_type(type_it->get<std::string>()))
    return std::nullopt;
  const std::string type = type_it->get<std::string>();

  std::string id;
  if (auto it = entry.find("id"); it != entry.end() && !it->is_null()) id = as_text(*it);
  Job job = {{"id", id.empty() ? base::uuid4_hex() : id}, {"type", type}};
  for (const auto& field : fields_of(type)) {
    auto it = entry.find(field);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (field == "effect_ids") {
      if (!it->is_array()) return std::nullopt;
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
  for (const auto& job : queue)
    if (auto n = normalize_job(job)) normalized.push_back(std::move(*n));
  if (normalized != queue) queue = std::move(normalized);  // same list object, new contents

  std::vector<queue_store::StoredJob> stored;
  for (const auto& job : queue) {
    const std::string id = job["id"].get<std::string>();
    std::string status = "pending";
    if (running && current_id == id) status = "rendering";
    else if (auto r = results.find(id); r != results.end()) status = r->second;

    ordered_json payload = ordered_json::object();
    for (const auto& [key, value] : job.items())
      if (key != "id" && key != "type" && key != "project_id" && key != "track_id") payload[key] = value;
    stored.push_back({id, job["type"].get<std::string>(), text_field(job, "project_id"), text_field(job, "track_id"),
                      base::dumps(payload), status, targets_of(job)});
  }
  queue_store::save_queue(stored, scheduled_at, now);
}

void QueueRuntime::load() {
  auto held = lock();
  const queue_store::StoredQueue stored = queue_store::load_queue();
  const auto& legacy = stored.legacy;

  if (!stored.rows.empty() || stored.has_settings) {
    queue.clear();
    results.clear();
    for (const auto& row : stored.rows) {
      try {
        ordered_json entry = {{"id", *row.id}, {"type", *row.job_type}};
        ordered_json payload = ordered_json::parse(row.payload.value_or("{}"));
        if (payload.is_object())
          for (const auto& [key, value] : payload.items()) entry[key] = value;
        if (const auto& p = row.project_id; p && !p->empty()) entry["project_id"] = *p;
        if (const auto& t = row.track_id; t && !t->empty()) entry["track_id"] = *t;
        auto job = normalize_job(entry);
        if (!job) continue;
        const std::string status = row.status.value_or("pending");
        if (status == "done" || status == "error") results[(*job)["id"].get<std::string>()] = status;
        queue.push_back(std::move(*job));
      } catch (const std::exception& e) {
        base::log::get("quorvane.queue")->warn("Skipping unreadable queue row: {}", e.what());
      }
    }
    scheduled_at = stored.scheduled_at;
    return;
  }
  if (!legacy) return;

  try {
    queue.clear();
    results.clear();
    const ordered_json list = ordered_json::parse(legacy->queue_json.value_or("[]"));
    if (list.is_array())
      for (const auto& entry : list)
        if (auto job = normalize_job(entry)) queue.push_back(std::move(*job));
    scheduled_at = legacy->scheduled_at;
    save();
  } catch (const std::exception& e) {
    base::log::get("quorvane.queue")->warn("Could not import the legacy queue: {}", e.what());
    queue.clear();
    results.clear();
    scheduled_at.reset();
  }
}

std::pair<int, int> parse_schedule_time(const std::string& text) {
  auto number = [&](const std::string& part) {
    const std::string t = base::trim(part);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i == t.size() || t.size() - i > 9) throw base::ValueError(SCHEDULE_FORMAT_TEXT);
    for (size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') throw base::ValueError(SCHEDULE_FORMAT_TEXT);
    const int value = std::stoi(t.substr(i));
    return t[0] == '-' ? -value : value;
  };
  const size_t colon = text.find(':');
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
  running = false;
  current_id.reset();
  stop_requested = false;
  log_lines.clear();
  ensure_scheduler_started();
  batch_job_ = std::move(batch_job);
  arm_stored_schedule();
}

void QueueRuntime::reload() {
  auto held = lock();
  queue.clear();
  results.clear();
  scheduled_at.reset();
  load();
  scheduler.remove(BATCH_JOB_ID);
  arm_stored_schedule();
}

void QueueRuntime::arm_stored_schedule() {
  if (!scheduled_at || !batch_job_) return;
  try {
    const auto [hour, minute] = parse_schedule_time(*scheduled_at);
    schedule_batch_job(hour, minute, batch_job_);
  } catch (const base::ValueError&) {
    base::log::get("quorvane.queue")
        ->warn("Stored batch start time \"{}\" is not HH:MM; no daily batch armed", *scheduled_at);
  }
}

void QueueRuntime::shutdown() { scheduler.shutdown(); }

void QueueRuntime::ensure_scheduler_started() { scheduler.start(); }

void QueueRuntime::schedule_batch_job(int hour, int minute, std::function<void()> job) {
  const int offset = base::local_utc_offset_seconds(base::epoch_seconds(base::env::now()));
  ensure_scheduler_started();
  scheduler.add_daily(BATCH_JOB_ID, hour, minute, offset, std::move(job));
}

bool job_exists(const std::string& id) { return queue_store::job_exists(id); }

}  // namespace server::queue_runtime
