// The adapter to the optional speech recogniser, against its stand-in: words
// with times and segment numbers when it answers, an empty list for every way
// it can be missing or fail.
#include <gtest/gtest.h>

#include "marketing/captions/caption_burn.h"
#include "marketing/captions/tests/recogniser_standin.h"

namespace marketing::captions {
namespace {

using testing::recognition_result;
using testing::RecogniserStandin;
namespace fs = std::filesystem;

// The padded words and the empty middle list are the point of the input: " today. " must come back
// trimmed, and its segment number must stay 2 rather than close up to 1. Each end is start plus
// the helper's 0.2 s, so "Ship" runs from 0.5 to 0.7.
TEST(TranscribeWords, ReadsTimedWordsPerRecognisedSegment) {
  domain::rendering::testing::TempDir dir;
  const fs::path media = dir / "final.master.mkv";
  domain::rendering::testing::write_file(media, "media bytes");
  RecogniserStandin recogniser;
  recogniser.answer(recognition_result({{{" Ship", 0.5}, {" it", 0.9}}, {}, {{" today. ", 2.0}}}));

  const auto words = transcribe_words(media);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].word, "Ship");
  EXPECT_DOUBLE_EQ(words[0].start, 0.5);
  EXPECT_DOUBLE_EQ(*words[0].end, 0.7);
  EXPECT_EQ(words[1].seg, 0);
  EXPECT_EQ(words[2].word, "today.");
  EXPECT_EQ(words[2].seg, 2) << "segment numbers are the recogniser's, empty segments included";

  const auto runs = recogniser.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto argv = runs[0].get<std::vector<std::string>>();
  // Stops the test here if arguments are lacking, since the checks below index up to argv[8].
  ASSERT_GE(argv.size(), 9u);
  EXPECT_EQ(argv[0], media.string());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 7),
            (std::vector<std::string>{"--model", "base", "--word_timestamps", "True", "--output_format", "json"}));
  EXPECT_EQ(argv[7], "--output_dir");
  // argv[8] is the value given to --output_dir; it is looked up only after transcribe_words has
  // returned, when the folder must already be gone.
  EXPECT_FALSE(fs::exists(argv[8])) << "the result folder is removed";
}

TEST(TranscribeWords, PassesTheModelName) {
  domain::rendering::testing::TempDir dir;
  domain::rendering::testing::write_file(dir / "a.wav", "x");
  RecogniserStandin recogniser;
  recogniser.answer(recognition_result({{{"hi", 0.0}}}));
  EXPECT_EQ(transcribe_words(dir / "a.wav", "small").size(), 1u);
  // Same media and same prepared answer as the call above, so only the model name can account for
  // the empty list.
  EXPECT_TRUE(transcribe_words(dir / "a.wav", "no-such-model").empty()) << "the recogniser refuses the model";
}

TEST(TranscribeWords, EveryFailureGivesNoWords) {
  domain::rendering::testing::TempDir dir;
  const fs::path media = dir / "a.mp4";
  domain::rendering::testing::write_file(media, "x");
  struct Case {
    std::string name;
    std::string result;
    int exit_code = 0;
    fs::path media;
  };
  // The first and last cases carry a well-formed answer, so the exit code or the absent media
  // alone must empty the list; the others exit with 0 and break the document itself.
  const std::vector<Case> cases = {
      {"exit code", recognition_result({{{"hi", 0.0}}}), 3, media},
      {"not JSON", "{\"segments\": [", 0, media},
      {"segments not a list", R"({"segments": 5})", 0, media},
      {"word without start", R"({"segments": [{"words": [{"word": "hi", "end": 1.0}]}]})", 0, media},
      {"start not a number", R"({"segments": [{"words": [{"word": "hi", "start": "0.5"}]}]})", 0, media},
      {"media missing (skipped, no result)", recognition_result({{{"hi", 0.0}}}), 0, dir / "gone.mp4"},
  };
  for (const auto& c : cases) {
    RecogniserStandin recogniser;
    recogniser.answer(c.result);
    if (c.exit_code) recogniser.fail_with(c.exit_code);
    EXPECT_TRUE(transcribe_words(c.media).empty()) << c.name;
    // One run even for the absent media: the recogniser is still started, and a failure is not
    // retried.
    EXPECT_EQ(recogniser.runs().size(), 1u) << c.name;
  }
}

TEST(TranscribeWords, NoRecogniserOnTheSearchPathGivesNoWords) {
  domain::rendering::testing::TempDir dir;
  domain::rendering::testing::write_file(dir / "a.mp4", "x");
  // This puts its own empty bin folder in front of the existing PATH, so the overlay below has to
  // come after it to replace the whole value.
  RecogniserStandin absent(false);
  // Only our own folder, so a recogniser installed on this machine cannot answer.
  domain::rendering::testing::ScopedOverlay path("PATH", (dir / "empty").string());
  EXPECT_TRUE(transcribe_words(dir / "a.mp4").empty());
}

}  // namespace
}  // namespace marketing::captions
