// The campaign compile on a large campaign: a 300-panel storyboard (every
// renderer, presenters, effects), a 300-line script and a brief, with the
// block catalogue and schema caches warm. The baseline is the three parsers
// alone on the same texts, so the ratio is what the compile adds to reading.
// The counter "catalogue_reads" must stay 0: a warm compile opens no
// catalogue file. The API dry run (POST /api/campaigns/compile through the
// app, with the storyboard naturalisation pass, which calls no engine for
// human-written lines) is timed against compile_campaign of the same texts
// in the same iterations; "ratio_to_compile" is its cost over the compile's
// (target: at most 1.5).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "server/db.h"
#include "jobs/campaign/compile.h"
#include "jobs/campaign/compile_testing.h"
#include "api/campaigns.h"
#include "jobs/campaign/background_pool.h"
#include "server/text_policy_cache.h"
#include "support.h"
#include "tessarine_shared/http_app.h"
#include "bench_command_line.h"

namespace bench_campaign_compile {

namespace {

namespace fs = std::filesystem;
namespace campaign = jobs::campaign;

// Times the campaign compile on one generated set of texts at three levels: the parsers alone, a
// warm compile, and a request handled by the API router in process. The cases share the texts and
// a preparation that runs once, pointing the environment at a scratch folder, writing block files,
// creating the database and loading twenty text rules. Each case prepares first, because the
// compile depends on that state. The API case times the request and a direct compile side by side
// and reports their quotient.
struct Campaign {
  std::string storyboard, script, brief;
};

// The texts are built on the first call and live until the process ends, so callers may keep the
// reference.
const Campaign& campaign_texts() {
  static const Campaign c = [] {
    Campaign out;
    out.storyboard = "---\nbrand: Launch Team\nvoice: voice-07 (Narrator)\nformat: 1920x1080\nduration: 1500\n---\n";
    for (int i = 1; i <= 300; ++i) {
      std::string n = std::to_string(i);
      // Panel lengths cycle through 4, 5, 6 and 3 seconds, starting with panel 1.
      out.storyboard += "## Panel " + n + " — Step " + n + "\n- duration: " + std::to_string(3 + i % 4) + "\n";
      // Six variants of 50 panels each. Three of them (0, 4 and the default) use hyperframes, so
      // that renderer has half of the panels.
      switch (i % 6) {
        // i is a multiple of 6 here, so i % 8 is even: panels 6, 12, 18 and 24 name block-6,
        // block-4, block-2 and block-0. With block-3 from the default case, these names must exist
        // among the files that prepare() writes.
        case 0: out.storyboard += "- renderer: hyperframes\n- block: block-" + std::to_string(i % 8) + "\n"; break;
        case 1: out.storyboard += "- renderer: remotion\n- block: TitleCard\n"; break;
        case 2: out.storyboard += "- renderer: demo-capture\n- capture: https://app.test\n- capture_steps: [{click: '#a'}]\n"; break;
        case 3: out.storyboard += "- renderer: talking_head\n- avatar: card\n"; break;
        case 4: out.storyboard += "- renderer: hyperframes\n- generate: copy\n- brief: make it pop\n"; break;
        default: out.storyboard += "- renderer: hyperframes\n- block: block-3\n- effects: [lower third, 'logo @ 1s']\n"; break;
      }
      out.storyboard += "- on_screen: Headline " + n + "\n- scene: What panel " + n + " shows\n- vo: guide " + n +
                        "\n\nSome narrative prose for panel " + n + ".\n\n";
      out.script += "## Line " + n + " — Beat (panel " + n + ")\n**Delivery:** calm\n    Open the dashboard, pick a "
                    "project and press render; panel " + n + " is ready in seconds.\n";
    }
    // Put in front after the loop, which only appends. The voice is the one in the storyboard's
    // front matter.
    out.script = "**Voice:** voice-07 (Narrator)\n" + out.script;
    out.brief = "# Brief\n## Music\n- mood: bright\n- genre: synth pop\n- bpm: 118\n- key: A minor\n";
    return out;
  }();
  return c;
}

// Called by every case and on every sizing run, but the static initialiser does the work once. The
// folder is declared before the flag, so it exists when the lambda runs, and it stays until the
// process ends.
void prepare() {
  static e2e::TempDir dir;
  static const bool done = [] {
    // The variables are set before get_db and before the first compile, so the database and the
    // block catalogue come from the scratch folder.
    setenv("QUORVANE_DB_PATH", (dir.path() / "quorvane.db").c_str(), 1);
    setenv("QUORVANE_BOOTSTRAP_DB_PATH", (dir.path() / "bootstrap.sqlite3").c_str(), 1);
    setenv("QUORVANE_HYPERFRAMES_BLOCKS_DIR", (dir.path() / "blocks").c_str(), 1);
    fs::create_directories(dir.path() / "blocks" / "compositions");
    // Writes block-0 to block-7, which covers the range of i % 8 in the storyboard. Each block
    // declares two string variables, headline and caption.
    for (int i = 0; i < 8; ++i)
      std::ofstream(dir.path() / "blocks" / "compositions" / ("block-" + std::to_string(i) + ".html"))
          << "<html data-composition-variables='[{\"id\":\"headline\",\"type\":\"string\"},"
             "{\"id\":\"caption\",\"type\":\"string\"}]'><body></body></html>";
    auto db = server::get_db();
    server::init_db(db);
    nlohmann::json rules = nlohmann::json::array();
    // Ten blocking rules (even numbers) and ten warnings (odd). Their patterns, the whole words
    // zz0 to zz19, do not occur in the campaign texts, so the rules add matching work but no
    // replacements.
    for (int i = 0; i < 20; ++i)
      rules.push_back({{"id", "r" + std::to_string(i)}, {"kind", "regex"}, {"pattern", "\\bzz" + std::to_string(i) + "\\b"},
                       {"replacement", "z"}, {"severity", i % 2 ? "warn" : "block"}, {"scope", {"speech"}}, {"reason", "r"}});
    server::refresh_text_policy_cache([&]() -> std::optional<nlohmann::json> {
      return nlohmann::json{{"version", "bench"}, {"rules", rules}};
    });
    return true;
  }();
  (void)done;
}

void BM_ParseOnly(benchmark::State& state) {
  prepare();
  const auto& c = campaign_texts();
  for (auto _ : state) {
    benchmark::DoNotOptimize(campaign::parse_storyboard(c.storyboard));
    benchmark::DoNotOptimize(campaign::parse_script(c.script));
    benchmark::DoNotOptimize(campaign::parse_brief_music(c.brief));
  }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_CompileWarm(benchmark::State& state) {
  prepare();
  const auto& c = campaign_texts();
  campaign::compile_campaign(c.storyboard, c.script, std::nullopt, c.brief);  // warms both caches
  // Taken after the warming call, so the difference reported below covers the timed loop alone.
  const int reads = campaign::_catalogue_reads();
  size_t panels = 0;
  for (auto _ : state) {
    auto result = campaign::compile_campaign(c.storyboard, c.script, std::nullopt, c.brief);
    panels = static_cast<size_t>(result.placed_panels);
    benchmark::DoNotOptimize(result);
  }
  state.counters["panels"] = static_cast<double>(panels);
  state.counters["catalogue_reads"] = campaign::_catalogue_reads() - reads;
}
BENCHMARK(BM_CompileWarm)->Unit(benchmark::kMillisecond);

void BM_ApiCompileDryRun(benchmark::State& state) {
  prepare();
  const auto& c = campaign_texts();
  tessarine_shared::HttpApp app("bench", "0");
  auto pool = jobs::campaign::new_background_pool();
  app.include_router(api::campaigns_router(*pool), "/api");
  // Serialised once, outside the loop, so building the JSON is not charged to the API.
  const std::string body =
      nlohmann::json{{"storyboard", c.storyboard}, {"script", c.script}, {"brief", c.brief}}.dump();
  // Builds a new request for each call. Copying the body into it is part of the API time measured
  // below.
  auto post = [&] {
    tessarine_shared::Request request;
    request.method = "POST";
    tessarine_shared::set_target(request, "/api/campaigns/compile");
    request.body = body;
    return app.handle(request);
  };
  // This untimed request checks the route and also warms what the handler uses. Answers inside the
  // loop are not checked again.
  if (post().status != 200) state.SkipWithError("the dry run did not answer 200");
  double api_seconds = 0, compile_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto response = post();
    // The two sums are kept by hand because the ratio needs both times from the same iterations,
    // so that drift in machine speed affects both.
    api_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(response);
    // Keeps the direct compile out of the library's own figure, which then shows the request
    // alone.
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    auto result = campaign::compile_campaign(c.storyboard, c.script, std::nullopt, c.brief);
    compile_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
    state.ResumeTiming();
  }
  // kAvgIterations divides the sum by the iteration count: 0.5 seconds over 10 iterations is
  // reported as 50 ms.
  state.counters["compile_ms"] = benchmark::Counter(compile_seconds * 1000.0, benchmark::Counter::kAvgIterations);
  // 0.66 seconds of requests against 0.60 of compiles gives 1.1. When the check above failed, the
  // loop does not run, and the guard avoids dividing by zero.
  state.counters["ratio_to_compile"] = compile_seconds > 0 ? api_seconds / compile_seconds : 0.0;
}
BENCHMARK(BM_ApiCompileDryRun)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("The campaign compile on a large campaign.")

}  // namespace bench_campaign_compile
