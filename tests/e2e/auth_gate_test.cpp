// The access-token check seen from outside: the engine and the stand-in auth
// server on free loopback ports, a fresh data folder per test. Time passes by
// moving the cached validation's timestamp back in the engine's database,
// never by sleeping.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth_standin.h"
#include "base/hashing.h"
#include "base/http_client.h"
#include "base/sqlite.h"
#include "support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kNotAuthenticated = "Not authenticated";
// Compared as the whole `detail` value, so a change of wording in the engine fails the tests. This
// one goes with a 401 for a token that was accepted before and is now rejected.
constexpr const char* kSessionExpired = "Session expired. Please sign in again.";
constexpr const char* kUnreachable = "Cannot reach the authentication server. Check your connection and sign in again.";
// In seconds, the unit age_cache_row() subtracts.
constexpr double kDay = 86400;

struct GateAnswer {
  long status = 0;
  json body;
};

class AuthGate : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<e2e::AuthStandin>(json{
        {"alice-token", e2e::standin_user("alice")},
        {"bob-token", e2e::standin_user("bob")},
        {"broken-token", {{"status", 500}}},
        {"html-token", {{"body", "<html>maintenance</html>"}}},
    });
    start_engine();
  }

  // Resets the old process before starting the next, so two engines never share the database file.
  void start_engine() {
    engine_.reset();
    port_ = e2e::free_port();
    // url() ends without a slash; the one added here means the engine has to join its path to a
    // base URL that ends in one.
    engine_ = std::make_unique<e2e::Program>(
        std::vector<std::string>{e2e::bin("quorvane-engine"), std::to_string(port_)},
        e2e::engine_env(data_.path(), {{"QUORVANE_AUTH_SERVER", standin_->url() + "/"},
                                       {"QUORVANE_DB_PATH", db_path().string()}}));
    ASSERT_EQ(e2e::wait_http(port_), 200) << engine_->output();
  }

  fs::path db_path() const { return data_.path() / "quorvane.db"; }

  // Passing nullopt sends no Authorization header at all, which is a different case from sending
  // one with a useless value.
  GateAnswer call(const std::string& method, const std::string& path, std::optional<std::string> authorization) {
    base::HttpRequest request{.method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + path};
    if (authorization) request.headers.emplace_back("Authorization", *authorization);
    if (method == "POST") request.body = "";
    auto response = base::http_request(request);
    // With exceptions off, a body that is not JSON becomes a discarded value, so the test fails at
    // its own comparison instead of throwing here.
    return {response.status, json::parse(response.body, nullptr, false)};
  }
  GateAnswer me(std::optional<std::string> authorization) { return call("GET", "/api/auth/me", authorization); }

  // Moves the cached validation of `token` `seconds` into the past.
  void age_cache_row(const std::string& token, double seconds) {
    auto db = base::Connection::open(db_path());
    // The shift is relative to the stored time, so calls add up until a re-validation rewrites the
    // row. Rows are keyed by the token's SHA-256, not the token itself.
    int changed = db.execute("UPDATE auth_validation_cache SET validated_at = validated_at - ? WHERE token_hash = ?",
                             {seconds, base::sha256_hex(token)});
    // A fatal assertion leaves only this helper: the test is marked failed but its remaining lines
    // still run.
    ASSERT_EQ(changed, 1) << "no cache row for the token";
  }
  bool has_cache_row(const std::string& token) {
    auto db = base::Connection::open(db_path());
    return db.query_one("SELECT 1 FROM auth_validation_cache WHERE token_hash = ?", {base::sha256_hex(token)})
        .has_value();
  }

  // Joins the raw bytes of each regular file, the database included, with the engine's captured
  // output. The order of files is unspecified, so the result is only fit for substring searches.
  std::string read_all_files() {
    std::string all;
    for (auto& entry : fs::recursive_directory_iterator(data_.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all + engine_->output();
  }

  e2e::TempDir data_;
  std::unique_ptr<e2e::AuthStandin> standin_;
  int port_ = 0;
  std::unique_ptr<e2e::Program> engine_;
};

TEST_F(AuthGate, MeAnswersTheAccountAndRefusesOtherHeaderShapesItself) {
  // The scheme in lower case must be accepted too.
  auto ok = me("bearer alice-token");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, json({{"id", "alice"}, {"email", "alice@example.test"}, {"email_verified", true}}));

  // In turn: no header, another scheme in front of a valid token, the right scheme followed only
  // by spaces, and Basic credentials.
  for (std::optional<std::string> header : {std::optional<std::string>(), std::optional<std::string>("Token alice-token"),
                                            std::optional<std::string>("Bearer    "),
                                            std::optional<std::string>("Basic YWxpY2U6eA==")}) {
    auto refused = me(header);
    EXPECT_EQ(refused.status, 401) << header.value_or("(none)");
    EXPECT_EQ(refused.body, json({{"detail", kNotAuthenticated}}));
  }
  // The single call belongs to the accepted request at the top.
  EXPECT_EQ(standin_->total_calls(), 1) << "malformed headers must not reach the auth server";
}

TEST_F(AuthGate, OneValidationPerTokenPerFiveMinutes) {
  ASSERT_EQ(me("Bearer alice-token").status, 200);
  // Ten seconds is well inside the 300-second window, so the count stays at 1.
  age_cache_row("alice-token", 10);
  ASSERT_EQ(me("Bearer alice-token").status, 200);
  EXPECT_EQ(standin_->calls("alice-token"), 1);

  age_cache_row("alice-token", 291);  // now 301 s old
  ASSERT_EQ(me("Bearer alice-token").status, 200);
  EXPECT_EQ(standin_->calls("alice-token"), 2);
  ASSERT_EQ(me("Bearer alice-token").status, 200);
  EXPECT_EQ(standin_->calls("alice-token"), 2) << "the re-validation refreshes the row";
}

TEST_F(AuthGate, CachedSignInSurvivesAnOutageForSevenDaysOnly) {
  ASSERT_EQ(me("Bearer alice-token").status, 200);
  ASSERT_EQ(me("Bearer bob-token").status, 200);
  standin_->stop();

  // Three days is past the five minutes, so the cached row is used only because the server cannot
  // be asked, and it is still within the seven days.
  age_cache_row("alice-token", 3 * kDay);
  EXPECT_EQ(me("Bearer alice-token").status, 200);
  EXPECT_EQ(me("Bearer alice-token").status, 200) << "use during the outage must not end the grace";

  age_cache_row("bob-token", 8 * kDay);
  auto refused = me("Bearer bob-token");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, json({{"detail", kUnreachable}}));
  EXPECT_TRUE(has_cache_row("bob-token")) << "an outage removes nothing";

  // Without a row there is no grace, yet the answer is 503 rather than 401, because nobody has
  // rejected the token.
  auto unknown = me("Bearer never-seen-token");
  EXPECT_EQ(unknown.status, 503);
}

TEST_F(AuthGate, ServerErrorsCountAsUnreachable) {
  for (const char* token : {"broken-token", "html-token"}) {
    auto refused = me(std::string("Bearer ") + token);
    EXPECT_EQ(refused.status, 503) << token;
    EXPECT_EQ(refused.body, json({{"detail", kUnreachable}})) << token;
  }
  // A cached sign-in rides out a failing server like an unreachable one.
  ASSERT_EQ(me("Bearer alice-token").status, 200);
  standin_->set("alice-token", {{"status", 500}});
  age_cache_row("alice-token", 2 * kDay);
  EXPECT_EQ(me("Bearer alice-token").status, 200);
  // The second call proves that the engine did ask, met the 500 and then fell back on the
  // two-day-old row.
  EXPECT_EQ(standin_->calls("alice-token"), 2);
}

TEST_F(AuthGate, AnInvalidAnswerSignsTheUserOutAndForgetsTheGrace) {
  struct Case {
    const char* token;
    json behaviour;
  };
  const Case cases[] = {
      {"alice-token", {{"status", 404}}},
      {"bob-token", {{"status", 302}, {"location", "http://127.0.0.1:9/login"}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(me(std::string("Bearer ") + c.token).status, 200);
    standin_->set(c.token, c.behaviour);
    // One second past the window forces a new validation, which then meets the changed behaviour.
    age_cache_row(c.token, 301);
    auto refused = me(std::string("Bearer ") + c.token);
    EXPECT_EQ(refused.status, 401) << c.token;
    EXPECT_EQ(refused.body, json({{"detail", kSessionExpired}})) << c.token;
    EXPECT_FALSE(has_cache_row(c.token)) << c.token;
  }
  standin_->stop();
  EXPECT_EQ(me("Bearer alice-token").status, 503) << "no row left to fall back on";
}

TEST_F(AuthGate, TicketsAreMintedForTheBearerOnly) {
  auto minted = call("POST", "/api/auth/ticket", "Bearer alice-token");
  ASSERT_EQ(minted.status, 200);
  EXPECT_EQ(minted.body["expires_in"], 120);
  EXPECT_EQ(minted.body["scope"], "stream");
  std::string ticket = minted.body["ticket"];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ticket.rfind("alice:stream:", 0), 0u) << ticket;

  auto download = call("POST", "/api/auth/ticket?scope=download", "Bearer alice-token");
  EXPECT_EQ(download.body["scope"], "download");
  EXPECT_EQ(download.body["ticket"].get<std::string>().rfind("alice:download:", 0), 0u);

  // A ticket never opens the auth routes.
  for (auto [method, path] : {std::pair{"POST", "/api/auth/ticket"}, std::pair{"GET", "/api/auth/me"}}) {
    // The ticket is the only credential here, and it is URL-encoded because it contains colons.
    auto refused = call(method, std::string(path) + "?ticket=" + base::url_encode(ticket), std::nullopt);
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(refused.body, json({{"detail", kNotAuthenticated}})) << path;
  }
}

TEST_F(AuthGate, ATicketOnARouteOutsideTheListIsIgnored) {
  std::string ticket = call("POST", "/api/auth/ticket", "Bearer alice-token").body["ticket"];
  std::string path = "/api/bootstrap-config?ticket=" + base::url_encode(ticket);
  auto refused = call("GET", path, std::nullopt);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, json({{"detail", kNotAuthenticated}}));
  // The same URL still carries alice's ticket, so it neither admits a request nor spoils one that
  // has a valid header.
  EXPECT_EQ(call("GET", path, "Bearer bob-token").status, 200) << "the bearer header decides";
}

TEST_F(AuthGate, TokensAndTicketsNeverReachTheDataFolderOrTheLog) {
  auto minted = call("POST", "/api/auth/ticket", "Bearer alice-token");
  ASSERT_EQ(minted.status, 200);
  std::string ticket = minted.body["ticket"];
  // The answer does not matter: the request puts the ticket into a URL, where a logged request
  // line would show it.
  call("GET", "/api/auth/me?ticket=" + base::url_encode(ticket), std::nullopt);
  me("Bearer broken-token");
  me("Bearer html-token");
  engine_->child().kill_group(SIGTERM);  // a graceful stop flushes the log
  engine_->wait_exit(std::chrono::seconds(10));

  std::string everything = read_all_files();
  // Only the part after the ticket's last colon is searched for, since the leading account and
  // scope are ordinary words that may appear elsewhere.
  for (const std::string& secret : {std::string("alice-token"), std::string("broken-token"),
                                    std::string("html-token"), ticket.substr(ticket.rfind(':') + 1)})
    EXPECT_EQ(everything.find(secret), std::string::npos) << "found " << secret;
  // Finding the hash also shows that the search covered the database; over empty text the checks
  // above would pass for nothing.
  EXPECT_NE(everything.find(base::sha256_hex("alice-token")), std::string::npos) << "the cache keeps the hash";
}

}  // namespace
