#pragma once
// Running one render child of the engine for a caller that keeps queue state,
// records and cancellation itself, and the argument list of a PIP
// preparation pass. The child leads its own process group, so stopping it
// is one group kill by the caller; this runner never ends it. A caller that
// may stop waiting keeps the handle it gets in on_started: when the last
// handle goes, ~ChildProcess kills a child that still runs.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/process.h"
#include "base/record.h"
#include "domain/rendering/records.h"

namespace domain::rendering {

namespace fs = std::filesystem;

using ChildHandle = std::shared_ptr<base::ChildProcess>;

// The caller's cancel token was set while the child ran; the child may still
// be alive (its handle went to the started and finished callbacks).
Q_ERROR(RunCancelled, base::Error);

// What one render child is asked to do: the options of "marketing render".
struct RenderChildArgs {
  std::string project_id;
  fs::path assets;
  std::optional<fs::path> output;
  // The descriptor of the output's folder, held open by the parent, that
  // the child delivers into.
  std::optional<int> output_folder_fd;
  // The delivered files' names that were new when the path was checked.
  std::vector<std::string> output_new;
  std::optional<std::string> resolution;
  bool force = false;
  std::optional<std::string> only;  // one scene
  std::optional<std::string> only_effect, only_audio, only_pips, only_voiceovers;
  std::optional<std::string> preview_scene;
  bool prepare = false;
  std::optional<std::string> stages;
  std::optional<fs::path> work_dir;
};

// "marketing", "render" and the options that `a` sets, always in this order:
// --project-id, --assets, --output, --output-folder-fd, --output-new (once
// per name), --resolution, --force, --only,
// --only-effect, --only-audio, --only-pips, --only-voiceovers,
// --preview-scene, --prepare, --stages, --work-dir. Every render child's
// command line is built here.
std::vector<std::string> render_args(const RenderChildArgs& a);

struct LegacyCliOptions {
  // Starts the child; throws base::ProcessError. Default: a ChildProcess.
  std::function<ChildHandle(const base::ProcessSpec&)> start;
  std::function<void(const ChildHandle&)> on_started;
  // Each output line as valid UTF-8, trailing white space removed.
  std::function<void(const std::string&)> on_line;
  // Runs exactly once whenever the child was started: on exit, on a failure
  // of a callback and on cancellation.
  std::function<void(const ChildHandle&)> on_finished;
  // Checked between short reads of the output and waits for the exit.
  const std::atomic<bool>* cancel = nullptr;
};

// Starts `argv` in `cwd` with standard error merged into standard output, the
// environment plus QUORVANE_DB_PATH = `db_path` and QUORVANE_RENDER_MANAGED =
// "1", in a session of its own; feeds its lines to the callbacks and
// returns its exit status (minus the signal number when killed). Throws
// base::ProcessError (no callback called) when it cannot start, RunCancelled
// when the token is set, or what a callback threw.
int run_legacy_cli_process(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& db_path,
                           const LegacyCliOptions& options = {});

// The exit status of `child`, a render child leading a session of its own,
// once it has ended within `timeout` (for ever when absent); nullopt while it
// runs. Before the child is reaped, whatever still runs in its session is
// killed (base::kill_session): its tools, left behind when the child was
// killed on its own, those in process groups of their own included. Until
// the reap, the session's id cannot belong to any other process.
std::optional<int> wait_render_child(base::ChildProcess& child,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// One PIP preparation run: the plan's project, the PIP ids in plan order and
// the complete child argument list.
struct PipPreparationCommand {
  std::string project_id;
  std::vector<std::string> effect_ids;
  std::vector<std::string> argv;
  bool operator==(const PipPreparationCommand&) const = default;
};

// A plan that cannot run as a PIP preparation pass.
Q_ERROR(PipExecutionError, base::ValueError);

// The render child command for `args` with the given interpreter and entry
// script (the engine's build_marketing_command).
using MarketingCommandBuilder = std::function<std::vector<std::string>(
    const std::vector<std::string>& args, const std::optional<std::string>& interpreter,
    const std::optional<std::string>& entry_script)>;

class LegacyCliPipPreparationExecutor {
 public:
  explicit LegacyCliPipPreparationExecutor(MarketingCommandBuilder build_marketing_command);

  // "marketing render --project-id P --assets A --stages voice,measure
  // --only-pips id1,id2 --work-dir W" through the command builder. Throws
  // PipExecutionError for a plan that is not "prepare" or whose targets are
  // not all (and at least one) PIPs.
  PipPreparationCommand command(const RenderPlan& plan, const std::string& interpreter,
                                const std::string& entry_script, const fs::path& assets_dir,
                                const fs::path& work_dir) const;

 private:
  MarketingCommandBuilder build_;
};

}  // namespace domain::rendering
