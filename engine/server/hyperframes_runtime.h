#pragma once
// Renders saved compositions (a catalogue block with values, a draft page or
// a storyboard) to MP4 through the HyperFrames command line, one job per
// composition per process: pre-flight, transient inputs, the child and its
// log, retries of transient failures, status with staleness, wait and stop.
// The shared record of every process is the state and history store.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/hyperframes_render_store.h"

namespace server::hyperframes_runtime {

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
// render inside BLOCKS_DIR, and "videoSrc" is that file's path relative to
// BLOCKS_DIR. Throws InvalidInputError naming an asset that is missing or
// unavailable.
nlohmann::json resolve_media_asset_variables(const nlohmann::json& variables,
                                             const std::filesystem::path& media_folder);

// Problems that make a render visually blank (saved compositions read from
// the store); empty when ready.
std::vector<std::string> collect_missing_render_variables(const std::string& block_name,
                                                          const nlohmann::json& variables,
                                                          const std::optional<std::string>& draft_html,
                                                          const nlohmann::json& storyboard);

// The composition's status: this process's, else the shared row, else a new
// "idle" one. A "rendering" status whose process is gone or that started more
// than 900 s ago is turned into "error" (and saved), unless this process's
// monitor still runs it.
HyperframesRenderStatus get_status(const std::string& composition_id);

// Forgets the statuses of renders this process ran that have ended, so the
// shared rows (after a restore replaced them) answer get_status again.
void forget_finished_statuses();

// Turns every stale "rendering" row into an error; returns their ids.
std::vector<std::string> reconcile_stale_render_state();

// Ends the render led by `pid` with its whole process tree (the browser its
// command line started included), only when that process leads its group and
// runs a render of this runtime's command line; nothing without a pid.
void kill_pid_tree(std::optional<int64_t> pid);

// Ends and forgets this process's job of the composition: child tree ended
// as a stop does, monitor cancelled, transient inputs removed, its history
// entry "stopped" ("Replaced by a new render").
void cleanup_before_render(const std::string& composition_id);

// Starts a render and returns the "rendering" status once the child runs.
// When another process renders the composition now (its row names a live
// render child), that render is followed instead and its status returned.
// Every refusal (InvalidInputError, HyperframesCliUnavailable, a missing
// catalogue block) comes before anything changes; a child that cannot start
// leaves the status "error" with its message and throws.
HyperframesRenderStatus start_render(const RenderRequest& request);

// Starts the render unless one is running, then waits for it: the MP4 path,
// or std::runtime_error "HyperFrames render timed out waiting for {id} after
// {n}s" / "HyperFrames render failed for {id}: {error}".
std::string render_and_wait(const RenderRequest& request, double timeout_seconds = 900);

// Ends the running render with its whole process tree: its command line is
// asked to finish first and what remains after a short grace is killed.
// Status "idle", history entry "stopped"; until then the render still counts
// as running.
void stop_render(const std::string& composition_id);

// The engine's stop: ends every render job of this process as a new start
// does (child tree ended, monitor joined, transient inputs removed); their
// rows stay "rendering" for the next start to reconcile.
void stop_all_renders();

}  // namespace server::hyperframes_runtime
