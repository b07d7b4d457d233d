// The static problem tier on large block pages (linear in the page's length),
// and the syntax probe's cost per inline script.
#include <benchmark/benchmark.h>

#include <string>

#include "marketing/hyperframes/problem_tiers.h"
#include "marketing/hyperframes/script_syntax.h"
#include "bench_command_line.h"

namespace bench_block_checks {

namespace {

using marketing::hyperframes::ContractCheckOptions;

// A contract-clean page grown to about `bytes` with repeated style rules and tweens.
std::string page_of(size_t bytes) {
  std::string rules, tweens;
  for (size_t i = 0; rules.size() + tweens.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    rules += ".c" + n + " { color: var(--fg); background: #0b1020; font-size: 32px; font-family: 'Inter', sans-serif; }\n";
    tweens += "  tl.to(\"#e" + n + "\", { opacity: 1, x: 40, duration: 0.5, ease: \"power2.out\" }, " +
              std::to_string(i % 50) + ");\n";
  }
  return "<!doctype html>\n<html data-composition-variables='[{\"id\":\"t\",\"type\":\"string\",\"label\":\"T\","
         "\"default\":\"x\"}]'>\n<head><style>\n@import url('https://fonts.googleapis.com/css2?family=Inter:wght@100"
         "..900&display=swap');\n:root { --fg: #ffffff; }\n" +
         rules +
         "</style></head><body>\n<div id=\"root\" data-composition-id=\"big\" data-width=\"1920\" data-height=\"1080\" "
         "data-start=\"0\" data-duration=\"60\"></div>\n<script>\n  const v = window.__hyperframes.getVariables();\n  "
         "const tl = gsap.timeline({ paused: true });\n" +
         tweens + "  window.__timelines = window.__timelines || {};\n  window.__timelines[\"big\"] = tl;\n</script>\n"
                  "</body></html>\n";
}

void BM_StaticProblems(benchmark::State& state) {
  const std::string page = page_of(static_cast<size_t>(state.range(0)));
  ContractCheckOptions options;
  options.probe_script_syntax = false;
  if (!marketing::hyperframes::static_problems(page, options).empty()) {
    state.SkipWithError("the benchmark page is not clean");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(marketing::hyperframes::static_problems(page, options));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_StaticProblems)->Arg(50 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

// A script no probe has seen yet on every iteration: the probe remembers the
// scripts it judged, and a remembered one would time the memo instead.
void BM_SyntaxProbePerScript(benchmark::State& state) {
  static long fresh = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string page = "<script>const tl" + std::to_string(++fresh) +
                             " = gsap.timeline({ paused: true }); tl.to('#a', { x: 1 }, 0);</script>";
    state.ResumeTiming();
    benchmark::DoNotOptimize(marketing::hyperframes::inline_script_syntax_problems(page));
  }
}
BENCHMARK(BM_SyntaxProbePerScript)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("The static problem tier on large block pages (linear in the page's length), and the syntax probe's cost per inline script.")

}  // namespace bench_block_checks
