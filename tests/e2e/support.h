#pragma once
// Helpers for black-box tests: free loopback ports, fresh data folders and
// started engine processes.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

namespace e2e {

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// A fresh folder removed when the object dies (the shared test helper).
using TempDir = qtest::TempDir;

// Points HOME and QUORVANE_BOOTSTRAP_DB_PATH into one fresh folder for the
// rest of the process, so no test reads or moves the user's ~/.quorvane.
// Call before anything resolves those paths (they are fixed on first use);
// later calls do nothing. Returns the folder.
const std::filesystem::path& use_temporary_home();

// Full path of a built program in build/bin.
std::string bin(const std::string& name);

// Polls GET http://127.0.0.1:<port><path> until it answers (any status) or
// `timeout`, stretched by the machine's load, passes; returns the status or
// nullopt.
std::optional<long> wait_http(int port, const std::string& path = "/health",
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A started program whose output is collected in the background.
class Program {
 public:
  Program(std::vector<std::string> argv, std::map<std::string, std::string> env,
          std::optional<std::filesystem::path> cwd = std::nullopt);
  ~Program();
  base::ChildProcess& child() { return *child_; }
  // Waits for the exit; nullopt when it still runs after `timeout`, stretched
  // by the machine's load.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string output() const;
  // Waits until the output holds `text` (read in the background, so a line
  // already written may not be there yet); whether it came within `timeout`,
  // stretched by the machine's load.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<base::ChildProcess> child_;
  std::shared_ptr<Impl> impl_;
};

// The environment of an engine under test: development mode (its peers on
// 127.0.0.1 even inside a container), the data root, and `extra`. The port, host and parent variables are blanked so the
// caller's environment cannot steer the engine, and the bootstrap database
// lives in the data folder.
std::map<std::string, std::string> engine_env(const std::filesystem::path& data_dir,
                                              std::map<std::string, std::string> extra = {});

}  // namespace e2e
