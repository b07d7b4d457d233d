/*
 * Checks the estimate of how long a text takes to speak, from counting characters to picking a
 * voice's rate. The speakable characters are multiplied by the rate and divided by a clamped
 * speed, and a pause of 0.12 s is added between sentences that have something to say. The rate is
 * the default one or comes from a lookup in calibration entries, which accepts typed entries and
 * plain JSON alike.
 */
#include "server/timing/speech_estimate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/models/catalog.h"
#include "server/timing/text_policy.h"

namespace server::timing {
namespace {

using nlohmann::json;

// The repeated text has 10 + 8 = 18 speakable characters, so 18 x 0.0912 = 1.6416 s plus one
// pause. Speed divides the spoken part alone; the pause stays at 0.12 s.
TEST(SpeechEstimate, WholeTexts) {
  struct Case {
    std::string text;
    std::optional<double> speed;
    double expected;
  };
  // "Approx." does not end a sentence, so that text has 21 characters and a single pause. The
  // invalid bytes are passed over and the rest still counts: 3 + 5 + 5 + 7 = 20.
  const Case cases[] = {
      {"Hello world. This is it.", 1.0, 18 * 0.0912 + 0.12},             // 1.7616
      {"Hello world. This is it.", 1.3, 1.6416 / 1.3 + 0.12},            // 1.3827692...
      {"Hello world. This is it.", 2.0, 1.6416 / 1.3 + 0.12},            // clamped to 1.3
      {"Hello world. This is it.", std::nullopt, 18 * 0.0912 + 0.12},    // absent speed is 1.0
      {"", 1.0, 0.0},
      {" ... !? ", 1.0, 0.0},
      {"One. ... Two.", 1.0, 6 * 0.0912 + 0.12},  // the punctuation-only sentence adds no pause
      {"Approx. ten minutes. Go now.", 1.0, 21 * 0.0912 + 0.12},
      {"Bad \xff\xfe bytes. Still counted.", 1.0, 20 * 0.0912 + 0.12},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(estimate_speech_seconds(c.text, VoiceTiming{}, c.speed), c.expected, 1e-12) << c.text;
  EXPECT_NEAR(estimate_speech_seconds("Hello world. This is it."), 1.7616, 1e-12);
  EXPECT_NEAR(estimate_speech_seconds("Hello world. This is it.", {}, 1.3), 1.3827692307692, 1e-12);
}

TEST(SpeechEstimate, UnusableRatesFallBackToTheDefault) {
  for (double rate : {0.0, -0.5})
    EXPECT_NEAR(estimate_utterance_seconds("abcd", VoiceTiming{rate, 3}), 4 * DEFAULT_SECONDS_PER_CHAR, 1e-12);
  EXPECT_NEAR(estimate_utterance_seconds("abcd", VoiceTiming{0.1, 3}, 0.8), 0.5, 1e-12);
  // The middle sentence has nothing to speak, so the two others are joined by one pause and not
  // two.
  EXPECT_NEAR(estimate_clip_seconds({"ab.", "!!", "cd."}, VoiceTiming{0.1, 3}), 0.4 + 0.12, 1e-12);
  EXPECT_EQ(estimate_clip_seconds({}, VoiceTiming{}), 0.0);
}

// A word is a stretch between white space that holds at least one letter or digit. Characters and
// words can therefore disagree, as with the lone apostrophes.
TEST(SpeakableCounts, CharactersAndWords) {
  struct Case {
    std::string text;
    int64_t chars;
    int64_t words;
  };
  // A \x escape takes in every hex digit that follows it. The letters y and z are not hex digits,
  // so both separators end where intended; a letter from a to f there would need a split literal.
  const Case cases[] = {
      {"It's 2 o'clock!", 12, 3},
      {"It\u2019s 2 o\u2019clock!", 10, 3},  // the typographic apostrophe is not spoken
      {"\u2014 3 apples , ok", 9, 3},         // a dash and a comma are tokens without a letter
      {"", 0, 0},
      {"caf\u00e9 \u0663\u00bd", 6, 2},        // accented letter, Arabic-Indic digit, vulgar fraction
      {"a\u00a0b\u3000c\u2028d", 4, 4},       // Unicode white space splits words
      {"x\x1cy\x1fz", 3, 3},                  // so do the ASCII information separators
      {"' '", 2, 0},                          // an apostrophe is spoken but is no word
      {"\xff\xfe ok", 2, 1},                  // invalid bytes count nothing and speak no word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_speakable_chars(c.text), c.chars) << c.text;
    EXPECT_EQ(count_speakable_words(c.text), c.words) << c.text;
  }
}

// 1.125 and 0.875 are exact in binary, so they are true ties and go to the even digit. Speeds
// outside 0.7 to 1.3 land on the nearer limit.
TEST(ClampSpeed, ClampsThenRoundsHalfEven) {
  const std::pair<std::optional<double>, double> cases[] = {
      {std::nullopt, 1.0}, {0.5, 0.7}, {2.0, 1.3}, {1.25, 1.25}, {1.125, 1.12}, {0.875, 0.88}, {1.0049, 1.0},
  };
  for (const auto& [in, out] : cases) EXPECT_DOUBLE_EQ(clamp_speed(in), out) << in.value_or(-1);
}

// List order decides, not the closest match: "narrator" placed ahead of "narrator-02" wins for
// "Narrator-02 (warm)". The first match also ends the search when its rate is absent or zero, and
// the default timing is used instead of the next entry. Case and outer spaces are ignored.
TEST(VoiceTimingLookup, FirstEntryThatEqualsOrPrefixesDecides) {
  auto entry = [](std::string id, std::optional<double> rate, int64_t samples) {
    models::CalibrationEntry e;
    e.voice_id = std::move(id);
    e.seconds_per_char = rate;
    e.char_sample_count = samples;
    return e;
  };
  struct Case {
    std::optional<std::string> voice;
    std::vector<models::CalibrationEntry> entries;
    VoiceTiming expected;
  };
  const Case cases[] = {
      {"Narrator-02 (warm)", {entry("other", 0.2, 1), entry(" NARRATOR-02 ", 0.08, 40)}, {0.08, 40}},
      {"Narrator-02 (warm)", {entry("narrator", 0.07, 5), entry("narrator-02", 0.08, 40)}, {0.07, 5}},
      {"narrator-02", {entry("narrator-02", std::nullopt, 9), entry("narrator", 0.07, 5)}, {}},
      {"narrator-02", {entry("narrator-02", 0.0, 9)}, {}},
      {"narrator-02", {entry("narrator-02", 0.11, 0)}, {0.11, 0}},  // a rate without samples: not calibrated
      {"  ", {entry("narrator", 0.07, 5)}, {}},
      {std::nullopt, {entry("narrator", 0.07, 5)}, {}},
      {"narr", {entry("narrator", 0.07, 5)}, {}},  // the entry is no prefix of the voice
      {"x", {entry("", 0.07, 5), entry("x", 0.09, 1)}, {0.09, 1}},  // an empty id is skipped
  };
  for (const auto& c : cases) {
    VoiceTiming t = VoiceTiming::for_voice(c.voice, c.entries);
    EXPECT_EQ(t, c.expected) << c.voice.value_or("<none>");
    // Plain objects with the same keys pick the same timing.
    json plain = json::array();
    for (const auto& e : c.entries) {
      json o = {{"voice_id", e.voice_id}, {"char_sample_count", e.char_sample_count}};
      // An absent rate is left out of the object, so the JSON form is tested with a missing key
      // and not with a null.
      if (e.seconds_per_char) o["seconds_per_char"] = *e.seconds_per_char;
      plain.push_back(o);
    }
    EXPECT_EQ(VoiceTiming::for_voice(c.voice, plain), c.expected) << c.voice.value_or("<none>");
  }
  // Without a sample count the timing does not pass as calibrated, even though it has a rate.
  EXPECT_FALSE(VoiceTiming::for_voice("x", json::array({{{"voice_id", "x"}, {"seconds_per_char", 0.1}}}))
                   .is_calibrated());
  EXPECT_TRUE((VoiceTiming{0.1, 1}).is_calibrated());
  // These braces build an object and not an array; a value that is no list yields the default
  // timing.
  EXPECT_EQ(VoiceTiming::for_voice("x", json{{"not", "a list"}}), VoiceTiming{});
}

}  // namespace
}  // namespace server::timing
