/*
 * Runs campaign generation against a local peer standing in for the engine and a scripted problem
 * check, then reads the outcome back from the draft store, the proposal store, the progress record
 * and the request bodies the peer received. The fixture empties those stores and points the engine
 * address at its own peer before each test, so expected counts start from zero. The later tests
 * call brief folding, feedback formatting, brand lookup and draft patching directly, without the
 * peer's answers.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "campaign_fixture.h"
#include "peer_standin.h"
#include "server/db.h"
#include "server/hyperframes_drafts_store.h"
#include "server/hyperframes_store.h"
#include "server/nimbrel_proposals_store.h"
#include "jobs/campaign/campaign_generate.h"

namespace {

using nlohmann::json;
namespace gen = jobs::campaign::campaign_generate;
namespace drafts = server::hyperframes_drafts_store;
namespace proposals = server::nimbrel_proposals_store;

// Initialised before main runs, so the environment is registered before gtest starts any test. The
// static inside the called function keeps it to one registration however many files of the binary
// do this.
const bool registered = campaign_test::use_campaign_environment();
constexpr const char* CAMPAIGN_GENERATE_BATCH = "/v1/generate/content/batch";

// A problem tier that answers scripted problem lists in turn (the last
// repeating) and counts its calls.
struct ScriptedTier {
  // Needs at least one entry, since the index below is clamped to size() - 1. An entry that is an
  // empty list stands for a page without problems.
  std::vector<std::vector<std::string>> answers;
  std::mutex mutex;
  size_t calls = 0;
  gen::ProblemTier tier() {
    // Captures this, so the ScriptedTier must outlive the callable. The lock covers both the
    // counter and the copy of the answer, which keeps the order intact if calls come from several
    // threads.
    return [this](std::string_view) {
      std::lock_guard lock(mutex);
      // With two answers, calls 0, 1 and 2 give entries 0, 1 and 1.
      auto& answer = answers[std::min(calls, answers.size() - 1)];
      ++calls;
      return answer;
    };
  }
};

std::vector<std::string> problems(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("problem " + std::to_string(i));
  return out;
}

// A small page that names which answer it was.
std::string gen_page(int answer) {
  // The "<" right after the number lets a search for "answer 1<" match that page alone and not one
  // numbered 10.
  return "<!doctype html><html><body><p>answer " + std::to_string(answer) + "</p></body></html>";
}

class CampaignGenerate : public ::testing::Test {
 protected:
  // The database is shared by the whole process, so rows left by an earlier test would upset the
  // counts. Also called by hand between the cases of a table-driven test.
  void SetUp() override {
    auto db = server::_get_conn();
    db.exec_script("DELETE FROM hyperframes_drafts; DELETE FROM hyperframes_draft_versions; "
                   "DELETE FROM nimbrel_proposals; DELETE FROM nimbrel_proposal_feedback;");
    base::env::set_overlay("NIMBREL_ENGINE_URL", peer_.url());
  }
  // The peer goes away with the fixture, so its address must not stay in the process-wide overlay.
  void TearDown() override { base::env::set_overlay("NIMBREL_ENGINE_URL", ""); }

  // Parsed bodies of the batch calls alone, in the order the peer lists its requests. They pile up
  // within a test until reset_requests is called.
  std::vector<json> batch_bodies() {
    std::vector<json> out;
    for (const auto& r : peer_.requests())
      if (r["path"] == CAMPAIGN_GENERATE_BATCH) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }

  e2e::PeerStandin peer_{{.role = "assistant"}};
};

TEST_F(CampaignGenerate, PanelsAreGeneratedStoredAndProposed) {
  ScriptedTier tier{{{}}};
  // The padded brief shows trimming, and s2 without a mode ends as one fine-tune draft. s3 is
  // skipped for its mode, not for its missing brief: the failing-panels test sends panels without
  // a brief and they do reach the engine.
  json requests = {{{"scene_id", "s1"}, {"mode", "brainstorm"}, {"brief", "  Launch card  "}, {"reasoning_effort", "low"}},
                   {{"scene_id", "s2"}, {"brief", "Outro"}},
                   {{"scene_id", "s3"}, {"mode", "storyboard"}}};
  gen::run_campaign_generation("p1", requests, std::nullopt, std::string("Demo"), tier.tier());
  // The whole record is compared, so an errors key would fail a clean run. The skipped panel
  // counts as done: two generated plus one skipped make 3 of 3.
  EXPECT_EQ(*gen::get_progress("p1"), json({{"status", "done"}, {"done", 3}, {"total", 3}, {"skipped", {"s3"}}}));

  auto s1 = drafts::list_drafts("p1-s1");
  ASSERT_EQ(s1.size(), 3u);
  std::vector<int> indexes;
  for (const auto& d : s1) {
    indexes.push_back(d["candidateIndex"]);
    EXPECT_EQ(d["mode"], "brainstorm-candidate");
    EXPECT_EQ(d["brief"], "Launch card");
    EXPECT_EQ(d["compositionName"], "Demo \xE2\x80\x94 s1");
    EXPECT_EQ(d["html"].get<std::string>().rfind("<!doctype html>", 0), 0u) << "unwrapped";
    EXPECT_TRUE(d["brandDecisionSnapshot"].contains("typography"));
  }
  // Sorted because the test does not rely on the order in which drafts are listed.
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
  auto staged = proposals::list_proposals_for("hyperframes-composition", "p1-s1");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]["summary"], "3 candidate(s) for: Launch card");
  EXPECT_EQ(staged[0]["payload"]["brief"], "Launch card");
  ASSERT_EQ(staged[0]["payload"]["candidates"].size(), 3u);
  EXPECT_NE(staged[0]["payload"]["candidates"][1].get<std::string>().find("Candidate 1"), std::string::npos);

  auto s2 = drafts::list_drafts("p1-s2");
  ASSERT_EQ(s2.size(), 1u);
  EXPECT_EQ(s2[0]["mode"], "fine-tune");
  auto bodies = batch_bodies();
  ASSERT_EQ(bodies.size(), 2u);  // no call for the skipped panel, none for clean candidates
  EXPECT_EQ(bodies[0]["count"], 3);
  EXPECT_EQ(bodies[0]["reasoningEffort"], "low");
  EXPECT_EQ(bodies[1]["count"], 1);
  EXPECT_FALSE(bodies[1].contains("reasoningEffort"));
}

// A retry replaces the kept page only if it has fewer problems, and the first one that does not
// ends the loop. In "improves then levels" the counts run 3, 1, 1: answer 1 is adopted, answer 2
// ties and is dropped, after 3 calls. In "keeps improving" they run 9, 8, 7, 6 and stop at three
// retries, so the fifth list is never used.
TEST_F(CampaignGenerate, RegenerationsAreAdoptedOnlyWhenStrictlyBetter) {
  const struct {
    std::string name;
    std::vector<std::vector<std::string>> tier;
    size_t calls;           // batch calls of the panel
    size_t final_problems;  // problems of the stored draft
    int answer;             // which answer's page is stored (0: the first)
  } cases[] = {
      {"clean at once", {{}}, 1, 0, 0},
      {"level", {problems(2), problems(2)}, 2, 2, 0},
      {"improves then levels", {problems(3), problems(1), problems(1)}, 3, 1, 1},
      {"keeps improving", {problems(9), problems(8), problems(7), problems(6), problems(5)}, 4, 6, 3},
  };
  for (const auto& c : cases) {
    // Every case stores under the same p2-s, so without this the second case would find two
    // drafts. The request log is reset for the same reason, as the calls are counted per case.
    SetUp();
    peer_.reset_requests();
    json answers = json::array();
    for (int i = 0; i < 5; ++i)
      answers.push_back({{"json", {{"candidates", {{{"content", gen_page(i)}}}}}}});
    // Scripted anew for each case so that its first call gets answer 0 again.
    peer_.script(CAMPAIGN_GENERATE_BATCH, answers);
    ScriptedTier tier{c.tier};
    gen::run_campaign_generation("p2", json::array({{{"scene_id", "s"}, {"brief", "b"}}}), std::nullopt, std::nullopt,
                                 tier.tier());
    EXPECT_EQ(batch_bodies().size(), c.calls) << c.name;
    auto stored = drafts::list_drafts("p2-s");
    ASSERT_EQ(stored.size(), 1u) << c.name;
    EXPECT_EQ(stored[0]["contractProblems"].size(), c.final_problems) << c.name;
    EXPECT_NE(stored[0]["html"].get<std::string>().find("answer " + std::to_string(c.answer) + "<"), std::string::npos)
        << c.name;
    // No title was passed, so the name starts with the first argument, p2, instead.
    EXPECT_EQ(stored[0]["compositionName"], "p2 \xE2\x80\x94 s") << c.name;
  }
  // The log still holds the last case, whose final call is a retry. A retry asks for one candidate
  // and sends the original brief, a blank line, then the problems of the kept page, each with its
  // category in front.
  auto retry = batch_bodies().back();
  EXPECT_EQ(retry["count"], 1);
  EXPECT_EQ(retry["brief"].get<std::string>().rfind("b\n\nPreflight found these defect patterns: other: problem 0; ", 0), 0u)
      << retry["brief"];
}

TEST_F(CampaignGenerate, FailingPanelsAreRecordedAndWriteNothing) {
  ScriptedTier tier{{{}}};
  // Replies are used in panel order. Panel a gets blank contents, one with an error text that
  // becomes the panel's error; b gets candidates of the wrong type and so the general message; c
  // gets an HTTP failure whose status and body are kept.
  peer_.script(CAMPAIGN_GENERATE_BATCH, json::array({{{"json", {{"candidates", {{{"content", " "}}, {{"content", ""}, {"error", "model overloaded"}}}}}}},
                                   {{"json", {{"candidates", {{{"content", 5}}, "text"}}}}},
                                   {{"status", 500}, {"body", "boom"}}}));
  json requests = {{{"scene_id", "a"}, {"mode", "brainstorm"}}, {{"scene_id", "b"}}, {{"scene_id", "c"}}};
  gen::run_campaign_generation("p3", requests, std::nullopt, std::nullopt, tier.tier());
  auto record = *gen::get_progress("p3");
  ASSERT_EQ(record["errors"].size(), 3u);
  EXPECT_EQ(record["errors"][0], json({{"scene_id", "a"}, {"error", "model overloaded"}}));
  EXPECT_EQ(record["errors"][1]["error"], "engine returned no usable candidates");
  EXPECT_NE(record["errors"][2]["error"].get<std::string>().find("HTTP 500: boom"), std::string::npos);

  // With the peer gone the calls themselves fail. That too must end as one error per panel, not as
  // an exception out of the run.
  peer_.stop();
  gen::run_campaign_generation("p4", requests, std::nullopt, std::nullopt, tier.tier());
  EXPECT_EQ((*gen::get_progress("p4"))["errors"].size(), 3u);
  EXPECT_TRUE(drafts::list_drafts().empty());
  // No candidate was usable in either run, so the problem check was never reached.
  EXPECT_EQ(tier.calls, 0u);
  auto db = server::_get_conn();
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM nimbrel_proposals")->integer("n"), 0);
}

TEST_F(CampaignGenerate, BriefFoldingAndFeedbackCategories) {
  // Blank values are dropped one by one, and a section left with nothing disappears along with its
  // heading: the second brief has a blank resolution and one empty variable, so neither the canvas
  // nor the copy text appears.
  const std::pair<json, std::string> briefs[] = {
      {{{"brief", " Hero "}, {"output_resolution", "1080x1920"}, {"variables", {{"a", ""}, {"b", "Go"}}}},
       "Hero\n\nCanvas: 1080x1920 (data-width and data-height on the root element must match it exactly).\n\n"
       "On-screen copy: b='Go'."},
      {{{"brief", "x"}, {"output_resolution", "  "}, {"variables", {{"a", ""}}}, {"tag_words", {"", "fast", "new"}}},
       "x\n\nOptional small on-screen label suggestions: 'fast', 'new'. Use them only for small supporting text or "
       "tags, never the main heading or body copy; skip any that do not fit, and invent your own when none fit."},
      {json::object(), ""},
  };
  for (const auto& [request, folded] : briefs) EXPECT_EQ(gen::_fold_brief(request), folded) << request;

  // The wordings overlap on purpose, so the order or precision of the matching matters. "timeline
  // key" occurs in both the infinite repeat and the mismatch line, and "#root" alone is not enough
  // for root_metadata, as the first entry shows.
  const std::pair<std::string, std::string> categories[] = {
      {"missing a #root composition element", "other"},
      {"registers on window.__timelines without initializing it first", "timeline_registry_uninitialized"},
      {"uses an infinite `repeat: -1` on the timeline key", "infinite_repeat"},
      {"the timeline key 'a' differs", "timeline_id_mismatch"},
      {"#root element lacks data-duration", "missing_duration"},
      {"low contrast between text and background", "contrast"},
      {"#root element lacks data-width", "root_metadata"},
      {"never registers a timeline", "timeline_missing"},
  };
  for (const auto& [problem, category] : categories)
    EXPECT_EQ(gen::_format_hyperframes_feedback({problem}), category + ": " + problem);
  EXPECT_EQ(gen::_format_hyperframes_feedback({"a", "low contrast"}), "other: a; contrast: low contrast");
}

// An unknown brand and an empty one both resolve to the root's design. With no brand given, the
// typography still has its four entries.
TEST_F(CampaignGenerate, BrandDirectionFallsBackToTheRoot) {
  namespace hs = server::hyperframes_store;
  hs::set_hyperframes_brand_design(server::ROOT_BRAND_ID, "root design");
  EXPECT_EQ(gen::_resolve_brand_direction(std::string("ghost")).design, "root design");
  EXPECT_EQ(gen::_resolve_brand_direction(std::string("")).design, "root design");
  EXPECT_EQ(gen::_resolve_brand_direction(std::nullopt).typography.size(), 4u);
  // Six is the length of "<html " in the fixture's page, so the example block starts at the very
  // beginning of the file.
  EXPECT_EQ(gen::_example_block().find("data-composition-variables"), 6u);  // the fixture's title-card.html
  // SetUp does not reset brand designs, so the test puts this one back itself.
  hs::set_hyperframes_brand_design(server::ROOT_BRAND_ID, "");
}

TEST_F(CampaignGenerate, PatchAndRestageMakesANewCheckedDraft) {
  auto original = drafts::create_draft({{"compositionId", "c"}, {"html", "<p>one two two</p>"}});
  const std::string id = original["id"];
  ScriptedTier tier{{{"checked"}}};
  // Each patch text must occur exactly once. In the second case "one" would fit, but the missing
  // "three" refuses the whole set.
  const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> refused[] = {
      {{{"two", "2"}}, "Patch text is ambiguous (2 occurrences) in draft '" + id + "': 'two'"},
      {{{"one", "1"}, {"three", "3"}}, "Patch text not found in draft '" + id + "': 'three'"},
  };
  for (const auto& [patches, message] : refused) {
    try {
      gen::patch_and_restage_draft(id, patches, "", tier.tier());
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_THROW(gen::patch_and_restage_draft("ghost", {}, "", tier.tier()), std::invalid_argument);
  // Still only the original: the refused sets stored nothing, not even the part that matched.
  EXPECT_EQ(drafts::list_drafts().size(), 1u);
  // Patches apply in turn, each to the result of the one before: "1 two" exists only after "one"
  // has become "1", and then just once.
  auto made = gen::patch_and_restage_draft(id, {{"one", "1"}, {"1 two", "1 2"}}, "", tier.tier());
  EXPECT_EQ(made["html"], "<p>1 2 two</p>");
  EXPECT_EQ(made["brief"], "Patched from " + id);
  EXPECT_EQ(made["compositionName"], "c");
  // The problems come from checking the patched page, and the original draft keeps its html.
  EXPECT_EQ(made["contractProblems"], json({"checked"}));
  EXPECT_EQ((*drafts::get_draft(id))["html"], "<p>one two two</p>");
}

}  // namespace
