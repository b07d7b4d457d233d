/*
 * Checks that text is split after sentence ends but not after abbreviations or inside numbers, and
 * that malformed input still gives a result.
 */
#include "domain/timeline/cadence.h"

#include <gtest/gtest.h>

namespace domain::timeline {
namespace {

using Sentences = std::vector<std::string>;

TEST(SplitSentences, SplitsAfterSentenceEnds) {
  struct Case {
    std::string text;
    Sentences expected;
  };
  // Pieces come back trimmed, yet a blank text returns unchanged as a single piece, and an empty
  // one gives one empty piece, not an empty list.
  const Case cases[] = {
      {"Dr. Smith arrived. He sat.", {"Dr. Smith arrived.", "He sat."}},
      {"See e.g. this", {"See e.g. this"}},
      {"Wait!  Now?", {"Wait!", "Now?"}},
      {"  One.\n\tTwo?  Three!  ", {"One.", "Two?", "Three!"}},
      {"MRS. Jones vs. Mr. Brown, approx. 3 km, i.e. far. Done.",
       {"MRS. Jones vs. Mr. Brown, approx. 3 km, i.e. far.", "Done."}},
      {"Items. Next", {"Items.", "Next"}},  // "ms" only counts at a word start
      {"Version 2.5 is out. Really.", {"Version 2.5 is out.", "Really."}},
      {"Ends with etc.", {"Ends with etc."}},
      {"Wow!!! Really...", {"Wow!!!", "Really..."}},
      {"Café. Über\u00a0alles. Fin", {"Café.", "Über\u00a0alles.", "Fin"}},
      {"no punctuation at all", {"no punctuation at all"}},
      {"", {""}},
      {"   ", {"   "}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_sentences(c.text), c.expected) << c.text;
}

TEST(SplitSentences, NeverFails) {
  // The bytes 0xff and 0xfe can't occur in valid UTF-8; the sentence end after them must still be
  // found.
  std::string invalid = "Bad \xff\xfe bytes. Then more.";
  Sentences out = split_sentences(invalid);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "Then more.");
}

}  // namespace
}  // namespace domain::timeline
