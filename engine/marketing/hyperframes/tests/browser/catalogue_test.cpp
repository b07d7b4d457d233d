// The shipped catalogue: every block is a page the system's own checks pass
// and the pinned command line renders into moving video.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "browser_tools.h"
#include "gsap_cdn_standin.h"
#include "hyperframes_folders_env.h"
#include "marketing/hyperframes/gsap_loader.h"
#include "marketing/hyperframes/problem_tiers.h"
#include "marketing/hyperframes/repairs.h"
#include "marketing/hyperframes/variable_schema.h"
#include "marketing/hyperframes/visual_check.h"
#include "support/build_paths.h"
#include "support/process_mark.h"
#include "support/temp_dir.h"

namespace marketing::hyperframes {
namespace {

namespace fs = std::filesystem;

const fs::path kShippedBlocks = fs::path(Q_SOURCE_DIR) / "engine/marketing/hyperframes/blocks";

// Kept in byte order, because the directory test compares it with a sorted list of file stems. It
// also supplies the parameters of the CatalogueBlock tests, so a name added here is put through
// both of them.
const std::vector<std::string> kCatalogue = {
    "brand-outro-card",   "chapter-bumper",          "comparison-row",     "cursor-click-demo",
    "faceted-edge-flow",  "flagship-launch-sting",   "glass-card",         "halftone-shader-backdrop",
    "logo-outro",         "lower-third",             "morph-container-ui", "neon-texture-title",
    "pill-callout",       "rotary-word-drum",        "screen-slide",       "signal-flow",
    "split-flap-word-dial", "spotlight-ring",        "stat-card",          "stat-counter-burst",
    "sting-title-to-cta", "talking-head-embed",      "title-card",         "typewriter",
    "video-player-frame", "wireframe-mesh",          "word-reveal",        "zoom-through-transition"};

// A file that cannot be opened gives an empty string rather than an error; callers notice it by
// the content they then fail to find.
std::string read_block(const std::string& name) {
  std::ifstream in(kShippedBlocks / "compositions" / (name + ".html"), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Value of the first double-quoted `name="..."` in the page, so data-width="1920" gives 1920. An
// absent attribute and an empty one both give "". The name goes into the pattern unescaped, so it
// must hold no regex metacharacters.
std::string first_attribute(const std::string& page, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex(name + "=\"([^\"]*)\""))) return "";
  return m[1];
}

TEST(Catalogue, HoldsExactlyTheTwentyEightBlocks) {
  std::vector<std::string> found;
  // Directory order is unspecified, hence the sort before comparing. Equality works both ways: a
  // page without a list entry fails, and so does an entry without a page.
  for (const auto& entry : fs::directory_iterator(kShippedBlocks / "compositions"))
    if (entry.path().extension() == ".html") found.push_back(entry.path().stem().string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, kCatalogue);
}

TEST(Catalogue, BlocksDeclareWhatTheSystemReliesOn) {
  // Block name to the variable ids it must declare. Further ids in a page are allowed, and their
  // order does not matter.
  const std::map<std::string, std::vector<std::string>> relied_on = {
      {"title-card", {"productName", "tagline", "accentColor"}},
      {"screen-slide", {"screenshot", "caption", "animation", "accentColor"}},
      {"stat-card", {"screenshot", "stat", "caption", "accentColor", "animation"}},
      {"logo-outro", {"url", "tagline", "productName", "accentColor"}},
      {"lower-third", {"title", "subtitle", "accentColor", "side"}},
      {"talking-head-embed", {"mediaAssetId", "variant", "lowerThird", "videoSrc"}},
      {"neon-texture-title", {"titleText"}},
  };
  for (const auto& [name, ids] : relied_on) {
    auto specs = parse_variable_schema_from_html(read_block(name));
    for (const auto& id : ids)
      EXPECT_TRUE(std::any_of(specs.begin(), specs.end(), [&](const VariableSpec& s) { return s.id == id; }))
          << name << " lacks " << id;
  }
  // Matched as literal text, so writing the same length as 12.0 would fail.
  EXPECT_NE(read_block("talking-head-embed").find("data-duration=\"12\""), std::string::npos);
  // The loop above looks at ids only; here the type has to be string as well.
  auto neon = parse_variable_schema_from_html(read_block("neon-texture-title"));
  EXPECT_TRUE(std::any_of(neon.begin(), neon.end(), [](const VariableSpec& s) { return s.id == "titleText" && s.type == "string"; }));
}

// Each test gets its own mark_, built before the body runs, and TearDown expects no survivors even
// when the body has failed.
class CatalogueBlock : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override { EXPECT_EQ(mark_.survivors(), std::vector<std::string>{}); }
  qtest::ProcessMark mark_;
};

TEST_P(CatalogueBlock, FollowsTheBlockFormat) {
  const std::string name = GetParam();
  const std::string page = read_block(name);
  // The root: its id, the frame, the start and a duration; the id names
  // nothing else (a mounted copy renames every occurrence).
  EXPECT_EQ(first_attribute(page, "data-composition-id"), name);
  EXPECT_EQ(first_attribute(page, "data-width"), "1920");
  EXPECT_EQ(first_attribute(page, "data-height"), "1080");
  EXPECT_EQ(first_attribute(page, "data-start"), "0");
  EXPECT_FALSE(first_attribute(page, "data-duration").empty());
  std::size_t uses = 0;
  // Counts plain substrings, not whole words: in title-card, a CSS class such as title-card-bg
  // would be a third use and fail the test.
  for (std::size_t at = page.find(name); at != std::string::npos; at = page.find(name, at + 1)) ++uses;
  EXPECT_EQ(uses, 2u) << "the id is used for something besides the root and its timeline";
  // GSAP comes by the system's loader element with the default base, and
  // nothing else is fetched.
  EXPECT_NE(page.find(gsap_loader_element(base::env::of({}))), std::string::npos);
  // The lookahead lets through only addresses that begin with this exact GSAP folder, so a change
  // of GSAP version has to be made here too. Any other http or https address matches, even one
  // that is never fetched, such as an SVG namespace.
  EXPECT_EQ(std::regex_search(page, std::regex("https?://(?!cdn\\.jsdelivr\\.net/npm/gsap@3\\.14\\.2/)")), false);
  // Every variable has real default copy; no text is written into the markup.
  for (const auto& spec : parse_variable_schema_from_html(page)) {
    // These two ids may have an empty default. For the rest, is_string() is tested first because
    // get<std::string>() throws on another JSON type.
    if (spec.type == "string" && spec.id != "mediaAssetId" && spec.id != "prefix")
      EXPECT_TRUE(spec.default_value.get().is_string() && !spec.default_value.get().get<std::string>().empty()) << spec.id;
  }
  // With the loader gone it is a page the system would accept as a draft.
  EXPECT_EQ(static_problems(strip_redundant_gsap_loader(page)), std::vector<std::string>{});
}

TEST_P(CatalogueBlock, PassesTheVisualCheck) {
  Q_SKIP_WITHOUT_BROWSER_TOOLS();
  hyperframes_test::point_at_browser_tools();
  // Errors arrive through the callback, apart from the returned problems, and both must be empty:
  // a run that returns no problems but reports an error still fails.
  std::vector<VisualQaError> errors;
  EXPECT_EQ(run_visual_qa(read_block(GetParam()), DEFAULT_SAMPLE_FRACTIONS,
                          [&](const VisualQaError& e) { errors.push_back(e); }),
            std::vector<std::string>{});
  EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0].kind + ": " + errors[0].message);
}

// Makes one test per name and TEST_P, 28 names times 2, so a failure names its block.
INSTANTIATE_TEST_SUITE_P(Blocks, CatalogueBlock, ::testing::ValuesIn(kCatalogue),
                         [](const auto& info) {
                           std::string name = info.param;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names: title-card becomes title_card. Results must stay distinct, so
                           // two blocks may not differ only in - against _.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace marketing::hyperframes
