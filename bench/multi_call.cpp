// The multi-call binary of the benchmark programs: it runs the program named
// by the link it was started through.
#include <errno.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_command_line.h"

namespace {

struct Program {
  const char* name;
  const char* source;
};

// Written by CMake from the q_bench lines: program name, source file name.
// Constant-initialised, so the cases enrolled while static objects are built
// can already read it.
constexpr Program kPrograms[] = {
#include "bench_programs.inc"
};

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The program whose source is `file`, or nullptr for a file no q_bench line names.
const char* program_of(const char* file) {
  for (const auto& program : kPrograms)
    if (file_name(file) == program.source) return program.name;
  return nullptr;
}

std::map<std::string, bench::ProgramMain>& mains() {
  static std::map<std::string, bench::ProgramMain> enrolled;
  return enrolled;
}

// Cases of the other programs: never registered, kept for the settings
// BENCHMARK(...) applies to them.
std::vector<std::unique_ptr<benchmark::internal::Benchmark>>& set_aside() {
  static std::vector<std::unique_ptr<benchmark::internal::Benchmark>> families;
  return families;
}

}  // namespace

namespace bench {

bool enrol_main(const char* file, ProgramMain main) {
  const char* program = program_of(file);
  if (program == nullptr) {
    std::cerr << "benchmark source " << file << " has no q_bench line\n";
    std::abort();
  }
  return mains().emplace(program, main).second;
}

benchmark::internal::Benchmark* enrol_cases(const char* file, benchmark::internal::Benchmark* family) {
  // glibc sets the started name before any static object is built; argv is
  // not known yet.
  const char* program = program_of(file);
  if (program != nullptr && std::strcmp(program, program_invocation_short_name) == 0)
    return benchmark::internal::RegisterBenchmarkInternal(family);
  set_aside().emplace_back(family);
  return family;
}

}  // namespace bench

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  const auto found = mains().find(name);
  if (found != mains().end()) return found->second(argc, argv);
  std::cerr << "Usage: start " << name << " through one of its links, named:";
  for (const auto& program : kPrograms) std::cerr << ' ' << program.name;
  std::cerr << '\n';
  return 2;
}
