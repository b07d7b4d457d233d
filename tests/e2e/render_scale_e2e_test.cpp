// A long project renders through the running engine and its render child in
// about the memory of a short one: thirty title cards against three, each
// render's whole tree of children sampled while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "render_road.h"

namespace {

using namespace e2e::road;

// Renders the project `id` through the engine and checks the delivered file
// plays the whole timeline; the render tree's peak memory in KiB.
long long rendered_peak_kib(const RoadEngine& engine, const std::string& id) {
  const std::string base = "/api/projects/" + id;
  std::vector<Event> events;
  const auto start = std::chrono::steady_clock::now();
  const long long peak = render_tree_peak_kib(engine, base + "/render", &events);
  std::printf("rendered %s in %.1f s\n", id.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  const fs::path output = events.back().data;
  const auto timeline = engine.call("GET", base + "/timeline");
  const double expected = timeline.body.value("duration", 0.0);
  EXPECT_GT(expected, 0.0) << timeline.text;
  EXPECT_NEAR(std::stod(probe(output, "stream=duration", "v:0")), expected, 1.0 / 30) << id << ": " << timeline.text;
  return peak;
}

TEST(RenderScale, ThirtyScenesRenderInTheMemoryOfThree) {
  RoadEngine engine;
  const std::string three = make_card_project(engine, 3);
  const std::string thirty = make_card_project(engine, 30);
  const long long small = rendered_peak_kib(engine, three);
  const long long large = rendered_peak_kib(engine, thirty);
  RecordProperty("peak_kib_3", std::to_string(small));
  RecordProperty("peak_kib_30", std::to_string(large));
  std::printf("render tree peak: 3 scenes %lld KiB, 30 scenes %lld KiB\n", small, large);
  EXPECT_LE(large, small * 3 / 2) << "3 scenes: " << small << " KiB, 30 scenes: " << large << " KiB\n"
                                  << engine.output().substr(0, 4000);
}

}  // namespace
