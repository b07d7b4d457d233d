// Captions: the caption document of a 10-minute narration (about 1,500
// words, "word_pop" with measured word places) once the font is calibrated,
// and the first calibration of a font, which runs ffmpeg once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "marketing/captions/caption_burn.h"
#include "marketing/captions/caption_document.h"
#include "marketing/captions/font_metrics.h"
#include "bench_command_line.h"

namespace bench_captions {

namespace {

namespace captions = marketing::captions;

std::vector<captions::NarrationSegment> ten_minutes() {
  static const std::string kLine =
      "Open the dashboard and pick a project. Press render, and the preview is ready in seconds for review.";
  std::vector<captions::NarrationSegment> narration;
  const double each = 600.0 / 88;
  for (int i = 0; i < 88; ++i) narration.push_back({kLine, i * each, each});  // 88 x 17 = 1,496 words
  return narration;
}

void BM_BuildAssTenMinutes(benchmark::State& state) {
  const auto words = captions::authored_words(ten_minutes());
  const captions::CaptionOptions options;
  captions::build_ass(words, options);  // calibrates the process's font once
  for (auto _ : state) benchmark::DoNotOptimize(captions::build_ass(words, options));
  state.counters["words"] = static_cast<double>(words.size());
}
BENCHMARK(BM_BuildAssTenMinutes)->Unit(benchmark::kMillisecond);

void BM_FirstCalibration(benchmark::State& state) {
  for (auto _ : state) {
    captions::FontMetrics fresh;
    benchmark::DoNotOptimize(fresh.libass_glyph_scale("Inter", 54, true));
  }
}
BENCHMARK(BM_FirstCalibration)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

Q_BENCHMARK_MAIN("Captions.")

}  // namespace bench_captions
