#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "peer_test_support.h"
#include "server/connections/assistant_client.h"

namespace {

using nlohmann::json;
using server_tests::ScopedEnv;
namespace client = server::connections::assistant_client;

constexpr const char* BATCH = "/v1/generate/content/batch";

// The member order matters: the initialiser of url_ reads peer_.url(), so the peer has to be
// constructed first.
class AssistantClient : public ::testing::Test {
 protected:
  e2e::PeerStandin peer_{{.role = "assistant"}};
  // The added slash sends every fixture request through the trimming of the base URL; untrimmed,
  // joining it with BATCH would give a double slash.
  ScopedEnv url_{"NIMBREL_ENGINE_URL", peer_.url() + "/"};
};

TEST(AssistantEngineUrl, TrailingSlashesGoAndTheDefaultIsLoopback) {
  // The blank value counts as unset and yields the loopback default, while the second case shows
  // that more than one trailing slash is removed.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"https://nimbrel.example//", "https://nimbrel.example"},
      {"http://localhost:1", "http://localhost:1"},
      {"   ", "http://127.0.0.1:8767"},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("NIMBREL_ENGINE_URL", value);
    EXPECT_EQ(client::_engine_url(), expected) << value;
  }
}

TEST_F(AssistantClient, BatchCallSendsTheFixedBodyAndKeepsAtMostCount) {
  json candidates = client::_engine_generate("the brief", "ctx", std::nullopt, 2);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_NE(candidates[0]["content"].get<std::string>().find("data-composition-id"), std::string::npos);
  // An empty effort string must be left out of the body just like nullopt, whereas "high" in the
  // next call is sent. These two calls are sent[1] and sent[2] below.
  client::_engine_generate("b", "c", std::string(""), 1, "copy_naturalization");
  client::_engine_generate("b", "c", std::string("high"), 1);
  auto sent = server_tests::requests_to(peer_, "POST", BATCH);
  ASSERT_EQ(sent.size(), 3u);
  // Comparing the whole object also proves that no reasoningEffort key appears for nullopt and
  // that the default task class is filled in.
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()),
            json({{"brief", "the brief"}, {"context", "ctx"}, {"thinkingEnabled", false}, {"count", 2},
                  {"taskClass", "hyperframes_generation"}}));
  json second = json::parse(sent[1]["body"].get<std::string>());
  EXPECT_FALSE(second.contains("reasoningEffort"));
  EXPECT_EQ(second["taskClass"], "copy_naturalization");
  EXPECT_EQ(json::parse(sent[2]["body"].get<std::string>())["reasoningEffort"], "high");
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));

  // An engine that answers more than asked: the extra ones are dropped.
  peer_.script(BATCH, {{"json", {{"candidates", {{{"content", "a"}}, {{"content", "b"}}, {{"content", "c"}}}}}}});
  EXPECT_EQ(client::_engine_generate("b", "c", std::nullopt, 1), json::array({{{"content", "a"}}}));
}

TEST_F(AssistantClient, StandInAnswersCopyAndRewritesAsTheCallersExpect) {
  auto copy = client::_engine_generate("Be natural.\n\nOriginal line:\nShip 3 videos a week.", "ctx", std::nullopt, 3,
                                       "copy_naturalization");
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0]["content"], "Ship 3 videos a week.");
  EXPECT_EQ(copy[1]["content"], "Ship videos a week.");
  EXPECT_NE(copy[2]["content"].get<std::string>().find("\xE2\x80\x94"), std::string::npos);

  // The target length is visualSeconds / secondsPerChar = 1.0 / 0.1 = 10 characters, so the five
  // of "Short" grow to ten and the estimate is 10 * 0.1 = 1.0 seconds.
  json body = {{"text", "Short"}, {"mode", "expand"}, {"visualSeconds", 1.0}, {"secondsPerChar", 0.1},
               {"requiredFacts", json::array()}, {"context", ""}, {"kind", "voiceover"}};
  auto longer = client::_ostrevan_rewrite(body);
  EXPECT_EQ(longer["text"].get<std::string>().size(), 10u);
  EXPECT_DOUBLE_EQ(longer["estimatedSeconds"].get<double>(), 1.0);
  // With the same budget of ten characters, a text of 40 is cut to 10 even though the mode still
  // says expand.
  body["text"] = std::string(40, 'x');
  EXPECT_EQ(client::_ostrevan_rewrite(body)["text"], std::string(10, 'x'));
  body.erase("kind");
  try {
    client::_ostrevan_rewrite(body);
    ADD_FAILURE() << "a body without kind was accepted";
  } catch (const client::AssistantEngineError& e) {
    EXPECT_EQ(e.status(), 422);
  }
}

TEST_F(AssistantClient, EveryBadAnswerIsOneErrorType) {
  const std::string long_text(500, 'x');
  // The status is the HTTP one when the answer as a whole is unusable, but 0 when a JSON object
  // arrived and only its candidates field has the wrong type.
  const struct {
    json answer;
    std::string message_part;
    long status;
  } cases[] = {
      {{{"status", 503}, {"body", long_text}}, "HTTP 503: " + std::string(200, 'x'), 503},
      {{{"status", 200}, {"body", "not json"}}, "assistant engine returned an invalid answer", 200},
      {{{"json", json::array()}}, "assistant engine returned an invalid answer", 200},
      {{{"json", {{"candidates", "many"}}}}, "assistant engine returned an invalid answer", 0},
  };
  for (const auto& c : cases) {
    peer_.script(BATCH, c.answer);
    try {
      client::_engine_generate("b", "c", std::nullopt, 1);
      ADD_FAILURE() << "no error for " << c.answer;
    } catch (const client::AssistantEngineError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      // A run of 201 must not occur: the message quotes at most 200 characters of the 500 in the
      // body.
      EXPECT_EQ(std::string(e.what()).find(std::string(201, 'x')), std::string::npos);
      EXPECT_EQ(e.status(), c.status) << c.answer;
    }
  }
  // The padding alone equals the limit, so the answer's own bytes push the total over it.
  peer_.script(BATCH, {{"pass", true}, {"pad_bytes", client::MAX_ANSWER_BYTES}});
  EXPECT_EQ(server_tests::outcome_of([] { client::_engine_generate("b", "c", std::nullopt, 1); }),
            "AssistantEngineError: assistant engine answer is larger than 32 MiB");
  // A missing candidates field means an empty result, unlike the wrongly typed one above, which
  // throws.
  peer_.script(BATCH, {{"json", json::object()}});
  EXPECT_EQ(client::_engine_generate("b", "c", std::nullopt, 1), json::array());
}

TEST_F(AssistantClient, StallTimesOutAndAStoppedEngineIsRefused) {
  peer_.script(BATCH, {{"stall", true}});
  auto start = std::chrono::steady_clock::now();
  // The last argument limits the call to 0.5 seconds; the 5 second bound below leaves room for a
  // slow machine yet still catches a limit that is ignored.
  EXPECT_THROW(client::_engine_generate("b", "c", std::nullopt, 1, "hyperframes_generation", 0.5),
               client::AssistantEngineError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(client::engine_health()["protocol"], 1);
  peer_.stop();
  EXPECT_THROW(client::engine_health(), client::AssistantEngineError);
}

TEST(AssistantEngineUrl, PlainHttpOffTheMachineIsNeverSent) {
  // These are plain http to another host, a scheme other than http even on loopback, and a host
  // name that merely starts with "localhost".
  for (const char* url : {"http://10.0.0.1:8767", "ftp://127.0.0.1", "http://localhost.example"}) {
    ScopedEnv env("NIMBREL_ENGINE_URL", url);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server_tests::outcome_of([] { client::_ostrevan_rewrite(json::object()); }),
              "AssistantEngineError: assistant engine URL must be https or a loopback http address")
        << url;
    // The short bound tells a refusal made before connecting from a connection attempt that has to
    // time out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
}

}  // namespace
