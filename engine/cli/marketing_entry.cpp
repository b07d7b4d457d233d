/*
 * Builds a new parser for each call, hangs the marketing and campaign commands on it and runs the
 * one the words name. The callbacks write into locals of dispatch by reference, so parser and
 * results live and end together.
 */
#include "cli/marketing_entry.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/command_line.h"
#include "base/errors.h"
#include "cli/campaign_cli.h"
#include "cli/marketing_app.h"
#include "server/music/music_runs.h"

namespace cli {

int dispatch(const std::vector<std::string>& args) {
  CLI::App app{"Quorvane marketing and campaign commands.", "quorvane-engine --quorvane-marketing"};
  app.require_subcommand(1);
  int exit_code = 0;
  CLI::App* marketing = marketing_app(app, exit_code);
  std::string track_id;
  auto* music_generate = marketing->add_subcommand("music-generate", "Generate one take of a music track.");
  music_generate->add_option("--track-id", track_id, "The music track.")->required();
  music_generate->callback(
      [&] { exit_code = server::music::music_generate_command(track_id, std::cout, std::cerr); });
  auto* campaign = app.add_subcommand("campaign", "Compile campaign storyboards into projects.");
  campaign->require_subcommand(1);
  add_campaign_commands(*campaign, exit_code);
  // The parser expects the program's name as the first word, as in argv, so it is put before the
  // caller's words.
  std::vector<std::string> command_line{"quorvane-engine --quorvane-marketing"};
  command_line.insert(command_line.end(), args.begin(), args.end());
  try {
    // A status here means the parser settled the outcome itself, and it outranks exit_code.
    // Otherwise the callback's value is returned.
    if (auto status = base::parse_command_line(app, command_line)) return *status;
  } catch (const std::exception& e) {
    // A failure that escaped a command without its error report.
    std::fprintf(stderr, "%s: %s\n", base::short_type_name(e).c_str(), e.what());
    return 1;
  }
  return exit_code;
}

}  // namespace cli
