#pragma once
// The batch queue's run loop: one entry at a time, each as a render child of
// the engine (a project render, a new music take, a PIP re-render, or a PIP
// group prepared and measured together), with its attempt, its cache plan's
// counts, its output streamed into the queue log, the project's render
// console and the attempt's metrics and events, and a finished render
// finalised as an interactive one is. While it runs, the queue counts as an
// active render for the single-render rule.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/queue_runtime.h"

namespace server::queue_run {

namespace fs = std::filesystem;

inline constexpr const char* RENDER_ACTIVE_TEXT =
    "A render is in progress \xE2\x80\x94 start the queue when it has finished";

// Runs the whole queue once. Returns at once, changing nothing, while a
// batch runs or an interactive render is active (logged as a warning).
// `claimed`: the caller has already set the running flag (start_batch).
void _run_batch(bool claimed = false);

// Runs one entry: "done", "error" or "stopped".
std::string _run_job(const queue_runtime::Job& entry);

// Why a batch cannot start now.
enum class StartRefusal { none, running, empty, render_active };

// Claims the running flag under the queue's mutex and runs the batch on a
// thread of its own; the refusal when it cannot start (nothing changes).
StartRefusal start_batch();

// The entry's slice of the cache plan: {"nodes", "shadow": {"disagreements"},
// "metrics", ...}. Throws what planning throws.
nlohmann::ordered_json _cache_plan_for_job(const queue_runtime::Job& entry);

// (node kind, node id) of a child's cached-node line, or nullopt.
std::optional<std::pair<std::string, std::string>> _cached_line_details(const std::string& line);

// The size of a reused node's artifact in the project's default work folder.
std::optional<int64_t> _cached_node_bytes(const std::optional<fs::path>& project_dir, const std::string& node_id,
                                          const std::string& kind);

// Requests a stop and kills the current entry's child; false when no batch
// runs.
bool request_stop();

// The engine's stop: a running batch is asked to stop, the current entry's
// child tree ends with every other render (render_runtime::stop_renders)
// and every thread start_batch started is joined. A daily batch is the
// scheduler's to join.
void stop_batches();

// The threads start_batch runs batches on. The engine's services hold one
// set (base::Held) for their life; without them the process's own is used.
struct BatchThreads;
std::shared_ptr<BatchThreads> new_batch_threads();

}  // namespace server::queue_run
