// The pieces of the access-token check that need no database: the bearer
// header, the server's three answers, and stream tickets on a fake clock.
#include "server/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "auth_standin.h"
#include "base/env.h"
#include "base/env_testing.h"
#include "server/auth_internal.h"

namespace {

using nlohmann::json;
using server::AuthedUser;

// Pins the auth clock for one test.
class FakeClock {
 public:
  // The clock callback keeps its own copy of the shared pointer and reads the number behind it at
  // each call, so set() moves the time without installing a new clock.
  explicit FakeClock(double now) : now_(std::make_shared<double>(now)), clock_([now_ptr = now_] { return *now_ptr; }) {}
  void set(double now) { *now_ = now; }

 private:
  // Must stay declared before clock_: members are initialised in declaration order, and the
  // callback given to clock_ copies this pointer.
  std::shared_ptr<double> now_;
  base::env::testing::ScopedClock clock_;
};

TEST(BearerToken, AcceptsOnlyBearerWithAToken) {
  struct Case {
    const char* header;
    std::optional<std::string> token;
  };
  // The scheme matches in any letter case and blanks around the token are dropped, while a blank
  // inside it stays: "Bearer a b" gives "a b". A scheme with nothing but blanks after it gives no
  // token, and neither does a header that starts with a blank.
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER   abc  ", "abc"},
      {"Bearer a b", "a b"},
      {"Bearer ", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Bearer", std::nullopt},
      {"Token abc", std::nullopt},
      {"Basic YWJj", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {" Bearer abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server::bearer_token(c.header), c.token) << "'" << c.header << "'";
}

TEST(AuthServer, VariableWithoutTrailingSlashesElseTheDefault) {
  // Both trailing slashes go, and the path before them stays: "/base//" becomes "/base".
  base::env::set_overlay("QUORVANE_AUTH_SERVER", "http://127.0.0.1:9/base//");
  EXPECT_EQ(server::auth_server(), "http://127.0.0.1:9/base");
  base::env::set_overlay("QUORVANE_AUTH_SERVER", "http://127.0.0.1:9");
  EXPECT_EQ(server::auth_server(), "http://127.0.0.1:9");
}

TEST(CachedUser, RoundTripsAndRefusesNonObjects) {
  AuthedUser user{"u1", "a@b.c", true, true};
  EXPECT_EQ(server::user_to_json(user),
            json({{"id", "u1"}, {"email", "a@b.c"}, {"email_verified", true}, {"is_admin", true}}));
  EXPECT_EQ(server::user_from_json(server::user_to_json(user)), user);
  // An array or a string gives no user instead of throwing, so a cached value of the wrong shape
  // counts as absent.
  EXPECT_EQ(server::user_from_json(json::array()), std::nullopt);
  EXPECT_EQ(server::user_from_json(json("text")), std::nullopt);
}

// One local auth server answers the whole suite from a table keyed by token. The overlay that
// points at it is set once, so a test here that changed the overlay would send the tests after it
// elsewhere.
class UpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    json table = {
        {"good", {{"user", {{"id", "u1"}, {"email", "a@b.c"}}}, {"emailVerified", true}}},
        {"admin-tier", {{"user", {{"id", "u2"}}}, {"tier", "  ADMIN "}}},
        {"admin-product", {{"user", {{"id", "u3"}}}, {"tier", "free"}, {"products", {"video", " Admin"}}}},
        {"no-user", {{"emailVerified", "yes"}}},
        {"numeric-id", {{"user", {{"id", 42}, {"email", nullptr}}}}},
        {"not-valid", {{"valid", false}}},
        {"forbidden", {{"status", 403}}},
        {"missing", {{"status", 404}}},
        {"redirect", {{"status", 302}, {"location", "http://127.0.0.1:9/elsewhere"}}},
        {"teapot", {{"status", 418}}},
        {"broken", {{"status", 500}}},
        {"down", {{"status", 503}}},
        {"html", {{"body", "<html>oops</html>"}}},
    };
    standin_ = new e2e::AuthStandin(table);
    base::env::set_overlay("QUORVANE_AUTH_SERVER", standin_->url() + "/");
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  static e2e::AuthStandin* standin_;
};
e2e::AuthStandin* UpstreamTest::standin_ = nullptr;

// An account is an admin through its tier or through one of its products, each compared without
// blanks and letter case: "  ADMIN " and " Admin" both count. Only a JSON true verifies the email,
// so "yes" gives false. A numeric id 42 becomes "42", a null email becomes "", and an answer with
// no user at all is still valid, with an empty id.
TEST_F(UpstreamTest, ValidAnswersGiveTheAccount) {
  EXPECT_EQ(server::detail::_validate_upstream("good"), (AuthedUser{"u1", "a@b.c", true, false}));
  EXPECT_EQ(server::detail::_validate_upstream("admin-tier"), (AuthedUser{"u2", "", false, true}));
  EXPECT_EQ(server::detail::_validate_upstream("admin-product"), (AuthedUser{"u3", "", false, true}));
  EXPECT_EQ(server::detail::_validate_upstream("no-user"), (AuthedUser{"", "", false, false}));
  EXPECT_EQ(server::detail::_validate_upstream("numeric-id"), (AuthedUser{"42", "", false, false}));
}

// These outcomes mean the token is no good, so they return no user and do not throw. The redirect
// counts as such an answer by its status, and "unknown-token" has no row in the table.
TEST_F(UpstreamTest, RefusalsAndOtherStatusesAreInvalid) {
  for (const char* token : {"not-valid", "forbidden", "missing", "redirect", "teapot", "unknown-token"})
    EXPECT_EQ(server::detail::_validate_upstream(token), std::nullopt) << token;
}

// A server error or an unreadable body says nothing about the token, so it throws and a caller can
// tell it from a refusal.
TEST_F(UpstreamTest, ServerErrorsAndGarbageAreUnreachable) {
  struct Case {
    const char* token;
    const char* message;
  };
  for (const Case& c : {Case{"broken", "auth server returned 500"}, Case{"down", "auth server returned 503"},
                        Case{"html", "auth server returned non-JSON"}}) {
    // A try block is used because the message is checked as well as the type.
    try {
      server::detail::_validate_upstream(c.token);
      ADD_FAILURE() << c.token << " did not throw";
    } catch (const server::AuthServerUnreachable& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Upstream, RefusedConnectionIsUnreachable) {
  // The test relies on nothing listening on the port that free_port() gives.
  base::env::set_overlay("QUORVANE_AUTH_SERVER", "http://127.0.0.1:" + std::to_string(e2e::free_port()));
  EXPECT_THROW(server::detail::_validate_upstream("any"), server::AuthServerUnreachable);
}

TEST(Upstream, PlainHttpToAnotherHostNeverGetsTheToken) {
  // Nothing listens there; a refusal that waited for a connect time-out
  // would mean the token was about to be sent.
  for (const char* url : {"http://10.0.0.1:9", "http://auth.example.com", "http://127.0.0.1@10.0.0.1:9"}) {
    base::env::set_overlay("QUORVANE_AUTH_SERVER", url);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(server::detail::_validate_upstream("any"), server::AuthServerUnreachable) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << url;
  }
}

TEST(Tickets, MintedTicketHasItsPartsAndVerifiesThroughItsExpirySecond) {
  // The fraction is dropped before the lifetime is added: 1000000.75 becomes 1000000, and 120
  // seconds more give the 1000120 in the ticket. After the last colon come 64 characters of
  // signature.
  FakeClock clock(1'000'000.75);
  std::string ticket = server::mint_ticket({"u1", "", false, false});
  ASSERT_EQ(ticket.rfind("u1:stream:1000120:", 0), 0u) << ticket;
  EXPECT_EQ(ticket.size(), std::string("u1:stream:1000120:").size() + 64);
  EXPECT_TRUE(server::verify_ticket(ticket));
  // The expiry is compared in whole seconds, so 1000120.999 still passes and 1000121.0 is the
  // first moment that fails.
  clock.set(1'000'120.999);
  EXPECT_TRUE(server::verify_ticket(ticket));
  clock.set(1'000'121.0);
  EXPECT_FALSE(server::verify_ticket(ticket));
}

TEST(Tickets, WrongScopeAlteredOrMalformedTicketsFail) {
  FakeClock clock(2'000'000);
  std::string stream = server::mint_ticket({"u1"});
  // Minting and verifying both use the stream scope when none is named, so a download ticket
  // passes only where "download" is asked for.
  std::string download = server::mint_ticket({"u1"}, "download");
  EXPECT_TRUE(server::verify_ticket(download, "download"));
  EXPECT_FALSE(server::verify_ticket(download));
  EXPECT_FALSE(server::verify_ticket(stream, "download"));

  std::string longer = stream;
  longer.replace(stream.find(":2000120:"), 9, ":2000999:");  // extended expiry, old signature
  std::string other_user = "u2" + stream.substr(2);
  std::string bad_sig = stream;
  // The last character is sure to change: a "0" becomes "1" and anything else becomes "0".
  bad_sig.back() = bad_sig.back() == '0' ? '1' : '0';
  std::string upper_sig = stream.substr(0, stream.rfind(':') + 1);
  // The same signature in capitals must fail too, so the comparison heeds letter case.
  for (char c : stream.substr(stream.rfind(':') + 1)) upper_sig.push_back(static_cast<char>(std::toupper(c)));
  for (const std::string& t : {longer, other_user, bad_sig, upper_sig, std::string(), std::string("nocolon"),
                               std::string(":"), stream + ":"})
    EXPECT_FALSE(server::verify_ticket(t)) << t;

  // An id holding ":" is minted but can never verify: the payload must have three parts.
  EXPECT_FALSE(server::verify_ticket(server::mint_ticket({"team:u1"})));
}

TEST(Tickets, OneSecretEvenWhenFirstUsedFromManyThreads) {
  // With the clock held still, user, scope and expiry are equal in all eight tickets, so two
  // different tickets could only come from two different secrets.
  FakeClock clock(3'000'000);
  std::vector<std::string> tickets(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed.
  for (size_t i = 0; i < tickets.size(); ++i)
    threads.emplace_back([&tickets, i] { tickets[i] = server::mint_ticket({"u"}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(tickets.begin(), tickets.end()).size(), 1u);
  EXPECT_TRUE(server::verify_ticket(tickets[0]));
}

TEST(TicketRoutes, TemplatesNotConcretePaths) {
  // The two counts together show that no path is listed twice; adding or removing a route means
  // changing both.
  EXPECT_EQ(server::TICKET_ROUTE_PATHS.size(), 31u);
  EXPECT_EQ(std::set<std::string_view>(server::TICKET_ROUTE_PATHS.begin(), server::TICKET_ROUTE_PATHS.end()).size(),
            31u);
  EXPECT_TRUE(server::ticket_route_allowed("/api/projects/{project_id}/renders/{render_id}/video"));
  EXPECT_TRUE(server::ticket_route_allowed("/api/media/video"));
  EXPECT_FALSE(server::ticket_route_allowed("/api/projects/p1/renders/r1/video"));
  // Templates are compared as text, placeholder names included, so {id} does not stand for
  // {project_id}.
  EXPECT_FALSE(server::ticket_route_allowed("/api/projects/{id}/output"));
  EXPECT_FALSE(server::ticket_route_allowed("/api/projects"));
  EXPECT_FALSE(server::ticket_route_allowed("/projects/{project_id}/output"));
}

}  // namespace
