// The overlay renderers against the real database, the HyperFrames state and
// history rows the tests write themselves, and the layer-composition stand-in.
#include "marketing/effect_renderers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/json_text.h"
#include "marketing/cache_status.h"
#include "marketing/effects_composite.h"
#include "marketing/hyperframes/render_digest.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "pellowin_core/runner.h"
#include "hyperframes_records.h"
#include "pipeline_store.h"
#include "server/compositions_store.h"
#include "server/db.h"
#include "server/hyperframes_render_store.h"
#include "server/hyperframes_store.h"

namespace marketing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using domain::rendering::testing::ScopedOverlay;
using domain::rendering::testing::TempDir;
using domain::rendering::testing::read_file;
using domain::rendering::testing::write_file;
namespace hfr = server::hyperframes_runtime;

// Each case writes its own composition, render state and history rows through write_render_record,
// then asks whether that render still counts as current.
class HyperframesResolver : public ::testing::Test {
 protected:
  void SetUp() override { pipeline_test::data_root(); }

  fs::path write(const RenderRecord& rec) { return write_render_record(rec, dir_.path()); }

  TempDir dir_;
};

TEST_F(HyperframesResolver, EachTestFailingAloneMakesTheRenderNotCurrent) {
  // The cases change a copy of this document, so one case's edit cannot reach the next.
  const json draft_doc = {{"block_name", ""}, {"variables", {{"title", "Hi"}}}, {"draft_block_html", kSchemaDraft}};
  struct Case {
    std::string name;
    std::function<void(RenderRecord&)> change;
    bool current;
  };
  // The baseline must be current, or the false results after it would prove nothing. Every other
  // case changes one field of it, so the verdict can only come from that field. Two sit at an
  // edge: a title of spaces counts as blank, and a history entry stamped in the same second as the
  // save does not count as newer.
  const std::vector<Case> cases{
      {"baseline", [](RenderRecord&) {}, true},
      {"status not done", [](RenderRecord& r) { r.state_status = "error"; }, false},
      {"status without output", [](RenderRecord& r) { r.state_output = false; }, false},
      {"status without history id", [](RenderRecord& r) { r.state_history = false; }, false},
      {"entry not done", [](RenderRecord& r) { r.entry_status = "stopped"; }, false},
      {"other block", [](RenderRecord& r) { r.entry_block = "other"; }, false},
      {"other variables", [](RenderRecord& r) { r.entry_variables = json{{"title", "Old"}}; }, false},
      {"no input digest", [](RenderRecord& r) { r.entry_input_digest = false; }, false},
      {"other input digest", [](RenderRecord& r) { r.forced_input_digest = std::string(64, 'a'); }, false},
      {"storyboard with draft", [](RenderRecord& r) { r.doc["storyboard"] = json::array({{{"id", "s1"}}}); }, false},
      {"blank required variable", [](RenderRecord& r) { r.doc["variables"] = {{"title", "  "}}; }, false},
      {"entry in the second of the save",
       [](RenderRecord& r) { r.same_second = true; }, false},
      {"render file gone", [](RenderRecord& r) { r.file = false; }, false},
      {"no output digest", [](RenderRecord& r) { r.entry_output_digest = false; }, false},
      {"file overwritten after the render", [](RenderRecord& r) { r.after_render = "edited"; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case, hf_case_0 onwards, keeps rows written for an earlier case from
    // answering for a later one.
    RenderRecord rec{"hf_case_" + std::to_string(n++), draft_doc};
    c.change(rec);
    const fs::path render = write(rec);
    const auto check = check_hyperframes_render(rec.id);
    EXPECT_EQ(check.current(), c.current) << check.reason;
    if (c.current) EXPECT_EQ(resolve_hyperframes_render(rec.id), render);
    else EXPECT_EQ(resolve_hyperframes_render(rec.id), std::nullopt);
  }
  EXPECT_FALSE(check_hyperframes_render("hf_never_saved").current());
}

TEST_F(HyperframesResolver, EffectRetriesRuntimeFailuresAndRefusesAtOnce) {
  // hf_fresh has a draft but no finished render, so the call has to go to the renderer. hf_empty
  // has neither a block nor a draft, so there is nothing to send.
  server::hyperframes_store::upsert_hyperframes_composition(
      ordered_json{{"block_name", ""}, {"draft_block_html", "<html></html>"}}, "hf_fresh");
  server::hyperframes_store::upsert_hyperframes_composition(ordered_json{{"block_name", ""}}, "hf_empty");
  const fs::path produced = dir_ / "fresh.mp4";
  write_file(produced, "mp4");
  struct Case {
    std::string name;
    std::string comp;
    int failures;          // runtime failures before a success
    bool refuse = false;   // an engine error on the first call
    bool missing_file = false;
    std::vector<double> waits;
    std::optional<fs::path> result;
    std::string thrown;
  };
  // There are three attempts at most, with waits of 2 and 4 s between them and none after the
  // last. Two failures therefore still end in the file, and a third passes on the exception of
  // attempt 3. A refusal or a missing artifact brings no wait, and the missing artifact gives
  // nullopt instead of an exception.
  const std::vector<Case> cases{
      {"two failures then success", "hf_fresh", 2, false, false, {2.0, 4.0}, produced, ""},
      {"three failures", "hf_fresh", 3, false, false, {2.0, 4.0}, std::nullopt, "HyperFrames render failed for x: 3"},
      {"refusal", "hf_fresh", 0, true, false, {}, std::nullopt, "blank variables"},
      {"no artifact", "hf_fresh", 0, false, true, {}, std::nullopt, ""},
      {"nothing to render", "hf_empty", 0, false, false, {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<double> waits;
    std::vector<std::string> lines;
    // Takes the place of the real renderer. `calls` starts at 0 for each case, so the first
    // `failures` calls throw and the next one returns a path.
    auto render = [&](const HyperframesRenderRequest& request) -> std::string {
      EXPECT_EQ(request.output_name, c.comp + ".mp4");
      EXPECT_EQ(request.draft_html, std::optional<std::string>("<html></html>"));
      ++calls;
      if (c.refuse) throw base::Error("blank variables");
      if (calls <= c.failures) throw std::runtime_error("HyperFrames render failed for x: " + std::to_string(calls));
      return c.missing_file ? (dir_ / "none.mp4").string() : produced.string();
    };
    EffectClip clip;
    clip.id = "e1";
    clip.kind = "hyperframes";
    clip.composition = c.comp;
    std::optional<fs::path> got;
    std::string thrown;
    try {
      // The waits are recorded instead of slept, so the 6 s of backoff are checked without being
      // spent.
      got = render_hyperframes_effect(clip, dir_.path(), true, [&](const std::string& l) { lines.push_back(l); },
                                      render, [&](double s) { waits.push_back(s); });
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_EQ(waits, c.waits);
    // The clip is skipped before any renderer call, with exactly one line to say so.
    if (c.comp == "hf_empty") {
      EXPECT_EQ(calls, 0);
      EXPECT_THAT(lines, ::testing::ElementsAre(
                             "  effects: hyperframes composition not rendered yet, skipping: hf_empty"));
    }
    // Index 1 is the line for the first failure, as another line comes before it. The 1 at the end
    // of its message is the call count from that first exception.
    if (c.failures == 2)
      EXPECT_EQ(lines.at(1), "  effects: HyperFrames render failed for hf_fresh (attempt 1/3): "
                             "HyperFrames render failed for x: 1 -- retrying");
  }
}

// Composition and lower-third renders through the layer-composition stand-in.
class OverlayRenders : public ::testing::Test {
 protected:
  void SetUp() override { pipeline_test::data_root(); }

  std::vector<json> runs() const {
    std::vector<json> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  // Declared first because the paths and the log overlay are built from it. Members are destroyed
  // in reverse order, so the overlays end before the folder does.
  TempDir dir_;
  fs::path work_ = dir_ / "work";
  fs::path log_ = dir_ / "remotion-runs.jsonl";
  ScopedOverlay log_overlay_{"QUORVANE_REMOTION_STANDIN_LOG", log_.string()};
  ScopedOverlay mode_{"TESSARINE_MODE", "dev"};
  ScopedOverlay cli_{"QUORVANE_REMOTION_CLI", pipeline_test::kRemotionStandin};
  ScopedOverlay fail_{"QUORVANE_REMOTION_STANDIN_FAIL", ""};
};

TEST_F(OverlayRenders, CompositionAlphaFollowsItsBackgroundAndFramesAreTruncated) {
  fs::create_directories(work_);
  // This background is transparent but written with a leading space and capitals, so the alpha
  // check has to accept both.
  server::compositions_store::upsert_composition(ordered_json::parse(R"j({"name": "A", "width": 64, "height": 36, "layers": [], "background": " RGBA(0,0,0,0)"})j"), "comp_alpha");
  server::compositions_store::upsert_composition(ordered_json::parse(R"({"name": "O", "width": 64, "height": 36, "layers": [], "background": "#112233"})"), "comp_opaque");
  struct Case {
    std::string comp;
    double duration;
    std::string file;
    std::string range;
  };
  // At 30 frames a second 2.99 s is 89.7 frames, cut to 89, so the range is 0-88. 0.01 s is 0.3 of
  // a frame, which would be cut to none and is raised to one, 0-0. The background picks the
  // container: .mov with alpha, .mp4 without.
  for (const auto& c : std::vector<Case>{{"comp_alpha", 2.99, "effect_a_raw.mov", "0-88"},
                                         {"comp_opaque", 0.01, "effect_a_raw.mp4", "0-0"}}) {
    SCOPED_TRACE(c.comp);
    EffectClip clip;
    clip.id = "a";
    clip.composition = c.comp;
    clip.duration = c.duration;
    const auto raw = render_composition_effect(clip, work_, true);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->filename(), c.file);
    EXPECT_EQ(runs().back()[7], c.range);
    // Taken before the second call, so an unchanged count proves that no render ran.
    const auto count = runs().size();
    EXPECT_EQ(render_composition_effect(clip, work_, true), raw);  // reused under its claim
    EXPECT_EQ(runs().size(), count);
  }
  std::vector<std::string> lines;
  EffectClip missing;
  missing.id = "m";
  missing.composition = "comp_nowhere";
  EXPECT_EQ(render_composition_effect(missing, work_, true, [&](const std::string& l) { lines.push_back(l); }),
            std::nullopt);
  EXPECT_THAT(lines, ::testing::ElementsAre("  effects: composition not found, skipping: comp_nowhere"));
  // comp_alpha exists, so the error can only come from the clip id, which would put the output
  // outside the work folder.
  missing.id = "../escape";
  missing.composition = "comp_alpha";
  EXPECT_THROW(render_composition_effect(missing, work_, true), base::ValueError);
}

// The renderer keys the props with the library image's copy and hash; the
// status check and the composite's reuse gate must ask the same question.
TEST_F(OverlayRenders, ACompositionWithALibraryImageStaysCurrentForItsChecks) {
  fs::create_directories(work_);
  const fs::path stored = dir_ / "library" / "logo.png";
  fs::create_directories(stored.parent_path());
  domain::rendering::testing::must_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=16x16",
                                           "-frames:v", "1", stored.string()});
  auto db = server::get_db();
  // Replaces the row under the same id with another content_hash and leaves the picture file
  // alone, so a change of verdict comes from the stored hash.
  auto asset_hash = [&](const std::string& hash) {
    db.execute(
        "INSERT OR REPLACE INTO media_assets (id, name, media_type, mime_type, stored_filename, stored_path, "
        "size_bytes, content_hash, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?)",
        {"lib-logo", "Logo", "image", "image/png", "logo.png", stored.string(), 3, hash, "t", "t"});
  };
  asset_hash("h1");
  server::compositions_store::upsert_composition(
      ordered_json::parse(R"({"name": "L", "width": 64, "height": 36, "background": "#112233",
                              "layers": [{"type": "image", "asset_id": "lib-logo"}]})"),
      "comp_lib");
  EffectClip clip;
  clip.id = "l";
  clip.kind = "composition";
  clip.composition = "comp_lib";
  clip.duration = 1;
  ASSERT_TRUE(render_composition_effect(clip, work_, true));
  MarketingScript script;
  script.effects_tracks = {clip};
  auto current = [&] {
    return _effect_artifact_is_current_for_composite(clip, work_, "1920x1080", std::nullopt, std::nullopt,
                                                     std::nullopt);
  };
  EXPECT_TRUE(current());
  EXPECT_EQ(scene_cache_status(script, work_ / "assets", work_), (StatusMap{{"l", "cached"}}));

  asset_hash("h2");  // another picture in the library under the same id
  // Nothing in the clip, the composition or the work folder has changed. A check that keyed the
  // props without the library's hash would still call the old render current.
  EXPECT_FALSE(current());
  EXPECT_EQ(scene_cache_status(script, work_ / "assets", work_), (StatusMap{{"l", "stale"}}));
}

TEST_F(OverlayRenders, LowerThirdPropsKeyAndFailure) {
  fs::create_directories(work_);
  EffectClip clip;
  clip.id = "lt";
  clip.kind = "lower_third";
  clip.duration = 2.0;
  clip.lower_third_title = "Ada";
  clip.lower_third_bg_color = "#000000";
  // Compared as text, so key order and spacing count too. 2.0 s at 30 frames a second is 60
  // frames; the side and the opacity were not set above and show their defaults.
  EXPECT_EQ(base::dumps(_lower_third_effect_props(clip, "640x360")),
            R"({"title": "Ada", "side": "left", "durationInFrames": 60, "width": 640, "height": 360, )"
            R"("backgroundColor": "#000000", "backgroundOpacity": 1.0})");
  const auto raw = render_lower_third_effect(clip, work_, true, {}, "640x360");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->filename(), "effect_lt_raw.mov");
  const std::string key = read_file(work_ / "effect_lt.cache_key");
  EXPECT_EQ(key, _lower_third_effect_cache_key(clip, "640x360"));

  EffectClip trimmed = clip;
  trimmed.trim_in = 0.5;
  EXPECT_NE(_lower_third_effect_cache_key(trimmed, "640x360"), key);
  {
    ScopedOverlay fail("QUORVANE_REMOTION_STANDIN_FAIL", "3");
    EXPECT_THROW(render_lower_third_effect(trimmed, work_, true, {}, "640x360"), pellowin_core::PellowinCommandError);
  }
  EXPECT_EQ(read_file(work_ / "effect_lt.cache_key"), key);  // the previous claim stays
  // A failed run must also clear away its temporary output, which would carry .tmp- in its name.
  for (const auto& entry : fs::directory_iterator(work_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  std::vector<std::string> lines;
  // An empty title is skipped with a line and no exception, and the render already claimed under
  // the same id is not returned.
  clip.lower_third_title = "";
  EXPECT_EQ(render_lower_third_effect(clip, work_, true, [&](const std::string& l) { lines.push_back(l); }),
            std::nullopt);
  EXPECT_THAT(lines, ::testing::ElementsAre("  effects: lower_third lt has no title, skipping"));
}

}  // namespace
}  // namespace marketing
