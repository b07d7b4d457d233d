#pragma once
// The render and campaign command line of `quorvane-engine --quorvane-marketing`.
#include <string>
#include <vector>

namespace cli {

// Parses and runs `args` (the words after --quorvane-marketing); returns the
// command's exit status. Usage errors and help go to the terminal as the
// parser prints them.
int dispatch(const std::vector<std::string>& args);

}  // namespace cli
