// Scene renderers against real ffmpeg, the Remotion stand-in (linked as the
// bundled command line of the development Remotion folder) and the engine's
// database for compositions and provenance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "marketing/assets.h"
#include "marketing/console.h"
#include "marketing/remotion_runner.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "marketing/scene_renderers.h"
#include "marketing/scene_keys.h"
#include "pellowin_core/runner.h"
#include "pipeline_store.h"
#include "server/compositions_store.h"
#include "server/projects.h"
#include "support/build_paths.h"

namespace marketing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using domain::rendering::testing::mean_luma_at;
using domain::rendering::testing::must_run;
using domain::rendering::testing::probe;
using domain::rendering::testing::read_file;
using domain::rendering::testing::ScopedOverlay;
using domain::rendering::testing::TempDir;
using domain::rendering::testing::video_frames;
using domain::rendering::testing::write_file;
using ::testing::HasSubstr;

// One decoded frame of `video` as raw `pix_fmt` bytes (through a file: the
// process runner's capture is made for text lines).
std::string raw_frame(const fs::path& video, const std::string& filter, const std::string& pix_fmt) {
  // The raw file is placed beside the video and named after its stem and pixel format, so a second
  // call with the same pair overwrites the first result.
  const fs::path raw = video.parent_path() / (video.stem().string() + "." + pix_fmt + ".raw");
  // The frame limit applies after the filter: with a select expression, the one frame written is
  // the first that the filter lets through.
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-i", video.string(), "-vf", filter, "-frames:v", "1", "-f",
            "rawvideo", "-pix_fmt", pix_fmt, raw.string()});
  return read_file(raw);
}

// Simple keys standing in for the scene key builders: each changes with the
// fields the tests change.
SceneKeyBuilders test_keys(const std::string& salt = "") {
  // The salt ends up in most keys, so a test can change a claim without touching the scene. The
  // closures copy it, because they outlive this call.
  SceneKeyBuilders keys;
  keys.screen = [salt](const ScreenScene& s, const fs::path&, const std::string& accent) {
    return "screen:" + s.id + ":" + std::to_string(s.duration) + accent + salt;
  };
  // This key covers id and product but not tagline or duration. A change to the tagline alone
  // would still count as a match here, which is why the test for it uses the real key builders.
  keys.title_card = [salt](const TitleCardScene& s) { return "title:" + s.id + ":" + s.product + salt; };
  keys.outro = [salt](const OutroScene& s) { return "outro:" + s.id + salt; };
  keys.clip = [salt](const ClipScene& s, const fs::path&) { return "clip:" + s.path + salt; };
  keys.media_card_source = [](const MediaCardScene& s, const fs::path& work) {
    return resolve_media_asset(s.path, work);
  };
  // Neither id nor path is part of this key. Two cards of equal duration and fade share a key, yet
  // do not collide, because the claim is kept in the scene's own folder under the work directory.
  keys.media_card = [salt](const MediaCardScene& s, const fs::path&) {
    return "card:" + std::to_string(s.duration) + ":" + std::to_string(s.fade_out) + salt;
  };
  keys.blank = [salt](const BlankScene& s, const std::string& res) { return "blank:" + res + salt; };
  // Hands the document back unchanged with an empty asset list. Tests that need media replace this
  // builder with their own.
  keys.materialize_composition_media = [](const ordered_json& doc, const fs::path&) {
    return std::pair<ordered_json, json>(doc, json::array());
  };
  keys.custom_scene_provenance = [](const CustomScene& s, const std::string& res,
                                    const std::optional<ordered_json>&) {
    return json{{"composition", s.composition}, {"resolution", res}};
  };
  return keys;
}

class SceneRenderers : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline_test::data_root();
    work_ = dir_ / "project" / "work";
    fs::create_directories(work_);
  }

  // The argv of every stand-in run so far.
  std::vector<json> standin_runs() const {
    // Each line of the log is the JSON argv of one run, without the program name: index 0 is
    // "render", 1 the composition and 7 the frame range. A test in which nothing was rendered
    // expects an empty list.
    std::vector<json> runs;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) runs.push_back(json::parse(line));
    return runs;
  }

  fs::path make_png(const std::string& name, const std::string& colour = "red") {
    // Images go under assets, the directory the tests pass to render_screen, so a scene can name
    // its screenshot by file name alone.
    const fs::path out = dir_ / "assets" / name;
    fs::create_directories(out.parent_path());
    must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=" + colour + ":s=320x180", "-frames:v",
              "1", out.string()});
    return out;
  }

  fs::path make_video(const std::string& name, double seconds, const std::string& colour = "white") {
    // The picture is one flat colour, white by default, so a drop in brightness in the rendered
    // segment can come only from the renderer. A sine tone gives the file an audio stream as well.
    const fs::path out = dir_ / "media" / name;
    fs::create_directories(out.parent_path());
    must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
              "color=c=" + colour + ":s=160x90:r=30:d=" + std::to_string(seconds), "-f", "lavfi", "-i",
              "sine=f=440:d=" + std::to_string(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac",
              "-shortest", out.string()});
    return out;
  }

  std::string capture(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one stdout capture at a time. If the body throws, the capture has to be
    // closed before the exception leaves, or the next capture would abort the test program. For
    // the same reason calls to this helper cannot be nested.
    try {
      body();
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  // The order of these members matters: log_ is built from dir_, and log_overlay_ from log_.
  // Moving either source further down would read a member that is not constructed yet.
  TempDir dir_;
  fs::path work_;
  fs::path log_ = dir_ / "remotion-runs.jsonl";
  ScopedOverlay log_overlay_{"QUORVANE_REMOTION_STANDIN_LOG", log_.string()};
  ScopedOverlay mode_{"TESSARINE_MODE", "dev"};
  ScopedOverlay cli_{"QUORVANE_REMOTION_CLI", pipeline_test::kRemotionStandin};
  ScopedOverlay browser_{"HYPERFRAMES_BROWSER_PATH", ""};
  ScopedOverlay fail_{"QUORVANE_REMOTION_STANDIN_FAIL", ""};
};

TEST_F(SceneRenderers, FrameCountsFollowEachScenesRounding) {
  make_png("shot.png");
  server::compositions_store::upsert_composition(ordered_json::parse(R"({"name": "Card", "layers": []})"),
                                                 "comp_frames");
  struct Case {
    std::string name;
    std::function<fs::path()> render;
    long frames;
    std::string range;
  };
  const auto keys = test_keys();
  // At 30 frames a second, 4.25 s is 127.5 frames and must become 128, where truncation would give
  // 127. 4.99 s is 149.7 and must become 149, where rounding would give 150. 0.01 s is 0.3, which
  // truncates to 0 and is raised to one frame. Ranges start at 0 and include their last frame, so
  // 128 frames read "0-127".
  const std::vector<Case> cases{
      {"screen 4.25 s (127.5 to even)",
       [&] { return render_screen({.id = "s1", .screenshot = "shot.png", .duration = 4.25}, work_, dir_ / "assets",
                                  true, keys); },
       128, "0-127"},
      {"title card 4 s",
       [&] { return render_title_card({.id = "t1", .product = "Q", .duration = 4}, work_, true, keys); }, 120,
       "0-119"},
      {"custom 4.99 s (truncated)",
       [&] { return render_custom_scene({.id = "c1", .composition = "comp_frames", .duration = 4.99}, work_, true,
                                        keys, "640x360"); },
       149, "0-148"},
      {"custom 0.01 s (at least one frame)",
       [&] { return render_custom_scene({.id = "c2", .composition = "comp_frames", .duration = 0.01}, work_, true,
                                        keys, "640x360"); },
       1, "0-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path segment;
    capture([&] { segment = c.render(); });
    EXPECT_EQ(video_frames(segment), c.frames);
    EXPECT_EQ(probe(segment, "v:0", "stream=r_frame_rate"), "30/1");
    // Index 7 is the value after "--frames", so this checks what the renderer was asked for, apart
    // from what the segment turned out to hold.
    EXPECT_EQ(standin_runs().back()[7], c.range);
  }
  const json custom = json::parse(read_file(work_ / "c1" / "props.json"));
  EXPECT_EQ(custom["durationInFrames"], 149);
  // The minimum of one frame applies to the rendered range and not to the props: the file keeps
  // the truncated 0 while the command asks for "0-0".
  EXPECT_EQ(json::parse(read_file(work_ / "c2" / "props.json"))["durationInFrames"], 0);
  // The custom scene follows the resolution passed in, while the title card, which takes none,
  // comes out at 1920x1080.
  EXPECT_EQ(probe(work_ / "c1" / "segment.mp4", "v:0", "stream=width,height"), "640\n360");
  EXPECT_EQ(probe(work_ / "t1" / "segment.mp4", "v:0", "stream=width,height"), "1920\n1080");
}

TEST_F(SceneRenderers, PropsAreWrittenByteForByte) {
  make_png("shot.png");
  // The stored document has a width but no height. The render has to overwrite the width where it
  // stands and append the height at the end, which the checks on the custom props below rely on.
  server::compositions_store::upsert_composition(
      ordered_json::parse(R"({"name": "W\u00e9", "width": 10, "layers": [], "background": "#101010"})"), "comp_w");
  const auto keys = test_keys();
  // The order of these renders matters, because the last check looks up the screen's run by its
  // position in the log.
  capture([&] {
    render_title_card({.id = "t", .product = "Quorvane", .tagline = "Fast", .duration = 2}, work_, true, keys);
    render_screen({.id = "s", .screenshot = "shot.png", .caption = "Caf\u00e9", .duration = 1, .stat = "3x",
                   .lower_third = LowerThird{.title = "Ada", .subtitle = std::nullopt, .side = "right"}},
                  work_, dir_ / "assets", true, keys, "#ff0000");
    render_custom_scene({.id = "c", .composition = "comp_w", .duration = 1.5}, work_, true, keys, "640x360");
    render_outro({.id = "o", .url = "q.dev", .tagline = "Go", .duration = 0.5, .product = "Q", .accent_color = "#00ff00",
                  .emoji = "\U0001F680"},
                 work_, true, keys);
  });
  // A missing accent colour is written as null instead of being left out. Two seconds become 60
  // frames.
  EXPECT_EQ(read_file(work_ / "t" / "props.json"),
            R"({"productName": "Quorvane", "tagline": "Fast", "durationInFrames": 60, "accentColor": null})");
  // The é of the caption must reach the file as an ASCII escape; in this raw string the backslash
  // is a literal character. The animation was not set on the scene, so the expected value is its
  // default.
  EXPECT_EQ(read_file(work_ / "s" / "props.json"),
            R"({"screenshot": "shot.png", "caption": "Caf\u00e9", "durationInFrames": 30, )"
            R"("animation": "fade_in_slide_up", "accentColor": "#ff0000", "stat": "3x", )"
            R"("lowerThird": {"title": "Ada", "subtitle": null, "side": "right"}})");
  // The emoji lies outside the 16-bit range, so its JSON escape is a pair of surrogates. Half a
  // second gives 15 frames.
  EXPECT_EQ(read_file(work_ / "o" / "props.json"),
            R"({"url": "q.dev", "tagline": "Go", "productName": "Q", "durationInFrames": 15, )"
            R"("accentColor": "#00ff00", "emoji": "\ud83d\ude80"})");
  const std::string custom = read_file(work_ / "c" / "props.json");
  // The text is matched from both ends because the value of updated_at between them differs from
  // run to run. Width keeps its old place with the new value 640, and the fields added for the
  // render follow the stored ones.
  EXPECT_THAT(custom, ::testing::StartsWith(R"({"name": "W\u00e9", "width": 640, "layers": [], )"
                                            R"("background": "#101010", "id": "comp_w", "updated_at": )"));
  EXPECT_THAT(custom, ::testing::EndsWith(R"(, "duration": 1.5, "durationInFrames": 45, "height": 360})"));
  // The screenshot was copied beside the props; the stat card read it there.
  EXPECT_TRUE(fs::is_regular_file(work_ / "s" / "shot.png"));
  // A screen with a stat is drawn by another composition. Index 1 is the screen, rendered second
  // after the title card.
  EXPECT_EQ(standin_runs()[1][1], "StatCard");
}

TEST_F(SceneRenderers, TheRealKeysReuseAnUnchangedTitleCardAndRedoAChangedOne) {
  const auto keys = scene_key_builders();
  const TitleCardScene scene{.id = "intro", .product = "Q", .duration = 1};
  capture([&] { render_title_card(scene, work_, true, keys); });
  // The claim file holds the key itself with nothing added, so it can be compared with the key
  // function's result directly.
  EXPECT_EQ(read_file(work_ / "intro" / ".cache_key"), _title_card_cache_key(scene));
  EXPECT_THAT(capture([&] { render_title_card(scene, work_, true, keys); }),
              ::testing::StartsWith("  skip (cached) intro\n"));
  capture([&] { render_title_card({.id = "intro", .product = "Q", .tagline = "New", .duration = 1}, work_, true, keys); });
  // Three calls, two runs: the first render and the one with the new tagline. The call in between
  // was served from the work directory.
  EXPECT_EQ(standin_runs().size(), 2u);
}

TEST_F(SceneRenderers, ReusesSegmentsWhoseClaimMatches) {
  const auto keys = test_keys();
  const TitleCardScene scene{.id = "intro", .product = "Q", .duration = 1};
  capture([&] { render_title_card(scene, work_, true, keys); });
  ASSERT_EQ(standin_runs().size(), 1u);
  const std::string second = capture([&] { render_title_card(scene, work_, true, keys); });
  // A reuse prints two lines, one for people and one with a fixed prefix followed by compact JSON.
  // The text is compared whole, so a change in field order or spacing fails here.
  EXPECT_EQ(second,
            "  skip (cached) intro\n@@render-event@@"
            R"({"v":1,"event":"node_reused","node_id":"intro","kind":"composition","reason_code":"exact_match"})"
            "\n");
  EXPECT_EQ(standin_runs().size(), 1u);
  // A forced render (no reuse) renders again; so does a changed key.
  capture([&] { render_title_card(scene, work_, false, keys); });
  // The product goes from Q to R, which turns the key from "title:intro:Q" into "title:intro:R".
  // Reuse is allowed in this call, so the key alone causes the render.
  capture([&] { render_title_card({.id = "intro", .product = "R", .duration = 1}, work_, true, keys); });
  // One run for the first render, one for the forced render and one for the changed key; the reuse
  // in between added none.
  EXPECT_EQ(standin_runs().size(), 3u);
  EXPECT_EQ(read_file(work_ / "intro" / ".cache_key"), "title:intro:R");

  // A blank scene is reused whatever forced the render.
  const std::string first_blank = capture([&] { render_blank({.id = "b", .duration = 0.5}, work_, keys, "320x240"); });
  // render_blank takes no reuse flag, so its key is the one thing that decides between rendering
  // and skipping.
  EXPECT_EQ(first_blank, "  blank b\n  done b\n");
  EXPECT_NEAR(std::stod(probe(work_ / "b" / "segment.mp4", "", "format=duration")), 0.5, 0.05);
  // A blank segment has an audio stream too, in stereo at 48000 Hz. The probe prints the two
  // values on separate lines.
  EXPECT_EQ(probe(work_ / "b" / "segment.mp4", "a:0", "stream=sample_rate,channels"), "48000\n2");
  const std::string again = capture([&] { render_blank({.id = "b", .duration = 0.5}, work_, keys, "320x240"); });
  EXPECT_THAT(again, ::testing::StartsWith("  skip (cached) b\n"));
}

TEST_F(SceneRenderers, BlackBaseIsReusedUntilItsInputsChange) {
  const fs::path base = _synthesize_black_base(work_, "320x240", 0.01, "#0b0f14");
  EXPECT_EQ(base, work_ / "_auto_black_base" / "segment.mp4");
  // The 0.01 s asked for is raised to about 0.05 s. The tolerance accepts 0.02 to 0.08, so a base
  // of the requested length would fail.
  EXPECT_NEAR(std::stod(probe(base, "", "format=duration")), 0.05, 0.03);
  const auto first = fs::last_write_time(base);
  // Unlike the scene renderers, a reused base prints nothing. The unchanged write time below shows
  // that the file was not produced again.
  const std::string quiet = capture([&] { _synthesize_black_base(work_, "320x240", 0.01, "#0b0f14"); });
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(fs::last_write_time(base), first);

  _synthesize_black_base(work_, "320x240", 0.01, "white");
  // The new colour replaced the old base at the same path. A luma above 200 can come from the
  // white fill but not from the dark one before it.
  EXPECT_GT(mean_luma_at(base, 0), 200);
  // A colour that is not ffmpeg's fails before ffmpeg runs; the base stays.
  const std::string claim = read_file(base.parent_path() / ".cache_key");
  try {
    // Duration and colour both differ from the stored base, so a reuse cannot explain why the
    // claim stays the same; the colour check has to come before anything is written.
    _synthesize_black_base(work_, "320x240", 1, "x:y");
    FAIL() << "no error";
  } catch (const domain::rendering::FilterValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid colour: 'x:y'");
  }
  EXPECT_EQ(read_file(base.parent_path() / ".cache_key"), claim);
}

TEST_F(SceneRenderers, MediaCardHoldsCutsAndFades) {
  make_video("short.mp4", 3.2);
  const auto keys = test_keys();
  std::string out = capture([&] {
    // A duration of 0 keeps the source's full length, 3.2 s. The fade-in lasts 0.5 s, so at 0.05 s
    // it is about a tenth done and the white picture is still dark.
    render_media_card({.id = "keep", .path = (dir_ / "media" / "short.mp4").string(), .duration = 0, .fade_in = 0.5,
                       .fade_out = 2},
                      work_, true, keys);
    // The card lasts 5 s but the source ends at 3.2 s, so the picture has to be held for the
    // remaining 1.8 s. The fade-out is longer than the card: counted back from the end it would
    // begin at -3 s, and it starts at 0 instead.
    render_media_card({.id = "held", .path = (dir_ / "media" / "short.mp4").string(), .duration = 5, .fade_out = 8},
                      work_, true, keys);
  });
  EXPECT_THAT(out, HasSubstr("  media_card keep \u2190 short.mp4\n  done keep\n"));
  const fs::path keep = work_ / "keep" / "segment.mp4";
  EXPECT_NEAR(std::stod(probe(keep, "", "format=duration")), 3.2, 0.1);
  EXPECT_LT(mean_luma_at(keep, 0.05), 100);  // faded in
  EXPECT_GT(mean_luma_at(keep, 3.1), 200);   // no fade-out without a duration

  const fs::path held = work_ / "held" / "segment.mp4";
  // Asks for the video stream's own duration, because it is the picture that must last 5 s; the
  // container's figure could come from the audio.
  EXPECT_NEAR(std::stod(probe(held, "v:0", "stream=duration")), 5.0, 0.1);
  // With an 8 s fade from second 0, the picture is about 31 % faded at 2.5 s and 60 % at 4.8 s. A
  // fade squeezed into the 5 s card would be nearly black by the last sample.
  const double start = mean_luma_at(held, 0.0), middle = mean_luma_at(held, 2.5), late = mean_luma_at(held, 4.8);
  EXPECT_GT(start, 200);
  EXPECT_LT(middle, start - 40);  // fading from second 0 over 8 s
  EXPECT_LT(late, middle);
  EXPECT_GT(late, 40);            // the fade is not done by the cut
}

TEST_F(SceneRenderers, ClipIsCopiedUnchangedWithItsTimes) {
  const fs::path source = make_video("take.mp4", 0.5);
  // Moves the source's write time back a day, so a copy stamped with the current time cannot pass
  // for one that kept it.
  const auto old_time = fs::last_write_time(source) - std::chrono::hours(24);
  fs::last_write_time(source, old_time);
  const std::string out =
      capture([&] { render_clip({.id = "k", .path = source.string()}, work_, true, test_keys()); });
  EXPECT_EQ(out, "  clip k \u2190 take.mp4\n  done k\n");
  // Equal bytes rule out a new encode, which would change the file even where the picture looks
  // the same.
  EXPECT_EQ(read_file(work_ / "k" / "segment.mp4"), read_file(source));
  EXPECT_EQ(fs::last_write_time(work_ / "k" / "segment.mp4"), old_time);
}

TEST_F(SceneRenderers, FailuresNameWhatIsMissing) {
  const auto keys = test_keys();
  struct Case {
    std::string name;
    std::function<void()> render;
    std::string message;
  };
  // Media paths appear in the message as the full path that was looked up: a screenshot is joined
  // to the assets directory first, while the clip and the card already give absolute paths.
  const std::vector<Case> cases{
      {"screenshot", [&] { render_screen({.id = "s", .screenshot = "gone.png"}, work_, dir_ / "assets", true, keys); },
       "Screenshot not found: " + (dir_ / "assets" / "gone.png").string()},
      {"clip", [&] { render_clip({.id = "k", .path = (dir_ / "gone.mp4").string()}, work_, true, keys); },
       "Clip not found: " + (dir_ / "gone.mp4").string()},
      {"media card", [&] { render_media_card({.id = "m", .path = (dir_ / "gone.mp4").string()}, work_, true, keys); },
       "MediaCard source not found: " + (dir_ / "gone.mp4").string()},
      {"composition", [&] { render_custom_scene({.id = "c", .composition = "comp_none"}, work_, true, keys); },
       "Composition not found: comp_none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.render();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // The expected side is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(standin_runs().empty());
}

TEST_F(SceneRenderers, HyperframesScreenRendererFailsAfterTheProps) {
  make_png("shot.png");
  // The choice is read from the setting when the scene renders, so an overlay in the test's own
  // scope is enough to switch it.
  ScopedOverlay renderer("MARKETING_SCREEN_RENDERER", "hyperframes");
  try {
    render_screen({.id = "s", .screenshot = "shot.png"}, work_, dir_ / "assets", true, test_keys());
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "The HyperFrames screen renderer is selected (MARKETING_SCREEN_RENDERER=hyperframes) but its render "
                 "step is not connected; use the default \"remotion\" renderer.");
  }
  // The props are written before the renderer is chosen. They remain after the error, while no
  // segment is created that a later run could take for a finished one.
  EXPECT_TRUE(fs::is_regular_file(work_ / "s" / "props.json"));
  EXPECT_FALSE(fs::exists(work_ / "s" / "segment.mp4"));
  EXPECT_TRUE(standin_runs().empty());
}

TEST_F(SceneRenderers, FailedForcedRenderKeepsThePreviousSegmentAndClaim) {
  const TitleCardScene scene{.id = "t", .product = "Q", .duration = 0.5};
  capture([&] { render_title_card(scene, work_, true, test_keys()); });
  const std::string segment = read_file(work_ / "t" / "segment.mp4");
  ScopedOverlay fail("QUORVANE_REMOTION_STANDIN_FAIL", "3");
  try {
    // Reuse is off and the salt changes the key to "title:t:Qv2". If the claim were written before
    // the render succeeded, that key would now stand beside the old segment.
    capture([&] { render_title_card(scene, work_, false, test_keys("v2")); });
    FAIL() << "no error";
  } catch (const pellowin_core::PellowinCommandError& e) {
    EXPECT_EQ(e.returncode(), 3);
    EXPECT_EQ(e.command()[1], "render");
  }
  EXPECT_EQ(read_file(work_ / "t" / "segment.mp4"), segment);
  EXPECT_EQ(read_file(work_ / "t" / ".cache_key"), "title:t:Q");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(work_ / "t")) names.push_back(entry.path().filename().string());
  // The exact list of names shows that the failed attempt left no partial output behind. The probe
  // file belongs to the segment that was kept.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("segment.mp4", ".segment.mp4.probes.json", ".cache_key", "props.json"));
}

TEST_F(SceneRenderers, CustomSceneRecordsProvenanceOrSaysWhyNot) {
  server::compositions_store::upsert_composition(ordered_json::parse(R"({"name": "P", "layers": []})"), "comp_p");
  const std::string project = pipeline_test::make_project();
  const CustomScene scene{.id = "cs", .composition = "comp_p", .duration = 0.2};
  // Passing a project makes the renderer record provenance. The record is then looked up by
  // project, scene id and the path of the claim file.
  capture([&] { render_custom_scene(scene, work_, true, test_keys(), "320x240", project); });
  const std::string claim = (work_ / "cs" / ".cache_key").string();
  const auto recorded = server::projects::load_render_provenance(project, "cs", claim);
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["composition"], "comp_p");

  auto keys = test_keys();
  // Makes the provenance step fail. That step is bookkeeping, so the render must still finish,
  // print the reason and leave a valid segment.
  keys.custom_scene_provenance = [](const CustomScene&, const std::string&, const std::optional<ordered_json>&)
      -> json { throw base::Error("store closed"); };
  const std::string out =
      capture([&] { render_custom_scene(scene, work_, false, keys, "320x240", project); });
  EXPECT_THAT(out, HasSubstr("  [render-cache] could not record custom_scene provenance cs: store closed\n"));
  // Checks the segment against the claim just written. As the provenance builder threw, the claim
  // cannot have come from it.
  EXPECT_TRUE(domain::rendering::is_reusable_artifact(work_ / "cs" / "segment.mp4", work_ / "cs",
                                              read_file(work_ / "cs" / ".cache_key")));

  // Library media is copied before the reuse test (a hit refreshes the
  // copies), and the copied assets are part of the key.
  int materialized = 0;
  json assets = json::array();
  // The asset list is captured by reference, so assigning to it further down changes what the next
  // render is told without a new builder.
  keys.materialize_composition_media = [&](const ordered_json& doc, const fs::path& public_dir) {
    ++materialized;
    EXPECT_EQ(public_dir, work_ / "cs" / "public");
    return std::pair<ordered_json, json>(doc, assets);
  };
  // Earlier renders in this test are in the log already, so the last check counts from here.
  const size_t runs = standin_runs().size();
  EXPECT_THAT(capture([&] { render_custom_scene(scene, work_, true, keys, "320x240"); }),
              ::testing::StartsWith("  skip (cached) cs\n"));
  EXPECT_EQ(materialized, 1);
  // The document stays the same and the asset list alone changes, which has to be enough for a new
  // key and one more run.
  assets = json::array({json{{"id", "a1"}, {"hash", "h1"}}});
  capture([&] { render_custom_scene(scene, work_, true, keys, "320x240"); });
  EXPECT_EQ(materialized, 2);
  EXPECT_EQ(standin_runs().size(), runs + 1);
}

TEST_F(SceneRenderers, CustomCompositionDrawsItsLayersFromThePublicFolder) {
  const fs::path red = make_png("red.png", "red");
  // The image covers the top left 160x90 of a 320x240 frame, and the text starts at (10, 150),
  // clear of it. The text is full of characters that ffmpeg's filter syntax gives a meaning:
  // quote, percent, comma, colon, braces and brackets.
  server::compositions_store::upsert_composition(
      ordered_json::parse(R"({"name": "L", "background": "#0000ff", "layers": [
          {"type": "image", "asset_id": "a1", "x": 0, "y": 0, "width": 160, "height": 90},
          {"type": "text", "text": "It's 50%, {really}: [x]", "color": "white", "x": 10, "y": 150}]})"),
      "comp_layers");
  auto keys = test_keys();
  // Works on a copy, so the stored document keeps its layer without a source. The path written
  // into the layer is relative to the public folder. An existing file is overwritten, because this
  // step runs again even when the segment is reused.
  keys.materialize_composition_media = [&](const ordered_json& doc, const fs::path& public_dir) {
    ordered_json copy = doc;
    fs::create_directories(public_dir / "media");
    fs::copy_file(red, public_dir / "media" / "a1-red.png", fs::copy_options::overwrite_existing);
    copy["layers"][0]["src"] = "media/a1-red.png";
    return std::pair<ordered_json, json>(copy, json::array({json{{"id", "a1"}, {"hash", "h"}}}));
  };
  fs::path segment;
  capture([&] {
    segment = render_custom_scene({.id = "l", .composition = "comp_layers", .duration = 0.2}, work_, true, keys,
                                  "320x240");
  });
  EXPECT_EQ(video_frames(segment), 6);
  // The null filter passes the picture through unchanged. In rgb24 a pixel is three bytes, so the
  // frame is 320 * 240 * 3 = 230400 bytes.
  const std::string rgb = raw_frame(segment, "null", "rgb24");
  ASSERT_EQ(rgb.size(), 320u * 240u * 3u);
  // Rows follow one another without padding: pixel (80, 45) starts at byte (45 * 320 + 80) * 3 =
  // 43440. The cast is needed because char may be signed, and 255 would then read as -1.
  auto pixel = [&](int x, int y) {
    const size_t at = (static_cast<size_t>(y) * 320 + x) * 3;
    return std::array<int, 3>{static_cast<unsigned char>(rgb[at]), static_cast<unsigned char>(rgb[at + 1]),
                              static_cast<unsigned char>(rgb[at + 2])};
  };
  // The first point is the middle of the image, the second lies outside both layers. The limits of
  // 200 and 60 leave room for the loss from video encoding and colour conversion.
  const auto image = pixel(80, 45), background = pixel(300, 100);
  EXPECT_GT(image[0], 200);
  EXPECT_LT(image[2], 60);
  EXPECT_GT(background[2], 200);
  EXPECT_LT(background[0], 60);
  int bright = 0;  // the text was drawn, its punctuation untouched by filter syntax
  // Scans a strip that begins at the text's position. A pixel counts when red and blue are both
  // high, which the blue background and the red image cannot satisfy, so what is counted is white
  // text.
  for (int y = 150; y < 175; ++y)
    for (int x = 10; x < 200; ++x) bright += pixel(x, y)[0] > 200 && pixel(x, y)[2] > 200;
  EXPECT_GT(bright, 50);
}

// The command Remotion runs with, recorded instead of run.
class RemotionCommand : public ::testing::Test {
 protected:
  // The runner keeps what it is given in the fixture and returns the chosen exit code without
  // starting a process. It captures the fixture, so the executor must not outlive the test.
  RemotionRenderExecutor recording(const fs::path& folder, int exit_code = 0) {
    return RemotionRenderExecutor{folder, [this, exit_code](const std::vector<std::string>& argv, const fs::path& cwd) {
                                    seen_ = argv;
                                    cwd_ = cwd;
                                    return exit_code;
                                  }};
  }
  // Puts a file where the bundled command line is looked up. It has to exist, but it is not
  // executed, because the recording runner takes the call.
  fs::path component_with_cli() {
    const fs::path folder = dir_ / "remotion";
    write_file(folder / "node_modules" / ".bin" / "remotion", "#!/bin/sh\n");
    return folder;
  }

  TempDir dir_;
  std::vector<std::string> seen_;
  fs::path cwd_;
  ScopedOverlay mode_{"TESSARINE_MODE", "dev"};
  ScopedOverlay cli_{"QUORVANE_REMOTION_CLI", ""};
  ScopedOverlay node_{"QUORVANE_NODE", ""};
  ScopedOverlay browser_{"HYPERFRAMES_BROWSER_PATH", ""};
};

TEST_F(RemotionCommand, ArgumentsFollowTheAskedRender) {
  const fs::path folder = component_with_cli();
  const fs::path bundled = folder / "node_modules" / ".bin" / "remotion";
  // The browser file has to exist: a configured path that leads nowhere is left out of the
  // command, as the next test shows.
  write_file(dir_ / "chromium", "");
  ScopedOverlay browser("HYPERFRAMES_BROWSER_PATH", " " + (dir_ / "chromium").string() + " ");
  // The last argument asks for alpha. The output then becomes .mov in place of .mp4, and the
  // returned path is the one really written, so callers must use it and not the one they passed.
  const fs::path written =
      recording(folder).render("LowerThird", "/p/props.json", "/o/fx.mp4", 90, fs::path("/pub"), true);
  EXPECT_EQ(written, "/o/fx.mov");
  EXPECT_EQ(cwd_, folder);
  // Order is part of the check: the alpha options follow the frame range, then the public folder,
  // then the browser. The browser path has lost the spaces around it. Ninety frames read "0-89".
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       bundled.string(), "render", "LowerThird", "--props", "/p/props.json", "--output", "/o/fx.mov",
                       "--frames", "0-89", "--codec", "prores", "--prores-profile", "4444", "--pixel-format",
                       "yuva444p10le", "--image-format", "png", "--public-dir", "/pub", "--browser-executable",
                       (dir_ / "chromium").string()}));
}

TEST_F(RemotionCommand, ConfiguredCommandLines) {
  const fs::path folder = component_with_cli();
  struct Case {
    std::string cli, node;
    std::vector<std::string> head;
  };
  // A command line ending in .js, in upper or lower case, is run through Node: the configured one
  // with its spaces trimmed, or "node" if none is set. Another program is run directly and the
  // Node setting is ignored. A blank value falls back to the bundled command line.
  const std::vector<Case> cases{
      {"/tools/cli.JS", "", {"node", "/tools/cli.JS"}},
      {"/tools/cli.js", " /opt/node22/bin/node ", {"/opt/node22/bin/node", "/tools/cli.js"}},
      {"/tools/remotion-bin", "/opt/node", {"/tools/remotion-bin"}},
      {"  ", "", {(folder / "node_modules" / ".bin" / "remotion").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    ScopedOverlay cli("QUORVANE_REMOTION_CLI", c.cli);
    ScopedOverlay node("QUORVANE_NODE", c.node);
    // A browser path that does not exist is dropped without an error, so the expected command has
    // no browser option.
    ScopedOverlay browser("HYPERFRAMES_BROWSER_PATH", (dir_ / "no-such-browser").string());
    EXPECT_EQ(recording(folder).render("TitleCard", "p.json", "o.mp4", 1), fs::path("o.mp4"));
    std::vector<std::string> expected = c.head;
    // Without alpha the output name stays as given and no codec options appear. One frame gives
    // the range "0-0".
    expected.insert(expected.end(), {"render", "TitleCard", "--props", "p.json", "--output", "o.mp4", "--frames", "0-0"});
    EXPECT_EQ(seen_, expected);
  }
}

TEST_F(RemotionCommand, MissingProjectOrCliAndFailedRuns) {
  const fs::path bare = dir_ / "bare";
  fs::create_directories(bare);
  const std::string incomplete = "quorvane-remotion is incomplete: missing bundled Remotion CLI at " +
                                 (bare / "node_modules" / ".bin" / "remotion").string() +
                                 ". Reinstall quorvane-remotion from Quorvane Settings.";
  // Returns a fixed text when nothing is thrown, so a missing error shows up as a plain mismatch
  // in the comparison.
  auto message = [&](const std::function<void()>& body) -> std::string {
    try {
      body();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  // The folder is checked before the command line in it: a folder that does not exist gets this
  // message, while an existing empty one gets the incomplete message.
  EXPECT_EQ(message([&] { recording(dir_ / "none").render("TitleCard", "p", "o.mp4", 1); }),
            "Remotion project not found at " + (dir_ / "none").string() +
                ". Install quorvane-remotion through Quorvane Settings.");
  // Never an unpinned download in place of the bundled command line.
  EXPECT_EQ(message([&] { recording(bare).render("TitleCard", "p", "o.mp4", 1); }), incomplete);
  {
    // Installed mode is recognised despite the spaces and the capital. The folder then comes from
    // QUORVANE_REMOTION_DIR: the one given to the executor does not exist, so using it would
    // produce the "not found" message instead.
    ScopedOverlay installed("TESSARINE_MODE", " Installed ");
    ScopedOverlay remotion_dir("QUORVANE_REMOTION_DIR", bare.string());
    EXPECT_EQ(message([&] { recording(dir_ / "dev-folder-unused").render("TitleCard", "p", "o.mp4", 1); }),
              incomplete);
  }
  try {
    recording(component_with_cli(), 3).render("TitleCard", "p", "o.mp4", 1);
    FAIL() << "no error";
  } catch (const RemotionRenderFailed& e) {
    EXPECT_STREQ(e.what(), "Remotion render failed with exit code 3");
    EXPECT_EQ(e.returncode(), 3);
    // The error carries the command exactly as the runner received it.
    EXPECT_EQ(e.argv(), seen_);
  }
  // Guards the comparison above, which two empty command lines would also pass.
  EXPECT_TRUE(seen_.size() > 1);
}

// The stand-in itself: real alpha, and one line for what it refuses.
TEST(RemotionStandin, LowerThirdHasRealAlpha) {
  TempDir dir;
  ScopedOverlay mode("TESSARINE_MODE", "dev");
  ScopedOverlay cli("QUORVANE_REMOTION_CLI", pipeline_test::kRemotionStandin);
  write_file(dir / "props.json",
             R"({"title": "Ada Lovelace", "side": "left", "durationInFrames": 15, "width": 320, "height": 180,
                 "subtitle": "50% off: 'quotes', commas, [brackets]", "accentColor": "#ff8800"})");
  // Asks for an .mp4 with alpha and gets a .mov, here with a real run behind it instead of a
  // recorded one.
  const fs::path out = _run_remotion("LowerThird", dir / "props.json", dir / "lt.mp4", 15, std::nullopt, true);
  EXPECT_EQ(out, dir / "lt.mov");
  EXPECT_EQ(probe(out, "v:0", "stream=codec_name,width,height"), "prores\n320\n180");
  EXPECT_EQ(video_frames(out), 15);
  // Frame numbers start at 0, so 14 is the last of the 15. The comma inside eq() is escaped, or
  // ffmpeg would take it for the start of the next filter. alphaextract turns alpha into
  // brightness, one byte per pixel in gray, which gives 320 * 180 bytes.
  const std::string alpha = raw_frame(out, "select=eq(n\\,14),alphaextract", "gray");
  ASSERT_EQ(alpha.size(), 320u * 180u);
  // One byte per pixel, so the index needs no factor of three; the cast keeps 255 from reading as
  // a negative number.
  auto at = [&](int x, int y) { return static_cast<unsigned char>(alpha[y * 320 + x]); };
  EXPECT_EQ(at(2, 2), 0);        // transparent outside the panel
  EXPECT_EQ(at(300, 10), 0);
  EXPECT_EQ(at(17, 150), 255);   // the accent bar is opaque
  // 60 % of 255 is 153. The margin of 3 allows for rounding between the 10-bit video and the 8-bit
  // frame.
  EXPECT_NEAR(at(130, 162), 153, 3);  // the panel is black at 60 %
}

TEST(RemotionStandin, RefusesWithOneLine) {
  TempDir dir;
  write_file(dir / "ok.json", R"({"productName": "Q", "tagline": "t", "durationInFrames": 3, "accentColor": null})");
  write_file(dir / "missing.json", R"({"productName": "Q", "durationInFrames": 3, "accentColor": null})");
  // The colour value carries an extra ":x=1", which would read as a further option if it were
  // pasted into an ffmpeg filter. It has to be refused as a colour before that.
  write_file(dir / "colour.json",
             R"({"productName": "Q", "tagline": "t", "durationInFrames": 3, "accentColor": "red:x=1"})");
  struct Case {
    std::string composition, props, line;
  };
  const std::vector<Case> cases{
      {"Nope", "ok.json", "Unknown composition: Nope"},
      {"TitleCard", "missing.json", "Missing prop 'tagline' for TitleCard"},
      {"TitleCard", "colour.json", "Invalid colour for accentColor: 'red:x=1'"},
  };
  const fs::path component = fs::path(Q_SOURCE_DIR) / "engine" / "marketing" / "remotion";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.composition + " " + c.props);
    base::ProcessSpec spec;
    spec.argv = {pipeline_test::kRemotionStandin, "render", c.composition, "--props",
                 (dir / c.props).string(), "--output", (dir / "o.mp4").string(), "--frames", "0-2"};
    spec.cwd = component;
    const auto result = base::run_process(spec);
    EXPECT_EQ(result.exit_code, 1);
    // The whole output is compared, so a usage text or a second line beside the message would fail
    // the case.
    EXPECT_EQ(result.output, c.line + "\n");
    // A refusal must come before output is opened, so that no empty or partial video is left
    // behind.
    EXPECT_FALSE(fs::exists(dir / "o.mp4"));
  }
}

}  // namespace
}  // namespace marketing
