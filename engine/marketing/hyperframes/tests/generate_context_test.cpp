/*
 * Checks how the text given to the generator is put together from fixed guidance and the caller's
 * inputs, and what gives way when it exceeds its budget. Expected texts are mostly built from the
 * same constants or from further calls with some inputs left empty, so the wording of the guidance
 * can change without breaking them. Lengths are measured in code points. The last test covers the
 * separate summary of earlier accepted and rejected proposals.
 */
#include "marketing/hyperframes/generate_context.h"

#include <gtest/gtest.h>

namespace marketing::hyperframes {
namespace {

// A section is followed by one blank line; the example, when present, is the exception and ends
// the text without one.
std::string ends(const char* text) { return std::string(text) + "\n\n"; }

TEST(GenerateContext, GuidanceTextsCarryTheirKeyContent) {
  std::string contract = HYPERFRAMES_BLOCK_CONTRACT;
  for (const char* needle : {"data-composition-variables", "\"text\" is not a valid type", "data-start=\"0\"",
                             "window.__hyperframes.getVariables()", "window.__timelines", "repeat: -1", "css2",
                             "letterSpacing", "overwrite: \"auto\"", "+=", "12."})
    EXPECT_NE(contract.find(needle), std::string::npos) << needle;
  EXPECT_NE(std::string(HYPERFRAMES_TYPOGRAPHY_GUIDANCE).find(RESOLVED_BRAND_TYPOGRAPHY_HEADING), std::string::npos);
  EXPECT_NE(std::string(HYPERFRAMES_REFERENCE_CONTEXT).find("power4.out"), std::string::npos);
}

// Input made only of whitespace counts as empty, and its section goes together with its heading.
// The reference is still there because it has a default.
TEST(GenerateContext, EmptyInputsGiveTheFixedSections) {
  EXPECT_EQ(build_generate_context("", "  ", "\n"),
            ends(HYPERFRAMES_BLOCK_CONTRACT) + "HyperFrames prompting reference:\n" +
                ends(HYPERFRAMES_REFERENCE_CONTEXT) + ends(HYPERFRAMES_TYPOGRAPHY_GUIDANCE) +
                ends(HYPERFRAMES_NARRATION_GUIDANCE));
}

TEST(GenerateContext, SectionsInOrderWithTypographyAndAssets) {
  // A role that is missing or empty gives no line. The printed label has a space for the
  // underscore, which is why the checks below look for "title font" and not "title_font".
  TypographyRoles typography = {{"title_font", std::nullopt}, {"display_font", ""}, {"body_font", "Inter"},
                                {"mono_font", std::nullopt}};
  std::string context = build_generate_context(" DESIGN ", "FRAME", "<html>EXAMPLE</html>", "REF",
                                               GENERATE_CONTEXT_BUDGET, "Accepted: calm", typography,
                                               AssetRules{{"logo", "asset_1"}});
  std::vector<std::string> order = {HYPERFRAMES_BLOCK_CONTRACT, "Resolved brand typography", "- body font: Inter\n",
                                    "- logo: asset_1\n", "DESIGN\n\n", "Accepted: calm\n\n", "REF\n\n",
                                    HYPERFRAMES_TYPOGRAPHY_GUIDANCE, HYPERFRAMES_NARRATION_GUIDANCE, "FRAME\n\n",
                                    "\n\n<html>EXAMPLE</html>"};
  size_t at = 0;
  // Each part is searched for from the end of the one before, so a part in the wrong place is not
  // found. Ending exactly at the size of the text proves that nothing follows the example.
  for (const std::string& part : order) {
    size_t found = context.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found + part.size();
  }
  EXPECT_EQ(at, context.size());
  EXPECT_EQ(context.find("title font"), std::string::npos);
  EXPECT_EQ(context.find("display font"), std::string::npos);
}

// The example goes first and is not shortened: it is over 500 characters long, so dropping it more
// than covers the 200 that are missing. Next go the typography and narration guidance, and after
// them the frame is cut.
TEST(GenerateContext, BudgetDropsAndCutsInOrder) {
  const std::string design = "Bold navy brand.";
  const std::string frame(3000, 'f');
  const std::string example = "<html>" + std::string(500, 'e') + "</html>";
  const std::string full = build_generate_context(design, frame, example);
  const std::string no_example = build_generate_context(design, frame, "");
  const size_t full_length = code_point_length(full);

  // The example alone goes when the whole text is 200 characters too long.
  EXPECT_EQ(build_generate_context(design, frame, example, HYPERFRAMES_REFERENCE_CONTEXT, full_length - 200),
            no_example);
  // A budget equal to the length keeps everything: the limit is inclusive.
  EXPECT_EQ(build_generate_context(design, frame, example, HYPERFRAMES_REFERENCE_CONTEXT, full_length), full);

  // Without guidance texts and still too long: the frame is cut to the budget exactly.
  const std::string lean_head = build_generate_context(design, "", "", HYPERFRAMES_REFERENCE_CONTEXT, 1000000);
  // What stands before the typography guidance is the contract, the design and the reference. With
  // 100 more in the budget, the frame section keeps its first 97 characters and "..." takes the
  // last 3.
  const std::string upto6 = lean_head.substr(0, lean_head.find(HYPERFRAMES_TYPOGRAPHY_GUIDANCE));
  const size_t budget = code_point_length(upto6) + 100;
  std::string cut = build_generate_context(design, frame, example, HYPERFRAMES_REFERENCE_CONTEXT, budget);
  EXPECT_TRUE(cut.starts_with(upto6 + "Apply this frame direction"));
  EXPECT_TRUE(cut.ends_with("..."));
  EXPECT_EQ(code_point_length(cut), budget);

  // Lengths are code points: a frame of two-byte characters is cut by characters.
  std::string wide_frame;
  // Each of these characters takes two bytes, so counting bytes would cut the text too early or
  // split a character.
  for (int i = 0; i < 3000; ++i) wide_frame += "\xc3\xa9";
  std::string wide = build_generate_context(design, wide_frame, "", HYPERFRAMES_REFERENCE_CONTEXT, budget);
  EXPECT_EQ(code_point_length(wide), budget);

  // Below the contract: contract, typography, then "...".
  TypographyRoles typography = {{"body_font", "Inter"}};
  // The contract is kept whole even when it alone exceeds the budget, so here the result is longer
  // than the 100 asked for.
  std::string tiny = build_generate_context(design, frame, example, HYPERFRAMES_REFERENCE_CONTEXT, 100, "",
                                            typography);
  std::string typography_only = build_generate_context("", "", "", "", 1000000, "", typography);
  // With the design and the reference empty, only the brand typography section lies between the
  // contract and the typography guidance, so it can be taken out by position.
  std::string typography_section =
      typography_only.substr(ends(HYPERFRAMES_BLOCK_CONTRACT).size(),
                             typography_only.find(HYPERFRAMES_TYPOGRAPHY_GUIDANCE) - ends(HYPERFRAMES_BLOCK_CONTRACT).size());
  EXPECT_EQ(tiny, ends(HYPERFRAMES_BLOCK_CONTRACT) + typography_section + "...");
}

TEST(GenerateContext, ReferenceDroppedBeforeTheDesignIsCut) {
  const std::string design(2000, 'd');
  const std::string contract_and_design = build_generate_context(design, "", "", "", 1000000);
  const std::string upto5 = contract_and_design.substr(0, contract_and_design.find(HYPERFRAMES_TYPOGRAPHY_GUIDANCE));
  const size_t budget = code_point_length(upto5) + 50;
  // The reference does not fit into the 50 left after the contract and the design, so it goes as a
  // whole and the frame takes the room: 47 characters and "...".
  EXPECT_EQ(build_generate_context(design, "FRAME TEXT", "", HYPERFRAMES_REFERENCE_CONTEXT, budget),
            upto5 + std::string("Apply this frame direction (pacing, motion, scale; the frame tier of the same "
                                "brand):\nFRAME TEXT\n\n").substr(0, 47) + "...");
  // Too small even for the design: it is cut last.
  std::string cut = build_generate_context(design, "FRAME", "", HYPERFRAMES_REFERENCE_CONTEXT,
                                           code_point_length(upto5) - 10);
  // The budget is 10 short and "..." needs 3, so 13 characters go: the two line breaks and 11 of
  // the 2000 letters.
  EXPECT_TRUE(cut.ends_with("d..."));
  EXPECT_EQ(code_point_length(cut), code_point_length(upto5) - 10);
}

TEST(PreferenceContext, LinesFromAcceptedAndRejectedEntries) {
  std::vector<ProposalFeedbackEntry> entries;
  entries.push_back({"dismissed", "ignored", std::nullopt, std::nullopt});
  entries.push_back({"accepted", "Bold   title\n  words ", std::nullopt, std::nullopt});
  entries.push_back({"rejected", "t", "the summary", ""});
  // At most six lines come out. The two entries above give two, so only briefs 0 to 3 of these
  // eight fit; the dismissed entry gives no line and takes no place.
  for (int i = 0; i < 8; ++i) entries.push_back({"accepted", std::nullopt, std::nullopt, "brief " + std::to_string(i)});
  EXPECT_EQ(build_proposal_preference_context(entries),
            "Accepted: Bold title words\nRejected: the summary\nAccepted: brief 0\nAccepted: brief 1\n"
            "Accepted: brief 2\nAccepted: brief 3");
  EXPECT_EQ(build_proposal_preference_context({}), "");
  std::vector<ProposalFeedbackEntry> long_entries = {{"accepted", std::nullopt, std::nullopt, std::string(2000, 'x')}};
  std::string cut = build_proposal_preference_context(long_entries);
  // The 1200 include the "Accepted: " label and the closing "...", which leaves 1187 of the 2000
  // letters.
  EXPECT_EQ(cut.size(), 1200u);
  EXPECT_TRUE(cut.ends_with("x..."));
}

}  // namespace
}  // namespace marketing::hyperframes
