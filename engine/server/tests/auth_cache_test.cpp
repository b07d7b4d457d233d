// validate_token over time: a real SQLite file, the stand-in auth server and
// a fake clock, so minutes and days pass without sleeping.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
#include <nlohmann/json.hpp>

#include "auth_standin.h"
#include "base/env.h"
#include "base/env_testing.h"
#include "base/hashing.h"
#include "base/sqlite.h"
#include "api/auth_gate.h"
#include "server/auth.h"
#include "server/db.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/http_request.h"
#include "temp_db.h"

namespace {

using nlohmann::json;
using server::AuthedUser;
using tessarine_shared::HttpError;

constexpr double kDay = 86400;
// A whole number of seconds, so the offsets the tests add fall exactly beside the age and expiry
// limits.
constexpr double kStart = 1'800'000'000;

// Every test uses tokens of its own in the one shared database file.
[[maybe_unused]] const bool auth_cache_temp_db = server_tests::use_temp_db();

class ValidateToken : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<e2e::AuthStandin>(json{
        {"tok-a", e2e::standin_user("a")},
        {"tok-b", e2e::standin_user("b")},
        {"tok-admin", e2e::standin_user("boss", {{"products", {"studio", "ADMIN "}}})},
    });
    base::env::set_overlay("QUORVANE_AUTH_SERVER", standin_->url());
    // The lambda reads now_ on each call, so a later assignment takes effect without installing
    // the clock again.
    clock_.emplace([this] { return now_; });
    auto db = server::get_db();
    // The database file outlives a single test and tokens such as tok-a recur, so a row left
    // behind would hide a call the next test expects.
    db.execute("DELETE FROM auth_validation_cache");
  }
  // Removes the clock while now_, which its lambda reads through this, still exists.
  void TearDown() override { clock_.reset(); }

  // Rows are keyed by the SHA-256 of the token, so the lookup has to hash it first; the result is
  // empty when nothing is cached.
  std::optional<base::Row> row(const std::string& token) {
    auto db = server::get_db();
    return db.query_one("SELECT * FROM auth_validation_cache WHERE token_hash = ?", {base::sha256_hex(token)});
  }
  // The status the gate answers validate_token's refusal with, and its message.
  std::pair<int, std::string> refusal(const std::string& token) {
    try {
      server::validate_token(token);
    } catch (const server::AuthRefused& e) {
      return {e.kind() == server::AuthRefused::Kind::Unreachable ? 503 : 401, e.what()};
    }
    // Status 0 with an empty message means the token was accepted.
    return {0, ""};
  }

  std::unique_ptr<e2e::AuthStandin> standin_;
  double now_ = kStart;
  std::optional<base::env::testing::ScopedClock> clock_;
};

TEST_F(ValidateToken, CachesTheHashAndAccountNeverTheToken) {
  EXPECT_EQ(server::validate_token("tok-admin"), (AuthedUser{"boss", "boss@example.test", true, true}));
  auto r = row("tok-admin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text("token_hash"), base::sha256_hex("tok-admin"));
  EXPECT_EQ(json::parse(*r->text("user_json")),
            json({{"id", "boss"}, {"email", "boss@example.test"}, {"email_verified", true}, {"is_admin", true}}));
  EXPECT_DOUBLE_EQ(*r->real("validated_at"), kStart);
  // Searches the whole row, so the plain token may not turn up in any column.
  EXPECT_EQ(r->to_json().dump().find("tok-admin"), std::string::npos);
}

TEST_F(ValidateToken, FreshForFiveMinutesThenAskedAgain) {
  server::validate_token("tok-a");
  now_ += 10;
  EXPECT_EQ(server::validate_token("tok-a").id, "a");
  EXPECT_EQ(standin_->calls("tok-a"), 1);
  now_ += 289.5;  // 299.5 s after the validation
  server::validate_token("tok-a");
  EXPECT_EQ(standin_->calls("tok-a"), 1);
  // At 301 seconds the row is past the 300 second limit: the server is asked a second time and
  // validated_at moves to the new time.
  now_ = kStart + 301;
  server::validate_token("tok-a");
  EXPECT_EQ(standin_->calls("tok-a"), 2);
  EXPECT_DOUBLE_EQ(*row("tok-a")->real("validated_at"), kStart + 301);
}

TEST_F(ValidateToken, GraceOfSevenDaysOnlyWhileTheServerIsUnreachable) {
  server::validate_token("tok-a");
  server::validate_token("tok-b");
  // Both tokens were validated at kStart, so from here on only their cached rows can answer.
  standin_->stop();

  now_ = kStart + 3 * kDay;
  EXPECT_EQ(server::validate_token("tok-a").id, "a");
  EXPECT_DOUBLE_EQ(*row("tok-a")->real("validated_at"), kStart) << "use does not extend the grace";
  // Seven days are 7 * 86400 = 604800 seconds; half a second less still passes, while an age of
  // exactly 604800 is refused.
  now_ = kStart + 604799.5;
  EXPECT_EQ(server::validate_token("tok-a").id, "a");
  now_ = kStart + 604800;
  EXPECT_EQ(refusal("tok-a"),
            std::make_pair(503, std::string("Cannot reach the authentication server. Check your connection and sign in "
                                            "again.")));
  now_ = kStart + 8 * kDay;
  EXPECT_EQ(refusal("tok-b").first, 503);
  EXPECT_TRUE(row("tok-b")) << "an outage deletes nothing";
}

TEST_F(ValidateToken, InvalidAnswerDeletesTheRowSoTheGraceIsGone) {
  server::validate_token("tok-a");
  standin_->set("tok-a", {{"valid", false}});
  // The row must be older than five minutes, or the cached answer would be used and the server's
  // new verdict never seen.
  now_ += 301;
  EXPECT_EQ(refusal("tok-a"), std::make_pair(401, std::string("Session expired. Please sign in again.")));
  EXPECT_FALSE(row("tok-a"));
  standin_->stop();
  // Only 301 seconds have passed since the validation, well within seven days, so the 503 proves
  // that the deleted row was what granted the grace.
  EXPECT_EQ(refusal("tok-a").first, 503);
}

TEST_F(ValidateToken, EmptyTokenIsRefusedWithoutAsking) {
  EXPECT_EQ(refusal(""), std::make_pair(401, std::string("Not authenticated")));
  EXPECT_EQ(standin_->total_calls(), 0);
}

TEST_F(ValidateToken, UnreadableRowCountsAsNone) {
  {
    auto db = server::get_db();
    // The row is dated now, so if its JSON could be read it would count as fresh and the server
    // would get no call.
    db.execute("INSERT OR REPLACE INTO auth_validation_cache VALUES (?, ?, ?)",
               {base::sha256_hex("tok-b"), "{not json", kStart});
  }
  EXPECT_EQ(server::validate_token("tok-b").id, "b");
  EXPECT_EQ(standin_->calls("tok-b"), 1);
  EXPECT_EQ(json::parse(*row("tok-b")->text("user_json"))["id"], "b") << "the bad row is replaced";
}

TEST_F(ValidateToken, MissingCacheTableNeverRefusesAToken) {
  {
    auto db = server::get_db();
    db.execute("DROP TABLE auth_validation_cache");
  }
  EXPECT_EQ(server::validate_token("tok-a").id, "a");
  EXPECT_EQ(server::validate_token("tok-a").id, "a");
  EXPECT_EQ(standin_->calls("tok-a"), 2) << "without a cache every request asks the server";
  auto db = server::get_db();
  // Puts the table back, because the file is shared and the SetUp of later tests deletes from this
  // table.
  server::init_db(db);
}

// The gate, on requests as routing leaves them (matched template, query,
// headers).
class Gate : public ValidateToken {
 protected:
  // An absent ticket or header leaves no key at all, which differs from the empty ticket that one
  // test passes.
  tessarine_shared::Request request(const std::string& route_template, std::optional<std::string> ticket,
                                    std::optional<std::string> authorization) {
    tessarine_shared::Request r;
    r.method = "GET";
    r.route_template = route_template;
    if (ticket) r.query.emplace("ticket", *ticket);
    if (authorization) r.headers.emplace("authorization", *authorization);
    return r;
  }
  // 0 when the gate lets the request through, else the refusal's status.
  int gate(tessarine_shared::Request r) {
    // The request is a copy, so whatever the gate stores on it is lost to the caller; the test
    // that inspects the stored account calls the gate directly.
    try {
      api::require_auth_or_ticket(r);
      return 0;
    } catch (const HttpError& e) {
      return e.status();
    }
  }
  static constexpr const char* kVideo = "/api/projects/{project_id}/renders/{render_id}/video";
};

TEST_F(Gate, TicketOpensOnlyListedRoutesWithinItsLifetime) {
  std::string ticket = server::mint_ticket({"a"});
  EXPECT_EQ(gate(request(kVideo, ticket, std::nullopt)), 0);
  EXPECT_EQ(gate(request("/api/media/audio", ticket, std::nullopt)), 0);
  EXPECT_EQ(gate(request("/api/projects", ticket, std::nullopt)), 401);
  EXPECT_EQ(gate(request("/api/projects/p1/renders/r1/video", ticket, std::nullopt)), 401) << "templates, not URLs";
  // The ticket is no use on this route, so the request passes on the bearer token alone, which
  // costs the single server call counted at the end.
  EXPECT_EQ(gate(request("/api/projects", ticket, "Bearer tok-a")), 0) << "the bearer header decides";

  now_ += 120.9;  // still the expiry second
  EXPECT_EQ(gate(request(kVideo, ticket, std::nullopt)), 0);
  // Expiry is counted in whole seconds: minted at kStart, the ticket still opens at 120.9, which
  // falls in second 120, and fails from second 121.
  now_ = std::floor(kStart) + 121;
  EXPECT_EQ(gate(request(kVideo, ticket, std::nullopt)), 401);
  // tok-a was validated about two minutes earlier, so the cache answers and the call count stays
  // at 1.
  EXPECT_EQ(gate(request(kVideo, ticket, "Bearer tok-a")), 0);
  EXPECT_EQ(standin_->total_calls(), 1) << "a ticket that opens the request asks nobody";
}

TEST_F(Gate, OtherScopesAndBadTicketsAreIgnored) {
  std::string download = server::mint_ticket({"a"}, "download");
  std::string altered = server::mint_ticket({"a"});
  altered[0] = 'b';
  // Each ticket is tried without and with a bearer header: a bad one opens nothing, but it does
  // not block a request whose header is valid.
  for (const std::string& t : {download, altered, std::string(), std::string("garbage")}) {
    EXPECT_EQ(gate(request(kVideo, t, std::nullopt)), 401) << t;
    EXPECT_EQ(gate(request(kVideo, t, "Bearer tok-b")), 0) << t;
  }
}

TEST_F(Gate, BearerAccountIsKeptOnTheRequest) {
  // The lower-case scheme and the blanks around the token are deliberate; the gate must still
  // arrive at tok-b.
  auto r = request("/api/projects", std::nullopt, "bearer   tok-b  ");
  auto user = api::require_auth_or_ticket(r);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->id, "b");
  // The gate leaves the account in the request's state under "user", where later handlers can read
  // it without validating again.
  const AuthedUser* stored = r.state_of<AuthedUser>("user");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, *user);
  // In turn: another scheme, a scheme without a token, one followed only by blanks, and a token
  // without a scheme.
  for (const char* header : {"Token tok-b", "Bearer", "Bearer   ", "tok-b"})
    EXPECT_EQ(gate(request("/api/projects", std::nullopt, std::string(header))), 401) << header;
  EXPECT_EQ(gate(request("/api/projects", std::nullopt, std::nullopt)), 401);
}

}  // namespace
