// The instrument-engine and media-engine clients against the stand-in
// engines (real ffmpeg) on free loopback ports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/process.h"
#include "peer_standin.h"
#include "peer_test_support.h"
#include "server/connections/instrument_client.h"
#include "server/connections/media_client.h"
#include "server/connections/peer_transport_testing.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "support.h"
#include "temp_db.h"

namespace {

namespace ic = server::connections::instrument_client;
namespace mc = server::connections::media_client;
namespace fs = std::filesystem;
using e2e::PeerStandin;
using nlohmann::json;
using server_tests::outcome_of;
using server_tests::requests_to;
using server_tests::ScopedEnv;

// The initialiser calls use_temp_db during static initialisation, so it has run before gtest
// starts a test and before the fixture reaches server::get_db(). Nobody reads the value, hence
// maybe_unused.
[[maybe_unused]] const bool peer_clients_temp_db = server_tests::use_temp_db();

PeerStandin standin(const std::string& role, const json& script = json::object(), const std::string& contract = "1") {
  e2e::PeerStandinOptions options;
  options.role = role;
  options.script = script;
  options.contract_version = contract;
  return PeerStandin(options);
}

// The registry rows live in a database shared by the whole test program, while the environment
// variable and the directory belong to one test. Members are built before SetUp runs, so dev mode
// is already set when the table is emptied.
class PeerClients : public ::testing::Test {
 protected:
  // A row left by an earlier test would give the clients a base URL, and the "No connection
  // registry entry" outcomes below would depend on the order of the tests.
  void SetUp() override { server::get_db().execute("DELETE FROM connection_registry"); }

  // In dev mode the media client sends no engine token, as the last test shows. The tests that
  // expect no x-tessarine-engine-token header rely on this.
  ScopedEnv mode{"TESSARINE_MODE", "dev"};
  e2e::TempDir dir;
};

// The two notes overlap from 0.3 to 0.4 and the second ends at 0.3 + 0.5 = 0.8, inside the
// duration of 1.0 that the tests pass to render.
const json NOTES = json::array({{{"pitch", 60}, {"start", 0.0}, {"duration", 0.4}, {"velocity", 100}},
                                {{"pitch", 67}, {"start", 0.3}, {"duration", 0.5}, {"velocity", 90}}});

TEST_F(PeerClients, InstrumentRenderWritesTheWavAndMapsFailures) {
  const std::string wav = (dir.path() / "dexed.wav").string();
  // These four calls must come before set_base_url, while the registry is empty. render throws,
  // the probes answer false or nothing, and the compatibility check still says true: an engine
  // that cannot be asked is not reported as incompatible.
  EXPECT_EQ(outcome_of([&] { ic::render("dexed", NOTES, 1.0, wav); }),
            "InstrumentServiceUnreachable: No connection registry entry for 'tessarine-instrument'");
  EXPECT_FALSE(ic::is_available());
  EXPECT_FALSE(ic::get_manifest());
  EXPECT_TRUE(ic::check_compatibility());

  auto peer = standin("instrument");
  // The base URL is stored with a trailing slash, yet the request is looked up under exactly
  // "/render". A client that merely joined the two would ask for "//render" and the count below
  // would be 0.
  server::connections::set_base_url(ic::CONNECTION_ID, peer.url() + "/");
  EXPECT_EQ(ic::render("dexed", NOTES, 1.0, wav), wav);
  auto sent = requests_to(peer, "POST", "/render");
  // This has to be an ASSERT: the lines below index sent[0], which does not exist when nothing was
  // sent.
  ASSERT_EQ(sent.size(), 1u);
  // Both sides are compared as parsed JSON, so key order and spacing do not matter, but an extra
  // or missing key does. The sample rate of 48000 is not an argument of render here; the client
  // adds it.
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()),
            (json{{"plugin_id", "dexed"}, {"notes", NOTES}, {"duration_s", 1.0}, {"sample_rate", 48000},
                  {"output_path", wav}}));
  EXPECT_EQ(sent[0]["headers"]["x-plugin-api-version"], "1");
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
  EXPECT_FALSE(sent[0]["headers"].contains("x-tessarine-engine-token"));
  // Standard error stays out of the output, because the text is compared as a whole and a stray
  // ffprobe message would break it.
  auto probe = base::run_process({.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,codec_name",
                                           "-of", "default=noprint_wrappers=1", wav},
                                  .merge_stderr = false});
  // ffprobe prints fields in its own order, so codec_name comes first although sample_rate is
  // named first in the arguments.
  EXPECT_EQ(probe.output, "codec_name=pcm_s16le\nsample_rate=48000\n");

  const std::string long_body(300, 'x');
  struct Case {
    const char* what;
    json answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the stand-in refuses the plug-in", json{{"pass", true}},
       R"(InstrumentRenderFailed: HTTP 422: {"detail":"Plugin 'surge' could not be loaded"})"},
      {"a long error body is cut", json{{"status", 500}, {"body", long_body}},
       "InstrumentRenderFailed: HTTP 500: " + long_body.substr(0, 200)},
      {"a success that is not JSON", json{{"body", "done"}},
       "runtime_error: the instrument engine's answer to /render is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.script("/render", c.answer);
    EXPECT_EQ(outcome_of([&] { ic::render("surge", NOTES, 1.0, wav); }), c.outcome);
  }
}

// The limit is cut to one second and the answer held back for 31, so the call must give up by
// itself. Outcomes are compared by prefix because the rest is the transport's own text.
TEST_F(PeerClients, InstrumentTimeoutIsNotUnreachable) {
  server::connections::peer_transport::testing::ScopedTimeLimit time_limit(1);
  auto peer = standin("instrument", {{"/render", {{"delay_seconds", 31}, {"pass", true}}}});
  server::connections::set_base_url(ic::CONNECTION_ID, peer.url());
  EXPECT_EQ(outcome_of([&] { ic::render("dexed", NOTES, 1.0, (dir.path() / "late.wav").string()); })
                .rfind("InstrumentServiceTimeout: ", 0),
            0u);
  peer.stop();
  EXPECT_EQ(outcome_of([&] { ic::list_instruments(); }).rfind("InstrumentServiceUnreachable: ", 0), 0u);
}

TEST_F(PeerClients, InstrumentCompatibilityFollowsTheApiMajor) {
  auto peer = standin("instrument");
  server::connections::set_base_url(ic::CONNECTION_ID, peer.url());
  // The part before the dot decides: "1.4" and the number 1 give major 1, "2.0" gives 2 and "0.9"
  // gives 0. A version that cannot be read as a number, such as "v2", or a missing one counts as
  // compatible.
  const std::vector<std::pair<json, bool>> cases = {
      {json{{"apiVersion", "1.4"}}, true}, {json{{"apiVersion", 1}}, true},   {json{{"apiVersion", "2.0"}}, false},
      {json{{"apiVersion", "v2"}}, true},  {json{{"name", "x"}}, true},       {json{{"apiVersion", "0.9"}}, false},
  };
  for (const auto& [manifest, compatible] : cases) {
    SCOPED_TRACE(manifest.dump());
    peer.script("/plugin/manifest", {{"json", manifest}});
    EXPECT_EQ(ic::check_compatibility(), compatible);
  }
  // A manifest that is a list counts as no manifest at all, but the engine still counts as
  // available and its other calls work.
  peer.script("/plugin/manifest", {{"json", json::array({1})}});
  EXPECT_FALSE(ic::get_manifest());
  EXPECT_TRUE(ic::is_available());
  EXPECT_EQ(ic::list_instruments()["instruments"][0]["plugin_id"], "dexed");
}

TEST_F(PeerClients, MediaIdsAndNamesAreOneSegmentBeforeAnyRequest) {
  auto peer = standin("media");
  server::connections::set_base_url(mc::CONNECTION_ID, peer.url());
  const std::string source_refusal = "MediaRequestInvalid: source job id must be a single provider job id";
  const std::string name_refusal = "MediaRequestInvalid: artifact_name must be a single file name";
  // Ids and names become parts of a URL path, so separators, dot names and the empty id are
  // refused. animate_job speaks of a "source job id" where get_job speaks of a "job id", hence the
  // two wordings.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { mc::animate_job(""); }, source_refusal},
      {[] { mc::animate_job("a/b"); }, source_refusal},
      {[] { mc::animate_job("a\\b"); }, source_refusal},
      {[] { mc::animate_job(".."); }, source_refusal},
      {[] { mc::download_artifact("img-1", ".."); }, name_refusal},
      {[] { mc::download_artifact("img-1", "x/y.png"); }, name_refusal},
      {[] { mc::download_artifact("img-1", "."); }, name_refusal},
      {[] { mc::get_job("../x"); }, "MediaRequestInvalid: job id must be a single provider job id"},
  };
  for (const auto& [call, outcome] : cases) EXPECT_EQ(outcome_of(call), outcome);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(PeerClients, MediaJobsArtifactsAndErrors) {
  auto peer = standin("media");
  EXPECT_EQ(outcome_of([] { mc::submit_image({{"prompt", "x"}}); }),
            "MediaProviderUnreachable: No connection registry entry for 'dravimo'");
  EXPECT_TRUE(mc::check_compatibility());
  server::connections::set_base_url(mc::CONNECTION_ID, peer.url());

  json job = mc::submit_image({{"prompt", "a red kite"}, {"width", 64}});
  EXPECT_EQ(job["status"], "queued");
  json done = mc::get_job(job["id"]);
  EXPECT_EQ(done["status"], "completed");
  // The bytes must match the hash that the finished job lists for its first artifact, which shows
  // that the binary body arrives unchanged.
  auto png = mc::download_artifact(job["id"], "image.png");
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(base::sha256_hex(png.content), done["artifacts"][0]["sha256"]);
  // A PNG file starts with one non-text byte followed by the letters "PNG", so the comparison
  // starts at offset 1.
  EXPECT_EQ(png.content.substr(1, 3), "PNG");
  json animation = mc::animate_job(job["id"]);
  EXPECT_EQ(requests_to(peer, "POST", "/api/v1/media/jobs/" + job["id"].get<std::string>() + "/animate")[0]["body"], "");
  peer.script("/api/v1/media/jobs/" + animation["id"].get<std::string>() + "/artifacts/animation.mp4",
              {{"pass", true}, {"content_type", ""}});
  auto mp4 = mc::download_artifact(animation["id"], "animation.mp4");
  EXPECT_EQ(mp4.content_type, "application/octet-stream");
  // An MP4 file opens with a four-byte box size, and the box type "ftyp" follows at offset 4.
  EXPECT_EQ(mp4.content.substr(4, 4), "ftyp");
  EXPECT_TRUE(mc::get_capabilities().contains("models"));
  // This covers the submit, poll, animate, download and capability requests made so far. Unlike
  // the instrument client, the media client sends no API version header.
  for (const auto& r : peer.requests()) {
    EXPECT_FALSE(r["headers"].contains("x-plugin-api-version"));
    EXPECT_FALSE(r["headers"].contains("x-tessarine-engine-token"));
    EXPECT_FALSE(r["headers"].contains("authorization"));
  }

  struct Case {
    const char* what;
    std::string path;
    json answer;
    std::function<void()> call;
    std::string outcome;
  };
  // Job and capability errors name the request path, while a failed download names the job and
  // file as "j1/a.png". A list is valid JSON but still an error, since the client expects an
  // object.
  const std::vector<Case> cases = {
      {"a list answer", "/api/v1/media/images", {{"json", json::array({1})}}, [] { mc::submit_image({{"prompt", "x"}}); },
       "MediaProviderError: Dravimo returned a non-object response for /api/v1/media/images"},
      {"an error status", "/api/v1/media/jobs/j1", {{"status", 503}, {"body", "busy"}}, [] { mc::get_job("j1"); },
       "MediaProviderError: Dravimo request failed for /api/v1/media/jobs/j1: HTTP 503: busy"},
      {"a failed download", "/api/v1/media/jobs/j1/artifacts/a.png", {{"status", 404}, {"body", "gone"}},
       [] { mc::download_artifact("j1", "a.png"); },
       "MediaProviderError: Dravimo artifact download failed for j1/a.png: HTTP 404: gone"},
      {"not JSON", "/api/v1/capabilities", {{"body", "<html>"}}, [] { mc::get_capabilities(); },
       "MediaProviderError: Dravimo returned a non-JSON response for /api/v1/capabilities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.script(c.path, c.answer);
    EXPECT_EQ(outcome_of(c.call), c.outcome);
  }
  peer.stop();
  EXPECT_EQ(outcome_of([] { mc::get_job("j1"); }).rfind("MediaProviderUnreachable: ", 0), 0u);
  EXPECT_TRUE(mc::check_compatibility()) << "an engine that is down is not incompatible";
}

TEST_F(PeerClients, MediaCompatibilityReadsTheContractVersionAsText) {
  auto peer = standin("media");
  server::connections::set_base_url(mc::CONNECTION_ID, peer.url());
  // The value is turned into text and compared whole, with no major version taken from it: the
  // number 1 becomes "1" and matches, but 1.0 becomes "1.0" and does not. Null and a missing key
  // count as compatible.
  const std::vector<std::pair<json, bool>> cases = {
      {json{{"contractVersion", "1"}}, true},   {json{{"contractVersion", 1}}, true},
      {json{{"contractVersion", nullptr}}, true}, {json::object(), true},
      {json{{"contractVersion", "2"}}, false},  {json{{"contractVersion", "1.0"}}, false},
      {json{{"contractVersion", 1.0}}, false},
  };
  for (const auto& [manifest, compatible] : cases) {
    SCOPED_TRACE(manifest.dump());
    peer.script("/api/v1/provider-manifest", {{"json", manifest}});
    EXPECT_EQ(mc::check_compatibility(), compatible);
  }
  // The body names an incompatible version, but under an error status it is not read as a
  // manifest, so the check falls back to true.
  peer.script("/api/v1/provider-manifest", {{"status", 500}, {"json", {{"contractVersion", "2"}}}});
  EXPECT_TRUE(mc::check_compatibility());
  EXPECT_FALSE(mc::get_manifest());
}

TEST_F(PeerClients, MediaTokenGoesOnlyToThePublishedBaseUrl) {
  auto peer = standin("media");
  auto other = standin("media");
  ScopedEnv appdata("LOCALAPPDATA", dir.path().string());
  const fs::path endpoint_file = dir.path() / "Tessarine" / "dravimo-endpoint.json";
  // The published URL has spaces around it and a trailing slash, and must still match the plain
  // URL stored in the registry.
  peer.publish(endpoint_file, {{"token", "dravimo-launch"}, {"baseUrl", " " + peer.url() + "/ "}});
  struct Case {
    const char* what;
    std::string mode;
    PeerStandin* target;
    bool token;
  };
  // Two conditions must hold for the token to be sent: installed mode, and a registered URL equal
  // to the published one. The second case breaks the URL condition and the third the mode.
  const std::vector<Case> cases = {
      {"installed, the published URL", "installed", &peer, true},
      {"installed, an endpoint set by hand", "installed", &other, false},
      {"development", "dev", &peer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This hides the fixture's "dev" for one round; its destructor puts that value back before the
    // next round starts.
    ScopedEnv mode_now("TESSARINE_MODE", c.mode);
    server::connections::set_base_url(mc::CONNECTION_ID, c.target->url());
    c.target->reset_requests();
    json job = mc::submit_image({{"prompt", "x"}});
    mc::get_job(job["id"]);
    mc::check_compatibility();
    auto requests = c.target->requests();
    EXPECT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
      if (c.token) {
        // value() gives "" for a missing header, so a token that was not sent shows up as a plain
        // mismatch.
        EXPECT_EQ(r["headers"].value("x-tessarine-engine-token", ""), "dravimo-launch");
      } else {
        EXPECT_FALSE(r["headers"].contains("x-tessarine-engine-token"));
      }
    }
  }
}

}  // namespace
