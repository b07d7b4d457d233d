/*
 * Runs outside Python scripts as child processes and turns what they leave behind into a result or
 * an error text. run_contract joins the pieces: it finds the interpreter, opens a temporary call
 * folder, lets the caller put inputs there, starts the script and accepts the run only on exit
 * code 0 with the expected file present. The call folder must outlive both the child and the
 * reading of its result, since its destructor deletes everything in it.
 */
#include "server/music/ml_runner.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/process.h"
#include "base/text.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "pellowin_core/paths.h"

namespace server::music {

using nlohmann::json;

const fs::path& POST_DIR() {
  static const fs::path dir = pellowin_core::PROJECT_DIR() / "engine" / "server" / "music" / "post";
  return dir;
}

fs::path runner_script(const std::string& runner) { return POST_DIR() / (runner + ".py"); }

std::string env_missing_message(const std::string& env) { return "conda env '" + env + "' is not available"; }

CallFolder::CallFolder() {
  const fs::path root = fs::temp_directory_path();
  // Ten tries in all (attempt 0 to 9): create_directory returns false when the folder already
  // exists, and a new random name is then drawn. Its other failures throw at once.
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = root / ("quorvane-ml-" + base::random_hex(12));
    if (fs::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
    if (attempt > 8) throw std::runtime_error("cannot make a temporary folder in " + root.string());
  }
}

CallFolder::~CallFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

RunnerOutcome run_runner(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.merge_stderr = false;
  spec.new_group = true;
  // A take the engine's stop abandons: its worker must not wait out the time-out.
  spec.end_on_stop = true;
  auto result = base::run_process(spec, timeout);
  return {result.exit_code, result.timed_out, std::move(result.output), std::move(result.error)};
}

std::string runner_error_text(const RunnerOutcome& outcome, const std::string& fallback) {
  std::string text = base::trim(outcome.err);
  if (text.empty()) text = base::trim(outcome.out);
  if (text.empty()) text = fallback;
  return domain::rendering::tail_chars(text, 2000);
}

void make_parent(const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

std::chrono::milliseconds seconds_budget(double seconds) {
  // Rounded up so that a fraction of a millisecond is not cut off: 1.2345 s gives 1235 ms. A
  // negative budget becomes 0.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(0.0, seconds) * 1000.0)));
}

fs::path place_input(const CallFolder& folder, const fs::path& source, const std::string& name) {
  const fs::path target = folder.path() / name;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  return target;
}

fs::path place_json(const CallFolder& folder, const json& value, const std::string& name) {
  const fs::path target = folder.path() / name;
  base::atomic_write(target, value.dump());
  return target;
}

json read_result(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return json::parse(in);
}

std::optional<json> run_contract(const RunnerCall& call, bool raise_on_error,
                                 const std::function<void(const std::string&)>& raise) {
  auto python = pellowin_core::env_python(call.env);
  if (!python) {
    if (raise_on_error) raise(env_missing_message(call.env));
    return std::nullopt;
  }
  // Destroyed only after the return value is built, so `parse` still finds its file.
  CallFolder folder;
  std::vector<std::string> argv = {python->string(), runner_script(call.runner).string()};
  for (auto& arg : call.args(folder)) argv.push_back(std::move(arg));
  const fs::path expected = call.expected(folder);
  RunnerOutcome outcome = run_runner(argv);
  std::error_code ec;
  if (outcome.exit_code == 0 && fs::exists(expected, ec)) return call.parse(expected);
  // `raise` is expected to throw; if it returns, the call ends in nullopt, as it does without
  // raise_on_error.
  if (raise_on_error)
    raise(runner_error_text(outcome, call.runner + " exited " + std::to_string(outcome.exit_code)));
  return std::nullopt;
}

}  // namespace server::music
