#pragma once
// The render command line: the "marketing" sub-app of the engine's command
// line. `render` turns one stored project into a finished video in a process
// of its own; the engine starts it and reads its standard output line by line.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "marketing/pipeline.h"
#include "server/models/render_profiles.h"

namespace CLI {
class App;
}

namespace cli {

// What `render` was given on the command line: the options the pipeline
// takes as given, and those the command resolves first.
struct RenderArgs {
  std::string project_id;
  marketing::PipelineOptions pipeline;  // project reference, stages, work folder and resolution filled in by cmd_render
  std::optional<std::string> stages;
  std::optional<std::string> work_dir;
  std::optional<std::string> resolution;
  std::optional<std::string> profile;
};

// Adds the "marketing" sub-app with its commands to `root`. A command that
// ran stores its exit code in `exit_code`. An unknown render profile is a
// usage error (CLI::ValidationError "Unknown render profile: x").
CLI::App* marketing_app(CLI::App& root, int& exit_code);

// The stage set of a `--stages` value: all six without one (or with an
// empty one), else the trimmed, non-empty items. Names are not checked.
std::vector<std::string> _stage_set(const std::optional<std::string>& value);

// Reads "NAME=value" lines of `file` (when it exists) into the environment
// overlay, never over a variable the process already has.
void _load_env_file(const std::filesystem::path& file);

struct CacheAuditArgs {
  std::string project_id;
  std::optional<std::string> profile;
  bool json = false;
  bool exact = false;
};

struct CacheGcArgs {
  std::string project_id;
  std::optional<std::string> profile;
  double max_age_seconds = 0.0;
  std::optional<int64_t> max_bytes;
  bool json = false;
};

// `cache-audit`: the cache plan as text lines or one JSON line. Plan
// failures (an unknown project) propagate.
int cmd_cache_audit(const CacheAuditArgs& args);
// `cache-gc`: the dry-run garbage report; it deletes nothing.
int cmd_cache_gc(const CacheGcArgs& args);

// The engine's completion step for a full render it did not start: archives
// `output` and its ".master.mkv" into the project's history the way the
// engine archives its own (the profile only when it is a listed one) and
// returns the record, or nullopt when nothing was archived.
std::optional<server::models::RenderRecord> _finalize_done(const std::string& project_id,
                                                           const std::filesystem::path& project_dir,
                                                           const std::filesystem::path& output,
                                                           const std::optional<std::string>& profile);

// The `render` command: runs the pipeline in its guarded block and returns
// the exit code (0, 1, or a delegated command's code).
int cmd_render(const RenderArgs& args);

}  // namespace cli
