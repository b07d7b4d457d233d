#pragma once
// A fake HyperFrames command line for render tests, and the folders composition
// renders use in the test process (under the store's data root).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/env_testing.h"
#include "base/hashing.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "server/db.h"
#include "store_fixture.h"

namespace hyperframes_test {

// Each run bumps a counter, keeps what it was handed ("args-{n}", "cwd-{n}",
// "variables-{n}" and the list of placed videos "media-{n}") and follows the
// files "attempt-{n}.out" (printed), ".wait" (then waits for the file
// "release" and prints ".after"), ".hang" (sleeps in a child of its own),
// ".slow-term" (takes half a second to end after SIGTERM, as a command line
// closing its browser does), ".mp4" (writes a real video to the -o path with
// ffmpeg) and ".exit" (its exit code, else 0).
inline const char* const kFakeCli = R"sh(#!/bin/sh
dir="$(dirname "$0")"
n=$(cat "$dir/counter" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$dir/counter"
plan="$dir/attempt-$n"
out=""; vars=""; prev=""
for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; [ "$prev" = "--variables-file" ] && vars="$a"; prev="$a"; done
printf '%s\n' "$@" > "$dir/args-$n"
pwd > "$dir/cwd-$n"
[ -n "$vars" ] && cp "$vars" "$dir/variables-$n"
[ -d .media ] && find .media -type f > "$dir/media-$n"
[ -f "$plan.out" ] && cat "$plan.out"
if [ -f "$plan.wait" ]; then
  while [ ! -f "$dir/release" ]; do sleep 0.05; done
  [ -f "$plan.after" ] && cat "$plan.after"
fi
[ -f "$plan.slow-term" ] && trap 'sleep 0.5; exit 143' TERM
[ -f "$plan.hang" ] && { sleep 1000 & wait; }
[ -f "$plan.mp4" ] && ffmpeg -v error -y -f lavfi -i color=c=red:s=64x36:d=1 -pix_fmt yuv420p "$out"
exit $(cat "$plan.exit" 2>/dev/null || echo 0)
)sh";

// The blocks and hyperframes folders of this test process, set in the
// environment on first use.
inline const std::filesystem::path& folders_root() {
  static const std::filesystem::path root = [] {
    auto dir = store_test::data_root() / "hyperframes-runtime";
    std::filesystem::create_directories(dir / "blocks" / "compositions");
    ::setenv("QUORVANE_HYPERFRAMES_BLOCKS_DIR", (dir / "blocks").c_str(), 1);
    ::setenv("QUORVANE_HYPERFRAMES_DIR", (dir / "hyperframes").c_str(), 1);
    return dir;
  }();
  return root;
}

// Forgets the renders of earlier tests: the state rows and history entries
// of the store (their jobs and statuses ended with their registries).
inline void clear_render_records() {
  server::_get_conn().exec_script("DELETE FROM hyperframes_render_state; DELETE FROM hyperframes_render_history;");
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One fake command line in its own folder, made the one renders run.
class FakeCli {
 public:
  FakeCli() : dir_(folders_root() / ("cli-" + base::random_hex(6))) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "hf") << kFakeCli;
    ::chmod((dir_ / "hf").c_str(), 0755);
    base::env::set_overlay("QUORVANE_HYPERFRAMES_CLI", (dir_ / "hf").string());
  }
  // The command line a test pointed the process at through this fake goes
  // with it, unless a newer fake has taken its place.
  ~FakeCli() {
    const std::string now = base::env::get("QUORVANE_HYPERFRAMES_CLI").value_or("");
    if (now.empty() || now.starts_with(dir_.string())) base::env::testing::drop_overlay("QUORVANE_HYPERFRAMES_CLI");
  }
  FakeCli(const FakeCli&) = delete;
  FakeCli& operator=(const FakeCli&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Plans attempt `n`: printed text, exit code, whether it writes the video,
  // whether it then sleeps for ever.
  void plan(int n, const std::string& out, int exit_code, bool video, bool hang = false) const {
    const std::filesystem::path base = at(n);
    if (!out.empty()) std::ofstream(base.string() + ".out") << out;
    std::ofstream(base.string() + ".exit") << exit_code;
    if (video) std::ofstream(base.string() + ".mp4") << "";
    if (hang) std::ofstream(base.string() + ".hang") << "";
  }
  // Attempt `n` takes half a second to end after SIGTERM.
  void slow_to_end(int n) const { std::ofstream(at(n).string() + ".slow-term") << ""; }
  // After its output, attempt `n` waits for release() and then prints `after`.
  void hold(int n, const std::string& after = "") const {
    std::ofstream(at(n).string() + ".wait") << "";
    if (!after.empty()) std::ofstream(at(n).string() + ".after") << after;
  }
  void release() const { std::ofstream(dir_ / "release") << ""; }

  int attempts() const {
    std::string text = read_file(dir_ / "counter");
    return text.empty() ? 0 : std::stoi(text);
  }
  // Waits until the command line has begun its `n`th run.
  void wait_attempts(int n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (attempts() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(attempts(), n);
  }

 private:
  std::filesystem::path at(int n) const { return dir_ / ("attempt-" + std::to_string(n)); }
  std::filesystem::path dir_;
};

}  // namespace hyperframes_test
