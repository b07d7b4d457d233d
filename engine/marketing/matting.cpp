/*
 * Finds a Python interpreter, a model checkpoint and a runner script, then runs the script as a
 * child process to matte one video. matte_person looks both files up on each call and keeps no
 * state here, so calling available first is optional. Problems in the run itself pass through one
 * helper, which turns them into an empty result or a MattingError.
 */
#include "marketing/matting.h"

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"
#include "pellowin_core/paths.h"

namespace marketing::matting {

namespace {

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
// Symlinks are followed, so a linked interpreter passes.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Development defaults: a conda-style environment and a model folder in the
// user's home, the places the setup notes put them.
fs::path env_prefix() {
  if (auto prefix = base::env::non_blank("MATTING_ENV_PREFIX")) return base::env::expand_user(*prefix);
  return base::env::home_folder() / ".quorvane" / "ml" / "envs" / "matting";
}

fs::path model_dir() {
  if (auto dir = base::env::non_blank("MATTING_MODEL_DIR")) return base::env::expand_user(*dir);
  return base::env::home_folder() / ".quorvane" / "ml" / "models" / "matting";
}

// Counts bytes: with n = 2000, a 2500-byte text loses its first 500.
std::string tail(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

}  // namespace

std::optional<fs::path> interpreter() {
  if (auto configured = base::env::get("MATTING_ENV_PYTHON")) {
    const fs::path path = *configured;
    return is_file(path) ? std::optional<fs::path>(path) : std::nullopt;
  }
  if (base::env::installed_mode() || base::env::non_blank("QUORVANE_ML_DIR")) {
    try {
      auto python = pellowin_core::env_python("matting");
      if (python && is_file(*python)) return python;
    } catch (const std::exception&) {
      // An incomplete installed bundle: no matting, the card renders unkeyed.
    }
    // Stops here so that a bundle lookup that fails never falls through to the development
    // environment.
    return std::nullopt;
  }
  const fs::path python = env_prefix() / "bin" / "python";
  return is_file(python) ? std::optional<fs::path>(python) : std::nullopt;
}

fs::path checkpoint_path() { return model_dir() / MODEL_FILENAME; }

fs::path runner_script() { return pellowin_core::PROJECT_DIR() / "engine" / "marketing" / "post" / "matting_runner.py"; }

bool available() {
  try {
    return interpreter().has_value() && is_file(checkpoint_path());
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<fs::path> matte_person(const fs::path& source, const fs::path& output, bool raise_on_error) {
  const auto python = interpreter();
  const fs::path checkpoint = checkpoint_path();
  if (!python || !is_file(checkpoint)) {
    if (!raise_on_error) return std::nullopt;
    throw MattingError("matting env/model not available (env=" + (python ? python->string() : std::string("None")) +
                       ", checkpoint=" + checkpoint.string() + ")");
  }
  auto fail = [&](const std::string& diagnostic) -> std::optional<fs::path> {
    if (raise_on_error) throw MattingError(diagnostic);
    return std::nullopt;
  };
  base::ProcessResult result;
  try {
    // A bare file name has an empty parent, which create_directories would reject.
    if (output.has_parent_path()) fs::create_directories(output.parent_path());
    base::ProcessSpec spec;
    spec.argv = {python->string(), runner_script().string(), "--input", source.string(), "--checkpoint",
                 checkpoint.string(), "--output", output.string()};
    // Keeps stderr apart from stdout, since the diagnostic below prefers stderr.
    spec.merge_stderr = false;
    result = base::run_process(spec);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (result.exit_code == 0 && is_file(output)) return output;
  // Falls back from stderr to stdout to the exit code, so blank streams and code 3 give
  // "matting_runner exited 3".
  std::string diagnostic = base::trim(result.error);
  if (diagnostic.empty()) diagnostic = base::trim(result.output);
  if (diagnostic.empty()) diagnostic = "matting_runner exited " + std::to_string(result.exit_code);
  // The end is kept because a Python traceback names the exception last.
  return fail(tail(diagnostic, 2000));
}

}  // namespace marketing::matting
