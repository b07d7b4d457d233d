#include "jobs/audio_pass_ahead.h"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/hashing.h"
#include "base/held_folder.h"
#include "domain/rendering/process_runners.h"
#include "marketing/output_checks.h"

namespace jobs::audio_pass_ahead {
namespace {

struct Pass {
  domain::rendering::StoppableCapture capture;
  std::string terminal;             // the measured file's SHA-256, set by the thread
  std::optional<std::string> log;   // set by the thread when the pass ran well
  std::thread thread;
};

// Passes by output path. A pass leaves it when taken or dropped; whatever is
// left at exit is stopped then, so no ffmpeg outlives the engine.
struct Passes {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Pass>> by_path;

  ~Passes() {
    for (auto& [path, pass] : by_path) end(*pass);
  }
  static void end(Pass& pass) {
    pass.capture.stop();
    if (pass.thread.joinable()) pass.thread.join();
  }
  std::unique_ptr<Pass> remove(const fs::path& output) {
    std::lock_guard<std::mutex> hold(mu);
    auto it = by_path.find(output.string());
    if (it == by_path.end()) return nullptr;
    auto pass = std::move(it->second);
    by_path.erase(it);
    return pass;
  }
};

Passes& passes() {
  static Passes all;
  return all;
}

}  // namespace

void start(const fs::path& output, ReusedReport reused) {
  auto& all = passes();
  std::lock_guard<std::mutex> hold(all.mu);
  auto& slot = all.by_path[output.string()];
  if (slot) return;
  auto pass = std::make_unique<Pass>();
  Pass& state = *pass;
  try {
    pass->thread = std::thread([&state, output, reused = std::move(reused)] {
      try {
        // Opened once, never through a link: the bytes hashed are the
        // bytes measured, whatever the name leads to meanwhile.
        const base::HeldFile input = base::HeldFolder::open_file_at(output);
        const fs::path opened = input.path();
        state.terminal = base::sha256_file(opened);
        if (reused && reused(state.terminal)) return;
        state.log = marketing::run_audio_measures(opened, -50.0, 1.0, state.capture.runner());
      } catch (const std::exception&) {
        // Nothing kept: the checks run the pass themselves and report as
        // they always did.
      }
    });
  } catch (const std::system_error&) {
    all.by_path.erase(output.string());  // no thread to spare: the checks run it
    return;
  }
  slot = std::move(pass);
}

std::optional<std::string> take(const fs::path& output, const fs::path& bytes) {
  auto pass = passes().remove(output);
  if (!pass) return std::nullopt;
  if (pass->thread.joinable()) pass->thread.join();
  if (!pass->log) return std::nullopt;
  try {
    if (base::sha256_file(bytes.empty() ? output : bytes) != pass->terminal) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(pass->log);
}

void drop(const fs::path& output) {
  if (auto pass = passes().remove(output)) Passes::end(*pass);
}

}  // namespace jobs::audio_pass_ahead
