#pragma once
// A fake machine-learning bundle for the adapters and the music jobs: every
// environment's interpreter is the stand-in runner (standins/ml_runner.py),
// found through QUORVANE_ML_DIR; tests steer it with control files and read
// the argv of every call it got. Also the engine database of the binary.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "pellowin_core/paths.h"
#include "server/db.h"
#include "server/tests/engine_data.h"
#include "server/tests/peer_test_support.h"
#include "support.h"
#include "support/build_paths.h"

namespace music_tests {

namespace fs = std::filesystem;
using nlohmann::json;

// The engine database, and PELLOWIN_DATA_DIR (which fixes APP_DATA_DIR on
// first use) in the same fresh data folder.
inline void use_engine_db() {
  static const bool once = [] {
    const fs::path data = server_tests::data_root() / "pellowin-data";
    fs::create_directories(data);
    ::setenv("PELLOWIN_DATA_DIR", data.c_str(), 1);
    return true;
  }();
  (void)once;
  auto db = server::get_db();
  server::init_db(db);
}

class FakeBundle {
 public:
  FakeBundle() {
    use_engine_db();
    for (const char* env : pellowin_core::QUORVANE_ML_ENV_NAMES) add_env(env);
  }

  const fs::path& root() const { return dir_.path(); }

  void add_env(const std::string& env) {
    const fs::path python = dir_.path() / "envs" / env / "bin" / "python";
    fs::create_directories(python.parent_path());
    std::error_code ec;
    fs::create_symlink(fs::path(Q_SOURCE_DIR) / "standins" / "ml_runner.py", python, ec);
  }
  void remove_env(const std::string& env) { fs::remove_all(dir_.path() / "envs" / env); }

  // The runner's behaviour for its next calls (see ml_runner.py); {} resets it.
  void control(const std::string& runner, const json& settings) {
    base::atomic_write(dir_.path() / "control" / (runner + ".json"), settings.dump());
  }

  // Every call so far, or those of one runner: {"env", "runner", "argv"}.
  std::vector<json> calls(const std::string& runner = "") const {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      json call = json::parse(line);
      if (runner.empty() || call["runner"] == runner) out.push_back(call);
    }
    return out;
  }
  // The value after `flag` in the runner's last call; "" when absent.
  std::string flag(const std::string& runner, const std::string& flag) const {
    auto all = calls(runner);
    if (all.empty()) return "<no call>";
    std::vector<std::string> argv = all.back()["argv"];
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag) return argv[i + 1];
    return "";
  }

  void clear_calls() { fs::remove(dir_.path() / "calls.jsonl"); }

 private:
  e2e::TempDir dir_;
  server_tests::ScopedEnv ml_dir_{"QUORVANE_ML_DIR", dir_.path().string()};
  server_tests::ScopedEnv mode_{"TESSARINE_MODE", "dev"};
  server_tests::ScopedEnv voice_{"PELLOWIN_VOICE_PYTHON", ""};
};

// The script argument of a runner call as the adapters pass it.
inline std::string script(const std::string& runner) {
  return (fs::path(Q_SOURCE_DIR) / "engine" / "server" / "music" / "post" / (runner + ".py")).string();
}

}  // namespace music_tests
