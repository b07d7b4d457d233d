#include "freeze/marketing_entry.h"

#include <iostream>

#include <CLI/CLI.hpp>

#include "server/services/campaign/cli.h"
#include "server/music/music_runs.h"

namespace freeze {

int dispatch(const std::vector<std::string>& args) {
  CLI::App app{"Quorvane marketing and campaign commands.", "quorvane-engine marketing"};
  app.require_subcommand(1);
  // The render command line ("marketing") and the campaign command line
  // ("campaign") register their commands here as they are built.
  auto* marketing = app.add_subcommand("marketing", "Render a project and inspect its cache.");
  auto* campaign = app.add_subcommand("campaign", "Compile campaign storyboards into projects.");
  marketing->require_subcommand(1);
  int exit_code = 0;
  std::string track_id;
  auto* music_generate = marketing->add_subcommand("music-generate", "Generate one take of a music track.");
  music_generate->add_option("--track-id", track_id, "The music track.")->required();
  music_generate->callback(
      [&] { exit_code = server::music::music_generate_command(track_id, std::cout, std::cerr); });
  campaign->require_subcommand(1);
  server::services::campaign::add_campaign_commands(*campaign, exit_code);
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return exit_code;
}

}  // namespace freeze
