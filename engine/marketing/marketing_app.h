#pragma once
// The render command line: the "marketing" sub-app of the engine's command
// line. `render` turns one stored project into a finished video in a process
// of its own; the engine starts it and reads its standard output line by line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "marketing/pipeline.h"

namespace CLI {
class App;
}

namespace marketing {

// What `render` was given on the command line: the options the pipeline
// takes as given, and those the command resolves first.
struct RenderArgs {
  std::string project_id;
  PipelineOptions pipeline;  // project reference, stages, work folder and resolution filled in by cmd_render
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

// The `render` command: runs the pipeline in its guarded block and returns
// the exit code (0, 1, or a delegated command's code).
int cmd_render(const RenderArgs& args);

}  // namespace marketing
