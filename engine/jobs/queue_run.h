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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/thread_group.h"
#include "server/queue_runtime.h"
#include "server/render_runtime.h"

namespace jobs::queue_run {

namespace fs = std::filesystem;

inline constexpr const char* RENDER_ACTIVE_TEXT =
    "A render is in progress \xE2\x80\x94 start the queue when it has finished";

// Runs the whole `queue` once. Returns at once, changing nothing, while a
// batch runs or an interactive render is active (logged as a warning).
// `claimed`: the caller has already set the running flag (start_batch).
// Each entry's child and status are registered with `renders`, the
// engine's interactive renders, so that the stops reach them.
void _run_batch(server::queue_runtime::QueueRuntime& queue, server::render_runtime::Runtime& renders,
                bool claimed = false);

// Runs one entry: "done", "error" or "stopped".
std::string _run_job(server::queue_runtime::QueueRuntime& queue, server::render_runtime::Runtime& renders,
                     const server::queue_runtime::Job& entry);

// Why a batch cannot start now.
enum class StartRefusal { none, running, empty, render_active };

// The threads start_batch runs batches on, joined by stop_batches. The
// engine's services own one set.
class BatchThreads {
 public:
  void spawn(std::function<void()> batch);
  void join_all();

 private:
  base::ThreadGroup threads_;
};

// Claims the batch run (QueueRuntime::claim_run) and runs the batch on one
// of `threads`; the refusal when it cannot start (nothing changes).
// `length`, when given, is the number of entries listed at the claim.
StartRefusal start_batch(server::queue_runtime::QueueRuntime& queue, server::render_runtime::Runtime& renders,
                         BatchThreads& threads, size_t* length = nullptr);

// The entry's slice of the cache plan: {"nodes", "shadow": {"disagreements"},
// "metrics", ...}. Throws what planning throws.
nlohmann::ordered_json _cache_plan_for_job(const server::queue_runtime::Job& entry);

// (node kind, node id) of a child's cached-node line, or nullopt.
std::optional<std::pair<std::string, std::string>> _cached_line_details(const std::string& line);

// The size of a reused node's artifact in the project's default work folder.
std::optional<int64_t> _cached_node_bytes(const std::optional<fs::path>& project_dir, const std::string& node_id,
                                          const std::string& kind);

// Requests a stop and kills the current entry's child; false when no batch
// runs.
bool request_stop(server::queue_runtime::QueueRuntime& queue, server::render_runtime::Runtime& renders);

// The engine's stop: a running batch is asked to stop, the current entry's
// child tree ends with every other render (Runtime::stop_renders) and every
// thread of `threads` is joined. A daily batch is the scheduler's to join.
void stop_batches(server::queue_runtime::QueueRuntime& queue, server::render_runtime::Runtime& renders,
                  BatchThreads& threads);

}  // namespace jobs::queue_run
