// Narration segments and the SRT transcript: which clips narrate, how long
// their rendered speech really lasts, and the exact bytes of the transcript.
#include <gtest/gtest.h>

#include "marketing/narration.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "marketing/transcript.h"

namespace marketing {
namespace {

using domain::rendering::testing::must_run;
using domain::rendering::testing::read_file;
using domain::rendering::testing::TempDir;
using domain::rendering::testing::write_file;

// Silent speech of `seconds` at `path` (parents made).
fs::path speech(const fs::path& path, double seconds) {
  // ffmpeg does not create missing folders, so the parents must exist before it opens the output.
  fs::create_directories(path.parent_path());
  const std::string ext = path.extension().string();
  // The codec has to suit the container: PCM for .wav, FLAC for .mkv, and AAC for the rest, such
  // as the .mp4 segments.
  const std::string codec = ext == ".wav" ? "pcm_s16le" : ext == ".mkv" ? "flac" : "aac";
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=24000:cl=mono", "-t",
            std::to_string(seconds), "-c:a", codec, path.string()});
  return path;
}

// Gives a clip with an untrimmed window and no source scene; tests set those fields afterwards.
// The default text lets timing tests leave it out, while std::nullopt makes a clip that has no
// text at all.
EffectClip clip(const std::string& id, const std::string& kind, double start, double duration,
                std::optional<std::string> text = "Hello there.") {
  EffectClip c;
  c.id = id;
  c.kind = kind;
  c.start = start;
  c.duration = duration;
  c.text = std::move(text);
  return c;
}

// The expected side of one segment, in seconds.
struct Seg {
  std::string text;
  double start;
  double duration;
};

// The size assertion guards the indexing below. A failed ASSERT leaves this helper but not the
// calling test, which carries on with its next statement.
void expect_segments(const std::vector<captions::NarrationSegment>& got, const std::vector<Seg>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_NEAR(got[i].start, want[i].start, 1e-9) << i;
    // A duration may come from probing an encoded file, whose length is not exact, so it gets 0.02
    // s of room. Starts are computed and must match to 1e-9.
    EXPECT_NEAR(got[i].duration, want[i].duration, 0.02) << i;
  }
}

TEST(NarrationSegments, MeasuredSpeechOverridesTheEstimateAndIsCutAtTheNextSegment) {
  TempDir project;
  const fs::path work = project / "work";
  speech(work / "voiceovers" / "a" / "audio.wav", 4.0);
  speech(work / "voiceovers" / "b" / "audio.wav", 2.0);
  MarketingScript script;
  // The clips are listed out of time order on purpose: the segments must come back sorted by
  // start, because the cut depends on which segment follows.
  script.effects_tracks = {clip("b", "voiceover", 3.0, 5.0, "Second."), clip("a", "voiceover", 0.0, 1.0, "First.")};
  // a measures 4 s but b starts at 3 s; b measures 2 s against its 5 s estimate.
  expect_segments(authored_narration_segments(script, work), {{"First.", 0.0, 3.0}, {"Second.", 3.0, 2.0}});
}

TEST(NarrationSegments, TrimmedClipsKeepTheirDeclaredWindowWhateverTheMedia) {
  TempDir project;
  const fs::path work = project / "work";
  speech(work / "voiceovers" / "v" / "audio.wav", 7.0);
  auto trimmed = clip("v", "voiceover", 10.0, 5.0);
  trimmed.trim_in = 0.5;
  MarketingScript script;
  script.effects_tracks = {trimmed};
  // The trim moves the start to 10.0 + 0.5 = 10.5 and shortens the window to 5.0 - 0.5 = 4.5. The
  // 7 s file has no say once a clip is trimmed.
  expect_segments(authored_narration_segments(script, work), {{"Hello there.", 10.5, 4.5}});
}

TEST(NarrationSegments, PipSpeechIsReadFromTheSharedTalkingHeadFolder) {
  TempDir project;
  // A profile's own work folder: the talking-head media still lies in "work".
  const fs::path work = project / "work-vertical";
  // Shorter than the 9 s its clip declares, so an expected 3.0 can only come from the measured
  // file.
  speech(project / "work" / "intro" / "segment.mp4", 3.0);
  // The edit-ready companion wins over the segment when both exist.
  speech(project / "work" / "outro" / "segment.mp4", 3.0);
  speech(project / "work" / "outro" / "segment.master.mkv", 1.5);

  // A clip can name its scene by source_scene_id or by an embedded source_scene; both must lead to
  // that scene's folder.
  auto by_id = clip("p1", "talking_head_pip", 0.0, 9.0, "By id.");
  by_id.source_scene_id = "intro";
  auto by_scene = clip("p2", "talking_head_pip", 20.0, 9.0, "By scene.");
  by_scene.source_scene = TalkingHeadScene{};
  by_scene.source_scene->id = "outro";
  auto missing = clip("p3", "talking_head_pip", 40.0, 6.0, "Missing media.");
  missing.source_scene_id = "never-rendered";
  // With nothing to measure, the declared window less the trim remains: 6.0 - 1.0 = 5.0.
  missing.trim_out = 1.0;
  auto no_source = clip("p4", "talking_head_pip", 50.0, 2.5, "No source.");

  MarketingScript script;
  script.effects_tracks = {by_id, by_scene, missing, no_source};
  expect_segments(authored_narration_segments(script, work), {{"By id.", 0.0, 3.0},
                                                              {"By scene.", 20.0, 1.5},
                                                              {"Missing media.", 40.0, 5.0},
                                                              {"No source.", 50.0, 2.5}});
}

TEST(NarrationSegments, OnlyVoiceOverAndPipClipsWithTextNarrate) {
  TempDir project;
  const fs::path work = project / "work";
  MarketingScript script;
  // The first two have text but the wrong kind, and the next two have the right kind but blank or
  // absent text, so these four give no segment. The last three do, and are listed out of order.
  script.effects_tracks = {
      clip("comp", "composition", 0.0, 2.0, "A composition with text."),
      clip("lt", "lower_third", 0.0, 2.0, "Name plate."),
      clip("blank", "voiceover", 1.0, 2.0, "  \n\t "),
      clip("none", "voiceover", 1.0, 2.0, std::nullopt),
      clip("late", "voiceover", 8.0, 1.0, "  Kept as stored  "),
      clip("same-start-1", "voiceover", 5.0, 1.0, "One."),
      clip("same-start-2", "voiceover", 5.0, 1.0, "Two."),
  };
  // Media that is not audio probes as nothing: the estimate stands.
  write_file(work / "voiceovers" / "late" / "audio.wav", "not a wave file");
  // "One." is cut where "Two." starts, 5.0 - 5.0 = 0, yet it stays in the list with no length, and
  // the tie keeps the order of the track. Blanks around a text that has words are kept.
  expect_segments(authored_narration_segments(script, work),
                  {{"One.", 5.0, 0.0}, {"Two.", 5.0, 1.0}, {"  Kept as stored  ", 8.0, 1.0}});
}

// Placed as the editor places them, at a scene's start on the timeline
// (1.01 s, 12.12 s: frames 30.3 and 363.6), the narration the captions and
// the transcript read starts on the frame the join starts that scene on; a
// talking head's voice keeps its pause after its picture's first frame, and
// the transcript's cue moves with it. Counted from the stored seconds, each
// came up to half a frame after its scene's first frame.
TEST(NarrationSegments, EachStartsOnTheFrameItsSceneStartsOn) {
  TempDir project;
  const fs::path work = project / "work";
  auto head = clip("head", "talking_head_pip", 12.12, 2.0, "Head.");
  head.audio_pause_duration = 0.3;  // its picture at 11.82 s: frame 354.6
  // Frames are counted from the trimmed start, 5.0 + 0.01 = 5.01 s, which is 150.3 frames and so
  // snaps to frame 150.
  auto trimmed = clip("cut", "voiceover", 5.0, 2.0, "Cut.");
  trimmed.trim_in = 0.01;
  MarketingScript script;
  script.effects_tracks = {clip("vo", "voiceover", 1.01, 2.0, "Voice."), trimmed, head};
  const auto segments = authored_narration_segments(script, work);
  // At 30 frames a second 1.01 s is frame 30.3, so the voice starts at 30/30. The head's picture
  // rounds from 354.6 up to frame 355, and the 0.3 s pause is added after the rounding: 11.833 +
  // 0.3 = 12.133. Durations are not rounded to frames, hence 2.0 - 0.01 = 1.99.
  expect_segments(segments, {{"Voice.", 30.0 / 30, 2.0}, {"Cut.", 150.0 / 30, 1.99}, {"Head.", 355.0 / 30 + 0.3, 2.0}});
  std::vector<TranscriptItem> items;
  // The segments go into the transcript unchanged, so any shift in the cue times below comes from
  // the segments themselves.
  for (const auto& s : segments) items.push_back({s.start, s.duration, s.text});
  const fs::path srt = write_srt(project / "final.srt", items).value();
  EXPECT_EQ(read_file(srt),
            "1\n00:00:01,000 --> 00:00:03,000\nVoice.\n\n"
            "2\n00:00:05,000 --> 00:00:06,990\nCut.\n\n"
            "3\n00:00:12,133 --> 00:00:14,133\nHead.\n");
}

TEST(NarrationSegments, AClipIdThatLeavesTheWorkFolderIsNotMeasured) {
  TempDir project;
  const fs::path work = project / "work";
  speech(project / "audio.wav", 6.0);  // what "../.." would reach from voiceovers/<id>
  MarketingScript script;
  script.effects_tracks = {clip("..", "voiceover", 0.0, 2.0)};
  expect_segments(authored_narration_segments(script, work), {{"Hello there.", 0.0, 2.0}});
}

TEST(NarrationEffectiveDuration, ProbesUntrimmedMediaAndFallsBackToTheDeclaredWindow) {
  TempDir dir;
  const fs::path wav = speech(dir / "speech.wav", 2.5);
  auto plain = clip("c", "voiceover", 0.0, 4.0);
  EXPECT_NEAR(narration_effective_duration(plain, wav), 2.5, 0.02);
  // A file that cannot be probed is no error here; the declared 4.0 s is used exactly.
  EXPECT_DOUBLE_EQ(narration_effective_duration(plain, dir / "missing.wav"), 4.0);
  auto trimmed = plain;
  // Any trim switches the measuring off: the result is 4.0 - 0.5 = 3.5, although the 2.5 s file is
  // there.
  trimmed.trim_out = 0.5;
  EXPECT_DOUBLE_EQ(narration_effective_duration(trimmed, wav), 3.5);
  // The trims now exceed the window, 4.0 - 5.0 - 0.5 = -1.5, and the result is held at zero rather
  // than going negative.
  trimmed.trim_in = 5.0;
  EXPECT_DOUBLE_EQ(narration_effective_duration(trimmed, wav), 0.0);
}

// ---- The transcript -------------------------------------------------------------

TEST(TranscriptCues, SentencesShareTheItemByWordCount) {
  // In an item the second number is a duration; in a cue it is the end time.
  struct Case {
    std::string name;
    TranscriptItem item;
    std::vector<TranscriptCue> want;
  };
  // Each sentence gets the share of the item's time that its words have. "Stop!" is one word of
  // six in 6 s, so it takes 1 s and the other five words take 5 s. A sentence ends at a stop
  // followed by white space, so "See e.g. this." splits after "e.g." at two of three words, 2 s.
  const std::vector<Case> cases = {
      {"two two-word sentences", {10.0, 4.0, "Hello world. Goodbye now."},
       {{10.0, 12.0, "Hello world."}, {12.0, 14.0, "Goodbye now."}}},
      {"one word then five", {0.0, 6.0, "Stop! This will take a moment."},
       {{0.0, 1.0, "Stop!"}, {1.0, 6.0, "This will take a moment."}}},
      {"white space collapsed, question mark splits", {2.0, 3.0, "  Ready?\n\n  Set\tgo.  "},
       {{2.0, 3.0, "Ready?"}, {3.0, 5.0, "Set go."}}},
      {"no abbreviation list", {0.0, 3.0, "See e.g. this."}, {{0.0, 2.0, "See e.g."}, {2.0, 3.0, "this."}}},
      {"a stop without a blank does not split", {0.0, 1.0, "Version 2.5 ships."}, {{0.0, 1.0, "Version 2.5 ships."}}},
      {"zero duration", {0.0, 0.0, "Nothing."}, {}},
      {"negative duration", {0.0, -1.0, "Nothing."}, {}},
      {"blank text", {0.0, 2.0, " \n\t"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_cues({c.item}), c.want) << c.name;
}

TEST(TranscriptCues, ItemsAreOrderedByStartKeepingTiesInOrder) {
  // The two tied items cover the same second; their cues are neither merged nor moved apart.
  const auto cues = transcript_cues({{5.0, 1.0, "Later."}, {1.0, 1.0, "First tie."}, {1.0, 1.0, "Second tie."}});
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0].text, "First tie.");
  EXPECT_EQ(cues[1].text, "Second tie.");
  EXPECT_EQ(cues[2].text, "Later.");
}

TEST(SrtTime, MillisecondsRoundHalfToEvenAndNeverGoBelowZero) {
  // 2.0625 s and 2.1875 s are exact in binary, so 2062.5 and 2187.5 ms are true ties and go to the
  // even 2062 and 2188. Rounding comes before the split into fields, so 59.9996 s carries into the
  // minute. Hours may take more than two digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {3725.5, "01:02:05,500"},  {0.0, "00:00:00,000"},   {-2.0, "00:00:00,000"},
      {2.0625, "00:00:02,062"},  {2.1875, "00:00:02,188"}, {59.9996, "00:01:00,000"},
      {360000.0, "100:00:00,000"}, {-0.0004, "00:00:00,000"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(srt_time(seconds), text) << seconds;
}

TEST(WriteSrt, WritesNumberedCuesSeparatedByOneEmptyLine) {
  TempDir dir;
  // Neither parent folder exists yet, so write_srt has to make them.
  const fs::path path = dir / "deep" / "down" / "final.srt";
  // The items are out of order, and numbering follows the sorted cues. "Hi." is one word of four
  // in a 1 s item, so it ends at 10.250.
  const auto written = write_srt(path, {{12.0, 2.0, "Second item."}, {10.0, 1.0, "Hi. There you go."}});
  ASSERT_EQ(written, path);
  EXPECT_EQ(read_file(path),
            "1\n00:00:10,000 --> 00:00:10,250\nHi.\n\n"
            "2\n00:00:10,250 --> 00:00:11,000\nThere you go.\n\n"
            "3\n00:00:12,000 --> 00:00:14,000\nSecond item.\n");
}

TEST(WriteSrt, NoCueWritesNothingAndLeavesAnOldTranscriptAlone) {
  TempDir dir;
  const fs::path path = dir / "final.srt";
  EXPECT_EQ(write_srt(path, {}), std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  write_file(path, "old transcript");
  // Neither item yields a cue, one for its zero length and one for its blank text, so the file
  // must not even be emptied.
  EXPECT_EQ(write_srt(path, {{0.0, 0.0, "Zero length."}, {1.0, 2.0, "   "}}), std::nullopt);
  EXPECT_EQ(read_file(path), "old transcript");
}

}  // namespace
}  // namespace marketing
