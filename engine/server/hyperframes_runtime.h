#pragma once
// The render core of compositions: renders saved compositions (a catalogue
// block with values, a draft page or a storyboard) to MP4 through the
// HyperFrames command line, one job per composition per job table: pre-flight,
// transient inputs, the child and its log, retries of transient failures, the
// job's own status, and waiting for it. The pipeline calls it; the statuses
// the routes answer, with stop and start-up reconciliation, are the status
// registry's (jobs/hyperframes_status_registry.h). The shared record of every
// process is the state and history store.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/hyperframes_render_store.h"

namespace server::hyperframes_runtime {

// The jobs of one owner (the engine's services, or a render pipeline of its
// own) with their monitor threads; every call that starts, reads or ends a
// job is handed the table it works on. Its end ends and releases every job
// still registered and joins the monitors.
struct JobTable;
std::shared_ptr<JobTable> new_job_table();

inline constexpr int MAX_RENDER_ATTEMPTS = 3;
inline constexpr double RENDER_RETRY_DELAY_SECONDS = 3.0;
inline constexpr double STALE_RENDER_SECONDS = 900.0;

// What a render is asked to make.
struct RenderRequest {
  std::string composition_id;
  std::string block_name;
  nlohmann::json variables = nlohmann::json::object();
  std::string output_name;                 // callers use "{composition id}.mp4"
  std::optional<std::string> draft_html;   // a non-empty draft renders instead of the block
  nlohmann::json storyboard;               // a non-empty list renders instead of both
  std::optional<std::string> resolution;   // "portrait", "landscape" or nullopt
  std::optional<std::string> brand_id;
};

// A copy of `variables` with "mediaAssetId" given "videoSrc" and every
// "image_asset:{id}" text replaced by a data URL of the image. The page the
// command line captures may load nothing from the local disk, so the video
// is placed (hard-linked, else copied) in `media_folder`, a folder of the
// render inside RENDER_PROJECT_DIR, and "videoSrc" is that file's path
// relative to RENDER_PROJECT_DIR. Throws InvalidInputError naming an asset
// that is missing or unavailable.
nlohmann::json resolve_media_asset_variables(const nlohmann::json& variables,
                                             const std::filesystem::path& media_folder);

// Problems that make a render visually blank (saved compositions read from
// the store); empty when ready.
std::vector<std::string> collect_missing_render_variables(const std::string& block_name,
                                                          const nlohmann::json& variables,
                                                          const std::optional<std::string>& draft_html,
                                                          const nlohmann::json& storyboard);

// Ends the render led by `pid` with its whole process tree (the browser its
// command line started included), only when that process leads its group and
// runs a render of this runtime's command line; nothing without a pid.
void kill_pid_tree(std::optional<int64_t> pid);

// Starts the render on `jobs` unless one is running, there or in another
// process, then waits for it: the MP4 path, or std::runtime_error
// "HyperFrames render timed out waiting for {id} after {n}s" / "HyperFrames
// render failed for {id}: {error}". It watches the table's own job, else the
// shared row.
std::string render_and_wait(JobTable& jobs, const RenderRequest& request, double timeout_seconds = 900);

// ---- The pieces the status registry (jobs) builds on ----------------------
// "This process" below is the table a call is handed.
// Each render job of this process keeps its own status (its progress lines,
// pid and outcome), which outlives the job's child until a later job of the
// composition replaces it or forget_finished_own_statuses drops it: that is
// "this process's status" of the composition.

// The error a stale status is given.
inline constexpr const char* STALE_RENDER_ERROR = "Render process is no longer running (stale state, likely killed/OOM)";

// True for a "rendering" status whose process is gone (or unknown) or that
// started more than STALE_RENDER_SECONDS ago.
bool is_stale(const HyperframesRenderStatus& status);

// Writes the stale error over the row only while it still says what was read
// (an owner that finished meanwhile keeps its result), finishing its history
// entry when it did; `out` is `read` turned into that error. True when written.
bool mark_stale_row(const HyperframesRenderStatus& read, HyperframesRenderStatus& out);

// This process's status of the composition, or nullopt when it holds none.
// A status whose job no longer runs and that is stale is first turned into
// "error" (history entry and row written too).
std::optional<HyperframesRenderStatus> own_status(JobTable& jobs, const std::string& composition_id);

// This process's status as held, without the staleness check; nullopt when none.
std::optional<HyperframesRenderStatus> held_status(JobTable& jobs, const std::string& composition_id);

// Replaces this process's status of the composition; false (nothing changed)
// when it holds none.
bool set_held_status(JobTable& jobs, const std::string& composition_id, const HyperframesRenderStatus& status);

// True while this process's job of the composition runs its command line, or
// is being ended by a stop or a new start.
bool own_render_running(JobTable& jobs, const std::string& composition_id);

// Drops this process's statuses whose jobs no longer run.
void forget_finished_own_statuses(JobTable& jobs);

// The shared row read afresh (`from_row` false and an "idle" status when
// there is none); a stale row is first marked as mark_stale_row does, and
// what the row then says is returned.
struct SharedStatus {
  bool from_row = false;
  HyperframesRenderStatus status;
};
SharedStatus shared_status(const std::string& composition_id);

// The status `status` becomes when its render was ended on purpose: its
// history entry (`history_id`, else the status's), while still rendering,
// finished as "stopped" with `why`; "idle" without pid, other fields kept.
HyperframesRenderStatus stopped_status(HyperframesRenderStatus status, std::optional<std::string> history_id,
                                       const std::string& why);

// Starts a render and returns the "rendering" status once the child runs.
// When another process renders the composition now (its row names a live
// render child) and this process runs no job of it, nothing starts: that row
// is returned with `followed` set, and this process holds no status of it.
// Every refusal (InvalidInputError, HyperframesCliUnavailable, a missing
// catalogue block) comes before anything changes; a job of this process is
// replaced (ended, history entry "stopped": "Replaced by a new render"); a
// child that cannot start leaves the status "error" with its message and throws.
struct StartedRender {
  HyperframesRenderStatus status;
  bool followed = false;
};
StartedRender start_job(JobTable& jobs, const RenderRequest& request);

// Ends this process's job of the composition (child tree ended, monitor
// cancelled, transient inputs removed), then calls `record` while the job
// still counts as running, then releases it (its status stays held). False,
// without calling `record`, when there is no job.
bool stop_job(JobTable& jobs, const std::string& composition_id, const std::function<void()>& record);

// Ends and releases every job of this process and joins their monitors;
// their statuses stay as they were ("rendering").
void end_all_jobs(JobTable& jobs);

}  // namespace server::hyperframes_runtime
