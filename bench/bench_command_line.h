#pragma once
// The command line of every benchmark program: --help prints the usage on
// standard output and ends with 0; an unknown argument prints it on standard
// error and ends with 2. Google Benchmark's own --benchmark_* flags, where the
// program runs its cases, go to Google Benchmark.
// The parser lives in bench_command_line.cpp, compiled once: its header-only
// library, at -O2, cost each of some fifty programs several seconds of CPU.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace bench {

// A program's usage: what it does and the options it takes.
class Usage {
 public:
  explicit Usage(const std::string& about);
  ~Usage();
  Usage(const Usage&) = delete;
  Usage& operator=(const Usage&) = delete;

  // `name` is "--name" for an option, a bare word for a positional argument.
  // The usage shows `value` as the default; zero and negatives are refused.
  void positive_option(const std::string& name, int& value, const std::string& help);
  void option(const std::string& name, double& value, const std::string& help);

  // Parses `argc`/`argv`. Returns the exit status when the program ends here.
  std::optional<int> parse(int argc, char** argv);
  // The same for a program of Google Benchmark cases, which also takes its
  // --benchmark_* flags; initialises Google Benchmark with them.
  std::optional<int> parse_benchmark(int argc, char** argv);

 private:
  std::unique_ptr<CLI::App> app_;
};

// main() of a program that runs its Google Benchmark cases and nothing else.
int run_benchmarks(const std::string& about, int argc, char** argv);

}  // namespace bench

#define Q_BENCHMARK_MAIN(about) \
  int main(int argc, char** argv) { return bench::run_benchmarks(about, argc, argv); }
