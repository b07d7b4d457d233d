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

// Every benchmark program is a name of one multi-call binary (build/bench
// holds a link per name): compiled apart, each paid for parsing Google
// Benchmark's and the engine's headers at -O2. A program's source file lives
// in a namespace of its own, so the files compile together as a few units;
// its main and its cases are enrolled under the file's name, and the binary
// runs the main of the name it was started under, with that file's cases
// alone.
namespace bench {

using ProgramMain = int (*)(int argc, char** argv);

// Enrols the main of the program whose source is `file` (its __FILE__).
bool enrol_main(const char* file, ProgramMain main);

// Registers `family` with Google Benchmark when `file` is the source of the
// program started, and keeps it unregistered otherwise. Returns it, for the
// settings that follow BENCHMARK(...).
benchmark::internal::Benchmark* enrol_cases(const char* file, benchmark::internal::Benchmark* family);

}  // namespace bench

#undef BENCHMARK
#define BENCHMARK(...)                                 \
  BENCHMARK_PRIVATE_DECLARE(_benchmark_) =             \
      ::bench::enrol_cases(__FILE__, new ::benchmark::internal::FunctionBenchmark(#__VA_ARGS__, &__VA_ARGS__))

// A program's main: Q_PROGRAM_MAIN(int argc, char** argv) { ... }, inside the
// namespace of its file.
#define Q_PROGRAM_MAIN                                                                                \
  int program_main(int, char**);                                                                       \
  [[maybe_unused]] const bool program_main_enrolled = ::bench::enrol_main(__FILE__, &program_main); \
  int program_main

#define Q_BENCHMARK_MAIN(about) \
  Q_PROGRAM_MAIN(int argc, char** argv) { return bench::run_benchmarks(about, argc, argv); }
