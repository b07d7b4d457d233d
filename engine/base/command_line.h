#pragma once
// The usage rules every program of the project follows on its command line.
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace base {

// Parses `args` (program name first) with `app`. Returns 0 after printing the
// usage on standard output when help was asked for, 2 after printing the
// error and the usage on standard error for a usage error (an unknown option,
// a missing or malformed value), and nullopt when the program goes on.
// Exceptions thrown by the app's own callbacks pass through.
std::optional<int> parse_command_line(CLI::App& app, const std::vector<std::string>& args);

}  // namespace base
