#pragma once
// What every machine-learning adapter shares: the runner scripts' folder, the
// call's temporary folder, and one runner call judged by its exit status and
// the file it must leave, with its error text taken from its own output.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::music {

namespace fs = std::filesystem;

// "engine/server/music/post" under the code root: every runner script lies
// there as "<runner>.py". The project ships none; an installation adds them.
const fs::path& POST_DIR();
fs::path runner_script(const std::string& runner);

// "conda env '{env}' is not available".
std::string env_missing_message(const std::string& env);

// A fresh temporary folder for one call; removed with its content when the
// object dies, whatever the call's outcome.
class CallFolder {
 public:
  CallFolder();
  ~CallFolder();
  CallFolder(const CallFolder&) = delete;
  CallFolder& operator=(const CallFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct RunnerOutcome {
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `argv` (no shell, a group of its own) with both streams captured
// apart; on time-out the group is killed. Throws base::ProcessError when it
// cannot start.
RunnerOutcome run_runner(const std::vector<std::string>& argv,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The failure text of a run: standard error when not blank, else standard
// output, trimmed; `fallback` when both are blank; the last 2,000 characters,
// never splitting a UTF-8 sequence.
std::string runner_error_text(const RunnerOutcome& outcome, const std::string& fallback);

// Creates the parent folder of `path` (nothing for a bare name).
void make_parent(const fs::path& path);

// A budget in seconds as a time-out.
std::chrono::milliseconds seconds_budget(double seconds);

// Copies `source` into the call folder as `name` (never read into memory).
fs::path place_input(const CallFolder& folder, const fs::path& source, const std::string& name);
// Writes `value` as JSON text into the call folder as `name`.
fs::path place_json(const CallFolder& folder, const nlohmann::json& value, const std::string& name);

// The result file parsed as JSON. Throws nlohmann's parse error, which fails
// a call whatever raise_on_error says.
nlohmann::json read_result(const fs::path& file);

// One call of the runner contract: `args` writes the input files into the
// call folder and gives the arguments after the script; `expected` is the
// file whose existence (with exit 0) means success; `parse` reads the
// result while the folder still exists. Without the environment, or on a
// failed run: `raise` is called with the message when `raise_on_error`,
// else nullopt. The interpreter lookup's own error passes out unchanged.
struct RunnerCall {
  std::string env;
  std::string runner;
  std::function<std::vector<std::string>(const CallFolder&)> args;
  std::function<fs::path(const CallFolder&)> expected;
  std::function<nlohmann::json(const fs::path& expected)> parse;
};
std::optional<nlohmann::json> run_contract(const RunnerCall& call, bool raise_on_error,
                                           const std::function<void(const std::string&)>& raise);

// run_contract raising `Error`.
template <class Error>
std::optional<nlohmann::json> run_contract_as(const RunnerCall& call, bool raise_on_error) {
  return run_contract(call, raise_on_error, [](const std::string& message) { throw Error(message); });
}

}  // namespace server::music
