// Validating and serializing a large project document: 300 scenes, 300
// effect clips and 50 audio tracks.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "server/models/project.h"
#include "bench_command_line.h"

namespace bench_records {

using nlohmann::json;
using namespace server::models;

namespace {

// The index picks one of five shapes, so 300 scenes hold 60 of each. Ids run from s0 to s299, and
// other parts of the document point at s0 and s1.
json scene(int i) {
  std::string id = "s" + std::to_string(i);
  switch (i % 5) {
    case 0:
      return {{"type", "talking_head"}, {"id", id}, {"text", "Welcome to the product tour, part " + id}, {"voice", "ava"},
              {"duration", 4.5}, {"duration_source", "actual"}, {"transition_in", "fade:0.5"}};
    case 1:
      return {{"type", "screen"}, {"id", id}, {"screenshot", "shots/" + id + ".png"}, {"caption", "A caption"},
              {"stat_text", "42%"}, {"lower_third", {{"title", "Ada"}, {"subtitle", "CTO"}}}};
    case 2:
      // The JSON library reads a brace list as an object only if every element is a pair starting
      // with a string. The two choreography steps are objects themselves, so the outer list
      // becomes an array of two.
      return {{"type", "demo"}, {"id", id}, {"choreography", {{{"click", "#go"}}, {{"wait", 1}}}},
              {"beats", {{{"id", "b1"}, {"text", "Click go"}, {"duration", 2}}}},
              {"zoom_windows", {{{"start", 0}, {"end", 1.5}, {"x", 10}, {"y", 20}, {"w", 640}, {"h", 360}}}},
              {"aspect_crops", {{"9:16", 0.4}}}, {"capture_nonce", 1}};
    case 3:
      // The anchor names s0, the first scene of the document, so the reference resolves for every
      // media card.
      return {{"type", "media_card"}, {"id", id}, {"path", "media/" + id + ".mp4"}, {"duration", 6.2},
              {"anchor", {{"kind", "scene"}, {"scene_id", "s0"}, {"offset", 1.0}}}};
    default:
      return {{"type", "title_card"}, {"id", id}, {"product", "Quorvane"}, {"tagline", "Make videos"}};
  }
}

// Kinds alternate with the index. Clips start 1.5 apart and last 3.25, so each overlaps the next
// two: clip 0 ends at 3.25, after clips 1 and 2 start at 1.5 and 3.0. The z_index cycles through 0
// to 3, so overlapping clips differ in it.
json clip(int i) {
  return {{"id", "e" + std::to_string(i)},
          {"kind", i % 2 ? "talking_head_pip" : "composition"},
          {"start", i * 1.5},
          {"duration", 3.25},
          {"text", "Spoken words for clip " + std::to_string(i)},
          {"voice", "ava"},
          {"composition", "comp-" + std::to_string(i)},
          {"anchor", {{"kind", "audio_track"}, {"track_id", "e0"}, {"offset", 0.5}}},
          {"layout_overrides", {{"9:16", {{"pos_x", 0.5}, {"pos_y", 0.8}, {"pip_size", 0.3}}}}},
          {"pip_hide", {{1.0, 2.0}}},
          {"z_index", i % 4}};
}

// Odd tracks are anchored to scene s1, even ones to the timeline with a null id, which gives the
// document 25 explicit nulls. Both arms of the last choice are wrapped in json because a
// conditional needs one common type.
json track(int i) {
  return {{"id", "t" + std::to_string(i)}, {"source", "music/bed.flac"}, {"start_at", i * 2.0}, {"volume_db", -20},
          {"anchor_kind", i % 2 ? "scene" : "timeline"}, {"anchor_id", i % 2 ? json("s1") : json(nullptr)}};
}

// Built on first use and then shared read-only by all the benchmarks, so they measure the same
// data.
const json& document() {
  static const json doc = [] {
    json d = {{"meta",
               {{"id", "p1"}, {"name", "Big"}, {"created_at", "2026-01-01T00:00:00+00:00"},
                {"updated_at", "2026-01-01T00:00:00+00:00"}}},
              {"voice", "ava"},
              {"captions", true},
              {"caption_position", 0.8},
              {"scenes", json::array()},
              {"effects_tracks", json::array()},
              {"audio_tracks", json::array()}};
    // The lists were created as empty arrays above, so these calls append to them in index order.
    for (int i = 0; i < 300; ++i) d["scenes"].push_back(scene(i));
    for (int i = 0; i < 300; ++i) d["effects_tracks"].push_back(clip(i));
    for (int i = 0; i < 50; ++i) d["audio_tracks"].push_back(track(i));
    return d;
  }();
  return doc;
}

void BM_ValidateProject(benchmark::State& state) {
  // Fetched ahead of the loop, so building the document is not timed; each iteration validates the
  // same parsed JSON into a new record.
  const json& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(base::validate<ProjectData>(doc));
}
BENCHMARK(BM_ValidateProject)->Unit(benchmark::kMillisecond);

void BM_DumpProject(benchmark::State& state) {
  // Validation happens once here, which leaves only the dump in the timed loop.
  ProjectData p = base::validate<ProjectData>(document());
  for (auto _ : state) benchmark::DoNotOptimize(base::dump(p));
}
BENCHMARK(BM_DumpProject)->Unit(benchmark::kMillisecond);

void BM_DumpProjectExcludeNone(benchmark::State& state) {
  ProjectData p = base::validate<ProjectData>(document());
  // Differs from BM_DumpProject only in the second argument, so the two times can be compared
  // directly.
  for (auto _ : state) benchmark::DoNotOptimize(base::dump(p, true));
}
BENCHMARK(BM_DumpProjectExcludeNone)->Unit(benchmark::kMillisecond);

// Body text in, answer text out, as a PUT of the whole project does.
void BM_TextRoundTrip(benchmark::State& state) {
  // The text is made once. Each iteration then pays for four steps: parsing, validating, dumping
  // the record to JSON and writing that JSON as text.
  std::string text = document().dump();
  for (auto _ : state) {
    ProjectData p = base::validate<ProjectData>(json::parse(text));
    benchmark::DoNotOptimize(base::dump(p).dump());
  }
}
BENCHMARK(BM_TextRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("Validating and serializing a large project document.")

}  // namespace bench_records
