/*
 * Builds command lines for the music runner scripts, gives each run a time budget and reports
 * which audio files came out. Single, melody and continuation takes all go through run_take, which
 * captures the output and either returns the path, returns nullopt or throws the caller's error
 * type. The batch call runs its own process with uncaptured streams and reports failure by an
 * empty list. Each path looks up its interpreter first and takes a given timeout before one
 * estimated from the stored music settings.
 */
#include "server/music/music_gen.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/process.h"
#include "base/record.h"
#include "base/text.h"
#include "pellowin_core/paths.h"
#include "pellowin_core/settings.h"
#include "server/db.h"
#include "server/music/ml_runner.h"

namespace server::music {

using nlohmann::json;

namespace {

// The database is handed over as a function, so no connection is opened here directly.
pellowin_core::MusicSettings settings() {
  return pellowin_core::music_settings([] { return server::get_db(); });
}

std::string seed_text(int64_t seed) { return std::to_string(seed); }

// Runs one take's command with its output captured under `budget` seconds.
// The path on exit 0 with the target written; otherwise `fail` gets the
// message (raise_on_error) or nullopt comes back.
template <class Error>
std::optional<fs::path> run_take(const std::vector<std::string>& argv, const fs::path& target, double budget,
                                 const std::string& runner, bool raise_on_error, const std::string& timeout_message) {
  // The folder is made before the run, so the runner can write to the target without creating it.
  make_parent(target);
  RunnerOutcome outcome = run_runner(argv, seconds_budget(budget));
  std::error_code ec;
  // Tested before the exit code because a run stopped by its budget gets the time-out message and
  // not whatever text it had printed.
  if (outcome.timed_out) {
    if (raise_on_error) throw Error(timeout_message);
    return std::nullopt;
  }
  // Exit code 0 is not enough: a run that leaves no file counts as failed, and the fallback text
  // below then names both the exit code and the target.
  if (outcome.exit_code == 0 && fs::exists(target, ec)) return target;
  if (raise_on_error)
    throw Error(runner_error_text(outcome, runner + " exited " + std::to_string(outcome.exit_code) +
                                               " and did not write " + target.string()));
  return std::nullopt;
}

std::string musicgen_timeout_message(double budget) {
  return fmt::format("musicgen_runner timed out after {:.0f}s", budget);
}

}  // namespace

namespace music_gen {

bool available() { return pellowin_core::env_python(ENV_NAME).has_value(); }

std::string prompt_for(const std::optional<std::string>&, const std::optional<std::string>& mood) {
  std::string text = mood ? base::trim(*mood) : "";
  if (text.empty()) throw base::ValueError("Music generation requires a prompt stored on the project or music track");
  return text;
}

// Each value is an argument of its own and no shell reads them, so a prompt with spaces or quotes
// needs no escaping.
std::vector<std::string> build_cmd(const fs::path& python, const std::string& prompt, double duration,
                                   const fs::path& out, const std::string& model, std::optional<int64_t> seed,
                                   double guidance_scale) {
  std::vector<std::string> cmd = {python.string(), runner_script("musicgen_runner").string(),
                                  "--prompt",      prompt,
                                  "--duration",    base::float_repr(duration),
                                  "--output",      out.string(),
                                  "--model",       model,
                                  "--guidance-scale", base::float_repr(guidance_scale)};
  if (seed) {
    cmd.push_back("--seed");
    cmd.push_back(seed_text(*seed));
  }
  return cmd;
}

double timeout_for(double total_audio_seconds) {
  const auto music = settings();
  // The constant is a floor and not a cap: with a headroom of 1.5, an estimate of 300 s gives 450
  // and is raised to 600, while one of 500 s gives 750 and stays.
  return std::max(MUSICGEN_TIMEOUT_SECONDS,
                  pellowin_core::estimate_music_seconds(music, total_audio_seconds, false) * music.timeout_headroom);
}

std::vector<fs::path> generate_music_batch(const std::vector<MusicTakeRequest>& requests, const std::string& model,
                                           std::optional<double> timeout) {
  // An empty request list ends here, before the interpreter lookup and without starting a process.
  if (requests.empty()) return {};
  auto python = pellowin_core::env_python(ENV_NAME);
  if (!python) return {};
  double total = 0.0;
  json batch = json::array();
  for (const auto& request : requests) {
    // One process makes all takes, so the budget rests on their summed length: three takes of 30 s
    // are estimated as 90 s of audio.
    total += request.duration;
    json item = {{"prompt", request.prompt}, {"duration", request.duration}, {"output", request.output.string()}};
    // The key is left out when there is no seed, so the runner sees no null for it.
    if (request.seed) item["seed"] = *request.seed;
    batch.push_back(std::move(item));
    make_parent(request.output);
  }
  const double budget = timeout ? *timeout : timeout_for(total);
  base::ProcessSpec spec;
  spec.argv = {python->string(), runner_script("musicgen_runner").string(), "--model", model, "--batch",
               base::dumps(batch)};
  // Inside a render child the runner's progress lines become console lines.
  spec.capture = false;
  auto result = base::run_process(spec, seconds_budget(budget));
  // With the streams uncaptured there is no output to build an error from, and this function has
  // no raise_on_error, so the time-out is told on standard error. Takes finished before the
  // time-out are not returned, even when their files exist.
  if (result.timed_out) {
    std::fprintf(stderr, "%s\n", musicgen_timeout_message(budget).c_str());
    std::fflush(stderr);
    return {};
  }
  if (result.exit_code != 0) return {};
  // A clean exit may still leave takes out, so each output is checked. The list can be shorter
  // than the requests; callers must match by path and not by position.
  std::vector<fs::path> written;
  std::error_code ec;
  for (const auto& request : requests)
    if (fs::exists(request.output, ec)) written.push_back(request.output);
  return written;
}

std::optional<fs::path> generate_music(const GenerateArgs& args) {
  auto python = pellowin_core::env_python(ENV_NAME);
  // raise_on_error does not cover a missing environment: nullopt comes back before the target and
  // the prompt are checked, so neither ValueError can arise then.
  if (!python) return std::nullopt;
  std::optional<fs::path> target = args.output_path ? args.output_path : args.out;
  if (!target) throw base::ValueError("output_path or out is required");
  // An absent or empty prompt falls back to the mood, and prompt_for throws when that is blank
  // too.
  const std::string prompt = args.prompt && !args.prompt->empty() ? *args.prompt : prompt_for(args.product, args.mood);
  const double budget = args.timeout ? *args.timeout : timeout_for(args.duration);
  return run_take<MusicGenerationError>(
      build_cmd(*python, prompt, args.duration, *target, args.model, args.seed, args.guidance_scale), *target,
      budget, "musicgen_runner", args.raise_on_error, musicgen_timeout_message(budget));
}

std::optional<fs::path> generate_music_with_melody(const MelodyArgs& args) {
  auto python = pellowin_core::env_python(ENV_NAME);
  if (!python) return std::nullopt;
  // The seed is withheld from build_cmd and added below, so that "--seed" stays last, after the
  // melody arguments.
  std::vector<std::string> cmd =
      build_cmd(*python, args.prompt, args.duration, args.output_path, args.model, std::nullopt, args.guidance_scale);
  cmd.push_back("--melody-audio");
  cmd.push_back(args.melody_audio_path.string());
  if (args.seed) {
    cmd.push_back("--seed");
    cmd.push_back(seed_text(*args.seed));
  }
  const double budget = args.timeout ? *args.timeout : timeout_for(args.duration);
  return run_take<MusicGenerationError>(cmd, args.output_path, budget, "musicgen_runner", args.raise_on_error,
                                        musicgen_timeout_message(budget));
}

}  // namespace music_gen

namespace music_continuation {

bool available() { return pellowin_core::env_python(ENV_NAME).has_value(); }

double timeout_for(double audio_seconds) {
  const auto music = settings();
  // Same rule as the single-take budget, but the true argument asks for the continuation estimate
  // and the floor is higher.
  return std::max(MIN_TIMEOUT_SECONDS,
                  pellowin_core::estimate_music_seconds(music, audio_seconds, true) * music.timeout_headroom);
}

std::optional<fs::path> generate_music_continuation(const fs::path& out, const std::string& prompt, double duration,
                                                    const std::string& model, std::optional<int64_t> seed,
                                                    bool raise_on_error, std::optional<double> timeout) {
  auto python = pellowin_core::env_python(ENV_NAME);
  if (!python) {
    // Here raise_on_error does cover a missing environment, unlike in the music_gen functions.
    if (raise_on_error) throw MusicContinuationError(env_missing_message(ENV_NAME));
    return std::nullopt;
  }
  std::vector<std::string> cmd = {python->string(), runner_script("music_continuation_runner").string(),
                                  "--prompt",       prompt,
                                  "--duration",     base::float_repr(duration),
                                  "--output",       out.string(),
                                  "--model",        model};
  if (seed) {
    cmd.push_back("--seed");
    cmd.push_back(seed_text(*seed));
  }
  // The budget limits the run, while the time-out message names the length of audio asked for: a
  // take of 120 s reports 120s, whatever the budget was.
  const double budget = timeout ? *timeout : timeout_for(duration);
  return run_take<MusicContinuationError>(cmd, out, budget, "music_continuation_runner", raise_on_error,
                                          fmt::format("continuation timed out generating {:.0f}s of audio", duration));
}

}  // namespace music_continuation

}  // namespace server::music
