// Peer connections and generated media in the running engine, behind its
// access-token gate: the media engine is pointed at by hand, an image is
// generated, materialised into the library and attached to a composition.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gated_engine.h"
#include "peer_standin.h"

namespace {

using nlohmann::json;

class GeneratingEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running against an engine that did not come
    // up.
    ASSERT_EQ(engine_.start({}, std::chrono::seconds(30)), 200) << engine_.output();
  }

  e2e::GatedAnswer call(const std::string& method, const std::string& target,
                        const std::optional<json>& body = std::nullopt, bool bearer = true) {
    return engine_.call(method, target, body ? std::optional(body->dump()) : std::nullopt, "application/json", bearer);
  }

  e2e::GatedEngine engine_;
};

TEST_F(GeneratingEngine, GenerateMaterialiseAndAttach) {
  e2e::PeerStandinOptions options;
  options.role = "media";
  e2e::PeerStandin dravimo(options);

  EXPECT_EQ(call("GET", "/api/plugins", std::nullopt, false).status, 401);
  auto pointed = call("PUT", "/api/connections/dravimo/endpoint", json{{"base_url", dravimo.url() + "/"}});
  ASSERT_EQ(pointed.status, 200) << pointed.text;
  // The address was sent with a trailing "/" and must come back without it.
  EXPECT_EQ(pointed.body["base_url"], dravimo.url());
  EXPECT_EQ(pointed.body["available"], true);
  auto listed = call("GET", "/api/plugins");
  ASSERT_EQ(listed.status, 200) << listed.text;
  EXPECT_EQ(listed.body[2], pointed.body);
  EXPECT_EQ(listed.text, call("GET", "/api/connections").text);

  // The job names comp-1 before that composition is created below, and is accepted all the same.
  auto job = call("POST", "/api/media-generation/images",
                  json{{"provider_request", {{"prompt", "a lighthouse"}}}, {"composition_id", "comp-1"}});
  ASSERT_EQ(job.status, 202) << job.text;
  const std::string base = "/api/media-generation/" + job.body["id"].get<std::string>();
  auto read = call("GET", base);
  ASSERT_EQ(read.status, 200) << read.text;
  // Read once without polling, so the job must already be finished by this first GET.
  EXPECT_EQ(read.body["status"], "completed");

  auto composition = call("POST", "/api/compositions",
                          json{{"id", "comp-1"}, {"name", "Launch"}, {"layers", {{{"id", "sky"}, {"type", "image"}}}}});
  ASSERT_EQ(composition.status, 201) << composition.text;
  // Attaching is refused with 409 until the artifact has been materialised; the same request
  // succeeds after that step.
  EXPECT_EQ(call("POST", base + "/attach", json{{"layer_id", "sky"}}).status, 409);
  auto made = call("POST", base + "/materialize", json{{"artifact_name", "image.png"}});
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(made.body["asset"]["content_hash"], read.body["artifact_sha256"]);
  EXPECT_EQ(made.body["asset"]["available"], true);
  auto attached = call("POST", base + "/attach", json{{"layer_id", "sky"}});
  ASSERT_EQ(attached.status, 200) << attached.text;
  EXPECT_EQ(call("GET", "/api/compositions/comp-1").body["layers"][0]["asset_id"], made.body["asset"]["id"]);
}

}  // namespace
