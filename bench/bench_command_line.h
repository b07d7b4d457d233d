#pragma once
// The command line of every benchmark program: --help prints the usage on
// standard output and ends with 0; an unknown argument prints it on standard
// error and ends with 2. Google Benchmark's own --benchmark_* flags, where the
// program runs its cases, go to Google Benchmark.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/command_line.h"

namespace bench {

// Parses `argc`/`argv` with `app` (the program's own options declared on it).
// Returns the exit status when the program ends here.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  app.name(std::filesystem::path(argv[0]).filename().string());
  return base::parse_command_line(app, {argv, argv + argc});
}

// The same for a program of Google Benchmark cases, which also takes its
// --benchmark_* flags; initialises Google Benchmark with them.
inline std::optional<int> parse_benchmark_command_line(CLI::App& app, int argc, char** argv) {
  std::vector<char*> flags{argv[0]};
  std::vector<char*> ours{argv[0]};
  for (int i = 1; i < argc; ++i)
    (std::string(argv[i]).rfind("--benchmark_", 0) == 0 ? flags : ours).push_back(argv[i]);
  app.footer(
      "Google Benchmark's flags pass to it: --benchmark_filter=<regex>, --benchmark_repetitions=<n>, "
      "--benchmark_format=<console|json|csv>, --benchmark_out=<file>, --benchmark_list_tests and the others of "
      "its documentation.");
  if (auto status = parse_command_line(app, static_cast<int>(ours.size()), ours.data())) return status;
  int count = static_cast<int>(flags.size());
  benchmark::Initialize(&count, flags.data());
  // What Google Benchmark left is a --benchmark_ flag it does not know.
  if (benchmark::ReportUnrecognizedArguments(count, flags.data())) {
    std::cerr << app.help();
    return 2;
  }
  return std::nullopt;
}

}  // namespace bench

// main() of a program that runs its Google Benchmark cases and nothing else.
#define Q_BENCHMARK_MAIN(about)                                                             \
  int main(int argc, char** argv) {                                                         \
    CLI::App app{about};                                                                    \
    if (auto status = bench::parse_benchmark_command_line(app, argc, argv)) return *status; \
    benchmark::RunSpecifiedBenchmarks();                                                    \
    benchmark::Shutdown();                                                                  \
    return 0;                                                                               \
  }
