// A full timeline layout of a large project, as every project save runs it:
// scene starts, effect relayout and the gaps of video and audio.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "domain/timeline/anchors.h"
#include "domain/timeline/positions.h"
#include "domain/timeline/spans.h"
#include "bench_command_line.h"

namespace bench_timeline_layout {

namespace {

using nlohmann::json;
namespace tl = domain::timeline;

struct Project {
  json scenes = json::array();
  json effects = json::array();
  json tracks = json::array();
  json markers = json::object();
};

// Everything derives from the index, so each run measures the same project. The optional fields
// use different moduli and so also meet: scene_135 has both transitions.
Project make_project(int scene_count, int clip_count) {
  static const char* kTypes[] = {"talking_head", "screen", "demo", "media_card", "title_card", "custom"};
  Project p;
  for (int i = 0; i < scene_count; ++i) {
    std::string id = "scene_" + std::to_string(i);
    json scene = {{"id", id}, {"duration", 3.0 + (i % 7) * 0.75}};
    // This replaces the whole object, so a chapter marker has no duration. The optional fields
    // below still apply to it: scene_25 gets a transition_out, as 25 % 11 is 3.
    if (i % 50 == 25) {
      scene = {{"id", id}, {"type", "chapter_marker"}, {"title", "Chapter"}};
    } else if (i == scene_count - 1) {
      scene["type"] = "outro";
    } else {
      scene["type"] = kTypes[i % 6];
    }
    if (i % 11 == 3) scene["transition_out"] = "wipe:0.6";
    if (i % 13 == 5) scene["transition_in"] = "cut";
    if (i % 17 == 7) scene["trim_in"] = 0.25;
    if (i % 40 == 10) scene["start"] = i * 4.0;  // authored gaps
    // With more than three scenes, scene_2 is a demo, and the marker anchors of the clips below
    // rely on its "click" entry.
    if (scene["type"] == "demo") {
      scene["beats"] = json::array({json{{"id", "b0"}, {"duration", 1.5}, {"effect_ids", json::array()}},
                                    json{{"id", "b1"}, {"duration", 2.0}, {"link_mode", "unlinked"}}});
      p.markers[id] = {{"click", 0.8}, {"submit", 2.1}};
    }
    p.scenes.push_back(std::move(scene));
  }
  // Tracks last 250 s and start 300 s apart, which leaves 50 s without a track between neighbours.
  for (int i = 0; i < 5; ++i)
    p.tracks.push_back({{"id", "track_" + std::to_string(i)}, {"start_at", i * 300.0}, {"end_at", i * 300.0 + 250}});
  for (int i = 0; i < clip_count; ++i) {
    // 7 and 500 share no factor, so with 500 scenes no two of 500 clips draw the same one, and
    // they come out of timeline order: clip_4 draws scene_28.
    std::string scene_id = "scene_" + std::to_string((i * 7) % scene_count);
    json anchor;
    switch (i % 4) {
      case 0: anchor = {{"kind", "scene"}, {"scene_id", scene_id}, {"offset", 0.5}}; break;
      case 1: anchor = {{"kind", "marker"}, {"scene_id", "scene_2"}, {"marker", "click"}, {"offset", 0.1}}; break;
      // With 500 clips the largest offset is 249 s, for clip_498, still within the 250 s of its
      // track.
      case 2: anchor = {{"kind", "audio_track"}, {"track_id", "track_" + std::to_string(i % 5)}, {"offset", i * 0.5}}; break;
      default: break;  // derived on the first pass
    }
    json clip = {{"id", "clip_" + std::to_string(i)}, {"kind", i % 9 == 0 ? "talking_head_pip" : "composition"},
                 {"start", i * 2.5}, {"duration", 2.0 + (i % 5) * 0.5}};
    // Clips of the default case carry no anchor key at all, rather than a null one.
    if (!anchor.is_null()) clip["anchor"] = anchor;
    if (i % 23 == 0) clip["locked"] = true;
    p.effects.push_back(std::move(clip));
  }
  // Link some demo beats to clips, so beat durations sync.
  int linked = 0;
  // The first beat of each demo gets one clip, with ids three apart: clip_0, clip_3 and so on. 500
  // scenes hold 83 demos, so the last link is clip_246.
  for (auto& scene : p.scenes)
    if (scene["type"] == "demo" && linked < clip_count) scene["beats"][0]["effect_ids"].push_back("clip_" + std::to_string(linked++ * 3));
  return p;
}

// The layout before the loop takes the first-pass work out of the measurement, so the passes time
// a project that is already settled.
void BM_FullLayout(benchmark::State& state) {
  Project p = make_project(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  tl::layout_effects(p.scenes, p.effects, p.markers, tl::DEFAULT_TRANSITION_DURATION, p.tracks);  // settle
  for (auto _ : state) {
    tl::SceneTimes starts = tl::compute_scene_starts(p.scenes);
    bool changed = tl::layout_effects(p.scenes, p.effects, p.markers, tl::DEFAULT_TRANSITION_DURATION, p.tracks);
    tl::SceneTimes gaps = tl::resolved_gaps(p.scenes);
    auto video = tl::video_gaps(p.scenes, p.effects);
    // The total that bounds the audio gaps is the end of the last video gap, or the scenes'
    // duration if there is none; the test also keeps back() off an empty list.
    double total = video.empty() ? tl::timeline_duration(p.scenes) : video.back().second;
    auto audio = tl::audio_gaps(p.tracks, total);
    benchmark::DoNotOptimize(starts);
    benchmark::DoNotOptimize(changed);
    benchmark::DoNotOptimize(gaps);
    benchmark::DoNotOptimize(audio);
  }
}
BENCHMARK(BM_FullLayout)->Args({500, 500})->Unit(benchmark::kMicrosecond);

// The parts on their own, to see where a save spends its time.
void BM_SceneStarts(benchmark::State& state) {
  Project p = make_project(500, 500);
  for (auto _ : state) benchmark::DoNotOptimize(tl::compute_scene_starts(p.scenes));
}
BENCHMARK(BM_SceneStarts)->Unit(benchmark::kMicrosecond);

void BM_LayoutEffects(benchmark::State& state) {
  Project p = make_project(500, 500);
  tl::layout_effects(p.scenes, p.effects, p.markers, tl::DEFAULT_TRANSITION_DURATION, p.tracks);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tl::layout_effects(p.scenes, p.effects, p.markers, tl::DEFAULT_TRANSITION_DURATION, p.tracks));
}
BENCHMARK(BM_LayoutEffects)->Unit(benchmark::kMicrosecond);

// No layout runs first here, so video_gaps sees the clips at the starts make_project gave them.
void BM_VideoGaps(benchmark::State& state) {
  Project p = make_project(500, 500);
  for (auto _ : state) benchmark::DoNotOptimize(tl::video_gaps(p.scenes, p.effects));
}
BENCHMARK(BM_VideoGaps)->Unit(benchmark::kMicrosecond);

// Each pass lays out new copies, because a project laid out once would be settled from the second
// pass on. Making the copies is not timed; freeing them at the end of the pass is.
void BM_FirstLayoutOfFreshCopy(benchmark::State& state) {
  Project p = make_project(500, 500);
  for (auto _ : state) {
    state.PauseTiming();
    json scenes = p.scenes, effects = p.effects;
    state.ResumeTiming();
    tl::layout_effects(scenes, effects, p.markers, tl::DEFAULT_TRANSITION_DURATION, p.tracks);
    benchmark::DoNotOptimize(effects);
  }
}
BENCHMARK(BM_FirstLayoutOfFreshCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

Q_BENCHMARK_MAIN("A full timeline layout of a large project, as every project save runs it.")

}  // namespace bench_timeline_layout
