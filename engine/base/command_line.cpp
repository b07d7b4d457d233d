#include "base/command_line.h"

#include <algorithm>

#include <CLI/CLI.hpp>

namespace base {

std::optional<int> parse_command_line(CLI::App& app, const std::vector<std::string>& args) {
  // Whoever reads the error also wants to see what would have been accepted.
  app.failure_message(CLI::FailureMessage::help);
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();
  try {
    app.parse(reversed);
  } catch (const CLI::Success& e) {
    // --help and its kin: the usage on standard output, status 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Every usage error exits 2, whatever number CLI11 gives it.
    app.exit(e);
    return 2;
  }
  return std::nullopt;
}

}  // namespace base
