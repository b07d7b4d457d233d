#include "server/hyperframes_runtime.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/process.h"
#include "base/record.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/cli_command.h"
#include "marketing/hyperframes/gsap_loader.h"
#include "marketing/hyperframes/materialize.h"
#include "marketing/hyperframes/render_digest.h"
#include "marketing/hyperframes/render_folders.h"
#include "marketing/hyperframes/render_preflight.h"
#include "domain/rendering/file_names.h"
#include "server/db.h"
#include "server/hyperframes_runtime_testing.h"
#include "server/hyperframes_store.h"
#include "server/media_assets_store.h"
#include "server/store_errors.h"
#include "tessarine_shared/process_alive.h"

namespace server::hyperframes_runtime {

namespace fs = std::filesystem;
using nlohmann::json;
namespace hf = marketing::hyperframes;

namespace {

std::atomic<double> retry_delay_seconds{RENDER_RETRY_DELAY_SECONDS};

// What a stopped render's command line gets to close the browser it started
// (in a session of its own) before whatever is left of its tree is killed.
constexpr std::chrono::seconds kStopGrace{3};

double now_seconds() {
  return std::chrono::duration<double>(base::env::now().time_since_epoch()).count();
}

// ---- Media assets --------------------------------------------------------

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(n >> k) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Places `file` in `folder` (inside RENDER_PROJECT_DIR) for the command line,
// which serves its project folder over HTTP and whose browser may not load
// local files: a hard link where the file system allows one, else a copy.
// Returns the placed file's path relative to RENDER_PROJECT_DIR, as the page's
// source.
std::string place_media_file(const fs::path& folder, const std::string& asset_id, const fs::path& file) {
  fs::create_directories(folder);
  std::string name = base::sha256_hex(asset_id).substr(0, 16) + file.extension().string();
  const fs::path placed = folder / name;
  std::error_code ec;
  if (!fs::exists(placed, ec)) {
    fs::create_hard_link(file, placed, ec);
    if (ec) fs::copy_file(file, placed, fs::copy_options::overwrite_existing);
  }
  return placed.lexically_relative(hf::RENDER_PROJECT_DIR()).generic_string();
}

struct AssetRow {
  std::string media_type;
  std::optional<std::string> mime_type;
  std::string stored_path;
};

std::optional<AssetRow> find_asset(const std::string& id) {
  auto db = _get_conn();
  auto row = media_assets_store::find_media_asset(db, id);
  if (!row) return std::nullopt;
  return AssetRow{row->media_type, row->mime_type, row->stored_path};
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Saved compositions as the pre-flight and materialisation read them ----

std::optional<hf::SavedCompositionInputs> saved_inputs(const std::string& id) {
  auto doc = hyperframes_store::get_hyperframes_composition(id);
  if (!doc) return std::nullopt;
  hf::SavedCompositionInputs in;
  if (auto it = doc->find("block_name"); it != doc->end() && it->is_string()) in.block_name = it->get<std::string>();
  if (auto it = doc->find("variables"); it != doc->end() && it->is_object()) in.variables = json(*it);
  else in.variables = json::object();
  if (auto it = doc->find("draft_block_html"); it != doc->end() && it->is_string()) in.draft_html = it->get<std::string>();
  if (auto it = doc->find("storyboard"); it != doc->end()) in.storyboard = json(*it);
  return in;
}

// ---- Jobs and their table ----------------------------------------------------

}  // namespace

// The latest job of each composition its owner started.
struct JobTable {
  struct Job;
  JobTable() = default;
  // Ends and releases every job and joins the monitors, which work on it.
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Job>> jobs;
  // The monitors of the jobs; end_registered_job waits for a job's own.
  base::ThreadGroup monitors;
};

struct JobTable::Job {
  JobTable* table = nullptr;  // the table that started it, which outlives its monitor
  std::string composition_id;
  std::vector<std::string> argv;
  base::env::Table env;
  fs::path variables_file;
  std::optional<fs::path> draft_file;       // the rendered copy, removed at the end
  std::optional<fs::path> storyboard_dir;
  fs::path media_dir;                        // videos placed for the command line
  fs::path output;
  std::optional<std::string> history_id;

  // Guarded by the table's mutex. `status` is this process's status of the
  // composition while the table holds the job with `holds_status`;
  // `registered` while it is this process's job of the composition (until a
  // stop or a new start releases it, or its child could not start).
  HyperframesRenderStatus status;
  bool holds_status = true;
  bool registered = false;

  std::mutex mutex;  // guards child, cancelled, monitor_started, monitor_done
  std::condition_variable wake;
  std::unique_ptr<base::ChildProcess> child;
  bool cancelled = false;
  bool monitor_started = false;
  bool monitor_done = false;
  std::atomic<bool> finished{false};
  // Set while a stop or a new start ends the job: it still counts as running,
  // so a status read meanwhile does not take the ended child for a crash.
  std::atomic<bool> stopping{false};
  std::once_flag ended;

  // Ends the current child's whole tree, browser included, unless it has
  // already been reaped.
  void end_child_locked() {
    if (child && !child->try_wait()) child->end_tree(kStopGrace);
  }
};

namespace {

using Job = JobTable::Job;

// The table's job of the composition that is this process's job of it; the
// table's mutex is held.
Job* registered_job_locked(JobTable& t, const std::string& composition_id) {
  auto it = t.jobs.find(composition_id);
  return it != t.jobs.end() && it->second->registered ? it->second.get() : nullptr;
}

// The table's job of the composition that holds its status; the table's
// mutex is held.
Job* status_holder_locked(JobTable& t, const std::string& composition_id) {
  auto it = t.jobs.find(composition_id);
  return it != t.jobs.end() && it->second->holds_status ? it->second.get() : nullptr;
}

bool running_locked(JobTable& t, const std::string& composition_id) {
  const Job* job = registered_job_locked(t, composition_id);
  return job && (!job->finished || job->stopping);
}

void remove_transient_inputs(Job& job) {
  std::error_code ec;
  fs::remove(job.variables_file, ec);
  if (job.draft_file) fs::remove(*job.draft_file, ec);
  if (job.storyboard_dir) fs::remove_all(*job.storyboard_dir, ec);
  if (!job.media_dir.empty()) fs::remove_all(job.media_dir, ec);
}

bool is_transient(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  std::string lower = joined;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("ffmpeg") != std::string::npos &&
      (lower.find("cannot start") != std::string::npos || lower.find("failed to run") != std::string::npos)) {
    return true;
  }
  return joined.find("\u2717") == std::string::npos;
}

// `line` without its terminal colour codes and surrounding blanks.
std::string plain_line(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      continue;
    }
    out.push_back(line[i]);
  }
  return base::trim(out);
}

// Why a failed render failed, as its log says: the command line's last
// failure mark ("✗ Title") with the line that explains it, else the last
// "Error: ..." line; nullopt when the log says neither.
std::optional<std::string> failure_reason(const std::vector<std::string>& lines) {
  const std::string mark = "\u2717";
  for (std::size_t i = lines.size(); i-- > 0;) {
    const std::string line = plain_line(lines[i]);
    const auto at = line.find(mark);
    if (at == std::string::npos) continue;
    std::string reason = base::trim(line.substr(at + mark.size()));
    if (i + 1 < lines.size()) {
      const std::string detail = plain_line(lines[i + 1]);
      if (!detail.empty() && detail.find(mark) == std::string::npos) reason += (reason.empty() ? "" : ": ") + detail;
    }
    if (!reason.empty()) return reason;
  }
  for (std::size_t i = lines.size(); i-- > 0;) {
    const std::string line = plain_line(lines[i]);
    if (line.rfind("Error: ", 0) == 0) return line.substr(7);
  }
  return std::nullopt;
}

std::unique_ptr<base::ChildProcess> spawn(const Job& job) {
  base::ProcessSpec spec;
  spec.argv = job.argv;
  spec.env = job.env;
  spec.cwd = hf::RENDER_PROJECT_DIR();
  spec.merge_stderr = true;
  // A group, not a session, of its own: a render child that renders a
  // composition keeps it in its session, which ends with the render.
  spec.new_group = true;
  return std::make_unique<base::ChildProcess>(spec);
}

// Adds a line to the log and to the job's status.
void record_line(Job& job, std::ofstream& log, const std::string& line) {
  log << line << '\n';
  log.flush();
  std::lock_guard lock(job.table->mutex);
  job.status.progress_lines.push_back(line);
}

void set_pid(Job& job, std::optional<int64_t> pid) {
  HyperframesRenderStatus copy;
  {
    std::lock_guard lock(job.table->mutex);
    job.status.pid = pid;
    copy = job.status;
  }
  save_state(copy);
}

// Drains one attempt; its exit code, or nullopt when cancelled.
std::optional<int> drain(Job& job, std::ofstream& log, std::vector<std::string>& lines) {
  base::ChildProcess* child;
  {
    std::lock_guard lock(job.mutex);
    child = job.child.get();
  }
  child->pump([&](std::string_view raw, bool) {
    std::string line = base::utf8_replace_invalid(raw);
    lines.push_back(line);
    record_line(job, log, line);
  });
  while (true) {
    {
      std::lock_guard lock(job.mutex);
      if (auto code = job.child->try_wait()) return *code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void run_monitor(std::shared_ptr<Job> job) {
  JobTable& t = *job->table;
  const std::string& id = job->composition_id;
  std::optional<int> exit_code;
  std::optional<std::string> monitor_error;
  std::vector<std::string> lines;  // the last attempt's
  try {
    std::ofstream log(hf::log_path(id), std::ios::app | std::ios::binary);
    for (int attempt = 1;; ++attempt) {
      lines.clear();
      exit_code = drain(*job, log, lines);
      if (*exit_code == 0 || attempt >= MAX_RENDER_ATTEMPTS || !is_transient(lines)) break;
      {
        std::lock_guard lock(job->mutex);
        if (job->cancelled) break;
      }
      record_line(*job, log, "");
      record_line(*job, log,
                  "--- transient render failure detected, retrying (attempt " + std::to_string(attempt + 1) + "/" +
                      std::to_string(MAX_RENDER_ATTEMPTS) + ") ---");
      {
        std::unique_lock lock(job->mutex);
        const auto delay = std::chrono::duration<double>(retry_delay_seconds.load());
        job->wake.wait_for(lock, delay, [&] { return job->cancelled; });
        if (job->cancelled) break;
      }
      // A stop from another process leaves the shared row "idle": never retry it.
      if (auto row = load_state(id); row && row->status != "rendering") break;
      std::unique_ptr<base::ChildProcess> next;
      try {
        next = spawn(*job);
      } catch (const std::exception&) {
        break;  // keep the last exit code
      }
      const int64_t pid = next->pid();
      {
        std::lock_guard lock(job->mutex);
        if (job->cancelled) {
          next->end_tree(kStopGrace);
          break;
        }
        job->child = std::move(next);
      }
      set_pid(*job, pid);
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(job->mutex);
    job->end_child_locked();
    monitor_error = e.what();
  }
  remove_transient_inputs(*job);
  bool cancelled;
  {
    std::lock_guard lock(job->mutex);
    cancelled = job->cancelled;
  }
  if (cancelled) {
    job->finished = true;
    return;
  }
  HyperframesRenderStatus s;
  {
    std::lock_guard lock(t.mutex);
    s = job->status;
  }
  try {
    s.pid = std::nullopt;
    std::error_code ec;
    // A page whose timeline script could not be loaded still renders, as a
    // still picture, and the command line exits 0: that video is no render
    // of the page, so it is not kept.
    const auto unloaded = exit_code == 0 ? hf::unloaded_script_failure(lines) : std::nullopt;
    if (monitor_error) {
      s.status = "error";
      s.error = "render monitor failed: " + *monitor_error;
      if (s.history_id) finish_history_entry(*s.history_id, "error", std::nullopt, s.error);
    } else if (unloaded) {
      fs::remove(job->output, ec);
      s.status = "error";
      s.error = unloaded;
      if (s.history_id) finish_history_entry(*s.history_id, "error", std::nullopt, s.error);
    } else if (exit_code && *exit_code == 0 && fs::is_regular_file(job->output, ec) &&
               fs::file_size(job->output, ec) > 0) {
      s.status = "done";
      s.error = std::nullopt;
      s.output_path = job->output.string();
      ensure_poster(id, job->output);
      if (s.history_id) finish_history_entry(*s.history_id, "done", job->output);
    } else {
      s.status = "error";
      const std::string exited = exit_code && *exit_code == 0 ? std::string("render exited 0 without an output file")
                                                              : "render exited " + std::to_string(exit_code.value_or(-1));
      const auto reason = failure_reason(lines);
      s.error = reason ? *reason + " (" + exited + ")" : exited;
      if (s.history_id) finish_history_entry(*s.history_id, "error", std::nullopt, s.error);
    }
    bool current;
    {
      std::lock_guard lock(t.mutex);
      // A stop or a new start in the meantime owns the status now.
      current = registered_job_locked(t, id) == job.get() && job->holds_status;
      if (current) {
        s.progress_lines = job->status.progress_lines;
        job->status = s;
      }
    }
    if (current) save_state(s);
  } catch (const std::exception& e) {
    base::log::get("quorvane.hyperframes")->error("Recording the render of {} failed: {}", id, e.what());
  }
  job->finished = true;
}

// Ends the job's child tree, cancels its monitor and removes its transient
// inputs. The job stays registered, and counts as running, until the caller
// has recorded the outcome and releases it.
std::shared_ptr<Job> end_registered_job(JobTable& t, const std::string& composition_id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(t.mutex);
    if (!registered_job_locked(t, composition_id)) return nullptr;
    job = t.jobs[composition_id];
    job->stopping = true;
  }
  // Two stops at once end the job once; the second waits for the first.
  std::call_once(job->ended, [&] {
    {
      std::unique_lock lock(job->mutex);
      job->cancelled = true;
      job->end_child_locked();
      job->wake.notify_all();
      job->wake.wait(lock, [&] { return !job->monitor_started || job->monitor_done; });
    }
    remove_transient_inputs(*job);
  });
  return job;
}

void release_registered_job(JobTable& t, const std::string& composition_id, const std::shared_ptr<Job>& job) {
  std::lock_guard lock(t.mutex);
  auto it = t.jobs.find(composition_id);
  if (it != t.jobs.end() && it->second == job) job->registered = false;
}

// Ends and releases this process's job of the composition as a new start
// does: its history entry "stopped" ("Replaced by a new render"), its status
// "idle" until the new job's replaces it.
void cleanup_before_render(JobTable& t, const std::string& composition_id) {
  auto job = end_registered_job(t, composition_id);
  if (!job) return;
  const std::string why = "Replaced by a new render";
  if (auto held = held_status(t, composition_id)) {
    const auto idle = stopped_status(*held, job->history_id, why);
    set_held_status(t, composition_id, idle);
    save_state(idle);
  } else if (job->history_id) {
    finish_history_entry_if_rendering(*job->history_id, "stopped", why);
  }
  release_registered_job(t, composition_id, job);
}

[[noreturn]] void refuse(const std::string& message) { throw InvalidInputError(message); }

bool non_empty_storyboard(const json& storyboard) { return storyboard.is_array() && !storyboard.empty(); }

// Process ids of a render started by this runtime's command line: its argv
// holds the render action and our flags.
bool runs_render_command(int64_t pid) {
  const auto args = tessarine_shared::process_command_line(pid).value_or(std::vector<std::string>{});
  auto has = [&](const char* a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  return has("render") && has("-c") && has("-o") && has("--variables-file");
}

// The shared row when another process is rendering the composition now (a
// live render child that is not stale) and this process runs no job of it;
// this process then holds no status of it, so that the row answers.
std::optional<HyperframesRenderStatus> render_elsewhere(JobTable& t, const std::string& composition_id) {
  {
    std::lock_guard lock(t.mutex);
    if (registered_job_locked(t, composition_id)) return std::nullopt;
  }
  auto row = load_state(composition_id);
  if (!row || row->status != "rendering" || is_stale(*row) || !runs_render_command(*row->pid)) return std::nullopt;
  std::lock_guard lock(t.mutex);
  if (auto it = t.jobs.find(composition_id); it != t.jobs.end() && !it->second->registered) {
    t.jobs.erase(it);
  }
  return row;
}

}  // namespace

namespace testing {
void set_retry_delay_seconds(double seconds) { retry_delay_seconds = seconds; }
}  // namespace testing

json resolve_media_asset_variables(const json& variables, const fs::path& media_folder) {
  json out = variables;
  if (!out.is_object()) return out;
  if (auto it = out.find("mediaAssetId"); it != out.end() && it->is_string()) {
    const std::string id = it->get<std::string>();
    auto row = find_asset(id);
    if (!row || row->media_type != "video") refuse("Video media asset '" + id + "' was not found");
    std::error_code ec;
    if (row->stored_path.empty() || !fs::is_regular_file(row->stored_path, ec)) {
      refuse("Video media asset '" + id + "' is unavailable");
    }
    out["videoSrc"] = place_media_file(media_folder, id, row->stored_path);
  }
  for (auto& [key, value] : out.items()) {
    if (!value.is_string() || !value.get<std::string>().starts_with("image_asset:")) continue;
    const std::string id = value.get<std::string>().substr(12);
    auto row = find_asset(id);
    if (!row || row->media_type != "image") refuse("Image media asset '" + id + "' was not found");
    std::error_code ec;
    if (row->stored_path.empty() || !fs::is_regular_file(row->stored_path, ec)) {
      refuse("Image media asset '" + id + "' is unavailable");
    }
    const std::string mime = row->mime_type && !row->mime_type->empty() ? *row->mime_type : "application/octet-stream";
    value = "data:" + mime + ";base64," + base64(read_bytes(row->stored_path));
  }
  return out;
}

std::vector<std::string> collect_missing_render_variables(const std::string& block_name, const json& variables,
                                                          const std::optional<std::string>& draft_html,
                                                          const json& storyboard) {
  return hf::collect_missing_render_variables(block_name, variables, draft_html, storyboard, saved_inputs);
}


bool is_stale(const HyperframesRenderStatus& s) {
  if (s.status != "rendering") return false;
  if (!s.pid || !tessarine_shared::pid_alive(static_cast<long long>(*s.pid))) return true;
  return s.started_at && now_seconds() - *s.started_at > STALE_RENDER_SECONDS;
}

bool mark_stale_row(const HyperframesRenderStatus& read, HyperframesRenderStatus& out) {
  out = read;
  out.status = "error";
  out.pid = std::nullopt;
  if (!out.error) out.error = STALE_RENDER_ERROR;
  const bool changed = mark_stale_if_unchanged(read, out.error);
  if (changed && out.history_id) finish_history_entry_if_rendering(*out.history_id, "error", *out.error);
  return changed;
}

std::optional<HyperframesRenderStatus> held_status(JobTable& t, const std::string& composition_id) {
  std::lock_guard lock(t.mutex);
  const Job* job = status_holder_locked(t, composition_id);
  if (!job) return std::nullopt;
  return job->status;
}

bool set_held_status(JobTable& t, const std::string& composition_id, const HyperframesRenderStatus& status) {
  std::lock_guard lock(t.mutex);
  Job* job = status_holder_locked(t, composition_id);
  if (!job) return false;
  job->status = status;
  return true;
}

bool own_render_running(JobTable& t, const std::string& composition_id) {
  std::lock_guard lock(t.mutex);
  return running_locked(t, composition_id);
}

std::optional<HyperframesRenderStatus> own_status(JobTable& t, const std::string& composition_id) {
  HyperframesRenderStatus cached;
  {
    std::lock_guard lock(t.mutex);
    const Job* job = status_holder_locked(t, composition_id);
    if (!job) return std::nullopt;
    if (running_locked(t, composition_id) || !is_stale(job->status)) return job->status;
    cached = job->status;
  }
  HyperframesRenderStatus stale = cached;
  stale.status = "error";
  stale.pid = std::nullopt;
  if (!stale.error) stale.error = STALE_RENDER_ERROR;
  if (stale.history_id) finish_history_entry_if_rendering(*stale.history_id, "error", *stale.error);
  set_held_status(t, composition_id, stale);
  save_state(stale);
  return stale;
}

void forget_finished_own_statuses(JobTable& t) {
  std::lock_guard lock(t.mutex);
  for (auto it = t.jobs.begin(); it != t.jobs.end();) {
    if (running_locked(t, it->first)) {
      ++it;
      continue;
    }
    it->second->holds_status = false;
    it = it->second->registered ? std::next(it) : t.jobs.erase(it);
  }
}

SharedStatus shared_status(const std::string& composition_id) {
  auto row = load_state(composition_id);
  SharedStatus out;
  out.from_row = row.has_value();
  if (!row) {
    out.status.composition_id = composition_id;
    out.status.status = "idle";
  } else if (is_stale(*row)) {
    mark_stale_row(*row, out.status);
    if (auto again = load_state(composition_id); again && again->status != "rendering") out.status = *again;
  } else {
    out.status = *row;
  }
  return out;
}

HyperframesRenderStatus stopped_status(HyperframesRenderStatus status, std::optional<std::string> history_id,
                                       const std::string& why) {
  if (!history_id) history_id = status.history_id;
  if (history_id) finish_history_entry_if_rendering(*history_id, "stopped", why);
  status.status = "idle";
  status.pid = std::nullopt;
  return status;
}

void kill_pid_tree(std::optional<int64_t> pid) {
  if (!pid || *pid <= 0) return;
  if (getpgid(static_cast<pid_t>(*pid)) != static_cast<pid_t>(*pid)) return;  // not a group leader
  if (!runs_render_command(*pid)) return;
  base::end_process_tree(static_cast<pid_t>(*pid), kStopGrace);
}

StartedRender start_job(JobTable& t, const RenderRequest& request) {
  const std::string& id = request.composition_id;
  // ---- Every refusal first: nothing changes until the inputs are sound. ----
  try {
    domain::rendering::usable_file_name(id);
  } catch (const std::exception&) {
    refuse("Composition id is not a usable file name: '" + id + "'");
  }
  if (!base::safe_join(hf::RENDERS_DIR(), request.output_name)) {
    refuse("Output name is not a usable file name: '" + request.output_name + "'");
  }
  auto problems = collect_missing_render_variables(request.block_name, request.variables, request.draft_html,
                                                   request.storyboard);
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    refuse("Fill in these before rendering -- otherwise the render succeeds but is visually blank: " + joined);
  }
  const bool has_storyboard = non_empty_storyboard(request.storyboard);
  const bool has_draft = request.draft_html && !request.draft_html->empty();
  if (has_storyboard && has_draft) {
    refuse(
        "This composition has both a multi-scene storyboard and a single-block draft. Open the Compose tab and remove "
        "the storyboard scenes, or the Block Editor and clear the draft, then render again.");
  }
  const bool uses_catalogue = !has_storyboard && !has_draft;
  const bool digest_reads_catalogue = !request.draft_html && !has_storyboard;
  if (uses_catalogue || digest_reads_catalogue) {
    const std::string file_name = hf::render_block_filename(request.block_name);
    std::error_code ec;
    if (request.block_name.empty() || !base::safe_join(hf::BLOCKS_DIR() / "compositions", file_name) ||
        !fs::is_regular_file(hf::catalogue_block_path(request.block_name), ec)) {
      refuse("Block '" + file_name + "' not found");
    }
  }
  // The command line must exist before any input is written.
  hf::hyperframes_cli_command("render", {});
  hf::refresh_render_project();

  auto job = std::make_shared<Job>();
  job->table = &t;
  job->composition_id = id;
  job->output = hf::RENDERS_DIR() / request.output_name;
  job->variables_file = hf::DRAFTS_DIR() / (id + "-variables-" + base::uuid4_hex() + ".json");
  job->media_dir = hf::RENDER_PROJECT_DIR() / ".media" / (id + "-" + base::uuid4_hex());
  std::string composition_path;
  std::string digest;
  json resolved;
  try {
    resolved = resolve_media_asset_variables(request.variables, job->media_dir);
    digest = hf::render_input_digest(request.block_name, request.variables, request.draft_html, request.storyboard,
                                     request.resolution, request.brand_id);
    if (has_storyboard) {
      auto resolve = [media = job->media_dir](const json& v) { return resolve_media_asset_variables(v, media); };
      auto ws = hf::materialize_storyboard(id, request.storyboard, {saved_inputs, resolve});
      job->storyboard_dir = ws.folder;
      composition_path = ws.root_page;
    } else if (has_draft || request.resolution == std::optional<std::string>("portrait")) {
      std::string page = has_draft ? *request.draft_html : base::read_text(hf::catalogue_block_path(request.block_name)).value_or("");
      if (request.resolution == std::optional<std::string>("portrait")) page = hf::_adapt_block_for_portrait(page);
      auto draft = hf::materialize_draft(id, page);
      job->draft_file = draft.rendered;
      composition_path = draft.relative;
    } else {
      composition_path = "compositions/" + hf::render_block_filename(request.block_name);
    }
    fs::create_directories(hf::DRAFTS_DIR());
    base::atomic_write(job->variables_file, base::dumps(resolved));
    job->argv = hf::build_render_command(composition_path, request.output_name, resolved, job->variables_file);
    job->env = hf::resolve_node22_env();
  } catch (const base::ValueError& e) {
    remove_transient_inputs(*job);
    refuse(e.what());
  } catch (...) {
    remove_transient_inputs(*job);
    throw;
  }

  // ---- A render of another process is followed, never doubled. ----
  if (auto followed = render_elsewhere(t, id)) {
    remove_transient_inputs(*job);
    return {*followed, true};
  }

  // ---- The start itself. ----
  cleanup_before_render(t, id);
  fs::create_directories(hf::LOGS_DIR());
  fs::create_directories(hf::RENDERS_DIR());
  { std::ofstream truncate(hf::log_path(id), std::ios::trunc | std::ios::binary); }

  json brand = json::object();
  try {
    auto resolved_brand = request.brand_id ? hyperframes_store::resolve_hyperframes_brand(request.brand_id)
                                           : hyperframes_store::resolve_composition_brand(id);
    brand = json(hyperframes_store::to_json(resolved_brand));
  } catch (const std::exception&) {
    brand = json::object();
  }
  auto entry = create_history_entry(id, request.block_name, request.variables, digest, brand);
  job->history_id = entry.id;

  HyperframesRenderStatus status;
  status.composition_id = id;
  status.status = "rendering";
  status.started_at = now_seconds();
  status.history_id = entry.id;
  {
    // The job is registered before its child exists, so a status read in the
    // meantime sees a starting render, not a stale one without a process.
    std::lock_guard lock(t.mutex);
    job->status = status;
    job->registered = true;
    t.jobs[id] = job;
  }
  save_state(status);

  try {
    auto child = spawn(*job);
    std::lock_guard lock(job->mutex);
    job->child = std::move(child);
  } catch (const std::exception& e) {
    status.status = "error";
    status.error = e.what();
    {
      // The job no longer runs; it keeps only the status.
      std::lock_guard lock(t.mutex);
      job->registered = false;
    }
    remove_transient_inputs(*job);
    finish_history_entry(entry.id, "error", std::nullopt, status.error);
    set_held_status(t, id, status);
    save_state(status);
    throw;
  }
  status.pid = job->child->pid();
  bool cancelled;
  {
    // A stop while the child was starting has already taken the job away;
    // otherwise any stop from now on waits for the monitor.
    std::lock_guard lock(job->mutex);
    cancelled = job->cancelled;
    if (cancelled) job->end_child_locked();
    else job->monitor_started = true;
  }
  if (cancelled) return {own_status(t, id).value_or(status), false};
  {
    std::lock_guard lock(t.mutex);
    job->status.pid = status.pid;
    t.monitors.spawn([job] {
      // Even when the monitor throws: a stop waits for this.
      struct Done {
        Job& job;
        ~Done() {
          std::lock_guard lock(job.mutex);
          job.monitor_done = true;
          job.wake.notify_all();
        }
      } done{*job};
      run_monitor(job);
    });
  }
  save_state(status);
  return {status, false};
}

std::string render_and_wait(JobTable& t, const RenderRequest& request, double timeout_seconds) {
  const std::string& id = request.composition_id;
  // This process's job when it has one, else the shared row.
  auto observe = [&] {
    if (auto own = own_status(t, id)) return *own;
    return shared_status(id).status;
  };
  if (observe().status != "rendering") start_job(t, request);
  double waited = 0;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    waited += 0.25;
    auto status = observe();
    if (status.status == "rendering") {
      if (waited > timeout_seconds) {
        throw std::runtime_error("HyperFrames render timed out waiting for " + id + " after " +
                                 std::to_string(static_cast<long long>(timeout_seconds)) + "s");
      }
      continue;
    }
    if (status.status != "done" || !status.output_path) {
      throw std::runtime_error("HyperFrames render failed for " + id + ": " + status.error.value_or("unknown error"));
    }
    return *status.output_path;
  }
}

bool stop_job(JobTable& t, const std::string& composition_id, const std::function<void()>& record) {
  auto job = end_registered_job(t, composition_id);
  if (!job) return false;
  record();
  release_registered_job(t, composition_id, job);
  return true;
}

void end_all_jobs(JobTable& t) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(t.mutex);
    for (const auto& [id, job] : t.jobs)
      if (job->registered) ids.push_back(id);
  }
  for (const auto& id : ids)
    if (auto job = end_registered_job(t, id)) release_registered_job(t, id, job);
  t.monitors.join_all();
}

JobTable::~JobTable() { end_all_jobs(*this); }

std::shared_ptr<JobTable> new_job_table() { return std::make_shared<JobTable>(); }

}  // namespace server::hyperframes_runtime
