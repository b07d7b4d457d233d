/*
 * Feeds small timelines with hand-computed results to the span, voice window and aspect functions.
 * Scenes, effects and tracks go in as JSON, and the spans that come back pass through
 * expect_spans, which compares them position by position, so a changed order fails as surely as a
 * changed bound.
 */
#include "domain/timeline/spans.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/timeline/aspect.h"
#include "domain/timeline/positions.h"

namespace domain::timeline {
namespace {

using nlohmann::json;
using Spans = std::vector<Span>;

// ASSERT_EQ leaves this helper on a size mismatch, before the loop can index past the shorter
// list; the calling test goes on with its next line.
void expect_spans(const Spans& actual, const Spans& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i].first, expected[i].first, 1e-9) << i;
    EXPECT_NEAR(actual[i].second, expected[i].second, 1e-9) << i;
  }
}

TEST(Spans, MergeAndGaps) {
  expect_spans(merge_spans({{1, 2}, {0, 1}}), {{0, 2}});
  // The empty {3, 3} and the reversed {5, 4} add nothing. {2 + 5e-10, 3} starts a hair after {0,
  // 2} ends and must still join it, so merging needs a small tolerance.
  expect_spans(merge_spans({{3, 3}, {5, 4}, {0, 2}, {1, 1.5}, {2 + 5e-10, 3}}), {{0, 3}});
  expect_spans(gaps_in({{1, 2}, {3, 4}}, 5), {{0, 1}, {2, 3}, {4, 5}});
  expect_spans(gaps_in({{0, 6}}, 5), {});
  expect_spans(gaps_in({{1, 2}}, 0), {});
  expect_spans(gaps_in({}, 2.5), {{0, 2.5}});
  // {4, 9} lies wholly beyond the length of 3, so the last gap ends at 3 and not at 4.
  expect_spans(gaps_in({{0, 1}, {4, 9}}, 3), {{1, 3}});
}

TEST(Spans, VideoGapsCoverScenesAndEffects) {
  json scenes = R"([{"id":"a","type":"screen","duration":4,"transition_out":"cut"},
                    {"id":"m","type":"chapter_marker"},
                    {"id":"b","type":"screen","duration":3,"start":6,"trim_in":0.5},
                    {"id":"c","type":"screen","duration":2,"start":12}])"_json;
  // A negative trim counts as 0, so e1 ends at 5.5; e2 lasts 4 - 1 - 2 = 1 s; e3 is trimmed to
  // nothing and yields no span.
  json effects = R"([{"id":"e1","start":4.5,"duration":1,"trim_out":-1},
                     {"id":"e2","start":13,"duration":4,"trim_in":1,"trim_out":2},
                     {"id":"e3","start":1,"duration":1,"trim_in":1},
                     {"id":"e4"}])"_json;
  expect_spans(scene_spans(scenes), {{0, 4}, {6, 8.5}, {12, 14}});
  expect_spans(effect_spans(effects), {{4.5, 5.5}, {13, 14}});
  // Black between a and e1, e1 and b, b and c; none at the end.
  expect_spans(video_gaps(scenes, effects), {{4, 4.5}, {5.5, 6}, {8.5, 12}});
  expect_spans(video_gaps(json::array(), json::array()), {});
}

TEST(Spans, AudioGaps) {
  // Here trim_in moves the start, 2 + 1 = 3, whereas a trimmed scene keeps its start and ends
  // earlier. Without an end_at the track runs to the given length, 10.
  json tracks = R"([{"id":"music","start_at":2,"trim_in":1},
                    {"id":"vo","start_at":0,"end_at":2.5,"trim_out":0.5},
                    {"id":"empty","start_at":5,"end_at":5}])"_json;
  expect_spans(audio_spans(tracks, 10), {{3, 10}, {0, 2}});
  expect_spans(audio_gaps(tracks, 10), {{2, 3}});
  expect_spans(audio_gaps(json::array(), 4), {{0, 4}});
}

// The margin widens both ends: the last window is 12.1 - 0.5 to 16.1 + 0.5, past the end of the
// video, while the first is held at 0.
TEST(VoiceWindows, TalkingHeadWindowsWithMargin) {
  // Talking head 5 s, screen 8 s (slideleft 0.5), talking head 4 s (fade 0.4):
  // starts 0, 4.5 and 12.1.
  expect_spans(voice_windows({"talking_head", "screen", "talking_head"}, {5, 8, 4}),
               {{0, 5.5}, {11.6, 16.6}});
  // A cut counts here as the clamp's floor of 0.05 s.
  using Opt = std::optional<std::string>;
  // The second segment starts at 5 - 0.05 = 4.95 and ends at 8.95, before the margin of 0.5.
  expect_spans(voice_windows({"screen", "talking_head"}, {5, 4}, 0.4, 0.5,
                             std::vector<Opt>{Opt("cut")}),
               {{4.45, 9.45}});
  // A segment of no length has no window; the margin is a parameter.
  expect_spans(voice_windows({"talking_head", "talking_head"}, {0, 3}, 0.4, 0.25), {{0, 3.25}});
  expect_spans(voice_windows({}, {}), {});
}

TEST(Aspect, BucketsLayoutAndCrop) {
  struct Case {
    double w, h;
    const char* aspect;
  };
  const Case cases[] = {{1920, 1080, "16:9"}, {1280, 720, "16:9"}, {3840, 2160, "16:9"},
                        {1080, 1920, "9:16"}, {1080, 1080, "1:1"},  {1080, 1350, "4:5"},
                        {1440, 1080, "1:1"},  {100, 0, "16:9"}};
  for (const auto& c : cases) EXPECT_EQ(aspect_for_resolution(c.w, c.h), c.aspect) << c.w << "x" << c.h;

  json with_override = R"({"pip_size":0.3,"offset_x":40,"offset_y":30,
                           "layout_overrides":{"9:16":{"pos_x":0.2,"pos_y":0.1}}})"_json;
  // Override positions are fractions of the frame: 0.2 * 1080 = 216 and 0.1 * 1920 = 192.
  EXPECT_EQ(resolve_effect_layout(with_override, "9:16", 1080, 1920), (EffectLayout{216, 192, 0.3}));
  EXPECT_EQ(resolve_effect_layout(with_override, "16:9", 1920, 1080), (EffectLayout{40, 30, 0.3}));
  json plain = R"({"pip_size":0.3,"layout_overrides":{"9:16":{}}})"_json;
  EffectLayout fallback = resolve_effect_layout(plain, "9:16", 1080, 1920);
  EXPECT_DOUBLE_EQ(fallback.offset_x, 702);
  EXPECT_DOUBLE_EQ(fallback.offset_y, 1113.6);
  EXPECT_DOUBLE_EQ(fallback.pip_size, 0.32);
  EffectLayout four_five = resolve_effect_layout(json{{"pip_size", 0}}, "4:5", 1080, 1350);
  EXPECT_DOUBLE_EQ(four_five.offset_y, 810);
  EXPECT_DOUBLE_EQ(four_five.pip_size, 0.3);
  EXPECT_EQ(resolve_effect_layout(json::object(), "16:9", 1920, 1080), (EffectLayout{0, 0, 0.22}));
  // 650 is 0.65 of the width, the same share as 702 of 1080 above.
  EffectLayout odd = resolve_effect_layout(json::object(), "2:1", 1000, 500);  // the 9:16 slot
  EXPECT_DOUBLE_EQ(odd.offset_x, 650);

  // A centre above 1 is clamped to 1; an unreadable or absent one means the middle, 0.5.
  json demo = R"({"aspect_crops":{"9:16":1.4,"1:1":0.25,"4:5":"left"}})"_json;
  EXPECT_EQ(resolve_demo_crop_center(demo, "16:9"), std::nullopt);
  EXPECT_EQ(resolve_demo_crop_center(demo, "9:16"), 1.0);
  EXPECT_EQ(resolve_demo_crop_center(demo, "1:1"), 0.25);
  EXPECT_EQ(resolve_demo_crop_center(demo, "4:5"), 0.5);
  EXPECT_EQ(resolve_demo_crop_center(json::object(), "9:16"), 0.5);
}

}  // namespace
}  // namespace domain::timeline
