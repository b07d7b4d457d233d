// Render-node leases and talking-head speech.
// - produce_once with an empty producer while four processes contend for one
//   node (lease-contender), against one process alone: mean and p99 of a call.
// - Four talking-head misses made as one batch against four single renders,
//   through the avatar-engine stand-in (espeak-ng speech, ffmpeg lip-sync).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "bench_support.h"
#include "marketing/console.h"
#include "marketing/scene_keys.h"
#include "marketing/speech.h"
#include "marketing/speech_batch.h"
#include "peer_standin.h"
#include "pellowin_core/catalog.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "support.h"
#include "bench_command_line.h"
#include "support/build_paths.h"

namespace bench_speech {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Setup {
  Setup() {
    // Both paths are set before get_db, so that the database is opened in the scratch directory.
    setenv("QUORVANE_DB_PATH", (scratch.path() / "quorvane.db").c_str(), 1);
    setenv("QUORVANE_BOOTSTRAP_DB_PATH", (scratch.path() / "bootstrap.sqlite3").c_str(), 1);
    auto db = server::get_db();
    server::init_db(db);
    const fs::path media = scratch.path() / "media";
    fs::create_directories(media);
    // One second of a 64x64 test picture, 25 frames, serves as the source video. It is the one
    // media file made here; the voice and face entries below are just paths.
    base::run_process({{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=1", "-pix_fmt",
                        "yuv420p", (media / "clip.mp4").string()}});
    // The default catalogue is kept except for these four entries. The names under defaults must
    // match the keys above them, and the speech benchmark passes the same ava and video.
    json catalog = pellowin_core::default_catalog();
    catalog["voices"] = {{"ava", {{"checkpoint", (media / "ava.pt").string()}, {"ref_audio", (media / "ava.wav").string()}}}};
    catalog["faces"] = {{"f1", {{"unet", (media / "f1.pth").string()}}}};
    catalog["sources"] = {{"video", {{"path", (media / "clip.mp4").string()}, {"type", "video"}}}};
    catalog["defaults"] = {{"voice", "ava"}, {"face", "f1"}, {"source", "video"}};
    pellowin_core::save_catalog(catalog, db);
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    avatar = std::make_unique<e2e::PeerStandin>(options);
    server::connections::set_base_url("pellowin", avatar->url());
  }
  e2e::TempDir scratch;
  std::unique_ptr<e2e::PeerStandin> avatar;
};

// The render console's progress lines go to /dev/null while it lives.
class QuietConsole {
 public:
  QuietConsole() : saved_(::dup(STDOUT_FILENO)) {
    // Text already buffered belongs to the real output and has to leave before descriptor 1
    // changes.
    std::fflush(stdout);
    // dup2 does not copy the close-on-exec flag, so programs started meanwhile still inherit a
    // quiet standard output, while the extra descriptor is closed.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietConsole() {
    // Flushed while descriptor 1 is still /dev/null, or the leftover progress lines would appear
    // on the restored output.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Built on the first call. Both benchmarks call it ahead of their loops, so its cost is not timed.
Setup& setup() {
  static Setup s;
  return s;
}

// Takes the values by copy, as sorting would otherwise reorder the caller's samples. There must be
// at least one value.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank: for 500 values and p 0.99, 0.99 * 499 + 0.5 is 494.51, so index
  // 494 is taken.
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Microseconds of every produce_once call of `processes` contenders, each
// making `calls` calls on the same node.
std::vector<double> contend(int processes, int calls) {
  // All children are started before the first one is read, so that they run at the same time.
  std::vector<std::unique_ptr<base::ChildProcess>> children;
  for (int i = 0; i < processes; ++i) {
    base::ProcessSpec spec;
    // The node arguments are the same for each child, which is what makes them contend.
    spec.argv = {std::string(Q_BIN_DIR) + "/lease-contender", "produce", "bench", "bench_node", "n",
                 std::to_string(calls)};
    // Error output is kept apart, because each non-empty line of standard output is parsed as a
    // number and other text would make stod throw.
    spec.merge_stderr = false;
    children.push_back(std::make_unique<base::ChildProcess>(spec));
  }
  std::vector<double> out;
  // The children are read one after another, so the samples are grouped by process. Neither the
  // mean nor the percentile depends on their order.
  for (auto& child : children) {
    child->pump([&](std::string_view line, bool is_stderr) {
      if (!is_stderr && !line.empty()) out.push_back(std::stod(std::string(line)));
    });
    child->wait();
  }
  return out;
}

void BM_ProduceOnceFourContenders(benchmark::State& state) {
  setup();
  const int calls = static_cast<int>(bench::env_size("Q_BENCH_LEASE_CALLS", 500));
  for (auto _ : state) {
    const auto alone = contend(1, calls);
    // Each process makes the full number of calls, so with the default of 500 this gives 2000
    // samples against 500 alone.
    const auto four = contend(4, calls);
    const double alone_mean = std::accumulate(alone.begin(), alone.end(), 0.0) / alone.size();
    const double four_mean = std::accumulate(four.begin(), four.end(), 0.0) / four.size();
    state.counters["alone_mean_us"] = alone_mean;
    state.counters["alone_p99_us"] = percentile(alone, 0.99);
    state.counters["four_mean_us"] = four_mean;
    state.counters["four_p99_us"] = percentile(four, 0.99);
    // 100 us alone and 400 us with four contenders would give 4.
    state.counters["mean_ratio_vs_alone"] = four_mean / alone_mean;
  }
}
// The counters are overwritten on each pass, so one iteration is enough. The reported time covers
// both runs, and the comparison is in the counters.
BENCHMARK(BM_ProduceOnceFourContenders)->Unit(benchmark::kMillisecond)->Iterations(1);

std::vector<marketing::TalkingHeadMiss> misses() {
  std::vector<marketing::TalkingHeadMiss> out;
  for (int i = 0; i < 4; ++i) {
    marketing::TalkingHeadScene scene;
    scene.id = "s" + std::to_string(i);
    scene.text = "Scene number " + std::to_string(i) + " of the tour.";
    // The key is computed after the text is set, with the same voice and source names that the
    // batch call is given.
    out.push_back({scene, marketing::_talking_head_cache_key(scene, "ava", "video")});
  }
  return out;
}

void BM_FourTalkingHeadsBatchVsSingles(benchmark::State& state) {
  auto& s = setup();
  // Numbers the work directories. It is incremented after the second name is built, so singles-0
  // and batch-0 belong together and no run works in the directory of another.
  int round = 0;
  for (auto _ : state) {
    const auto todo = misses();
    const fs::path singles_work = s.scratch.path() / ("singles-" + std::to_string(round)) / "work";
    const fs::path batch_work = s.scratch.path() / ("batch-" + std::to_string(round++)) / "work";
    // Made before the first clock reading, so redirecting the output is not counted in either
    // time.
    QuietConsole quiet;
    auto start = std::chrono::steady_clock::now();
    for (const auto& miss : todo) marketing::render_talking_head(miss.scene, singles_work, "ava", "video", false);
    const double singles = bench::seconds_since(start);
    start = std::chrono::steady_clock::now();
    marketing::_batch_render_talking_heads(todo, batch_work, "ava", "video");
    const double batch = bench::seconds_since(start);
    state.counters["singles_s"] = singles;
    state.counters["batch_s"] = batch;
    // Below 1 the batch is faster: 8 s of singles against a 4 s batch gives 0.5.
    state.counters["batch_ratio_vs_singles"] = batch / singles;
  }
}
BENCHMARK(BM_FourTalkingHeadsBatchVsSingles)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

Q_BENCHMARK_MAIN("Render-node leases and talking-head speech.")

}  // namespace bench_speech
