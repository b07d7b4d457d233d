/*
 * Builds the command tree for one `--quorvane-marketing` call, runs the chosen command and returns
 * its exit status. The hook that archives a finished render is set first, because CLI11 runs a
 * command's callback while it parses. The command groups are handed one exit_code, which becomes
 * the result when parsing yields no status of its own.
 */
#include "freeze/marketing_entry.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/command_line.h"
#include "base/errors.h"
#include "marketing/marketing_app.h"
#include "server/music/music_runs.h"
#include "server/services/campaign/cli.h"
#include "server/services/render_completion.h"
#include "server/services/render_stream.h"

namespace freeze {

int dispatch(const std::vector<std::string>& args) {
  // A render run by hand is archived the way the engine archives its own,
  // with the profile only when it is a listed one.
  marketing::set_finalize_done([](const std::string& project_id, const std::filesystem::path& project_dir,
                                  const std::filesystem::path& output,
                                  const std::optional<std::string>& profile) {
    // A name that is not listed, or no name at all, is passed on as nullopt.
    const auto listed = server::render_stream::listed_profile(profile);
    return server::render_completion::_finalize_done(project_id, project_dir, output, std::nullopt, std::nullopt,
                                            listed ? std::optional<std::string>(listed->id) : std::nullopt);
  });
  CLI::App app{"Quorvane marketing and campaign commands.", "quorvane-engine --quorvane-marketing"};
  app.require_subcommand(1);
  int exit_code = 0;
  CLI::App* marketing = marketing::marketing_app(app, exit_code);
  std::string track_id;
  auto* music_generate = marketing->add_subcommand("music-generate", "Generate one take of a music track.");
  music_generate->add_option("--track-id", track_id, "The music track.")->required();
  // track_id and exit_code are captured by reference, so the parse must happen while this call's
  // locals are alive, as it does below.
  music_generate->callback(
      [&] { exit_code = server::music::music_generate_command(track_id, std::cout, std::cerr); });
  auto* campaign = app.add_subcommand("campaign", "Compile campaign storyboards into projects.");
  campaign->require_subcommand(1);
  server::services::campaign::add_campaign_commands(*campaign, exit_code);
  std::vector<std::string> command_line{"quorvane-engine --quorvane-marketing"};
  command_line.insert(command_line.end(), args.begin(), args.end());
  try {
    // A status returned by the parser wins over exit_code.
    if (auto status = base::parse_command_line(app, command_line)) return *status;
  } catch (const std::exception& e) {
    // A failure that escaped a command without its error report.
    std::fprintf(stderr, "%s: %s\n", base::short_type_name(e).c_str(), e.what());
    return 1;
  }
  return exit_code;
}

}  // namespace freeze
