/*
 * Builds the "marketing" command tree and holds the bodies of its commands. Parsed options land in
 * shared structs, and a callback passes them to a command function and stores the result in the
 * caller's exit code. The central path is cmd_render: it loads the environment, looks up the
 * project, settles resolution and work folder, locks and clears the folders, runs the setup
 * script, the pipeline and the archive step, and ends with the teardown. The cache commands build
 * a JSON document first and then print it either whole or as text rows. The older partial commands
 * call the pipeline directly, while `assemble` goes through cmd_render with its stage preset.
 */
#include "cli/marketing_app.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "jobs/render_completion.h"
#include "jobs/render_stream.h"
#include "marketing/cache_gc.h"
#include "marketing/cache_plan.h"
#include "marketing/cache_status.h"
#include "marketing/console.h"
#include "marketing/demo_hooks.h"
#include "marketing/pipeline.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/render_context.h"
#include "domain/rendering/render_lock.h"
#include "pellowin_core/paths.h"
#include "server/models/render_profiles.h"
#include "server/projects.h"
#include "server/store_errors.h"

namespace cli {

using namespace ::marketing;

namespace fs = std::filesystem;

// Splits at commas and keeps the items in the order given, duplicates included: "voice, ,demo"
// gives {"voice", "demo"}. A value made of nothing but commas or blanks is not empty, so it gives
// an empty list and not the full set.
std::vector<std::string> _stage_set(const std::optional<std::string>& value) {
  if (!value || value->empty()) return _ALL_STAGES();
  std::vector<std::string> stages;
  std::size_t from = 0;
  // The bound includes size() so that a trailing comma ends the loop cleanly: for "a," the second
  // pass starts at 2, takes an empty item, drops it and moves on to 3. substr accepts a start
  // equal to the length.
  while (from <= value->size()) {
    std::size_t comma = value->find(',', from);
    if (comma == std::string::npos) comma = value->size();
    if (auto item = base::trim(value->substr(from, comma - from)); !item.empty()) stages.push_back(item);
    from = comma + 1;
  }
  return stages;
}

// The line is cut at its first '=', so a value may hold further ones: "A = b=c" sets A to "b=c".
// Quotes are kept as part of the value, and blank lines, lines starting with '#' and lines without
// '=' are skipped. A missing file ends the loop before its first pass.
void _load_env_file(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = base::trim(line);
    const auto equals = text.find('=');
    if (text.empty() || text.starts_with("#") || equals == std::string::npos) continue;
    const std::string name = base::trim(text.substr(0, equals));
    if (name.empty() || base::env::get(name)) continue;
    base::env::set_overlay(name, base::trim(text.substr(equals + 1)));
  }
}

namespace {

using server::models::RenderRecord;

// The pipeline's first use in this process reads the code root's ".env".
void load_pipeline_environment() {
  // A function-local static is initialised once even when threads race to it, so later calls cost
  // nothing and a ".env" edited while the process runs is not read again.
  static const bool loaded = [] {
    _load_env_file(pellowin_core::PROJECT_DIR() / ".env");
    return true;
  }();
  (void)loaded;
}

// A full render nobody will complete: the engine archives what it started
// itself, and partial renders deliver nothing to archive.
bool is_hand_run_full_render(const PipelineOptions& o) {
  // The assemble stage must be in the set, because without it there is no finished film. Each of
  // the narrowing options rules the render out on its own. A new option that renders just a part
  // belongs in this list, or its result would be archived as a full render.
  return base::env::get("QUORVANE_RENDER_MANAGED").value_or("") != "1" && o.stages.count("assemble") &&
         !o.only && !o.only_effect && !o.only_pips && !o.only_voiceovers && !o.only_audio && !o.preview_scene;
}

// Called inside cmd_render's guarded block, so the errors thrown here become the command's exit
// status. An output that does not exist is no error: the function returns and nothing is archived.
void archive_hand_render(const RenderArgs& args, const PipelineOptions& options,
                         const std::optional<fs::path>& delivered) {
  const fs::path project_dir = server::projects::_project_dir(args.project_id);
  std::optional<fs::path> output = delivered;
  // The path from the command line outranks the one the pipeline returned. It is expanded and made
  // absolute so the archive step does not depend on the current folder.
  if (options.output) output = fs::absolute(base::env::expand_user(*options.output)).lexically_normal();
  std::error_code ec;
  if (!output || !fs::exists(*output, ec)) return;
  fs::path master = *output;
  // The master lies next to the output under the same stem: "out/film.mp4" becomes
  // "out/film.master.mkv". The delivering side has to keep to this naming.
  master.replace_extension(".master.mkv");
  if (!fs::exists(master, ec))
    throw base::Error("Full render completed without its required lossless master: " + master.string() +
                      ". Refusing to archive the AAC preview as final audio.");
  // Archiving counts as done just when a record comes back and says it holds the master. The
  // master's existence was checked above, so a record without it means the copy into the history
  // did not succeed.
  const auto record = _finalize_done(args.project_id, project_dir, *output, args.profile);
  if (!record || !record->has_master)
    throw base::Error(
        "Full render produced a lossless master but it was not archived for Project History. Check the "
        "render-history log and retry the full render.");
  _print("  history archived " + record->id + " — AAC preview + lossless FLAC/MKV master");
}

// Turns the store's "not found" into an empty result and nothing else. Other store failures pass
// through, so a caller cannot mistake an unreadable store for a missing project.
std::optional<server::models::ProjectData> find_project(const std::string& project_id) {
  try {
    return server::projects::load_project(project_id);
  } catch (const server::NotFoundError&) {
    return std::nullopt;
  }
}

// Whether the store still holds the project; true when that cannot be told.
bool project_still_stored(const std::string& project_id) {
  // cmd_render calls this while it handles another exception, so a store failure is swallowed
  // here. Answering true then makes the caller report the render's own error and not a deletion it
  // cannot confirm.
  try {
    return find_project(project_id).has_value();
  } catch (const std::exception&) {
    return true;
  }
}

// The plan's or report's JSON as one line: sorted keys, ", " and ": ", ASCII.
void print_json_line(const nlohmann::ordered_json& document) {
  _print(base::dumps(nlohmann::json(document), {.sort_keys = true}));
}

// The profile `id` names; nullptr without one. Throws the usage error
// "Unknown render profile: {id}" (exit code 2) for an id that names none.
const server::models::RenderProfileModel* require_known_profile(const std::optional<std::string>& id) {
  if (!id) return nullptr;
  const auto* profile = server::models::find_render_profile(*id);
  if (!profile) throw CLI::ValidationError("Unknown render profile: " + *id);
  return profile;
}

// Pads on the left to line up columns: right("abc", 7) puts four spaces before "abc". Longer text
// comes back uncut, which shifts the row but loses nothing. Width is counted in bytes.
std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

std::optional<server::models::RenderRecord> _finalize_done(const std::string& project_id,
                                                           const fs::path& project_dir, const fs::path& output,
                                                           const std::optional<std::string>& profile) {
  // The archived profile is the id of the listed entry, not the text passed in. For a profile that
  // is not listed the record is made without one, and the archive step still runs.
  const auto listed = jobs::render_stream::listed_profile(profile);
  return jobs::render_completion::_finalize_done(project_id, project_dir, output, std::nullopt, std::nullopt,
                                                 listed ? std::optional<std::string>(listed->id) : std::nullopt);
}

int cmd_cache_audit(const CacheAuditArgs& args) {
  // The returned profile is not needed; the call is here to throw on an unknown id before a plan
  // is built for it.
  require_known_profile(args.profile);
  const auto plan = build_cache_plan(args.project_id, args.profile, args.exact);
  // In JSON mode the document is the whole output. Returning here keeps the text rows away from a
  // reader that parses standard output.
  if (args.json) {
    print_json_line(plan);
    return 0;
  }
  _print("Project: " + args.project_id + "  profile=" + args.profile.value_or("default"));
  _print("work=" + plan["work_dir"].get<std::string>());
  // The plan is const, so operator[] cannot add a missing key: "shadow", "rollout" and the other
  // keys read below have to be present in what build_cache_plan returns. A rollout that is null or
  // empty is allowed and drops the line.
  const auto& rollout = plan["shadow"]["rollout"];
  if (rollout.is_object() && !rollout.empty()) {
    // An ordered_json yields its keys in insertion order, so they are copied into a map to print
    // by name. {"b": "x", "a": "y"} becomes "rollout: a=y  b=x".
    std::map<std::string, std::string> sorted;
    for (const auto& [family, state] : rollout.items()) sorted[family] = state.get<std::string>();
    std::string line = "rollout: ";
    bool first = true;
    for (const auto& [family, state] : sorted) {
      line += (first ? "" : "  ") + family + "=" + state;
      first = false;
    }
    _print(line);
  }
  for (const auto& node : plan["nodes"]) {
    // A node's family may be null, and get<std::string>() would throw on it; "-" keeps the column
    // filled.
    const std::string family = node["family"].is_string() ? node["family"].get<std::string>() : "-";
    _print(right(node["state"].get<std::string>(), 7) + "  " + right(family, 16) + "  " + node["id"].get<std::string>());
  }
  return 0;
}

// Follows cmd_cache_audit: check the profile, build the document, then print JSON or text. The
// candidates are listed with their sizes and left where they are.
int cmd_cache_gc(const CacheGcArgs& args) {
  require_known_profile(args.profile);
  const auto report = build_gc_report(args.project_id, args.profile, args.max_age_seconds, args.max_bytes);
  if (args.json) {
    print_json_line(report);
    return 0;
  }
  _print("Project: " + args.project_id + "  profile=" + args.profile.value_or("default") + "  dry-run=true");
  for (const auto& c : report["candidates"])
    _print("candidate " + c["path"].get<std::string>() + " (" + std::to_string(c["size_bytes"].get<int64_t>()) +
           " bytes)");
  return 0;
}

// The order of the steps matters. The environment comes first so that later steps see the overlay,
// the lock is taken before folders are cleared, and the work folder exists before the setup script
// is handed its path. A failure before the pipeline returns at once; a failure in the pipeline
// still lets the teardown run.
int cmd_render(const RenderArgs& args) {
  load_pipeline_environment();
  // Nothing is made for a project the store does not hold: no work folder,
  // no hook run.
  if (!find_project(args.project_id)) return _report_error(base::Error("Project not found: " + args.project_id));
  const std::vector<std::string> stage_list = _stage_set(args.stages);
  std::optional<std::string> resolution = args.resolution;
  // An explicit --resolution wins over the profile's. The profile is looked up in the initialiser,
  // so an unknown id is refused even when a resolution was given.
  if (const auto* profile = require_known_profile(args.profile); profile && !resolution)
    resolution = profile->resolution();
  const fs::path project_dir = server::projects::_project_dir(args.project_id);
  const bool preview = args.pipeline.preview_scene.has_value();
  // A preview may run beside a render of the project, so it renders into a
  // folder of its own and leaves the project's folders alone.
  const fs::path work = args.work_dir  ? fs::absolute(*args.work_dir)
                        : preview      ? domain::rendering::preview_work_dir(project_dir)
                                       : domain::rendering::RenderContext::for_project(project_dir, args.profile).work_dir();
  // Declared outside the block below so that the lock object lives until the function returns. The
  // pipeline, the archive step and the teardown therefore all run under it. A preview leaves it
  // empty.
  std::optional<domain::rendering::ProjectRenderLock> render_lock;
  if (!preview) {
    try {
      // Built in place. The callback announces the wait, which tells whoever reads the output that
      // a silent render is queued and not stuck.
      render_lock.emplace(project_dir, [] {
        _print("Another render of this project is running \xE2\x80\x94 waiting for it to finish\xE2\x80\xA6");
      });
    } catch (const std::exception& e) {
      return _report_error(e);
    }
    // Every other render of the project waits for this one now: what a
    // killed render left half written is nobody's.
    for (const auto& folder : domain::rendering::render_write_folders(project_dir)) domain::rendering::remove_stale_work(folder);
    // Cleared separately because --work-dir may name a folder outside those the project's renders
    // write to.
    domain::rendering::remove_stale_work(work);
    // The engine's batch delivers into the project folder itself; the assets
    // below it are the user's.
    domain::rendering::remove_stale_work(project_dir, /*recursive=*/false);
  } else if (const auto scene = base::safe_join(work, *args.pipeline.preview_scene)) {
    // The engine runs one preview of a scene at a time and ends the last
    // before it starts the next: what a preview left half made in the
    // scene's folder (its viewer gone mid-encode) is nobody's now.
    domain::rendering::remove_stale_work(*scene);
  }
  // Comes after the clean-up, and creates missing parents too. An existing folder is left as it
  // is, which keeps the cached segments.
  fs::create_directories(work);

  // The project's setup runs before anything of the render, and only when a
  // demo scene will be captured; a failing setup ends the render here.
  LifecycleScripts hooks;
  // Without the demo stage `hooks` stays empty, so neither the setup nor the teardown below has
  // anything to run.
  if (std::find(stage_list.begin(), stage_list.end(), "demo") != stage_list.end()) {
    try {
      // The last argument is the inverse of skip_existing: with --force a scene that is already
      // captured counts as one to capture again. The scene filters are passed along because they
      // decide whether a demo scene is in this render at all.
      hooks = _demo_lifecycle_scripts("project:" + args.project_id, args.pipeline.only, args.pipeline.preview_scene,
                                      work, resolution, !args.pipeline.skip_existing);
      // A failure here returns before the pipeline starts, and the teardown is not reached either.
      if (hooks.setup) _run_setup_script(*hooks.setup);
    } catch (const std::exception& e) {
      return _report_error(e);
    }
  }

  // Works on a copy, so `args` keeps what the command line said. The fields set below replace
  // whatever the parsed options held.
  PipelineOptions options = args.pipeline;
  options.project_ref = "project:" + args.project_id;
  // The set drops repeats and the order of the list: "demo,voice,demo" becomes {demo, voice}. The
  // order given on the command line therefore has no influence on the run.
  options.stages = std::set<std::string>(stage_list.begin(), stage_list.end());
  options.work_dir = work;
  options.resolution_override = resolution;
  int code = 0;
  try {
    // The pipeline and the archive step share one guarded block. A film that was delivered but
    // could not be archived still ends the command with an error status.
    const auto delivered = _run_pipeline(options);
    if (is_hand_run_full_render(options)) archive_hand_render(args, options, delivered);
  } catch (const std::exception& e) {
    // A project deleted mid-render takes its folders along, and the render
    // then fails on whatever it misses first: the deletion is the reason.
    code = project_still_stored(args.project_id) ? _report_error(e)
                                                 : _report_error(base::Error("The project was deleted while it rendered"));
  }
  // Reached after a successful render and after a failed one, because the block above turns
  // exceptions into a code and does not return.
  if (hooks.teardown) {
    try {
      _run_setup_script(*hooks.teardown);
    } catch (const std::exception& e) {
      // The teardown's failure replaces the render's outcome, a finished
      // render's too: the environment it was to restore is left as it was.
      std::fprintf(stderr, "teardown failed: %s\n", e.what());
      code = 1;
    }
  }
  return code;
}

// The callbacks hold `exit_code` by reference, so the caller's variable has to outlive the parse.
// Commands run from within the parse, which is how a ValidationError thrown in one reaches the
// parser as a usage error.
CLI::App* marketing_app(CLI::App& root, int& exit_code) {
  auto* app = root.add_subcommand("marketing", "Marketing video pipeline: script → voice → animation → MP4.");
  app->require_subcommand(1);

  // The options below bind to fields of this object, and the callback's shared pointer keeps it
  // alive after this function returns. Capturing a plain local by reference would leave the parser
  // writing into a dead object.
  auto args = std::make_shared<RenderArgs>();
  auto* render = app->add_subcommand("render", "Render one stored project to a master, a preview and a transcript.");
  render->add_option("--project-id", args->project_id, "Quorvane project ID to load from SQLite.")->required();
  render->add_option("--assets,-a", args->pipeline.assets_dir, "Directory containing screenshot assets.")->required();
  render->add_option("--output,-o", args->pipeline.output,
                     "Output MP4 path. Defaults to the SQL setting or Quorvane data directory.");
  render->add_option("--output-folder-fd", args->pipeline.output_folder_fd,
                     "An open descriptor of the output's folder, handed over by the engine that checked it: the "
                     "delivered files are written into that folder.")
      ->check(CLI::NonNegativeNumber);
  render->add_option("--output-new", args->pipeline.output_new,
                     "A delivered file's name that was new when the engine checked the path: it is delivered only "
                     "where nothing lies yet (once per name).");
  render->add_option("--music", args->pipeline.music, "Background music file path. Overrides script setting.");
  // One flag with two spellings: --skip-existing stores true and --force stores false in the same
  // field. With neither, the default in PipelineOptions stands.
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

  // The same ownership as for `render`: the copy of the pointer in the callback keeps the bound
  // fields alive.
  auto audit = std::make_shared<CacheAuditArgs>();
  auto* cache_audit = app->add_subcommand("cache-audit", "Print the read-only cache plan of a project.");
  cache_audit->add_option("--project-id", audit->project_id, "Quorvane project ID from quorvane.db.")->required();
  cache_audit->add_option("--profile", audit->profile, "Render profile to inspect.");
  cache_audit->add_flag("--json", audit->json, "Emit machine-readable JSON.");
  cache_audit->add_flag("--exact", audit->exact, "Reconstruct finalization claims from current upstream artifacts.");
  cache_audit->callback([audit, &exit_code] { exit_code = cmd_cache_audit(*audit); });

  auto gc = std::make_shared<CacheGcArgs>();
  auto* cache_gc = app->add_subcommand("cache-gc", "Print the dry-run garbage report of a project's work folder.");
  cache_gc->add_option("--project-id", gc->project_id, "Quorvane project ID from quorvane.db.")->required();
  cache_gc->add_option("--profile", gc->profile);
  cache_gc->add_option("--max-age-seconds", gc->max_age_seconds);
  cache_gc->add_option("--max-bytes", gc->max_bytes);
  cache_gc->add_flag("--json", gc->json);
  cache_gc->callback([gc, &exit_code] { exit_code = cmd_cache_gc(*gc); });

  // The older partial renders: one stage into the legacy work folder.
  for (const auto& [name, help, assets_help] :
       {std::tuple{"voice", "Synthesise the project's speech only.", "Assets directory (required for path resolution)."},
        std::tuple{"screen", "Render the project's screen scenes only.", "Directory containing screenshot assets."}}) {
    // Made anew in each pass, so `voice` and `screen` do not write into each other's options.
    auto partial = std::make_shared<PipelineOptions>();
    auto project_id = std::make_shared<std::string>();
    auto* cmd = app->add_subcommand(name, help);
    cmd->add_option("--project-id", *project_id, "Quorvane project ID to load from SQLite.")->required();
    cmd->add_option("--assets,-a", partial->assets_dir, assets_help)->required();
    cmd->add_flag("--skip-existing,!--force", partial->skip_existing);
    // An owned copy for the callback, which runs long after the loop's tuples are gone.
    const std::string stage = name;
    // Goes to the pipeline without cmd_render, so its lock, clean-up, hook and archive steps play
    // no part here. The work folder is derived from the project's name and not from a profile.
    cmd->callback([partial, project_id, stage, &exit_code] {
      load_pipeline_environment();
      PipelineOptions options = *partial;
      options.project_ref = "project:" + *project_id;
      options.stages = {stage};
      try {
        // An unknown project is left to the driver, which names it.
        if (auto project = find_project(*project_id)) options.work_dir = _work_dir(project->meta.name);
        _run_pipeline(options);
        exit_code = 0;
      } catch (const std::exception& e) {
        _handle_error(e);
      }
    });
  }

  auto assemble_args = std::make_shared<RenderArgs>();
  auto* assemble = app->add_subcommand("assemble", "Assemble already-rendered segments into the final video.");
  assemble->add_option("--project-id", assemble_args->project_id, "Quorvane project ID to load from SQLite.")
      ->required();
  assemble->add_option("--assets,-a", assemble_args->pipeline.assets_dir, "Directory containing screenshot assets.")
      ->required();
  assemble->add_option("--output,-o", assemble_args->pipeline.output, "Output MP4 path.");
  assemble->add_option("--music", assemble_args->pipeline.music, "Background music file. Overrides the SQL track.");
  // Runs as a render with one stage. skip_existing is forced on so that segments already made are
  // used as they are. Because the stage set holds "assemble" and no narrowing option can be given,
  // a run by hand also archives its result.
  assemble->callback([assemble_args, &exit_code] {
    RenderArgs args = *assemble_args;
    args.pipeline.skip_existing = true;
    args.stages = "assemble";
    exit_code = cmd_render(args);
  });
  return app;
}

}  // namespace cli
