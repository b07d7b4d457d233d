// The exact JSON text form on a document of about 1 MB.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "bench_command_line.h"

namespace bench_json_text {

namespace {

// Times base::dumps with sorted keys and compact output, and nlohmann's own dump() for comparison,
// each on the same generated document built once before the timed loop.
nlohmann::json make_document() {
  nlohmann::json scenes = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) {
    // The values vary the work: scene 9 is a "talking_head" because 9 % 3 is 0, starts at 37.125,
    // which is exact in binary, and lasts about 4.2, which is not. The two escaped bytes are one
    // UTF-8 letter outside ASCII.
    scenes.push_back({{"id", "scene-" + std::to_string(i)},
                      {"type", i % 3 ? "screen" : "talking_head"},
                      {"start", i * 4.125},
                      {"duration", 4.0 + i % 7 * 0.1},
                      {"text", "Ship the launch video before lunch, caf\xC3\xA9 included."},
                      {"locked", i % 2 == 0},
                      {"anchor", {{"kind", "scene"}, {"offset", 0.25}}},
                      {"tags", {1, 2, 3}}});
  }
  return {{"meta", {{"id", "launch-1a2b3c4d"}, {"name", "Launch"}}}, {"scenes", scenes}};
}

void BM_DumpsSortedCompact(benchmark::State& state) {
  auto doc = make_document();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = base::dumps(doc, {.sort_keys = true, .compact = true});
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The document never changes, so the last text's size holds for every iteration and the product
  // is the total output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DumpsSortedCompact)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpForComparison(benchmark::State& state) {
  auto doc = make_document();
  // The default dump() is also compact, and nlohmann::json keeps object keys sorted, so both
  // benchmarks write the same kind of text.
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}
BENCHMARK(BM_NlohmannDumpForComparison)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("The exact JSON text form on a document of about 1 MB.")

}  // namespace bench_json_text
