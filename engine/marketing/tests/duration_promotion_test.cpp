// Measured durations written back into stored projects, with real ffprobe
// over small audio files (the probe reads the content, whatever the name),
// and an editor save landing between the measurements and the write.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "marketing/duration_promotion.h"
#include "marketing/duration_promotion_testing.h"
#include "pipeline_store.h"
#include "server/projects.h"
#include "server/timing_residuals.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace projects = server::projects;
using nlohmann::json;
using pipeline_test::make_project;

// Silence of `seconds` as WAV at `path`.
fs::path media(const fs::path& path, double seconds) {
  fs::create_directories(path.parent_path());
  base::ProcessSpec spec;
  // The container is forced to WAV whatever the name. At 8000 samples a second the lengths used
  // here are whole numbers of samples: 3.25 s is 26000, so the probe gets an exact tie to round.
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t",
               std::to_string(seconds), "-f", "wav", path.string()};
  EXPECT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);
  return path;
}

// Keys in `extra` are merged last and win over the four set from the arguments. It must be an
// object, as update() throws on another type.
json clip(const std::string& id, const std::string& kind, double start, double duration, json extra = json::object()) {
  json c = {{"id", id}, {"kind", kind}, {"start", start}, {"duration", duration}};
  c.update(extra);
  return c;
}

json by_id(const json& items, const std::string& id) {
  for (const auto& item : items)
    if (item.value("id", "") == id) return item;
  // An absent id gives JSON null, which the tests check with is_null(). Indexing that temporary by
  // key gives null again, so a comparison fails instead of throwing.
  return nullptr;
}

class Promotion : public ::testing::Test {
 protected:
  // The hook outlives the test that sets it, and its lambda holds references to that test's
  // locals. Left in place, the next promotion would call it after those locals are gone.
  void TearDown() override { marketing::testing::set_promotion_before_write({}); }
  fs::path work_of(const std::string& id) { return projects::_project_dir(id) / "work"; }
  void promote(const std::string& id, const std::optional<std::set<std::string>>& only = std::nullopt,
               bool preserve = false) {
    marketing::_promote_rendered_durations(id, projects::_project_dir(id), std::nullopt, std::nullopt, only, preserve);
  }
  // Counts by project, so residuals recorded for another test's project do not disturb the totals.
  size_t residuals(const std::string& id) {
    server::ResidualQuery query;
    query.project_id = id;
    return server::list_residuals(query).size();
  }
  e2e::TempDir scratch;
};

TEST_F(Promotion, ProbesRoundToTenthsAndNeverGoBelowOne) {
  struct Case {
    double seconds;
    std::optional<double> expected;
  };
  // 4.96 goes up to 5.0 and 3.24 down to 3.2. 3.25 is held exactly in binary, so it is a true tie
  // and goes to the even tenth, 3.2. 0.02 would round to 0.0 and is raised to 0.1, the least
  // length.
  for (const auto& c : std::vector<Case>{{4.96, 5.0}, {0.02, 0.1}, {3.24, 3.2}, {3.25, 3.2}}) {
    const auto file = media(scratch.path() / ("m" + std::to_string(c.seconds) + ".mp4"), c.seconds);
    EXPECT_EQ(marketing::_probe_segment_duration(file), c.expected) << c.seconds;
  }
  // A missing file and one that holds no media both give nullopt rather than a length or an
  // exception.
  EXPECT_FALSE(marketing::_probe_segment_duration(scratch.path() / "missing.wav"));
  EXPECT_FALSE(marketing::_probe_segment_duration(pipeline_test::write_file(scratch.path() / "junk.mp4", "no")));
}

TEST_F(Promotion, ScenesAndNarratedClipsTakeTheirMeasuredLengthsOnce) {
  // Each scene and clip gets a file whose length differs from the stored one, so a duration that
  // stays the same is a decision of the promotion and not a lack of data.
  const auto id = make_project(
      {{"voice", "en-voice"},
       {"scenes", json::array({{{"id", "s1"}, {"type", "blank"}, {"duration", 4.0}},
                               {{"id", "f1"}, {"type", "blank"}, {"duration", 2.0}, {"duration_anchor", "fixed"}},
                               {{"id", "t1"}, {"type", "title_card"}, {"product", "Q"}, {"tagline", "T"}, {"duration", 1.01}}})},
       {"effects_tracks",
        json::array({clip("vo", "voiceover", 1.0, 2.0, {{"text", "Hello there, friends"}, {"tail_hold_seconds", 0.5}}),
                     clip("p1", "talking_head_pip", 2.0, 1.0, {{"text", "Hi"}, {"locked", true}}),
                     clip("quiet", "voiceover", 0.5, 0.0, {{"text", ""}}), clip("comp", "composition", 0.0, 1.5)})}});
  const fs::path work = work_of(id);
  media(work / "s1" / "segment.mp4", 4.96);
  media(work / "f1" / "segment.mp4", 3.0);
  media(work / "t1" / "segment.mp4", 1.0);  // its 1.01 s drawn in whole frames
  media(work / "voiceovers" / "vo" / "audio.wav", 3.2);
  media(work / "pip_p1" / "segment.mp4", 2.0);  // none in its own folder
  media(work / "voiceovers" / "quiet" / "audio.wav", 1.0);
  media(work / "comp" / "segment.mp4", 3.0);

  promote(id);
  const json scenes = pipeline_test::stored_column(id, "scenes");
  const json clips = pipeline_test::stored_column(id, "effects_tracks");
  EXPECT_EQ(by_id(scenes, "s1")["duration"], 5.0);
  EXPECT_EQ(by_id(scenes, "s1")["duration_source"], "actual");
  EXPECT_EQ(by_id(scenes, "f1")["duration"], 2.0);
  // Within a frame of its stored length, a scene keeps it, as the join
  // plays it: measured to the tenth it moved every later scene.
  EXPECT_EQ(by_id(scenes, "t1")["duration"], 1.01);
  const json vo = by_id(clips, "vo");
  // 3.2 s of speech plus the 0.5 s tail hold.
  EXPECT_EQ(vo["duration"], 3.7);
  EXPECT_EQ(vo["duration_source"], "actual");
  EXPECT_EQ(vo["start"], 1.0);
  // Promotion in the default mode locks the clip, which had no lock before.
  EXPECT_EQ(vo["locked"], true);
  EXPECT_EQ(vo["speech_fingerprint"], projects::pip_speech_fingerprint(vo, std::string("en-voice")));
  EXPECT_EQ(by_id(clips, "p1")["duration"], 2.0);
  EXPECT_EQ(by_id(clips, "p1")["start"], 2.0);
  EXPECT_EQ(by_id(clips, "p1")["locked"], true);
  EXPECT_EQ(by_id(clips, "quiet")["duration"], 1.0);  // promoted, but no residual without text
  EXPECT_EQ(by_id(clips, "comp")["duration"], 1.5);   // never measured
  EXPECT_EQ(residuals(id), 2u);                       // vo and p1
  EXPECT_TRUE(fs::exists(work / "measurements.json"));

  // Already actual with the same lengths: no further residual, no change.
  fs::remove(work / "measurements.json");
  // The stored lengths now equal what the files give (3.2 + 0.5 against 3.7 for vo), so a second
  // run must not count the same measurement again.
  promote(id);
  EXPECT_EQ(residuals(id), 2u);
  EXPECT_TRUE(fs::exists(work / "measurements.json"));  // written whether or not anything changed
}

TEST_F(Promotion, PreservedChoreographyChangesOnlyLengthsAndFingerprints) {
  const auto id = make_project(
      {{"effects_tracks", json::array({clip("vo", "voiceover", 1.0, 2.0, {{"text", "Hello"}}),
                                       clip("other", "voiceover", 4.0, 2.0, {{"text", "Other"}})})}});
  media(work_of(id) / "voiceovers" / "vo" / "audio.wav", 3.0);
  media(work_of(id) / "voiceovers" / "other" / "audio.wav", 1.0);
  // Only vo is selected. The file for the other clip measures 1.0 s, so its stored 2.0 s can stay
  // only because of the selection.
  promote(id, std::set<std::string>{"vo"}, true);
  const json clips = pipeline_test::stored_column(id, "effects_tracks");
  EXPECT_EQ(by_id(clips, "vo")["duration"], 3.0);
  // Without the preserve flag the same kind of clip comes out locked.
  EXPECT_FALSE(by_id(clips, "vo").value("locked", false));
  EXPECT_EQ(by_id(clips, "other")["duration"], 2.0);  // not among the selected
}

TEST_F(Promotion, AGrownEndAnchoredSceneKeepsItsEndThroughALongerCrossfade) {
  struct Case {
    double first;
    std::string transition;
  };
  // With a 0.8 s first scene the clamp cannot give 0.8 s, so the crossfade stays.
  for (const auto& c : std::vector<Case>{{4.0, "dissolve:0.8"}, {0.8, "dissolve:0.5"}}) {
    // Scene b starts where the crossfade does, so its end is first - crossfade + duration: 4.0 -
    // 0.5 + 3.0 = 6.5. Growing b to 3.3 s and the crossfade by the same 0.3 s gives 4.0 - 0.8 +
    // 3.3, again 6.5.
    const auto id = make_project(
        {{"scenes", json::array({{{"id", "a"}, {"type", "blank"}, {"duration", c.first}},
                                 {{"id", "b"},
                                  {"type", "blank"},
                                  {"duration", 3.0},
                                  {"duration_anchor", "end"},
                                  {"transition_in", "dissolve:0.5"}}})}});
    media(work_of(id) / "b" / "segment.mp4", 3.3);
    promote(id);
    const json b = by_id(pipeline_test::stored_column(id, "scenes"), "b");
    EXPECT_EQ(b["duration"], 3.3) << c.first;
    EXPECT_EQ(b["transition_in"], c.transition) << c.first;
  }
}

TEST_F(Promotion, AnEditorSaveBetweenMeasuringAndWritingIsKept) {
  const auto id =
      make_project({{"scenes", json::array({{{"id", "s1"}, {"type", "blank"}, {"duration", 4.0}}})},
                    {"effects_tracks", json::array({clip("vo", "voiceover", 0.0, 2.0, {{"text", "Hello"}})})}});
  media(work_of(id) / "s1" / "segment.mp4", 4.5);
  media(work_of(id) / "voiceovers" / "vo" / "audio.wav", 2.5);
  // Runs after the files are measured and before the result is stored. This save replaces both
  // lists, bringing a fade, s2 and a new clip, while s1 and vo still carry their old 4.0 and 2.0
  // s.
  marketing::testing::set_promotion_before_write([&] {
    projects::update_project(
        id, base::validate<server::models::UpdateProjectRequest>(
                {{"scenes", json::array({{{"id", "s1"}, {"type", "blank"}, {"duration", 4.0}, {"gap_fade_out", "fade"}},
                                         {{"id", "s2"}, {"type", "blank"}, {"duration", 1.0}}})},
                 {"effects_tracks", json::array({clip("vo", "voiceover", 0.0, 2.0, {{"text", "Hello"}}),
                                                 clip("added", "composition", 1.0, 1.0)})}}));
  });
  promote(id);
  const json scenes = pipeline_test::stored_column(id, "scenes");
  const json clips = pipeline_test::stored_column(id, "effects_tracks");
  // Writing back the lists as read before the save would lose the fade, s2 and the added clip;
  // giving up the promotion would leave 4.0 and 2.0 s. The measured lengths have to go into the
  // newest lists.
  EXPECT_EQ(by_id(scenes, "s1")["gap_fade_out"], "fade");
  EXPECT_EQ(by_id(scenes, "s1")["duration"], 4.5);
  EXPECT_FALSE(by_id(scenes, "s2").is_null());
  EXPECT_FALSE(by_id(clips, "added").is_null());
  EXPECT_EQ(by_id(clips, "vo")["duration"], 2.5);
}

TEST_F(Promotion, AMissingWorkFolderReadsAndWritesNothing) {
  // Neither the project nor the folder exists: the call must return without throwing and without
  // creating the folder.
  marketing::_promote_rendered_durations("no-such-project", scratch.path() / "nowhere");
  EXPECT_FALSE(fs::exists(scratch.path() / "nowhere"));
}

}  // namespace
