/*
 * Turns the render command line into one pipeline run and an exit code. marketing_app binds the
 * options to a shared RenderArgs and its callback passes them to cmd_render. That loads the ".env"
 * overlay first, so later lookups through base::env can see it, then settles stages, resolution
 * and work folder. The project's setup script, the pipeline and the teardown script follow in that
 * order, and the teardown also runs after a failed pipeline.
 */
#include "marketing/marketing_app.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>

#include <CLI/CLI.hpp>

#include "base/env.h"
#include "base/text.h"
#include "marketing/console.h"
#include "marketing/demo_hooks.h"
#include "marketing/pipeline.h"
#include "marketing/rendering/render_context.h"
#include "pellowin_core/paths.h"
#include "server/models/render_profiles.h"
#include "server/projects.h"

namespace marketing {

namespace fs = std::filesystem;

std::vector<std::string> _stage_set(const std::optional<std::string>& value) {
  if (!value || value->empty()) return _ALL_STAGES();
  std::vector<std::string> stages;
  std::size_t from = 0;
  // The bound includes size() so that the last item, which no comma ends, is handled by the same
  // body. "voice, demo" gives "voice" from 0 and "demo" from 6, then from is 12 and the loop ends.
  // A trailing comma yields an empty item, which is dropped.
  while (from <= value->size()) {
    std::size_t comma = value->find(',', from);
    if (comma == std::string::npos) comma = value->size();
    if (auto item = base::trim(value->substr(from, comma - from)); !item.empty()) stages.push_back(item);
    from = comma + 1;
  }
  return stages;
}

void _load_env_file(const fs::path& file) {
  // A missing file needs no test: the stream fails to open and the loop body never runs.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = base::trim(line);
    const auto equals = text.find('=');
    if (text.empty() || text.starts_with("#") || equals == std::string::npos) continue;
    // Split at the first equals sign, so "A=b=c" sets A to "b=c". Quotes around a value are kept
    // as part of it.
    const std::string name = base::trim(text.substr(0, equals));
    if (name.empty() || base::env::get(name)) continue;
    base::env::set_overlay(name, base::trim(text.substr(equals + 1)));
  }
}

namespace {

// The pipeline's first use in this process reads the code root's ".env".
void load_pipeline_environment() {
  // A function-local static runs the lambda once, even when threads arrive together.
  static const bool loaded = [] {
    _load_env_file(pellowin_core::PROJECT_DIR() / ".env");
    return true;
  }();
  (void)loaded;
}

}  // namespace

int cmd_render(const RenderArgs& args) {
  load_pipeline_environment();
  const std::vector<std::string> stage_list = _stage_set(args.stages);
  std::optional<std::string> resolution = args.resolution;
  if (args.profile) {
    const auto* profile = server::models::find_render_profile(*args.profile);
    // Thrown outside the guarded blocks below, so it reaches the command-line parser as a usage
    // error instead of becoming an exit code.
    if (!profile) throw CLI::ValidationError("Unknown render profile: " + *args.profile);
    // A resolution given on the command line wins over the profile's.
    if (!resolution) resolution = profile->resolution();
  }
  fs::path work;
  if (args.work_dir) {
    work = fs::absolute(*args.work_dir);
  } else {
    // Without a given folder, the profile takes part in choosing the work folder.
    const fs::path project_dir = server::projects::_project_dir(args.project_id);
    work = rendering::RenderContext::for_project(project_dir, args.profile).work_dir();
  }
  fs::create_directories(work);

  // The project's setup runs before anything of the render, and only when a
  // demo scene will be captured; a failing setup ends the render here.
  LifecycleScripts hooks;
  if (std::find(stage_list.begin(), stage_list.end(), "demo") != stage_list.end()) {
    try {
      hooks = _demo_lifecycle_scripts("project:" + args.project_id, args.pipeline.only, args.pipeline.preview_scene,
                                      work, resolution, !args.pipeline.skip_existing);
      if (hooks.setup) _run_setup_script(*hooks.setup);
    } catch (const std::exception& e) {
      // Returning here skips the teardown as well as the pipeline.
      return _report_error(e);
    }
  }

  // A copy, since the arguments are const; the fields set below replace whatever the parsed
  // options held.
  PipelineOptions options = args.pipeline;
  options.project_ref = "project:" + args.project_id;
  // The set drops repeated names, so "voice,voice" runs as one stage.
  options.stages = std::set<std::string>(stage_list.begin(), stage_list.end());
  options.work_dir = work;
  options.resolution_override = resolution;
  // Failures are stored here instead of returned at once, so that the teardown still gets its
  // turn.
  int code = 0;
  try {
    const auto delivered = _run_pipeline(options);
    if (delivered && base::env::get("QUORVANE_RENDER_MANAGED").value_or("") != "1")
      _print("  history archive skipped: not available yet");
  } catch (const std::exception& e) {
    code = _report_error(e);
  }
  // Empty when no demo stage was asked for, because the hooks were then not looked up.
  if (hooks.teardown) {
    try {
      _run_setup_script(*hooks.teardown);
    } catch (const std::exception& e) {
      // A finished render stays finished; after a failure the teardown's own
      // failure is the outcome.
      if (code == 0) {
        _print(std::string("  [setup] WARNING: teardown failed: ") + e.what());
      } else {
        std::fprintf(stderr, "teardown failed: %s\n", e.what());
        code = 1;
      }
    }
  }
  return code;
}

CLI::App* marketing_app(CLI::App& root, int& exit_code) {
  auto* app = root.add_subcommand("marketing", "Marketing video pipeline: script → voice → animation → MP4.");
  app->require_subcommand(1);

  // Shared because parsing happens after this function returns: the options write into its fields
  // and the callback reads them, and the callback's copy of the pointer keeps them alive.
  // exit_code is captured by reference and must outlive the parse too.
  auto args = std::make_shared<RenderArgs>();
  auto* render = app->add_subcommand("render", "Render one stored project to a master, a preview and a transcript.");
  render->add_option("--project-id", args->project_id, "Quorvane project ID to load from SQLite.")->required();
  render->add_option("--assets,-a", args->pipeline.assets_dir, "Directory containing screenshot assets.")->required();
  render->add_option("--output,-o", args->pipeline.output,
                     "Output MP4 path. Defaults to the SQL setting or Quorvane data directory.");
  render->add_option("--music", args->pipeline.music, "Background music file path. Overrides script setting.");
  // Both flags write the same field: --skip-existing sets it to true, --force to false.
  render->add_flag("--skip-existing,!--force", args->pipeline.skip_existing, "Skip already-rendered segments.");
  render->add_option("--only", args->pipeline.only, "Render only this scene ID (no assembly).");
  render->add_option("--only-effect", args->pipeline.only_effect,
                     "Render only this PIP effect ID (lipsync + overlay, no assembly).");
  render->add_option("--only-pips", args->pipeline.only_pips,
                     "Comma-separated PIP IDs to render and measure together (no assembly).");
  render->add_option("--only-voiceovers", args->pipeline.only_voiceovers,
                     "Comma-separated voice-over effect IDs to prepare (no assembly).");
  render->add_flag("--prepare", args->pipeline.prepare, "Persist prepared artifact timings without automatic timeline reflow.");
  render->add_option("--only-audio", args->pipeline.only_audio, "Render only this generated audio track ID.");
  render->add_option("--preview-scene", args->pipeline.preview_scene, "Fast 640x360 preview render for one scene ID only.");
  render->add_option("--stages", args->stages,
                     "Comma-separated subset of stages to run (voice,measure,screen,demo,assemble,effects). "
                     "Default: all.");
  render->add_option("--work-dir", args->work_dir,
                     "Override render cache directory (default: marketing_work/{slug}/).");
  render->add_option("--resolution", args->resolution,
                     "Override the project's output_resolution for this render only, e.g. 3840x2160 (render "
                     "matrix / RenderProfileModel).");
  render->add_option("--profile", args->profile, "SQL render profile ID; scopes the work cache and resolution.");
  render->callback([args, &exit_code] { exit_code = cmd_render(*args); });
  return app;
}

}  // namespace marketing
