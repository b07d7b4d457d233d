/*
 * Sends requests to the proposals router through an HttpApp held by the fixture, then checks the
 * answers and, for some cases, the database rows behind them. A proposal is staged with a POST,
 * sits in nimbrel_proposals, and on resolution leaves that table for nimbrel_proposal_feedback, so
 * counting both tables shows whether it moved once or not at all. The fixture empties both tables
 * before a test begins, so the counts start from zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_call.h"
#include "base/env_testing.h"
#include "server/db.h"
#include "api/nimbrel_proposals.h"
#include "server/tests/store_fixture.h"

namespace {

using api_tests::call_app;
using nlohmann::json;

class NimbrelProposals : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto db = server::_get_conn();
    db.exec_script("DELETE FROM nimbrel_proposals; DELETE FROM nimbrel_proposal_feedback;");
    app_.include_router(api::nimbrel_proposals_router(), "/api");
  }

  api_tests::JsonAnswer call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return call_app(app_, method, target, body);
  }

  // Stages {targetType: "comp", targetId: target} plus `data`; returns the id.
  std::string stage(const std::string& target, json data = json::object()) {
    // Set after the caller's data is taken in, so these two keys replace any targetType or
    // targetId passed in `data`.
    data["targetType"] = "comp";
    data["targetId"] = target;
    auto answer = call("POST", "/api/nimbrel/proposals", data);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return void and cannot be used
    // in a function that returns a string.
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.body.value("id", "");
  }

  // The table name is joined into the SQL because a placeholder can bind a value but not an
  // identifier; callers pass literals.
  static int64_t count(const std::string& table) {
    auto db = server::_get_conn();
    return *db.query_one("SELECT COUNT(*) AS n FROM " + table)->integer("n");
  }

  tessarine_shared::HttpApp app_{"test", "0"};
};

TEST_F(NimbrelProposals, StagingKeepsDataAndAnswersTheRowsIdentity) {
  auto staged = call("POST", "/api/nimbrel/proposals",
                     {{"targetType", "effect"}, {"targetId", "clip-1"}, {"id", "mine"}, {"kind", "narration.rewrite"},
                      {"payload", {{"brief", "b"}}}});
  ASSERT_EQ(staged.status, 201);
  const std::string id = staged.body["id"];
  // The row's identity is a generated 32-character id; the "mine" sent by the client does not
  // replace it.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, "mine");
  EXPECT_EQ(staged.body["targetType"], "effect");
  EXPECT_EQ(staged.body["kind"], "narration.rewrite");
  EXPECT_TRUE(staged.body["createdAt"].is_number_integer());

  auto db = server::_get_conn();
  auto row = db.query_one("SELECT data FROM nimbrel_proposals WHERE id = ?", {id});
  // The comparison is exact: the client's own id stays inside the stored data, while targetType
  // and targetId are absent from it.
  EXPECT_EQ(json::parse(*row->text("data")), json({{"id", "mine"}, {"kind", "narration.rewrite"}, {"payload", {{"brief", "b"}}}}));

  auto listed = call("GET", "/api/nimbrel/proposals?target_type=effect&target_id=clip-1");
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["id"], id);
  EXPECT_EQ(call("GET", "/api/nimbrel/proposals?target_type=effect&target_id=other").body, json::array());
  // The proposal is staged but not yet resolved, so the feedback feed for the same target is still
  // empty.
  EXPECT_EQ(call("GET", "/api/nimbrel/proposals/feedback?target_type=effect&target_id=clip-1").body, json::array());

  // The answer of resolution lets the body's own id win.
  auto resolved = call("POST", "/api/nimbrel/proposals/" + id + "/resolve", {{"outcome", "accepted"}});
  ASSERT_EQ(resolved.status, 200);
  EXPECT_EQ(resolved.body["id"], "mine");
  EXPECT_EQ(resolved.body["proposalId"], id);
}

TEST_F(NimbrelProposals, BadRequestsAnswer422Or404AndChangeNothing) {
  const std::string id = stage("c1");
  // The cases share the one proposal staged above. Those that name its id must leave it
  // unresolved, or a later case would get 404 instead of its 422.
  const struct {
    std::string method, target;
    json body;
    int status;
    std::string detail;  // "" for a validation list
  } cases[] = {
      {"POST", "/api/nimbrel/proposals", json::array({1}), 422, ""},
      {"POST", "/api/nimbrel/proposals", {{"targetType", nullptr}}, 422, "targetType must be a string"},
      {"POST", "/api/nimbrel/proposals", {{"targetType", "t"}, {"targetId", 5}}, 422, "targetId must be a string"},
      {"GET", "/api/nimbrel/proposals?target_type=comp", nullptr, 422, ""},
      {"GET", "/api/nimbrel/proposals/feedback?target_type=comp&target_id=c1&limit=x", nullptr, 422, ""},
      {"GET", "/api/nimbrel/proposals/unknown", nullptr, 404, "Unknown proposal"},
      {"GET", "/api/nimbrel/proposals/" + id + "/feedback", nullptr, 404,
       "No feedback for this proposal (not resolved, or unknown id)"},
      {"POST", "/api/nimbrel/proposals/" + id + "/resolve", json::object(), 422, "outcome is required"},
      {"POST", "/api/nimbrel/proposals/" + id + "/resolve", {{"outcome", 1}}, 422, "outcome is required"},
      {"POST", "/api/nimbrel/proposals/" + id + "/resolve", {{"outcome", "accepted"}, {"resolution", json::array()}},
       422, "resolution must be an object"},
      {"POST", "/api/nimbrel/proposals/" + id + "/resolve", {{"outcome", "Accepted"}}, 422,
       "outcome must be accepted, rejected, or dismissed"},
      {"POST", "/api/nimbrel/proposals/unknown/resolve", {{"outcome", "accepted"}}, 404, "Unknown proposal"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (!c.detail.empty()) EXPECT_EQ(answer.body["detail"], c.detail) << c.target;
    else EXPECT_TRUE(answer.body["detail"].is_array()) << c.target << answer.body;
  }
  // The staged proposal is still there and no feedback row exists, so no refused request stored a
  // proposal or consumed this one.
  EXPECT_EQ(count("nimbrel_proposals"), 1);
  EXPECT_EQ(count("nimbrel_proposal_feedback"), 0);
}

TEST_F(NimbrelProposals, ResolutionIsOneWayAndTheFeedShowsNoPayload) {
  std::atomic<double> now{1000.0};
  // The clock reads `now` by reference, so it is declared after `now` and destroyed before it. It
  // counts in seconds, while the API answers in milliseconds.
  base::env::testing::ScopedClock clock([&now] { return now.load(); });
  const std::string a = stage("c1", {{"kind", "k"}, {"title", "T"}, {"payload", {{"brief", "the brief"}, {"candidates", {"<html>"}}}}});
  // A payload that is text has no brief to take out; the feed must show "" for it rather than
  // fail.
  const std::string b = stage("c1", {{"payload", "not an object"}});
  const std::string c = stage("c1");
  // The three resolutions get distinct times, 1000.25, 1000.5 and 1000.75, which gives the feed a
  // definite order. Quarters are exact in binary, so the millisecond values need no tolerance.
  now = now + 0.25;
  ASSERT_EQ(call("POST", "/api/nimbrel/proposals/" + a + "/resolve",
                 {{"outcome", "accepted"}, {"resolution", {{"picked", 1}}}}).status, 200);
  now = now + 0.25;
  ASSERT_EQ(call("POST", "/api/nimbrel/proposals/" + b + "/resolve", {{"outcome", "dismissed"}, {"resolution", json::object()}}).status, 200);
  now = now + 0.25;
  ASSERT_EQ(call("POST", "/api/nimbrel/proposals/" + c + "/resolve", {{"outcome", "rejected"}, {"resolution", nullptr}}).status, 200);

  // Resolving removes the proposal, so both a read and a second resolve with another outcome
  // answer 404.
  EXPECT_EQ(call("GET", "/api/nimbrel/proposals/" + a).status, 404);
  EXPECT_EQ(call("POST", "/api/nimbrel/proposals/" + a + "/resolve", {{"outcome", "rejected"}}).status, 404);
  auto full = call("GET", "/api/nimbrel/proposals/" + a + "/feedback");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body["createdAt"], 1'000'000);
  // 1000.25 seconds becomes 1'000'250, while createdAt keeps the staging time of 1'000'000.
  EXPECT_EQ(full.body["resolvedAt"], 1'000'250);
  EXPECT_EQ(full.body["outcome"], "accepted");
  EXPECT_EQ(full.body["resolution"], json({{"picked", 1}}));

  auto feed = call("GET", "/api/nimbrel/proposals/feedback?target_type=comp&target_id=c1").body;
  ASSERT_EQ(feed.size(), 3u);
  // Newest resolution first: c, then b, then a.
  EXPECT_EQ(feed[0]["proposalId"], c);
  EXPECT_EQ(feed[1]["outcome"], "dismissed");
  EXPECT_EQ(feed[1]["brief"], "");
  // The empty object sent as b's resolution reads back as null in the feed.
  EXPECT_TRUE(feed[1]["resolution"].is_null());
  EXPECT_EQ(feed[2]["brief"], "the brief");
  EXPECT_EQ(feed[2]["title"], "T");
  EXPECT_EQ(feed[2]["summary"], "");
  for (const auto& entry : feed) {
    EXPECT_FALSE(entry.contains("payload"));
    // Searching the whole serialised entry also catches candidate HTML that leaked under some
    // other key; dump() leaves "<" unescaped, so the plain search finds it.
    EXPECT_EQ(entry.dump().find("<html>"), std::string::npos);
  }
}

TEST_F(NimbrelProposals, FeedLimitIsClampedToOneToTwentyFive) {
  // Thirty entries exceed the cap of 25, so the sizes below come from the limit and not from a
  // shortage of rows.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(call("POST", "/api/nimbrel/proposals/" + stage("c") + "/resolve", {{"outcome", "rejected"}}).status, 200);
  // No limit gives 12; 0 and -4 are raised to 1; 3 and 25 pass unchanged; 100 is lowered to 25.
  const std::pair<std::string, size_t> cases[] = {{"", 12}, {"&limit=0", 1}, {"&limit=-4", 1}, {"&limit=3", 3},
                                                  {"&limit=25", 25}, {"&limit=100", 25}};
  for (const auto& [query, expected] : cases)
    EXPECT_EQ(call("GET", "/api/nimbrel/proposals/feedback?target_type=comp&target_id=c" + query).body.size(), expected)
        << query;
}

TEST_F(NimbrelProposals, RacingResolutionsLeaveOneDecision) {
  const std::string id = stage("race");
  std::atomic<int> ok{0}, missing{0}, other{0};
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop changes it while threads run; the rest is captured
  // by reference and stays alive until the joins.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto answer = call("POST", "/api/nimbrel/proposals/" + id + "/resolve",
                         {{"outcome", i % 2 ? "accepted" : "rejected"}});
      (answer.status == 200 ? ok : answer.status == 404 ? missing : other)++;
    });
  for (auto& t : threads) t.join();
  // One thread gets 200 and the other 15 find the proposal gone. Any other status, such as an
  // error from database contention, would land in `other`.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(missing, 15);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(count("nimbrel_proposal_feedback"), 1);
  EXPECT_EQ(count("nimbrel_proposals"), 0);
}

}  // namespace
