/*
 * Splits a benchmark program's arguments between two parsers and turns the outcome into an
 * optional exit status. Options are bound to the caller's variables before parsing, so those
 * variables must outlive the parse. A returned status ends the program; an empty one lets it go
 * on.
 */
#include "bench_command_line.h"

#include <filesystem>
#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/command_line.h"

namespace bench {

Usage::Usage(const std::string& about) : app_(std::make_unique<CLI::App>(about)) {}

// Defaulted here because destroying the unique_ptr needs the complete CLI::App, which the header
// only declares.
Usage::~Usage() = default;

void Usage::positive_option(const std::string& name, int& value, const std::string& help) {
  app_->add_option(name, value, help)->capture_default_str()->check(CLI::PositiveNumber);
}

void Usage::option(const std::string& name, double& value, const std::string& help) {
  app_->add_option(name, value, help);
}

std::optional<int> Usage::parse(int argc, char** argv) {
  app_->name(std::filesystem::path(argv[0]).filename().string());
  return base::parse_command_line(*app_, {argv, argv + argc});
}

std::optional<int> Usage::parse_benchmark(int argc, char** argv) {
  // Each list starts with argv[0], since both parsers take the first element for the program's
  // name.
  std::vector<char*> flags{argv[0]};
  std::vector<char*> ours{argv[0]};
  for (int i = 1; i < argc; ++i)
    (std::string(argv[i]).rfind("--benchmark_", 0) == 0 ? flags : ours).push_back(argv[i]);
  app_->footer(
      "Google Benchmark's flags pass to it: --benchmark_filter=<regex>, --benchmark_repetitions=<n>, "
      "--benchmark_format=<console|json|csv>, --benchmark_out=<file>, --benchmark_list_tests and the others of "
      "its documentation.");
  // The program's own arguments go first, so --help or a bad one ends it before Google Benchmark
  // is initialised.
  if (auto status = parse(static_cast<int>(ours.size()), ours.data())) return status;
  int count = static_cast<int>(flags.size());
  benchmark::Initialize(&count, flags.data());
  // What Google Benchmark left is a --benchmark_ flag it does not know.
  if (benchmark::ReportUnrecognizedArguments(count, flags.data())) {
    std::cerr << app_->help();
    return 2;
  }
  return std::nullopt;
}

int run_benchmarks(const std::string& about, int argc, char** argv) {
  Usage usage{about};
  if (auto status = usage.parse_benchmark(argc, argv)) return *status;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
