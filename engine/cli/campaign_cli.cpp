#include "cli/campaign_cli.h"

#include <iostream>
#include <memory>

#include "server/projects.h"
#include "jobs/campaign/commit.h"

namespace cli {

namespace {

using namespace jobs::campaign;
namespace projects = server::projects;

struct CompileArgs {
  std::string campaign_dir;
  std::string storyboard = "STORYBOARD.16x9.md";
  std::string script = "SCRIPT.md";
  std::optional<std::string> name;
  bool commit = false;
};

int run_compile(const CompileArgs& args) {
  CompileResult result = compile_campaign_from_dir(args.campaign_dir, args.storyboard, args.script, "BRIEF.md", args.name);
  std::cout << result.summary() << "\n";
  if (!result.ok()) return 1;
  if (!args.commit) {
    std::cout << "\nDry run — nothing written. Re-run with --commit to create the project.\n";
    return 0;
  }
  CommitOptions options;
  options.brand_id = _resolve_brand_id(result.brand);
  if (result.brand && !options.brand_id)
    std::cout << "brand " << quoted_form(*result.brand) << " does not match any hyperframes brand node\n";
  options.with_avatar_profile = false;
  options.captions_when_vertical = false;
  options.tidy = false;
  const std::string project_id = commit_campaign(result, options);
  std::cout << "\nCreated project " << project_id << "\n";
  return 0;
}

int run_storyboard(const std::string& project_id) {
  auto source = projects::get_storyboard_source(project_id);
  if (!source) {
    std::cerr << "No project " << project_id << "\n";
    return 1;
  }
  if (source->empty()) {
    std::cerr << "Project " << project_id << " was not compiled from a storyboard.\n";
    return 1;
  }
  std::cout << *source << "\n";
  return 0;
}

// A failing store ends the command with its message, never an abort.
template <class Work>
int guarded(Work&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

void add_campaign_commands(CLI::App& campaign, int& exit_code) {
  auto compile_args = std::make_shared<CompileArgs>();
  auto* compile = campaign.add_subcommand("compile", "Compile a campaign folder and print the report.");
  compile->add_option("CAMPAIGN_DIR", compile_args->campaign_dir, "The campaign folder.")->required();
  compile->add_option("--storyboard", compile_args->storyboard, "Storyboard file name.")->capture_default_str();
  compile->add_option("--script", compile_args->script, "Script file name.")->capture_default_str();
  compile->add_option("--name", compile_args->name, "Project name (default: the folder's name).");
  compile->add_flag("--commit", compile_args->commit, "Create the project.");
  compile->callback([compile_args, &exit_code] { exit_code = guarded([&] { return run_compile(*compile_args); }); });

  auto project_id = std::make_shared<std::string>();
  auto* storyboard = campaign.add_subcommand("storyboard", "Print the storyboard a project was compiled from.");
  storyboard->add_option("PROJECT_ID", *project_id, "The project's id.")->required();
  storyboard->callback([project_id, &exit_code] { exit_code = guarded([&] { return run_storyboard(*project_id); }); });
}

}  // namespace cli
