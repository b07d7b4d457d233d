/*
 * Checks that a render node has one owner at a time, first through acquire, renew and release,
 * then through produce_once, which runs a producer under such a lease. Many lease tests pass the
 * time as a plain number, so expiry is reached without waiting. Results are checked twice over, by
 * what the calls return and by the row left in the lease table, which the tests read directly. The
 * last test uses real time and a second process, to show that a lease is kept alive while its
 * producer runs.
 */
#include "server/render_leases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/process.h"
#include "server/db.h"
#include "support/build_paths.h"
#include "temp_db.h"

namespace {

[[maybe_unused]] const bool render_leases_temp_db = server_tests::use_temp_db();

using server::LeaseBusyError;
using server::LeaseRequest;
using server::ProduceOutcome;

struct LeaseRow {
  std::string owner;
  double acquired_at;
  double expires_at;
};

// Empty when the table has no row for the node. A row does not mean that the lease is live, since
// a lapsed one can stay until it is released or taken over.
std::optional<LeaseRow> row(const std::string& project, const std::string& kind, const std::string& id) {
  auto db = server::get_db();
  auto r = db.query_one(
      "SELECT owner_token, acquired_at, expires_at FROM render_node_leases "
      "WHERE project_id = ? AND node_kind = ? AND node_id = ?",
      {project, kind, id});
  if (!r) return std::nullopt;
  return LeaseRow{*r->text("owner_token"), *r->real("acquired_at"), *r->real("expires_at")};
}

// The lease table as seen from another process of the same database.
std::string contender_acquire(const LeaseRequest& r) {
  base::ProcessSpec spec;
  spec.argv = {std::string(Q_BIN_DIR) + "/lease-contender", "acquire", r.project_id, r.node_kind, r.node_id,
               r.owner_token, std::to_string(r.ttl_seconds)};
  auto result = base::run_process(spec, std::chrono::seconds(30));
  // A refused lease also ends with exit code 0; the answer is in the output. EXPECT lets that
  // output be returned even after a failure.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

// Every test starts from an empty lease table: the nodes they hold share
// names, and a lease left by one test would be held against the next.
class EmptyLeaseTable : public ::testing::Test {
 protected:
  void SetUp() override { server::get_db().execute("DELETE FROM render_node_leases"); }
};
class RenderLeaseTest : public EmptyLeaseTable {};
class ProduceOnceTest : public EmptyLeaseTable {};

TEST(LeaseRequestTest, RefusesBlankPartsAndNonPositiveTtl) {
  struct Case {
    std::string project, kind, id, owner;
    double ttl;
    const char* message;
  } cases[] = {
      {" ", "pip", "c1", "tok", 300, "render leases require project, node kind, and node id"},
      {"p", "", "c1", "tok", 300, "render leases require project, node kind, and node id"},
      {"p", "pip", "\t", "tok", 300, "render leases require project, node kind, and node id"},
      {"p", "pip", "c1", "   ", 300, "render leases require an owner token"},
      {"p", "pip", "c1", "tok", 0, "render lease TTL must be positive"},
      {"p", "pip", "c1", "tok", -1, "render lease TTL must be positive"},
  };
  for (const auto& c : cases) {
    try {
      // The constructor does the checking, so the object is not kept. ADD_FAILURE, unlike FAIL,
      // lets the remaining cases run.
      LeaseRequest(c.project, c.kind, c.id, c.owner, c.ttl);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(server::fresh_lease_request("p", "pip", "c1").owner_token.size(), 32u);
}

TEST_F(RenderLeaseTest, SecondOwnerWaitsUntilTheFirstLapses) {
  LeaseRequest a("p1", "pip", "c1", "owner-a"), b("p1", "pip", "c1", "owner-b");
  EXPECT_TRUE(server::acquire(a, 1000.0));
  EXPECT_FALSE(server::acquire(b, 1000.0));
  EXPECT_FALSE(server::acquire(b, 1299.9));
  // The requests use the default time to live of 300 s, so the lease of a runs from 1000 to 1300:
  // held at 1299.9, free at exactly 1300.
  EXPECT_TRUE(server::acquire(b, 1300.0));
  auto r = row("p1", "pip", "c1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->owner, "owner-b");
  // A takeover starts a new acquired time, unlike an extension by the holder.
  EXPECT_DOUBLE_EQ(r->acquired_at, 1300.0);
}

TEST_F(RenderLeaseTest, HolderExtendsKeepingFirstAcquiredTime) {
  LeaseRequest a("p1", "voiceover_audio", "vo1", "owner-a", 60);
  ASSERT_TRUE(server::acquire(a, 1000.0));
  // Asking again as the holder counts from the new time: 1030 + 60 = 1090, not 1060.
  ASSERT_TRUE(server::acquire(a, 1030.0));
  auto r = row("p1", "voiceover_audio", "vo1");
  EXPECT_DOUBLE_EQ(r->acquired_at, 1000.0);
  EXPECT_DOUBLE_EQ(r->expires_at, 1090.0);
}

TEST_F(RenderLeaseTest, ReleaseAndRenewNeedTheOwnerAndALiveLease) {
  LeaseRequest a("p1", "pip", "c1", "owner-a", 10), other("p1", "pip", "c1", "owner-b", 10);
  ASSERT_TRUE(server::acquire(a, 1000.0));
  EXPECT_FALSE(server::release(other));
  EXPECT_FALSE(server::renew(other, 1001.0));
  EXPECT_TRUE(row("p1", "pip", "c1"));
  // 1005 + 10 gives the new end 1015. At that very moment the lease already counts as lapsed, so
  // the renewal at 1015 is refused.
  EXPECT_TRUE(server::renew(a, 1005.0));
  EXPECT_DOUBLE_EQ(row("p1", "pip", "c1")->expires_at, 1015.0);
  EXPECT_FALSE(server::renew(a, 1015.0));  // lapsed: cannot be revived
  EXPECT_TRUE(server::release(a));         // a lapsed own row still goes
  EXPECT_FALSE(row("p1", "pip", "c1"));
  EXPECT_FALSE(server::release(a));
}

TEST_F(RenderLeaseTest, AcquireOrRaiseNamesTheHeldNode) {
  ASSERT_TRUE(server::acquire(LeaseRequest("p1", "pip_matte", "c9", "owner-a")));
  try {
    server::acquire_or_raise(LeaseRequest("p1", "pip_matte", "c9", "owner-b"));
    FAIL() << "no error";
  } catch (const LeaseBusyError& e) {
    EXPECT_STREQ(e.what(), "render node lease is already held: pip_matte/c9");
  }
}

TEST_F(ProduceOnceTest, ReusesWhatIsAlreadyPublished) {
  int produced = 0;
  auto out = server::produce_once(server::fresh_lease_request("p2", "pip", "c1"), [] { return true; },
                                  [&] { ++produced; });
  EXPECT_EQ(out, ProduceOutcome::reused);
  EXPECT_EQ(produced, 0);
}

TEST_F(ProduceOnceTest, PublishedBetweenTestAndClaimIsReusedAndReleased) {
  int tests = 0, produced = 0;
  // False on the first test and true on the second, which runs once the lease is held. Without
  // that second look, a node published in between would be produced again.
  auto out = server::produce_once(server::fresh_lease_request("p2", "pip", "c2"), [&] { return ++tests > 1; },
                                  [&] { ++produced; });
  EXPECT_EQ(out, ProduceOutcome::reused);
  EXPECT_EQ(produced, 0);
  EXPECT_FALSE(row("p2", "pip", "c2"));
}

TEST_F(ProduceOnceTest, ProducerErrorReachesTheCallerAndFreesTheNode) {
  auto request = server::fresh_lease_request("p2", "pip", "c3");
  EXPECT_THROW(server::produce_once(request, [] { return false; }, [] { throw std::runtime_error("encode failed"); }),
               std::runtime_error);
  // This row check proves the release. The run below could succeed even with a leftover lease,
  // because it uses the same owner token and a holder may acquire again.
  EXPECT_FALSE(row("p2", "pip", "c3"));
  bool holder_saw_row = false;
  EXPECT_EQ(server::produce_once(request, [] { return false; },
                                 [&] { holder_saw_row = row("p2", "pip", "c3").has_value(); }),
            ProduceOutcome::produced);
  EXPECT_TRUE(holder_saw_row);
  EXPECT_FALSE(row("p2", "pip", "c3"));
}

TEST_F(ProduceOnceTest, BusyNodeWaitsThenReusesOrRaises) {
  ASSERT_TRUE(server::acquire(LeaseRequest("p2", "music_batch", "k1", "elsewhere")));
  bool published = false;
  int waits = 0;
  // The wait callback publishes the node, so the test after one wait succeeds and nothing is
  // produced, although the other owner still holds the lease.
  auto out = server::produce_once(server::fresh_lease_request("p2", "music_batch", "k1"), [&] { return published; },
                                  [] { FAIL() << "produced under a held lease"; },
                                  [&] { ++waits, published = true; });
  EXPECT_EQ(out, ProduceOutcome::reused);
  EXPECT_EQ(waits, 1);
  try {
    // Without a wait callback, and with nothing published, the held lease reaches the caller as
    // LeaseBusyError.
    server::produce_once(server::fresh_lease_request("p2", "music_batch", "k1"), [] { return false; },
                         [] { FAIL() << "produced under a held lease"; });
    FAIL() << "no error";
  } catch (const LeaseBusyError& e) {
    EXPECT_STREQ(e.what(), "render node lease is already held: music_batch/k1");
  }
  EXPECT_EQ(row("p2", "music_batch", "k1")->owner, "elsewhere");
}

// A producer that outlives two times the time to live keeps its node: another
// process asking in the meantime is refused, and the lease goes at the end.
TEST_F(ProduceOnceTest, LongProducerKeepsItsLeaseAgainstAnotherProcess) {
  // With a time to live of 1 s and a producer that takes 2.3 s, the first term is over when the
  // second process asks. A refusal then means that the lease was renewed during the production.
  auto request = server::fresh_lease_request("p3", "talking_head_batch", "key", 1.0);
  std::string contender_answer;
  auto out = server::produce_once(request, [] { return false; }, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    contender_answer = contender_acquire(LeaseRequest("p3", "talking_head_batch", "key", "second-process", 1.0));
  });
  EXPECT_EQ(out, ProduceOutcome::produced);
  EXPECT_EQ(contender_answer, "false\n");
  EXPECT_FALSE(row("p3", "talking_head_batch", "key"));
}

}  // namespace
