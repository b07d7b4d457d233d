// From a render child's exit to the closing status of a 60 s 1080p30 full
// render: the completion with the fence, thumbnail, project status, archived
// take, output checks and snapshots. "Cold" is a render's first completion
// (nothing cached, a new archive entry); "Warm" completes the same output
// again (thumbnail and check report reused, the archive answers with the
// existing entry). Baseline: one plain ffmpeg decode of the same file.
//
// "x_baseline" is the time of one iteration divided by that of the baseline,
// measured in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/hashing.h"
#include "base/process.h"
#include "bench_support.h"
#include "server/db.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_runtime.h"
#include "jobs/render_completion.h"
#include "bench_command_line.h"

namespace bench_render_completion {

namespace {

namespace fs = std::filesystem;
namespace rr = server::render_runtime;
namespace rc = jobs::render_completion;

const fs::path& folder() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("q-completion-bench-" + base::random_hex(8));
    fs::create_directories(d);
    setenv("HOME", d.c_str(), 1);
    setenv("QUORVANE_DB_PATH", (d / "quorvane.db").c_str(), 1);
    setenv("QUORVANE_PROJECTS_DIR", (d / "quorvane-projects").c_str(), 1);
    return d;
  }();
  return dir;
}

void must_run(const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.merge_stderr = false;
  if (base::run_process(spec).exit_code != 0) throw std::runtime_error(argv.front() + " failed");
}

struct Fixture {
  std::string project;
  fs::path project_dir, work, output;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    folder();
    Fixture x;
    auto db = server::get_db();
    server::init_db(db);
    server::models::CreateProjectRequest req;
    req.name = "Bench";
    x.project = server::projects::create_project(req).meta.id;
    x.project_dir = server::projects::_project_dir(x.project);
    x.work = x.project_dir / "work";
    fs::create_directories(x.work);
    x.output = x.project_dir / "renders" / "1920_1080" / "final.mp4";
    fs::create_directories(x.output.parent_path());
    must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=60", "-f",
              "lavfi", "-i", "sine=f=440:r=48000:d=60", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
              "yuv420p", "-c:a", "aac", "-shortest", x.output.string()});
    return x;
  }();
  return f;
}

double decode_seconds = 0;

void plain_decode() {
  must_run({"ffmpeg", "-loglevel", "error", "-i", fixture().output.string(), "-f", "null", "-"});
}

// The render runtime a completion works on (an engine holds one).
rr::Runtime& bench_renders() {
  static server::queue_runtime::QueueRuntime queue;
  static rr::Runtime renders{queue};
  return renders;
}

void complete_once() {
  const auto& f = fixture();
  auto status = std::make_shared<rr::RenderStatus>();
  status->project_id = f.project;
  status->status = "rendering";
  status->output_path = f.output.string();
  status->input_fingerprint = rc::fence_fingerprint(f.project, std::nullopt);
  rc::complete_render(bench_renders(), 0, status, {}, "idle", f.work);
  if (status->status != "done") throw std::runtime_error("completion ended " + status->status);
}

void forget_caches() {
  const auto& f = fixture();
  std::error_code ec;
  for (const char* name : {"thumbnail.jpg", ".thumbnail.jpg.cache_key", "qc-report.json"}) fs::remove(f.work / name, ec);
  for (const auto& entry : fs::directory_iterator(f.project_dir / "renders"))
    if (entry.path().filename() != "1920_1080") fs::remove_all(entry.path(), ec);
  server::get_db().execute("DELETE FROM render_history");
}

void BM_PlainDecode(benchmark::State& state) {
  plain_decode();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    plain_decode();
    total += bench::seconds_since(start);
  }
  decode_seconds = total / static_cast<double>(state.iterations());
}

void BM_CompletionCold(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    forget_caches();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    complete_once();
    total += bench::seconds_since(start);
  }
  if (decode_seconds > 0)
    state.counters["x_baseline"] = total / static_cast<double>(state.iterations()) / decode_seconds;
}

void BM_CompletionWarm(benchmark::State& state) {
  complete_once();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    complete_once();
    total += bench::seconds_since(start);
  }
  if (decode_seconds > 0)
    state.counters["x_baseline"] = total / static_cast<double>(state.iterations()) / decode_seconds;
}

BENCHMARK(BM_PlainDecode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompletionCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompletionWarm)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

Q_BENCHMARK_MAIN("From a render child's exit to the closing status of a 60 s 1080p30 full render.")

}  // namespace bench_render_completion
