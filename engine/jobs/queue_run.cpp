/*
 * Runs the queue's entries one after another as render child processes and writes what became of
 * each to the queue, the project's saved render state and the attempt records. start_batch claims
 * the run and puts _run_batch on a thread; _run_batch opens an attempt for an entry, records its
 * cache plan, calls _run_job and closes the attempt with the outcome text. A child's output comes
 * back through JobRun::take_line, which feeds the queue log, the metrics collector and the render
 * status shared with the Runtime. Once registered, that status is read and changed through
 * with_status. A stop is a flag on the queue plus a kill of the current child, so the flag is
 * looked at before the child's exit code.
 */
#include "jobs/queue_run.h"

#include <time.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "base/time_text.h"
#include "marketing/cache_plan.h"
#include "marketing/render_planner.h"
#include "domain/rendering/artifact_refs.h"
#include "domain/rendering/cli_runner.h"
#include "domain/rendering/render_context.h"
#include "domain/rendering/render_fingerprint.h"
#include "server/db.h"
#include "server/projects.h"
#include "server/render_child.h"
#include "server/render_leases.h"
#include "server/render_runtime.h"
#include "server/queue_attempts.h"
#include "jobs/render_completion.h"
#include "jobs/render_snapshots.h"
#include "marketing/cache_status.h"

namespace jobs::queue_run {

namespace {

namespace qr = server::queue_runtime;
namespace rr = server::render_runtime;
namespace rendering = domain::rendering;
using nlohmann::json;
using nlohmann::ordered_json;
using server::render_runtime::StatusPtr;

// A missing key, a null and a value of another type all come back as nullopt, so a malformed entry
// reads like one without the field.
std::optional<std::string> text_of(const qr::Job& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The single "effect_id" comes first, then the strings of "effect_ids"; other elements are dropped
// and duplicates stay. With effect_id "a" and effect_ids ["b", 3, "a"] the result is a, b, a.
std::vector<std::string> effect_ids_of(const qr::Job& entry) {
  std::vector<std::string> ids;
  if (auto id = text_of(entry, "effect_id")) ids.push_back(*id);
  if (entry.contains("effect_ids") && entry["effect_ids"].is_array())
    for (const auto& id : entry["effect_ids"])
      if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

// Makes the whole change inside one with_status call, so other users of with_status see either
// none of it or all of it. Saving is left to the caller, who does it afterwards from copy_of.
template <class Change>
void update(rr::Runtime& renders, const StatusPtr& status, Change change) {
  renders.with_status([&] { change(*status); });
}

// Returns the status by value, so that slow work such as save_state or a search through the output
// lines runs on a snapshot, outside with_status.
rr::RenderStatus copy_of(rr::Runtime& renders, const StatusPtr& status) {
  return renders.with_status([&] { return *status; });
}

// Everything one job keeps while it runs.
struct JobRun {
  JobRun(qr::QueueRuntime& batch_queue, rr::Runtime& runtime) : queue(batch_queue), renders(runtime) {}
  qr::QueueRuntime& queue;
  rr::Runtime& renders;
  std::string entry_id;
  std::string type;
  std::optional<std::string> project_id;
  // Set by run_job_body once the project has loaded; stays empty for music. Wherever `status` is
  // set, this is set too, and the code below dereferences it on that ground.
  std::optional<fs::path> project_dir;
  // Null for music entries. The steps that save state, write the console or complete a render test
  // this pointer instead of the type.
  StatusPtr status;
  std::unique_ptr<std::ofstream> console;
  qr::AttemptMetricsCollector collector;

  // Takes one output line of the child. The queue log and the collector get it for every type of
  // entry; the console file and the progress lines only when the job has a render status.
  void take_line(const std::string& line) {
    queue.log(line);
    collector.observe_line(line);
    if (auto cached = _cached_line_details(line)) {
      try {
        // A reused node is bookkeeping: if recording it throws, the line still goes on to the
        // console and the status.
        qr::record_node_reused(queue, entry_id, cached->second, cached->first, std::nullopt, std::string("exact_match"),
                               std::nullopt, _cached_node_bytes(project_dir, cached->second, cached->first));
      } catch (const std::exception&) {
      }
    }
    if (!status) return;
    if (console) {
      *console << line << "\n";
      // Flushed for each line, so that whoever reads the log file during a long render sees the
      // output as it arrives.
      console->flush();
    }
    // Decided inside with_status but acted on after it, because the rebaselining call is itself
    // handed the Runtime and the status.
    bool rebaseline = false;
    renders.with_status([&] {
      status->progress_lines.push_back(line);
      if (const auto stage = rr::stage_after_line(line, status->stage)) {
        rebaseline = type == "project" && *stage == "assemble";
        status->stage = *stage;
      }
    });
    // The render's own measure stage has just written measured durations
    // into the project: those are not an edit that supersedes it.
    if (rebaseline) render_completion::_rebaseline_fingerprint_after_measure(renders, *project_id, status, std::nullopt);
  }

  // Runs `argv` (a whole render child command) registered under the entry
  // id; its exit status.
  int run_child(const std::vector<std::string>& argv) {
    rendering::LegacyCliOptions options;
    // Empty until the child has started, and declared out here so that it outlives the callback:
    // renewal then goes on until run_child returns or throws.
    std::optional<server::LeaseKeeper> renewal;
    options.on_started = [&](const rendering::ChildHandle& child) {
      renders.attach_child(entry_id, child, status);
      // A stop sets its flag before it looks for the child to end, so a stop
      // that looked before this registration is seen here.
      if (queue.stop_requested()) rr::kill_proc_tree(*child);
      // Saved after attach_child, which is given the status too, so the saved state includes
      // whatever the registration changed in it. Music has no state to save.
      if (status) rr::save_state(*project_dir, copy_of(renders, status));
      // Renewed every third of its lifetime while the child runs, so a long
      // render never loses the job to a second engine; looked up by entry
      // each round, so a replaced or removed lease is respected.
      renewal.emplace([&q = queue, id = entry_id] { qr::renew_attempt_lease(q, id); },
                      server::kRenderLeaseTtlSeconds / 3.0);
    };
    options.on_line = [&](const std::string& line) { take_line(line); };
    // The rows written from here on describe a render whose child has gone.
    options.on_finished = [&](const rendering::ChildHandle& child) { renders.detach_child(entry_id, child, status); };
    return rendering::run_legacy_cli_process(argv, server::render_child::render_children_dir(), server::DB_PATH(),
                                             options);
  }

  // Needs both `status` and `project_dir`. It changes the render state alone; callers set the
  // project's own render status separately with set_render_status.
  void fail_state(const std::string& error) {
    update(renders, status, [&](rr::RenderStatus& s) {
      s.status = "error";
      s.error = error;
    });
    rr::save_state(*project_dir, copy_of(renders, status));
  }
};

// The result is not shared yet, so run_job_body may fill in output and scope directly, without
// with_status, until it calls put_status.
StatusPtr new_status(const std::string& project_id, const std::string& stage) {
  auto status = std::make_shared<rr::RenderStatus>();
  status->project_id = project_id;
  status->status = "rendering";
  status->stage = stage;
  status->started_at = base::epoch_seconds(base::env::now());
  return status;
}

// Plans a prepare pass with one PIP target per id, in the given order. Callers go on with the ids
// of the returned plan, not with those of the entry.
rendering::RenderPlan pip_plan(const std::string& project_id, const std::vector<std::string>& effect_ids) {
  std::vector<rendering::RenderTarget> targets;
  for (const auto& id : effect_ids) targets.emplace_back(rendering::RenderTargetKind::pip, id);
  return marketing::plan_sql_project(
      rendering::RenderRequest(project_id, rendering::RenderPass::prepare, std::move(targets)));
}

// Works in three steps: build the command and status for the type, run the child or the batches,
// then settle the result. Settling checks for a stop first, then the exit code, then whether the
// expected file exists. Exceptions are left to _run_job, which turns them into "error".
std::string run_job_body(JobRun& run, const qr::Job& entry) {
  auto& queue = run.queue;
  const std::string& id = run.entry_id;
  std::vector<std::string> args;
  std::optional<rendering::RenderPlan> batch_plan;
  std::vector<std::string> batch_argv;
  fs::path output;
  std::optional<std::string> effect_id;
  fs::path work;

  // Music sets neither a project folder nor a status, so the state, console and completion steps
  // further down are all skipped for it.
  if (run.type == "music") {
    args = {"marketing", "music-generate", "--track-id", *text_of(entry, "track_id")};
  } else {
    const std::string& pid = *run.project_id;
    const auto project = server::projects::load_project(pid);
    run.project_dir = server::projects::_project_dir(pid);
    work = rendering::RenderContext::for_project(*run.project_dir, std::nullopt).work_dir();
    const fs::path assets = *run.project_dir / "assets";
    fs::create_directories(assets);
    if (run.type == "project") {
      // Taken before the child starts and kept in the status, so that _mark_render_superseded can
      // later tell whether the project was edited while it rendered.
      const auto fingerprint = rendering::render_input_fingerprint(
          project, rendering::RenderRequest(pid, rendering::RenderPass::final, {}, false, std::nullopt));
      output = *run.project_dir / "output.mp4";
      // No work folder: the child takes the project's own.
      args = rendering::render_args({.project_id = pid, .assets = assets, .output = output});
      server::projects::set_render_status(pid, "rendering");
      run.status = new_status(pid, "starting");
      run.status->output_path = output.string();
      run.status->input_fingerprint = fingerprint;
    } else if (run.type == "pip") {
      const auto plan = pip_plan(pid, {*text_of(entry, "effect_id")});
      effect_id = plan.targets().at(0).id();
      // Dropped before the child starts, so that the effect is made anew and not answered from an
      // earlier result.
      marketing::invalidate_effect_cache(pid, *effect_id);
      // The resolution becomes a folder name with "x" replaced: "1920x1080", also the default for
      // an empty setting, gives renders/1920_1080.
      std::string resolution = project.output_resolution.empty() ? "1920x1080" : project.output_resolution;
      for (auto& c : resolution)
        if (c == 'x') c = '_';
      const fs::path folder = *run.project_dir / "renders" / resolution;
      fs::create_directories(folder);
      // The name joins a local time stamp, the first 8 characters of the effect id and the first 6
      // of the entry id. Effect "abcdef123456" in entry "0f1e2d3c" ends in
      // "-pip-abcdef12-0f1e2d.mp4"; a shorter id is used whole.
      output = folder / (base::local_dashed_stamp() + "-pip-" + effect_id->substr(0, 8) + "-" + id.substr(0, 6) + ".mp4");
      // The work folder is passed explicitly because the finished artifact is looked for in that
      // same folder once the child has ended.
      args = rendering::render_args({.project_id = pid,
                                     .assets = assets,
                                     .output = output,
                                     .only_effect = effect_id,
                                     .stages = "voice",
                                     .work_dir = work});
      server::projects::set_render_status(pid, "rendering");
      run.status = new_status(pid, "starting");
      run.status->output_path = output.string();
      run.status->scope_kind = "effect";
      run.status->scope_id = *effect_id;
      run.status->scope_stages = "voice";
    } else {
      batch_plan = pip_plan(pid, effect_ids_of(entry));
      // Used only to build the command line. The child itself goes through run_child, so that
      // stops, lease renewal and output handling work as for the other types.
      const rendering::LegacyCliPipPreparationExecutor executor([](const std::vector<std::string>& a,
                                                                   const std::optional<std::string>& interpreter,
                                                                   const std::optional<std::string>& entry_script) {
        return server::render_child::build_marketing_command(a, interpreter, entry_script);
      });
      const auto command = executor.command(*batch_plan, server::render_child::render_executable().string(),
                                            server::render_child::SOURCE_ENTRYPOINT, assets, work);
      // Already a whole command, unlike `args`, which still has to pass through
      // build_marketing_command before it can run.
      batch_argv = command.argv;
      server::projects::set_render_status(pid, "rendering");
      run.status = new_status(pid, "voice");
      run.status->scope_kind = "effect";
      // The status has a single scope id, so a group is stored as a comma-separated list: effects
      // "a" and "b" give "a,b".
      std::string joined;
      for (const auto& effect : command.effect_ids) joined += (joined.empty() ? "" : ",") + effect;
      run.status->scope_id = joined;
      run.status->scope_stages = "voice,measure";
    }
  }

  // The status is registered and saved before any child runs, so readers find the render from its
  // start and attach_child works on a status the Runtime already holds.
  if (run.status) {
    run.renders.put_status(*run.project_id, run.status);
    rr::save_state(*run.project_dir, copy_of(run.renders, run.status));
    // Truncated on opening, so the console log holds this render's output and not that of the one
    // before.
    run.console = std::make_unique<std::ofstream>(rr::log_path(*run.project_dir), std::ios::binary | std::ios::trunc);
  }

  int exit_code = 0;
  if (run.type == "pip_batch") {
    const auto result = marketing::execute_render_plan_batches(
        *batch_plan,
        [&](const marketing::RenderTargetBatch& batch) {
          // Each target of this batch loses its cached result just before the command runs, so
          // targets of a batch that is not reached keep theirs.
          for (const auto& target : batch.targets) marketing::invalidate_effect_cache(*run.project_id, target.id());
          // One run of the preparation command covers every target of the batch.
          const int code = run.run_child(batch_argv);
          std::vector<rendering::RenderItemOutcome> outcomes;
          for (const auto& target : batch.targets) {
            // Asked before the exit code: a child killed by a stop usually exits with an error,
            // yet its targets count as cancelled, not failed.
            if (queue.stop_requested()) {
              outcomes.emplace_back(target, rendering::RenderItemState::cancelled);
            } else if (code == 0) {
              outcomes.emplace_back(target, rendering::RenderItemState::succeeded);
            } else {
              // The command reports no result per target, so every target of a failed batch gets
              // the same message: the error found in the output, or for example "Process exited
              // with code 2".
              const auto lines = copy_of(run.renders, run.status).progress_lines;
              outcomes.emplace_back(target, rendering::RenderItemState::failed, std::vector<std::string>{},
                                    render_completion::_extract_pipeline_error(lines).value_or(
                                        "Process exited with code " + std::to_string(code)));
            }
          }
          return outcomes;
        },
        [&queue] { return queue.stop_requested(); },
        [&](const marketing::RenderProgress& p) {
          queue.log("PIP preparation " + std::to_string(p.completed) + "/" + std::to_string(p.total) + ": " +
                    p.outcome.target().id() + " " + std::string(rendering::to_text(p.outcome.state())));
        });
    // The outcomes are folded into one exit code: 0 when all targets succeeded, else 1, whatever
    // code the child returned. Cancelled targets give 1 as well, but the stop check below comes
    // first.
    exit_code = 0;
    for (const auto& outcome : result.outcomes())
      if (outcome.state() != rendering::RenderItemState::succeeded) exit_code = 1;
  } else {
    exit_code = run.run_child(server::render_child::build_marketing_command(args));
  }

  // Must stay ahead of the exit code check, or a killed child would be reported as a failed
  // render. A child that finished just as the stop came in is also reported as stopped.
  if (queue.stop_requested()) {
    if (run.status) {
      update(run.renders, run.status, [](rr::RenderStatus& s) {
        s.status = "idle";
        s.stage = "stopped";
        s.error.reset();
      });
      rr::save_state(*run.project_dir, copy_of(run.renders, run.status));
      server::projects::set_render_status(*run.project_id, "idle");
    }
    queue.log("\xE2\x96\xA0 " + id + " stopped");
    return "stopped";
  }

  if (exit_code != 0) {
    if (run.status) {
      // The child's own error text is preferred; the bare exit code is the message only when no
      // error is found in the collected lines.
      const auto lines = copy_of(run.renders, run.status).progress_lines;
      run.fail_state(render_completion::_extract_pipeline_error(lines, *run.project_dir)
                         .value_or("Process exited with code " + std::to_string(exit_code)));
      server::projects::set_render_status(*run.project_id, "error");
    }
    queue.log("\xE2\x9C\x97 " + id + " failed (exit " + std::to_string(exit_code) + ")");
    return "error";
  }

  if (run.status) {
    const std::string& pid = *run.project_id;
    // Lives to the end of this block, early returns included, so that the file checks, snapshots
    // and finalising all fall inside the scope.
    const rr::CompletingScope completing(run.renders, pid);
    if (run.type == "pip_batch") {
      // A preparation leaves nothing to complete.
      server::projects::set_render_status(pid, "done");
      update(run.renders, run.status, [](rr::RenderStatus& s) { s.status = "done"; });
      rr::save_state(*run.project_dir, copy_of(run.renders, run.status));
    } else if (run.type == "pip") {
      // PIP artifact names are tried first and the general effect names only when none of them
      // exists. An exit code of 0 is not enough: without either file the entry ends as "error".
      auto artifact = rendering::first_existing_artifact(work, render_snapshots::_PIP_ARTIFACT_NAMES(), *effect_id);
      if (!artifact)
        artifact = rendering::first_existing_artifact(work, render_snapshots::_EFFECT_ARTIFACT_NAMES(), *effect_id);
      if (!artifact) {
        run.fail_state("Render finished but produced no artifact for effect '" + *effect_id + "'.");
        server::projects::set_render_status(pid, "error");
        queue.log("\xE2\x9C\x97 " + id + " failed (no artifact produced)");
        return "error";
      }
      render_completion::run_finishing(run.renders, run.status, [&] {
        server::projects::set_render_status(pid, "idle");
        // A failed snapshot is only printed. The render itself succeeded, so its artifact is still
        // recorded and the entry still ends as "done".
        try {
          render_snapshots::_snapshot_pip_renders(pid, *run.project_dir, *effect_id, work);
          render_snapshots::_snapshot_effect_renders(pid, *run.project_dir, *effect_id, work);
        } catch (const std::exception& e) {
          std::cout << "[pip-history] snapshot failed for " << pid << ": " << e.what() << std::endl;
        }
        qr::record_artifact(queue, id, artifact->string(), "video");
      });
    } else {
      // A child can exit with 0 and leave no file, so the output is checked before anything is
      // finalised or recorded.
      if (!fs::exists(output)) {
        run.fail_state(render_completion::NO_OUTPUT_TEXT);
        server::projects::set_render_status(pid, "error");
        queue.log("\xE2\x9C\x97 " + id + " failed (no output produced)");
        return "error";
      }
      // Checked before _finalize_done, so an output made from inputs that have since been edited
      // is neither finalised nor recorded as an artifact.
      if (render_completion::_mark_render_superseded(run.renders, pid, *run.project_dir, run.status)) {
        queue.log("\xE2\x86\xBB " + id + " superseded by project edit");
        return "error";
      }
      render_completion::run_finishing(run.renders, run.status, [&] {
        render_completion::_finalize_done(pid, *run.project_dir, output);
        qr::record_artifact(queue, id, output.string(), "video");
      });
    }
  }
  queue.log("\xE2\x9C\x93 " + id + " done");
  return "done";
}

// Clears the run flags and saves, whichever way the batch ends.
struct BatchEnd {
  qr::QueueRuntime& queue;
  // Runs on normal ends, breaks and exceptions alike. Nothing may leave a destructor, since that
  // would terminate the process, so a failed save is logged instead.
  ~BatchEnd() {
    try {
      queue.end_run();
    } catch (const std::exception& e) {
      base::log::get("quorvane.queue")->error("Could not save the queue after the batch: {}", e.what());
    }
  }
};

// A failed save must not end the batch: the results stay in the queue's memory and the save after
// the next entry tries again.
void save_quietly(qr::QueueRuntime& queue) {
  try {
    queue.save();
  } catch (const std::exception& e) {
    base::log::get("quorvane.queue")->error("Could not save the queue: {}", e.what());
  }
}

// All steps share one try block, so whatever was recorded before a throw stays recorded and the
// entry runs in any case.
void record_plan(qr::QueueRuntime& queue, const qr::Job& entry, const std::string& entry_id) {
  try {
    const auto plan = _cache_plan_for_job(entry);
    qr::record_planned_nodes(queue, entry_id, plan.value("nodes", json::array()));
    qr::AttemptMetrics metrics;
    if (plan.contains("metrics") && plan["metrics"].is_object()) {
      const auto& m = plan["metrics"];
      // Only integers are copied. A missing time or one of another type leaves the metric unset,
      // which differs from a recorded 0.
      if (m.contains("planning_ms") && m["planning_ms"].is_number_integer())
        metrics.planning_ms = m["planning_ms"].get<int64_t>();
      if (m.contains("validation_ms") && m["validation_ms"].is_number_integer())
        metrics.validation_ms = m["validation_ms"].get<int64_t>();
    }
    qr::record_attempt_metrics(queue, entry_id, metrics);
    json disagreements = json::array();
    if (plan.contains("shadow") && plan["shadow"].is_object())
      disagreements = plan["shadow"].value("disagreements", json::array());
    qr::record_shadow_disagreements(entry_id, disagreements, std::nullopt);
  } catch (const std::exception&) {
    // A plan that cannot be built leaves the attempt without plan metrics.
  }
}

}  // namespace

// Kind comes first, id second. "skip pip encode (cached) ab12" gives {"pip", "ab12"}, "skip
// (cached) seg3" gives {"render_node", "seg3"} and "skip assemble (cached)" gives {"assembly",
// "assembly"}.
std::optional<std::pair<std::string, std::string>> _cached_line_details(const std::string& line) {
  // Static, so the pattern is compiled once and not for every output line. Invalid UTF is
  // tolerated because a child may print any bytes.
  static const base::Regex pattern(
      R"(^\s*skip\s+(?:(pip encode|track music|assemble|effects compositing)\s+)?\(cached\)(?:\s+(\S+))?)",
      {.caseless = true, .tolerate_invalid_utf = true});
  const auto match = pattern.search(line);
  if (!match) return std::nullopt;
  // Group offsets run from the first byte to one past the last. An optional group that took no
  // part in the match gives nullopt.
  auto group = [&](size_t n) -> std::optional<std::string> {
    if (n >= match->groups.size() || !match->groups[n]) return std::nullopt;
    return line.substr(match->groups[n]->first, match->groups[n]->second - match->groups[n]->first);
  };
  // The pattern ignores case but the comparisons below do not, hence the lowering. A line without
  // a label gives "" and falls through to "render_node".
  const std::string label = base::ascii_lower(group(1).value_or(""));
  if (label == "assemble") return std::pair<std::string, std::string>{"assembly", "assembly"};
  if (label == "effects compositing") return std::pair<std::string, std::string>{"effects_comp", "effects"};
  const auto node = group(2);
  // The two kinds above have fixed ids; any other line names no node without its last word and is
  // not counted as a reuse.
  if (!node) return std::nullopt;
  if (label == "pip encode") return std::pair{std::string("pip"), *node};
  if (label == "track music") return std::pair{std::string("music_track"), *node};
  return std::pair{std::string("render_node"), *node};
}

// Tries the file names that belong to `kind` in order and returns the size of the first regular
// file, or nullopt when there is none.
std::optional<int64_t> _cached_node_bytes(const std::optional<fs::path>& project_dir, const std::string& node_id,
                                          const std::string& kind) {
  if (!project_dir) return std::nullopt;
  // The node id comes from a child's output line: it may only name a file.
  if (node_id.empty() || node_id == "." || node_id == ".." || node_id.find('/') != std::string::npos ||
      node_id.find('\\') != std::string::npos)
    return std::nullopt;
  const fs::path work = rendering::RenderContext::for_project(*project_dir, std::nullopt).work_dir();
  std::vector<fs::path> candidates;
  if (kind == "music_track") candidates = {work / ("music_" + node_id + ".wav")};
  else if (kind == "pip") candidates = {work / ("effect_" + node_id + "_pip.mov"), work / ("effect_" + node_id + "_pip.mp4")};
  else if (kind == "assembly") candidates = {work / "assembled.master.mkv"};
  else if (kind == "effects_comp") candidates = {work / "effects.master.mkv"};
  else candidates = {work / node_id / "segment.mp4"};
  for (const auto& path : candidates) {
    // The error_code overloads keep this from throwing: a file that vanishes between the check and
    // the size query just moves the search to the next candidate.
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      const auto size = fs::file_size(path, ec);
      if (!ec) return static_cast<int64_t>(size);
    }
  }
  return std::nullopt;
}

// Music and unknown types get a small fixed plan of the same shape, a project its whole plan, and
// PIP entries the project's plan narrowed to their own effects.
ordered_json _cache_plan_for_job(const qr::Job& entry) {
  const std::string type = entry.value("type", "");
  if (type == "music") {
    // A music entry asks for a new take, so its track counts as stale without any look at the
    // cache.
    return {{"nodes",
             {{{"id", *text_of(entry, "track_id")},
               {"kind", "music_track"},
               {"state", "stale"},
               {"reason_code", "explicit_new_take"}}}},
            {"shadow", {{"disagreements", ordered_json::array()}}}};
  }
  if (type == "project") return marketing::build_cache_plan(*text_of(entry, "project_id"), std::nullopt, false);
  if (type == "pip" || type == "pip_batch") {
    ordered_json plan = marketing::build_cache_plan(*text_of(entry, "project_id"), std::nullopt, false);
    const auto ids = effect_ids_of(entry);
    const std::set<std::string> wanted(ids.begin(), ids.end());
    // Keeps the items whose string "id" is wanted: ids {a} over nodes a, b and one without an id
    // leaves a. Anything but an array gives an empty one.
    auto narrow = [&](const ordered_json& list) {
      ordered_json kept = ordered_json::array();
      if (!list.is_array()) return kept;
      for (const auto& item : list)
        if (item.is_object() && item.contains("id") && item["id"].is_string() &&
            wanted.count(item["id"].get<std::string>()))
          kept.push_back(item);
      return kept;
    };
    // Only the nodes and the disagreements are narrowed; other keys, the metrics among them, still
    // describe the whole project.
    plan["nodes"] = narrow(plan.value("nodes", ordered_json::array()));
    if (plan.contains("shadow") && plan["shadow"].is_object())
      plan["shadow"]["disagreements"] = narrow(plan["shadow"].value("disagreements", ordered_json::array()));
    return plan;
  }
  return {{"nodes", ordered_json::array()}, {"shadow", {{"disagreements", ordered_json::array()}}}};
}

// Catches what run_job_body throws as a std::exception and returns "error" for it, so one broken
// entry does not end the batch. The collector's metrics are recorded for failed and stopped
// entries too.
std::string _run_job(qr::QueueRuntime& queue, rr::Runtime& renders, const qr::Job& entry) {
  JobRun run(queue, renders);
  run.entry_id = entry.value("id", "");
  run.type = entry.value("type", "");
  run.project_id = text_of(entry, "project_id");
  std::string outcome;
  try {
    outcome = run_job_body(run, entry);
  } catch (const std::exception& e) {
    // Depends on the project id and not on the status, because the throw may come before a status
    // exists, for example from load_project.
    if (run.project_id) {
      try {
        server::projects::set_render_status(*run.project_id, "error");
      } catch (const std::exception&) {
      }
    }
    // A render state left "rendering" without a child would hold every
    // interactive render until it went stale.
    if (run.status && copy_of(run.renders, run.status).status == "rendering") {
      try {
        run.fail_state(e.what());
      } catch (const std::exception&) {
      }
    }
    queue.log("\xE2\x9C\x97 " + run.entry_id + " exception: " + e.what());
    outcome = "error";
  }
  try {
    const auto [planning_ms, stages] = run.collector.finish();
    qr::AttemptMetrics metrics;
    metrics.planning_ms = planning_ms;
    metrics.stage_metrics = json(stages);
    // Digest and validation times are copied into fields of their own and also remain in the stage
    // metrics.
    if (auto it = stages.find("digest"); it != stages.end()) metrics.digest_ms = it->second;
    if (auto it = stages.find("validation"); it != stages.end()) metrics.validation_ms = it->second;
    qr::record_attempt_metrics(queue, run.entry_id, metrics);
  } catch (const std::exception&) {
  }
  run.console.reset();
  return outcome;
}

// Goes through the list until it ends or a stop is seen. An entry that fails or cannot start is
// marked "error" and the next one follows; only a stop breaks the loop.
void _run_batch(qr::QueueRuntime& queue, rr::Runtime& renders, bool claimed) {
  if (!claimed) {
    const auto claim = queue.claim_run([&renders] { return renders.is_render_active(); }, false);
    if (claim.outcome == qr::Claim::running) return;
    if (claim.outcome == qr::Claim::render_active) {
      base::log::get("quorvane.queue")->warn("Batch not started: an interactive render is in progress");
      return;
    }
  }
  // Created only once the run is claimed. Any earlier, and the refusals above would clear the
  // flags of the batch that is already running.
  BatchEnd end{queue};
  // The list is asked for once, before the first turn. begin_entry then asks the queue about each
  // id, which is how a stop or an entry removed in the meantime is noticed.
  for (const auto& entry : queue.run_list()) {
    const std::string id = entry.value("id", "");
    const auto turn = queue.begin_entry(id);
    if (turn == qr::EntryTurn::stop) {
      queue.log("Queue stopped");
      break;
    }
    if (turn == qr::EntryTurn::removed) {
      queue.log("\xE2\x9C\x97 " + id + " exception: entry was removed from the queue");
      continue;
    }
    try {
      // Failures here leave no attempt to finish, so both handlers only set the result, save and
      // go on to the next entry.
      qr::start_attempt(queue, id);
    } catch (const server::LeaseBusyError&) {
      queue.set_result(id, "error");
      queue.log("\xE2\x9C\x97 " + id + " skipped (node lease busy)");
      save_quietly(queue);
      continue;
    } catch (const std::exception& e) {
      queue.set_result(id, "error");
      queue.log("\xE2\x9C\x97 " + id + " exception: " + e.what());
      save_quietly(queue);
      continue;
    }
    // Recorded before the job runs, because the job drops cached effects and writes new files,
    // after which a plan would describe another state.
    record_plan(queue, entry, id);
    const std::string outcome = _run_job(queue, renders, entry);
    try {
      qr::AttemptMetrics metrics;
      // The plan is always "done", so `matched` is true only for that outcome; "error" and
      // "stopped" both give false.
      metrics.planned_actual =
          json{{"planned_outcome", "done"}, {"actual_outcome", outcome}, {"matched", outcome == "done"}};
      qr::record_attempt_metrics(queue, id, metrics);
    } catch (const std::exception&) {
    }
    // A stopped entry gets no result of its own: its attempt is closed as "cancelled" and the
    // entries after it are left untouched for a later run.
    if (outcome == "stopped") {
      try {
        qr::finish_attempt(queue, id, "cancelled", std::string("Stop requested"));
      } catch (const std::exception&) {
      }
      save_quietly(queue);
      break;
    }
    // Set before the attempt is closed, so that an error while closing it does not lose the
    // entry's outcome.
    queue.set_result(id, outcome);
    try {
      qr::finish_attempt(queue, id, outcome);
    } catch (const std::exception& e) {
      base::log::get("quorvane.queue")->error("Could not close the attempt of {}: {}", id, e.what());
    }
    // Saved after each entry, so its result is written before the next render, which may take
    // long.
    save_quietly(queue);
  }
}

// The claim is made on the caller's thread, so a refusal is returned at once and the new thread
// starts with the run already claimed.
StartRefusal start_batch(qr::QueueRuntime& queue, rr::Runtime& renders, BatchThreads& threads, size_t* length) {
  const auto claim = queue.claim_run([&renders] { return renders.is_render_active(); });
  // Filled in for refusals as well, since it is set before the outcome is looked at.
  if (length) *length = claim.length;
  switch (claim.outcome) {
    case qr::Claim::running: return StartRefusal::running;
    case qr::Claim::empty: return StartRefusal::empty;
    case qr::Claim::render_active: return StartRefusal::render_active;
    case qr::Claim::claimed: break;
  }
  // The thread holds references to `queue` and `renders`, so both must outlive it; join_all is
  // what waits for it.
  threads.spawn([&queue, &renders] {
    try {
      _run_batch(queue, renders, true);
    } catch (const std::exception& e) {
      // The flags were cleared on the way out; only the report is left.
      base::log::get("quorvane.queue")->error("Batch failed: {}", e.what());
    }
  });
  return StartRefusal::none;
}

// `current` stays empty when no entry is running at that moment. Then there is no child to kill,
// and the batch sees the flag at its next begin_entry.
bool request_stop(qr::QueueRuntime& queue, rr::Runtime& renders) {
  std::optional<std::string> current;
  if (!queue.request_stop(&current)) return false;
  // Said before the kill: the entry's own line follows once its child has
  // ended, however long the kill takes to sweep what the child started.
  queue.log("Stop requested; queue list preserved");
  if (current) renders.kill_child(*current);
  return true;
}

void BatchThreads::spawn(std::function<void()> batch) { threads_.spawn(std::move(batch)); }

void BatchThreads::join_all() { threads_.join_all(); }

// The order matters: the flag goes first, or the loop would start the next entry once its child
// was killed. The join comes last, because the batch thread waits for that child to end.
void stop_batches(qr::QueueRuntime& queue, rr::Runtime& renders, BatchThreads& threads) {
  queue.request_stop();
  // The current entry's child ends with the engine's other renders.
  renders.stop_renders();
  threads.join_all();
}

}  // namespace jobs::queue_run
