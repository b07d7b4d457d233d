// The batch queue's own costs. Per-entry overhead: a batch of 20 entries
// whose render child exits at once, measured from one child's exit to the
// next child's start (attempt, lease, cache plan, render state, saves),
// for "music" entries and for "project" entries; baseline: the same gap
// between 20 bare starts of the same child through the same runner. The
// view: GET /api/queue with 200 entries and 10 live renders; baseline: the
// same call on an empty queue. "x_baseline" is the ratio of the two p95s,
// measured in the same run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/record.h"
#include "bench_support.h"
#include "domain/rendering/cli_runner.h"
#include "server/db.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_child.h"
#include "server/render_child_testing.h"
#include "server/render_runtime.h"
#include "jobs/queue_run.h"
#include "api/queue.h"
#include "support/build_paths.h"
#include "tessarine_shared/http_app.h"
#include "bench_command_line.h"

namespace bench_queue {

namespace {

namespace fs = std::filesystem;
namespace qr = server::queue_runtime;
using nlohmann::json;

const fs::path FAKE_CHILD = fs::path(Q_BIN_DIR) / "standin-render-child";

// The first call makes the folder and points the environment at it; later calls only return the
// path. It has to run before the database or a project is touched, which is why main calls it
// first. The random suffix keeps runs at the same time apart.
const fs::path& folder() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("q-queue-bench-" + base::random_hex(8));
    fs::create_directories(d);
    setenv("HOME", d.c_str(), 1);
    setenv("QUORVANE_DB_PATH", (d / "quorvane.db").c_str(), 1);
    setenv("QUORVANE_PROJECTS_DIR", (d / "quorvane-projects").c_str(), 1);
    // The stream is a temporary, so the plan is written and closed by the end of this statement,
    // before any child can be started to read it.
    std::ofstream(d / "plan.json") << R"({"steps": [], "exit": 0})";
    setenv("STANDIN_RENDER_CHILD_PLAN", (d / "plan.json").c_str(), 1);
    return d;
  }();
  return dir;
}

// Takes the values by copy because it sorts them; the caller's list keeps its order of
// measurement.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank, with no interpolation. For 50 values p95 gives ceil(47.5) - 1 = index 47. For
  // the 19 gaps of 20 runs it gives ceil(18.05) - 1 = index 18, the last one, so p95 equals the
  // maximum there.
  const size_t at = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// Gaps in ms between each "exit" and the next "start" of the times file.
std::vector<double> gaps(const fs::path& times) {
  std::vector<std::pair<std::string, long long>> marks;
  std::ifstream in(times);
  std::string what;
  long long ns;
  while (in >> what >> ns) marks.emplace_back(what, ns);
  std::vector<double> out;
  // Only an exit directly followed by a start counts, so the time a child itself runs is left out,
  // and 20 runs in a row yield 19 gaps. Writing i + 1 < size keeps an empty list from wrapping
  // below zero. Marks are in nanoseconds: an exit at 5000000 and a start at 7500000 give 2.5 ms.
  for (size_t i = 0; i + 1 < marks.size(); ++i)
    if (marks[i].first == "exit" && marks[i + 1].first == "start")
      out.push_back(static_cast<double>(marks[i + 1].second - marks[i].second) / 1e6);
  return out;
}

// Every project gets six title cards and one clip with the id "pipa", the id that the pip and
// pip_batch entries in main refer to.
std::string new_project(const std::string& name) {
  server::models::CreateProjectRequest req;
  req.name = name;
  const auto id = server::projects::create_project(req).meta.id;
  json scenes = json::array();
  for (int i = 0; i < 6; ++i)
    scenes.push_back({{"id", "s" + std::to_string(i)}, {"type", "title_card"}, {"title", "Scene"}, {"product", "Quorvane"}, {"tagline", "Renders"}, {"duration", 3}});
  server::projects::update_project(
      id, base::validate<server::models::UpdateProjectRequest>(
              {{"scenes", scenes},
               {"effects_tracks", json::array({{{"id", "pipa"}, {"kind", "talking_head_pip"}, {"text", "Hello there"},
                                                {"start", 0}, {"duration", 2}}})}}));
  return id;
}

// The engine's batch queue, renders and batch threads, as its services hold them.
struct BenchRuntimes {
  // Must stay declared before renders, which is constructed from it; members are built in this
  // order and destroyed in reverse.
  qr::QueueRuntime queue;
  server::render_runtime::Runtime renders{queue};
  jobs::queue_run::BatchThreads batches;
};
BenchRuntimes& runtimes() {
  static BenchRuntimes held;
  return held;
}

// Clearing first means a measurement sees only the entries given here; an empty list leaves an
// empty queue.
void reset_queue(const std::vector<qr::Job>& entries) {
  auto& rt = runtimes().queue;
  rt.clear();
  rt.add({}, entries);
}

// The name gives each batch its own times file, so marks of one kind of entry never mix with
// another's. The variable is set only around the run, and the gaps are read once the batch has
// returned.
std::vector<double> batch_gaps(const std::vector<qr::Job>& entries, const std::string& name) {
  const fs::path times = folder() / (name + ".times");
  setenv("STANDIN_RENDER_CHILD_TIMES", times.c_str(), 1);
  reset_queue(entries);
  jobs::queue_run::_run_batch(runtimes().queue, runtimes().renders);
  unsetenv("STANDIN_RENDER_CHILD_TIMES");
  return gaps(times);
}

// Records its marks the same way as batch_gaps but without the queue, so the difference between
// the two results is what the queue adds.
std::vector<double> bare_gaps(int runs) {
  const fs::path times = folder() / "bare.times";
  setenv("STANDIN_RENDER_CHILD_TIMES", times.c_str(), 1);
  for (int i = 0; i < runs; ++i)
    domain::rendering::run_legacy_cli_process(
        server::render_child::build_marketing_command({"marketing", "music-generate", "--track-id", "t"}),
        server::render_child::render_children_dir(), server::DB_PATH());
  unsetenv("STANDIN_RENDER_CHILD_TIMES");
  return gaps(times);
}

// A baseline of 0 means there is none to compare with. The check also avoids a division by zero
// when the baseline run produced no gaps, since percentile returns 0 for an empty list.
void report(const std::string& name, const std::vector<double>& values, double baseline_p95) {
  const double p95 = percentile(values, 0.95);
  std::cout << name << ": n=" << values.size() << " p50=" << percentile(values, 0.5) << " ms p95=" << p95
            << " ms max=" << percentile(values, 1.0) << " ms";
  if (baseline_p95 > 0) std::cout << " x_baseline=" << p95 / baseline_p95;
  std::cout << "\n";
}

// Requests are handed to the app in process, so no socket time is included. The clock is read
// before the status is checked, and any answer but 200 ends the run rather than entering the
// figures.
std::vector<double> view_times(tessarine_shared::HttpApp& app, int runs) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    tessarine_shared::Request r;
    r.method = "GET";
    tessarine_shared::set_target(r, "/api/queue");
    const auto start = std::chrono::steady_clock::now();
    auto res = app.handle(r);
    out.push_back(bench::seconds_since(start) * 1000.0);
    if (res.status != 200) throw std::runtime_error("GET /api/queue answered " + std::to_string(res.status));
  }
  return out;
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"The batch queue's own costs."};
  if (auto status = usage.parse(argc, argv)) return *status;
  folder();
  auto db = server::get_db();
  server::init_db(db);
  // Stays in scope until main returns, so it covers the bare runs and both batches alike.
  server::render_child::ScopedRenderExecutable exe{FAKE_CHILD};
  const size_t entries = bench::env_size("QUEUE_BENCH_ENTRIES", 20);

  // Per-entry overhead.
  const auto bare = bare_gaps(static_cast<int>(entries));
  // Shared by the music and project reports below, so both ratios have the same denominator.
  const double bare_p95 = percentile(bare, 0.95);
  report("bare child exit -> next start", bare, 0);
  std::vector<qr::Job> music;
  for (size_t i = 0; i < entries; ++i) music.push_back(qr::new_job("music", {{"track_id", "t" + std::to_string(i)}}));
  report("queue music entries exit -> next start", batch_gaps(music, "music"), bare_p95);
  std::vector<qr::Job> renders;
  // The projects are created while the list is filled, before batch_gaps starts, so their creation
  // is not part of any gap.
  for (size_t i = 0; i < entries; ++i)
    renders.push_back(qr::new_job("project", {{"project_id", new_project("Render " + std::to_string(i))}}));
  report("queue project entries exit -> next start", batch_gaps(renders, "project"), bare_p95);

  // The view: 200 entries of every type and 10 live renders.
  std::vector<std::string> projects;
  for (int i = 0; i < 50; ++i) projects.push_back(new_project("View " + std::to_string(i)));
  std::vector<qr::Job> view_entries;
  for (int i = 0; i < 200; ++i) {
    // The 50 projects are reused in turn, four entries each. As 50 is even, project 0 meets i = 0,
    // 50, 100 and 150, which alternate between "project" and "pip", while odd projects fall on
    // "music", which ignores p, and "pip_batch".
    const std::string& p = projects[static_cast<size_t>(i) % projects.size()];
    switch (i % 4) {
      case 0: view_entries.push_back(qr::new_job("project", {{"project_id", p}})); break;
      case 1: {
        const std::string track = "track" + std::to_string(i);
        // The track is stored before its entry is queued, so the entry refers to a track that
        // exists.
        server::music::_write({{"id", track}, {"name", "Track " + std::to_string(i)}});
        view_entries.push_back(qr::new_job("music", {{"track_id", track}}));
        break;
      }
      case 2: view_entries.push_back(qr::new_job("pip", {{"project_id", p}, {"effect_id", "pipa"}})); break;
      default: view_entries.push_back(qr::new_job("pip_batch", {{"project_id", p}, {"effect_ids", {"pipa"}}}));
    }
  }
  tessarine_shared::HttpApp app{"bench", "0"};
  app.include_router(api::queue_router(runtimes().queue, runtimes().renders, runtimes().batches), "/api");
  // Drops the entries left by the project batch. The empty view has to be timed before the 200
  // entries and the live rows go in, or the baseline would include them.
  reset_queue({});
  const auto empty = view_times(app, 50);
  const double empty_p95 = percentile(empty, 0.95);
  report("GET /api/queue empty", empty, 0);
  reset_queue(view_entries);
  // Seconds since the epoch with a fraction, from the system clock; the steady clock used for
  // timing has no fixed epoch.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Each live row belongs to a newly made project, so the ten renders are spread over ten projects
  // apart from the 50 that the entries use.
  for (int i = 0; i < 10; ++i)
    db.execute("INSERT OR REPLACE INTO render_state (project_id, status, started_at, scope_kind, scope_id) "
               "VALUES (?, 'rendering', ?, 'scene', 's1')",
               {new_project("Live " + std::to_string(i)), now});
  const auto full = view_times(app, 50);
  report("GET /api/queue 200 entries + 10 live", full, empty_p95);
  fs::remove_all(folder());
  return 0;
}

}  // namespace bench_queue
