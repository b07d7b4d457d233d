#pragma once
// The "campaign" commands of the engine's command line: `compile` (dry run,
// or commit with --commit) and `storyboard` (print a project's source).
#include <CLI/CLI.hpp>

namespace cli {

// Registers the commands on `campaign`; a command that runs stores its exit
// status in `exit_code`, which must outlive the parse.
void add_campaign_commands(CLI::App& campaign, int& exit_code);

}  // namespace cli
