// Every program of the tree explains itself: --help prints its usage on
// standard output and exits 0; an option it does not know prints the usage on
// standard error and exits 2, before the program does anything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "support.h"
#include "support/build_paths.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Usage {
  int exit_code;
  std::string out;
  std::string err;
};

// Gives the program 30 s to end. A time-out is a non-fatal failure, so the caller still gets a
// result and its own checks run; argv[0] names the program in that message, so argv must not be
// empty.
Usage run(const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.argv = argv;
  // Kept apart because the tests check which stream a text went to, and that the other one stayed
  // empty.
  spec.merge_stderr = false;
  auto result = base::run_process(spec, 30s);
  EXPECT_FALSE(result.timed_out) << argv[0] << " did not end";
  return {result.exit_code, result.output, result.error};
}

// The engine, the window, the stand-ins and the benchmark programs; the
// folders are listed so that a program added later is covered too.
std::vector<std::string> programs() {
  std::vector<std::string> found{e2e::bin("quorvane-engine"), e2e::bin("dependency-server"),
                                 e2e::bin("dependency-signer")};
#ifdef Q_WITH_WINDOW
  found.push_back(e2e::bin("quorvane"));
#endif
  // Searching backwards from position 0 can only match at the start, so this is a prefix test:
  // "standin-peer" is taken, "my-standin-peer" is not. A missing folder throws and fails the test.
  for (const auto& entry : fs::directory_iterator(fs::path(Q_BIN_DIR)))
    if (entry.path().filename().string().rfind("standin-", 0) == 0) found.push_back(entry.path().string());
  // The bench folder sits beside the bin folder. Folders carry the execute bit too, hence the
  // check for a regular file; the permission check drops data files.
  for (const auto& entry : fs::directory_iterator(fs::path(Q_BIN_DIR).parent_path() / "bench"))
    if (entry.is_regular_file() && (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
      found.push_back(entry.path().string());
  // Directory order is unspecified; sorting keeps the order of runs the same each time.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Usage, EveryProgramAnswersHelpAndRefusesAnUnknownOption) {
  const auto all = programs();
  // A folder scan that matches nothing adds nothing, and the loop below would then pass without
  // running those programs. These names make such a gap fail.
  for (const char* expected : {"standin-peer", "standin-remotion", "standin-render-child", "bench_engine_start",
                               "bench_json_text", "bench_http_load", "dependency_install_bench"}) {
    EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                            [&](const std::string& p) { return fs::path(p).filename() == expected; }))
        << expected << " is missing from the list";
  }
  for (const auto& program : all) {
    SCOPED_TRACE(program);
    const std::string name = fs::path(program).filename().string();
    auto help = run({program, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage: " + name), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    auto unknown = run({program, "--no-such-option"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.out, "");
    // The error has to open the stream, with the usage somewhere after it.
    EXPECT_EQ(unknown.err.rfind("ERROR: ", 0), 0u) << unknown.err;
    EXPECT_NE(unknown.err.find("Usage: " + name), std::string::npos) << unknown.err;
  }
}

TEST(Usage, TheEngineNamesItsModesAndTheCommandLineHasItsOwnHelp) {
  auto help = run({e2e::bin("quorvane-engine"), "--help"});
  for (const char* mode : {"port", "--mcp", "--quorvane-marketing"})
    EXPECT_NE(help.out.find(mode), std::string::npos) << mode << " in\n" << help.out;
  // Here --help follows the mode option, so the command line's own groups are expected in place of
  // the engine's modes.
  auto commands = run({e2e::bin("quorvane-engine"), "--quorvane-marketing", "--help"});
  EXPECT_EQ(commands.exit_code, 0);
  for (const char* group : {"marketing", "campaign"})
    EXPECT_NE(commands.out.find(group), std::string::npos) << group << " in\n" << commands.out;
  auto unknown_command = run({e2e::bin("quorvane-engine"), "--quorvane-marketing", "marketing", "--no-such"});
  EXPECT_EQ(unknown_command.exit_code, 2);
  EXPECT_NE(unknown_command.err.find("Usage: "), std::string::npos) << unknown_command.err;
}

}  // namespace
