// Campaign generation with the real full problem tier: Debian's Chromium,
// Node 22 and the HyperFrames check command judge the stand-in's candidate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs/tests/campaign_fixture.h"
#include "base/env.h"
#include "browser_tools.h"
#include "gsap_cdn_standin.h"
#include "peer_standin.h"
#include "server/db.h"
#include "server/hyperframes_drafts_store.h"
#include "server/nimbrel_proposals_store.h"
#include "jobs/campaign/campaign_generate.h"
#include "support/process_mark.h"

namespace {

using nlohmann::json;
namespace gen = jobs::campaign::campaign_generate;

const bool registered = campaign_test::use_campaign_environment();

// No checker, and no browser a checker started, outlives the test.
class CampaignFullTier : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(mark_.survivors(), std::vector<std::string>{}); }
  qtest::ProcessMark mark_;
};

TEST_F(CampaignFullTier, ACandidateIsCheckedOnceAndStoredWithItsProblems) {
  Q_SKIP_WITHOUT_BROWSER_TOOLS();
  hyperframes_test::point_at_browser_tools();
  hyperframes_test::GsapCdnStandin cdn;
  e2e::PeerStandin peer({.role = "assistant"});
  base::env::set_overlay("NIMBREL_ENGINE_URL", peer.url());
  // One known problem, and an engine that is down for the regeneration: the
  // candidate keeps its first page and the problems the real checks found.
  peer.script("/v1/generate/content/batch",
              json::array({{{"pass", true}, {"pages", {"problems-1"}}}, {{"status", 503}, {"body", "down"}}}));
  gen::run_campaign_generation("real", json::array({{{"scene_id", "s"}, {"brief", "b"}}}), std::nullopt, std::nullopt);
  base::env::set_overlay("NIMBREL_ENGINE_URL", "");

  EXPECT_EQ((*gen::get_progress("real"))["status"], "done");
  auto stored = server::hyperframes_drafts_store::list_drafts("real-s");
  ASSERT_EQ(stored.size(), 1u);
  const json problems = stored[0]["contractProblems"];
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].get<std::string>().find("data-duration"), std::string::npos) << problems;
  for (const auto& p : problems) {
    EXPECT_EQ(p.get<std::string>().find("unavailable"), std::string::npos) << p;
    EXPECT_EQ(p.get<std::string>().find("not set"), std::string::npos) << p;
  }
  EXPECT_EQ(server::nimbrel_proposals_store::list_proposals_for("hyperframes-composition", "real-s").size(), 1u);
}

}  // namespace
