// Every peer client against the answers a hung peer gives: a body streamed
// without end, one trickled a byte at a time (no stall limit ever fires) and
// a request accepted and never answered. Each call ends within its
// whole-request deadline, an endless body at its size cap, with its own
// client's error or fallback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "peer_standin.h"
#include "peer_test_support.h"
#include "server/connections/instrument_client.h"
#include "server/connections/media_client.h"
#include "server/connections/peer_transport_testing.h"
#include "server/connections/pellowin_client.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "support.h"
#include "temp_db.h"

namespace {

namespace ic = server::connections::instrument_client;
namespace mc = server::connections::media_client;
namespace pc = server::connections::pellowin_client;
namespace pt = server::connections::peer_transport;
using e2e::PeerStandin;
using nlohmann::json;
using server_tests::outcome_of;
using server_tests::ScopedEnv;

[[maybe_unused]] const bool peer_deadlines_temp_db = server_tests::use_temp_db();

// The three ways a hung peer answers; the endless one is fast enough to pass
// the 4 MiB cap of a JSON answer well inside a second.
const json ENDLESS = {{"endless", true}, {"chunk_bytes", 1048576}, {"interval_seconds", 0.005}};
const json TRICKLE = {{"trickle", true}, {"interval_seconds", 0.1}};
const json STALL = {{"stall", true}};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class PeerDeadlines : public ::testing::Test {
 protected:
  void SetUp() override { server::get_db().execute("DELETE FROM connection_registry"); }

  // The stand-in of `role`, registered under its connection id.
  static PeerStandin peer(const std::string& role) {
    e2e::PeerStandinOptions options;
    options.role = role;
    return PeerStandin(options);
  }
  static void point(const std::string& connection_id, const PeerStandin& p) {
    server::connections::set_base_url(connection_id, p.url());
  }

  ScopedEnv mode{"TESSARINE_MODE", "dev"};
  ScopedEnv service_token{"PELLOWIN_SERVICE_TOKEN", ""};
};

// One client call: the path it asks, and what it gives or throws ("" when it
// returns), as "<type>: <message>" or a fallback's text.
struct Call {
  const char* what;
  std::string path;
  std::function<std::string()> run;
};

std::string shown(bool value) { return value ? "true" : "false"; }

TEST_F(PeerDeadlines, EveryClientEndsWithinItsDeadlineAndSizeCap) {
  auto avatar = peer("avatar");
  auto instrument = peer("instrument");
  auto media = peer("media");
  point(pc::CONNECTION_ID, avatar);
  point(ic::CONNECTION_ID, instrument);
  point(mc::CONNECTION_ID, media);
  const std::string too_large = "answer larger than the limit of 4 MiB";
  struct Case {
    Call call;
    PeerStandin* peer;
    // What each answer gives: endless ("": not tried), trickle, stall.
    std::string endless, trickle, stall;
  };
  const std::string pellowin_timeout = "PellowinServiceTimeout: ";
  const std::vector<Case> cases = {
      {{"catalogue", "/catalog", [] { return outcome_of([] { pc::get_catalog(); }); }},
       &avatar, "PellowinServiceUnreachable: " + too_large, pellowin_timeout, pellowin_timeout},
      {{"calibration", "/tts/calibration", [] { return outcome_of([] { pc::get_calibration(); }); }},
       &avatar, "PellowinServiceUnreachable: " + too_large, pellowin_timeout, pellowin_timeout},
      {{"job submit", "/tts/generate",
        [] { return outcome_of([] { pc::synthesize_single({.text = "x", .output_path = "/tmp/x.wav"}, {}); }); }},
       &avatar, "PellowinServiceUnreachable: " + too_large, pellowin_timeout, pellowin_timeout},
      // A download may be large: its cap is a gigabyte away.
      {{"video download", "/media/video", [] { return outcome_of([] { pc::download_video("/v.mp4"); }); }},
       &avatar, "", pellowin_timeout, pellowin_timeout},
      {{"manifest", "/plugin/manifest", [] { return shown(pc::get_manifest().has_value()); }},
       &avatar, "false", "false", "false"},
      {{"health", "/health", [] { return shown(pc::is_available()); }}, &avatar, "false", "false", "false"},
      {{"text policy", "/text-policy", [] { return shown(pc::fetch_text_policy().has_value()); }},
       &avatar, "false", "false", "false"},
      {{"pronunciations", "/pronunciations/apply", [] { return pc::apply_pronunciations("as written"); }},
       &avatar, "as written", "as written", "as written"},
      {{"instruments", "/instruments", [] { return outcome_of([] { ic::list_instruments(); }); }},
       &instrument, "InstrumentServiceUnreachable: " + too_large, "InstrumentServiceTimeout: ",
       "InstrumentServiceTimeout: "},
      {{"instrument manifest", "/plugin/manifest", [] { return shown(ic::get_manifest().has_value()); }},
       &instrument, "false", "false", "false"},
      {{"media job", "/api/v1/media/jobs/j", [] { return outcome_of([] { mc::get_job("j"); }); }},
       &media, "MediaProviderError: Dravimo request failed for /api/v1/media/jobs/j: " + too_large,
       "MediaProviderError: Dravimo request failed for /api/v1/media/jobs/j: ",
       "MediaProviderError: Dravimo request failed for /api/v1/media/jobs/j: "},
      {{"media artifact", "/api/v1/media/jobs/j/artifacts/a.png",
        [] { return outcome_of([] { mc::download_artifact("j", "a.png"); }); }},
       &media, "", "MediaProviderError: Dravimo artifact download failed for j/a.png: ",
       "MediaProviderError: Dravimo artifact download failed for j/a.png: "},
  };
  // A stalled or trickled answer meets the deadline, cut to half a second; an
  // endless one meets the size cap long before a deadline of 20 s.
  std::optional<pt::testing::ScopedTimeLimit> limit;
  for (const auto& c : cases) {
    const std::pair<const json*, const std::string*> modes[] = {
        {&ENDLESS, &c.endless}, {&TRICKLE, &c.trickle}, {&STALL, &c.stall}};
    for (const auto& [answer, expected] : modes) {
      if (expected->empty()) continue;
      SCOPED_TRACE(std::string(c.call.what) + ", " + answer->dump());
      const bool endless = answer == &ENDLESS;
      limit.emplace(endless ? 20.0 : 0.5);
      c.peer->script(c.call.path, *answer);
      auto start = std::chrono::steady_clock::now();
      std::string outcome = c.call.run();
      double took = seconds_since(start);
      // Outcomes that end in a time-out's own text are compared up to it.
      if (expected->back() == ' ') EXPECT_EQ(outcome.substr(0, expected->size()), *expected) << outcome;
      else EXPECT_EQ(outcome, *expected);
      EXPECT_LT(took, endless ? 15.0 : 2.5);
      c.peer->script(c.call.path, json{{"pass", true}});
    }
  }
}

TEST_F(PeerDeadlines, ShortRequestsKeepTheirOwnDeadlines) {
  auto avatar = peer("avatar");
  point(pc::CONNECTION_ID, avatar);
  struct Case {
    const char* what;
    std::string path;
    std::function<bool()> call;
    double deadline;
  };
  const std::vector<Case> cases = {
      {"health probe", "/health", [] { return pc::is_available(); }, 2.0},
      {"manifest", "/plugin/manifest", [] { return pc::get_manifest().has_value(); }, 5.0},
      {"start-up text policy", "/text-policy",
       [] { return pc::fetch_text_policy(pc::STARTUP_TIMEOUTS).has_value(); }, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    avatar.script(c.path, TRICKLE);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.call());
    double took = seconds_since(start);
    EXPECT_GT(took, c.deadline - 0.3);
    EXPECT_LT(took, c.deadline + 1.5);
  }
}

TEST_F(PeerDeadlines, WithinOneScopeAHungPeerIsWaitedForOnce) {
  pt::testing::ScopedTimeLimit limit(0.5);
  auto avatar = peer("avatar");
  auto media = peer("media");
  point(pc::CONNECTION_ID, avatar);
  point(mc::CONNECTION_ID, media);
  avatar.script("/tts/calibration", STALL);
  avatar.script("/catalog", STALL);
  auto start = std::chrono::steady_clock::now();
  {
    pt::WaitOncePerPeer scope;
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(outcome_of([] { pc::get_calibration(); }).rfind("PellowinServiceTimeout: ", 0), 0u);
    EXPECT_EQ(outcome_of([] { pc::get_catalog(); }).rfind("PellowinServiceTimeout: ", 0), 0u);
    // Another peer is asked as usual.
    EXPECT_TRUE(mc::get_manifest().has_value());
  }
  EXPECT_LT(seconds_since(start), 1.5) << "one wait, not five";
  EXPECT_EQ(server_tests::requests_to(avatar, "GET", "/tts/calibration").size(), 1u);
  EXPECT_TRUE(server_tests::requests_to(avatar, "GET", "/catalog").empty());
  // Outside the scope every call waits again.
  EXPECT_EQ(outcome_of([] { pc::get_catalog(); }).rfind("PellowinServiceTimeout: ", 0), 0u);
  EXPECT_EQ(server_tests::requests_to(avatar, "GET", "/catalog").size(), 1u);
}

}  // namespace
