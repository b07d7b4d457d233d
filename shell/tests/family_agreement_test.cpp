// The shell and the engine's family library must agree on where the family
// folder is, and the engine must read the endpoint file the shell writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "engine_sidecar/engine_control.h"
#include "tessarine_paths/family_dir.h"
#include "tessarine_shared/ostrevan_endpoint.h"

namespace {

namespace fs = std::filesystem;

// The lookup holds its own copy of the map, so it stays valid after the caller's map is gone. A
// name not in the map gives nullopt, while one set to an empty string gives that string.
shell::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FamilyAgreement, ShellFolderIsWhereTheEngineLooks) {
  // These cover padded, empty and blank values as well as missing ones. Even with no variables at
  // all the shell must name a folder.
  std::vector<std::map<std::string, std::string>> cases = {
      {{"LOCALAPPDATA", "/l/app"}, {"HOME", "/h"}},
      {{"LOCALAPPDATA", "  /l/app \t"}, {"HOME", "/h"}},
      {{"LOCALAPPDATA", ""}, {"HOME", "/h"}},
      {{"LOCALAPPDATA", "   "}, {"HOME", " /h "}},
      {{"HOME", "/home/someone"}},
      {},
  };
  for (auto& vars : cases) {
    auto env = env_of(vars);
    auto family = shell::family_dir(env);
    ASSERT_TRUE(family);
    EXPECT_EQ(*family / "quorvane-endpoint.json", tessarine_shared::app_endpoint_file("quorvane", env));
  }
}

TEST(FamilyAgreement, TheEngineReadsTheShellsEndpointFile) {
  // mkdtemp writes the final name into its argument, so this must be a writable array and not a
  // literal.
  char dir_template[] = "/tmp/q-shell-family-XXXXXX";
  fs::path dir = ::mkdtemp(dir_template);
  shell::ShellApp app;
  // This must equal what the engine derives from LOCALAPPDATA below. The test does not create the
  // folder, so publishing has to.
  app.family_dir = [&]() -> std::optional<fs::path> { return dir / "Tessarine"; };
  shell::EngineState state(dir / "data", "");
  shell::publish_endpoint(app, state);
  auto env = env_of({{"LOCALAPPDATA", dir.string()}});
  auto published = tessarine_shared::read_published_endpoint("quorvane", {.env = env});
  ASSERT_TRUE(published);
  EXPECT_EQ(published->base_url, "http://127.0.0.1:8765");
  EXPECT_EQ(published->token, "");
  fs::remove_all(dir);
}

}  // namespace
