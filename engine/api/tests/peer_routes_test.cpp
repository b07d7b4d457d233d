// The connections API and the media-generation API against stand-in peer
// engines, through the application's routing (both mounts of the
// connections router).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <regex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "peer_standin.h"
#include "server/tests/peer_test_support.h"
#include "server/connections/peer_transport_testing.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "api/connections.h"
#include "api/media_assets.h"
#include "api/media_generation.h"
#include "support.h"
#include "server/tests/temp_db.h"
#include "tessarine_shared/http_app.h"

namespace {

using e2e::PeerStandin;
using nlohmann::json;
using server_tests::requests_to;
using server_tests::ScopedEnv;

// Initialised at namespace scope so that the call happens before any fixture opens the database;
// the value itself is never read, hence maybe_unused.
[[maybe_unused]] const bool peer_routes_temp_db = server_tests::use_temp_db();

// An answer in two forms: `body` for checks on fields, `text` for byte comparisons and failure
// messages.
struct PeerRoutesAnswer {
  int status;
  json body;
  std::string text;
};

PeerStandin peer_routes_standin(const std::string& role, const std::string& version = "") {
  e2e::PeerStandinOptions options;
  options.role = role;
  if (!version.empty()) (role == "media" ? options.contract_version : options.api_version) = version;
  return PeerStandin(options);
}

class PeerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = server::get_db();
    db.exec_script(
        "DELETE FROM connection_registry; DELETE FROM media_provider_jobs; DELETE FROM media_assets; "
        "DELETE FROM compositions;");
    app_.include_router(api::connections_router(), "/api/connections");
    app_.include_router(api::connections_router(), "/api/plugins");
    app_.include_router(api::media_generation_router(), "/api");
  }

  PeerRoutesAnswer call(const std::string& method, const std::string& target, const std::optional<json>& body = std::nullopt) {
    tessarine_shared::Request r;
    r.method = method;
    tessarine_shared::set_target(r, target);
    // Without a value the request body stays empty, which differs from sending the JSON text
    // "null".
    if (body) r.body = body->dump();
    auto res = app_.handle(r);
    // Parsing with exceptions off turns an answer that is not JSON into a discarded value instead
    // of throwing, so a test can still print the raw text.
    return {res.status, json::parse(res.body, nullptr, false), res.body};
  }
  std::string row_url(const std::string& id) {
    auto row = server::get_db().query_one("SELECT base_url FROM connection_registry WHERE connection_id = ?", {id});
    return row ? *row->text("base_url") : "<none>";
  }
  int64_t job_rows() { return *server::get_db().query_one("SELECT COUNT(*) AS n FROM media_provider_jobs")->integer("n"); }

  // Declared before app_, so the variable is set before the application is constructed and stays
  // set until after it is destroyed.
  ScopedEnv mode{"TESSARINE_MODE", "dev"};
  tessarine_shared::HttpApp app_{"test", "0"};
};

TEST_F(PeerRoutes, ConnectionStatusesInTheirOrder) {
  auto pellowin = peer_routes_standin("avatar", "2.0");
  auto dravimo = peer_routes_standin("media");
  server::connections::set_base_url("pellowin", pellowin.url());
  server::connections::set_base_url("dravimo", dravimo.url());
  // Stopped after its URL is recorded: the connection stays configured but cannot be reached.
  dravimo.stop();

  auto list = call("GET", "/api/connections");
  ASSERT_EQ(list.status, 200) << list.text;
  // All three connections are listed, with or without a registry row; only two were given a URL
  // here.
  ASSERT_EQ(list.body.size(), 3u);
  const json& p = list.body[0];
  EXPECT_EQ(p["plugin_id"], "pellowin");
  EXPECT_EQ(p["connection_id"], "pellowin");
  EXPECT_EQ(p["available"], true);
  // Availability and compatibility are separate: this peer answers, so it is available, yet its
  // API version 2.0 is not accepted.
  EXPECT_EQ(p["compatible"], false) << "API version 2.0";
  EXPECT_EQ(p["manifest"]["apiVersion"], "2.0");
  EXPECT_EQ(p["configured"], true);
  EXPECT_EQ(p["base_url"], pellowin.url());
  const json& i = list.body[1];
  EXPECT_EQ(i["connection_id"], "tessarine-instrument");
  // Compared as a whole object, so an extra or missing key fails too. A connection with no row
  // reports null for its manifest and base URL.
  EXPECT_EQ(i, (json{{"plugin_id", "tessarine-instrument"}, {"connection_id", "tessarine-instrument"},
                     {"available", false}, {"manifest", nullptr}, {"compatible", true}, {"base_url", nullptr},
                     {"configured", false}}));
  const json& d = list.body[2];
  EXPECT_EQ(d["connection_id"], "dravimo");
  EXPECT_EQ(d["available"], false) << "the media engine is down";
  // With no manifest to judge, an unreachable peer counts as compatible; only a manifest that was
  // read can make this false.
  EXPECT_EQ(d["compatible"], true);
  EXPECT_EQ(d["configured"], true);
  EXPECT_EQ(d["base_url"], dravimo.url());

  // Both mounts must give the same bytes, and the single read must equal the list's entry as
  // dump() writes it, compact and with sorted keys.
  EXPECT_EQ(call("GET", "/api/plugins").text, list.text);
  EXPECT_EQ(call("GET", "/api/plugins/pellowin").text, p.dump());
  auto unknown = call("GET", "/api/connections/lumetrax");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "Unknown connection: lumetrax");
}

TEST_F(PeerRoutes, AHungPeerHoldsItsStatusForOneDeadline) {
  // Shortens the transport's time limit so that the hung peers below cost the test a few seconds.
  server::connections::peer_transport::testing::ScopedTimeLimit limit(2);
  auto pellowin = peer_routes_standin("avatar");
  auto dravimo = peer_routes_standin("media");
  server::connections::set_base_url("pellowin", pellowin.url());
  server::connections::set_base_url("dravimo", dravimo.url());
  // Two ways to hang: one peer stalls, the other is scripted to trickle its answer at intervals of
  // 0.1 seconds. The trickling one checks that the limit covers the whole exchange, not the gap
  // between two pieces.
  pellowin.script("/plugin/manifest", json{{"stall", true}});
  dravimo.script("/api/v1/provider-manifest", json{{"trickle", true}, {"interval_seconds", 0.1}});
  for (const auto& [id, peer, path] : {std::tuple{"pellowin", &pellowin, "/plugin/manifest"},
                                       std::tuple{"dravimo", &dravimo, "/api/v1/provider-manifest"}}) {
    SCOPED_TRACE(id);
    auto start = std::chrono::steady_clock::now();
    auto got = call("GET", std::string("/api/connections/") + id);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got.body["available"], false);
    EXPECT_EQ(got.body["compatible"], true);
    // With a limit of 2, waiting twice would take about 4 seconds, so 3.5 separates one wait from
    // two and leaves room for a slow machine.
    EXPECT_LT(took, 3.5) << "the manifest is fetched twice, the hung peer waited for once";
    EXPECT_EQ(requests_to(*peer, "GET", path).size(), 1u);
  }
}

// Changes one connection's endpoint step by step and checks the answer against the registry row,
// then repeats setting and clearing through the other mount.
TEST_F(PeerRoutes, EndpointChanges) {
  auto instrument = peer_routes_standin("instrument");
  struct Case {
    const char* what;
    json body;
    int status;
    std::string row;     // the registry's base URL afterwards
    json detail = nullptr;  // for an error
  };
  // The order matters because the cases share one row. The first stores the URL without blanks and
  // slashes, and the four refusals after it must leave that value. Blanks then delete the row, and
  // the last case creates it again. The refusal texts quote the trimmed input, and the capital
  // scheme shows that the prefix check is case-sensitive.
  const std::vector<Case> cases = {
      {"a trailing slash", {{"base_url", " " + instrument.url() + "// "}}, 200, instrument.url()},
      {"another scheme", {{"base_url", " ftp://h "}}, 400, instrument.url(),
       "base_url must start with http:// or https:// (got 'ftp://h')"},
      {"capital scheme", {{"base_url", "HTTP://h"}}, 400, instrument.url(),
       "base_url must start with http:// or https:// (got 'HTTP://h')"},
      {"not a text", {{"base_url", 5}}, 422, instrument.url()},
      {"no base_url", json::object(), 422, instrument.url()},
      {"blanks clear", {{"base_url", "   "}}, 200, "<none>"},
      {"https, any host", {{"base_url", "https://example.test:9/"}}, 200, "https://example.test:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = call("PUT", "/api/plugins/tessarine-instrument/endpoint", c.body);
    EXPECT_EQ(got.status, c.status) << got.text;
    EXPECT_EQ(row_url("tessarine-instrument"), c.row);
    // A null detail means the case checks the status and the row but not the error text.
    if (!c.detail.is_null()) EXPECT_EQ(got.body["detail"], c.detail);
    // A cleared endpoint has no row, which the route answers as a null base_url.
    if (c.status == 200) EXPECT_EQ(got.body["base_url"], c.row == "<none>" ? json(nullptr) : json(c.row));
  }
  auto set = call("PUT", "/api/connections/tessarine-instrument/endpoint", json{{"base_url", instrument.url() + "/"}});
  EXPECT_EQ(set.body["available"], true);
  EXPECT_EQ(set.body["configured"], true);
  // A URL set through the route is recorded with the source "manual".
  EXPECT_EQ(*server::get_db()
                 .query_one("SELECT source FROM connection_registry WHERE connection_id = 'tessarine-instrument'")
                 ->text("source"),
            "manual");
  auto cleared = call("PUT", "/api/connections/tessarine-instrument/endpoint", json{{"base_url", ""}});
  EXPECT_EQ(cleared.body["configured"], false);
  EXPECT_EQ(cleared.body["base_url"], nullptr);
  // An id that is not one of the known connections is refused, even with a valid URL.
  EXPECT_EQ(call("PUT", "/api/connections/nimbrel/endpoint", json{{"base_url", "http://h"}}).status, 404);
}

class MediaGeneration : public PeerRoutes {
 protected:
  void point_at(const PeerStandin& peer) { server::connections::set_base_url("dravimo", peer.url()); }
  PeerRoutesAnswer submit(const json& body) { return call("POST", "/api/media-generation/images", body); }
  // The file names in the media library folder.
  static std::set<std::string> library_files() {
    std::set<std::string> files;
    std::error_code ec;
    // The error_code overload makes a folder that does not exist yet an empty set instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(api::media_library_dir(), ec))
      files.insert(entry.path().filename().string());
    return files;
  }
};

// Carries a prompt of its own so that tests can tell which source a job's prompt came from.
const json CONTEXT = {{"project_id", "p1"}, {"scene_id", "s1"}, {"layer_id", "l1"}, {"prompt", "context prompt"}};

// Follows a job from submission through reads, checking what is sent to the provider and what is
// kept in the job row.
TEST_F(MediaGeneration, SubmitRecordsTheJobWithItsProvenance) {
  auto peer = peer_routes_standin("media");
  point_at(peer);
  auto got = submit({{"provider_request", {{"prompt", "a red kite"}, {"seed", 7}}},
                     {"quorvane_context", CONTEXT},
                     {"composition_id", "comp-1"}});
  ASSERT_EQ(got.status, 202) << got.text;
  const json& job = got.body;
  // The engine's own id, "media_" and 12 hex digits, is separate from the provider's "img-1"; the
  // job read uses the former.
  EXPECT_TRUE(std::regex_match(job["id"].get<std::string>(), std::regex("media_[0-9a-f]{12}"))) << job["id"];
  EXPECT_EQ(job["provider_job_id"], "img-1");
  EXPECT_EQ(job["status"], "queued");
  // The prompt inside provider_request wins over the context's "context prompt".
  EXPECT_EQ(job["prompt"], "a red kite");
  EXPECT_EQ(job["composition_id"], "comp-1");
  EXPECT_EQ(job["project_id"], "p1");
  EXPECT_EQ(job["source_scene_id"], "s1");
  EXPECT_EQ(job["source_layer_id"], "l1");
  // Neither the role nor the output type was sent, so these are the defaults.
  EXPECT_EQ(job["asset_role"], "visual");
  EXPECT_EQ(job["output_type"], "image");
  EXPECT_EQ(job["asset_id"], nullptr);
  EXPECT_EQ(job["request"]["provider_request"]["seed"], 7);
  EXPECT_EQ(job["response"]["id"], "img-1");
  EXPECT_TRUE(std::regex_match(job["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  auto sent = requests_to(peer, "POST", "/api/v1/media/images");
  ASSERT_EQ(sent.size(), 1u);
  // Exactly the inner object reaches the provider; the context and the composition id stay with
  // the engine.
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), (json{{"prompt", "a red kite"}, {"seed", 7}}));

  // Without "provider_request" the whole body goes, and the context names the prompt.
  auto whole = submit({{"prompt", "whole body"}, {"quorvane_context", {{"output_type", "still"}}}});
  ASSERT_EQ(whole.status, 202) << whole.text;
  // The context given here has no prompt, so the recorded prompt is null although the provider
  // receives "whole body".
  EXPECT_EQ(whole.body["prompt"], nullptr);
  EXPECT_EQ(whole.body["output_type"], "still");
  EXPECT_EQ(json::parse(requests_to(peer, "POST", "/api/v1/media/images")[1]["body"].get<std::string>())["prompt"],
            "whole body");

  // The job read follows the provider: status and the first artifact digest.
  auto read = call("GET", "/api/media-generation/" + job["id"].get<std::string>());
  ASSERT_EQ(read.status, 200) << read.text;
  EXPECT_EQ(read.body["status"], "completed");
  // A SHA-256 digest in hex is 64 characters.
  EXPECT_EQ(read.body["artifact_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(read.body["artifact_sha256"], read.body["response"]["artifacts"][0]["sha256"]);
  // This provider answer has no status and no artifacts. The row must keep "completed" and the
  // known digest, while the stored response is replaced by the new one.
  peer.script("/api/v1/media/jobs/img-1", {{"json", {{"id", "img-1"}, {"note", "no status"}, {"artifacts", nullptr}}}});
  auto kept = call("GET", "/api/media-generation/" + job["id"].get<std::string>());
  EXPECT_EQ(kept.body["status"], "completed");
  EXPECT_EQ(kept.body["artifact_sha256"], read.body["artifact_sha256"]);
  EXPECT_EQ(kept.body["response"]["note"], "no status");
  EXPECT_EQ(call("GET", "/api/media-generation/media_000000000000").body["detail"], "Media generation job not found");

  // A provider job id that is already recorded is the generic failure.
  peer.script("/api/v1/media/images", {{"json", {{"id", "img-1"}, {"status", "queued"}}}});
  EXPECT_EQ(submit({{"prompt", "again"}}).status, 500);
  // The two accepted submissions; the duplicate provider id added no row.
  EXPECT_EQ(job_rows(), 2);
}

// Submissions that must fail, first those stopped before the provider is asked for an image, then
// those where its answer is unusable. None may leave a job row.
TEST_F(MediaGeneration, SubmitRefusals) {
  auto peer = peer_routes_standin("media");
  auto old = peer_routes_standin("media", "2");
  struct Case {
    const char* what;
    const PeerStandin* target;  // nullptr: no registry row
    json body;
    int status;
    json detail;  // a text, an object, or null to check only "code"
    std::string code = "";
  };
  // A provider_request that is not an object gives the same error as a blank prompt. The
  // incompatible provider and the missing registry row answer with an object that names a code, an
  // owner and a remedy.
  const std::vector<Case> cases = {
      {"blank prompt", &peer, {{"provider_request", {{"prompt", "  "}}}}, 400, "prompt must be a non-empty string"},
      {"prompt not a text", &peer, {{"prompt", 5}}, 400, "prompt must be a non-empty string"},
      {"provider request not an object", &peer, {{"provider_request", "x"}}, 400, "prompt must be a non-empty string"},
      {"body not an object", &peer, json::array({1}), 422, nullptr},
      {"contract 2", &old, {{"prompt", "x"}}, 503,
       {{"code", "media_provider_incompatible"}, {"owner", "dravimo"},
        {"message", "Dravimo provider contract is incompatible"},
        {"remediation", "Check Dravimo /api/v1/provider-manifest and /api/v1/health"}}},
      {"no dravimo row", nullptr, {{"prompt", "x"}}, 502,
       {{"code", "media_provider_request_failed"}, {"owner", "dravimo"},
        {"message", "No connection registry entry for 'dravimo'"},
        {"remediation", "Check Dravimo health, manifest compatibility, and provider logs"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the row left by the previous case, so a null target really runs without a registry
    // entry.
    server::connections::clear_base_url("dravimo");
    if (c.target) point_at(*c.target);
    auto got = submit(c.body);
    EXPECT_EQ(got.status, c.status) << got.text;
    if (!c.detail.is_null()) EXPECT_EQ(got.body["detail"], c.detail);
  }
  EXPECT_TRUE(requests_to(peer, "POST", "/api/v1/media/images").empty());
  EXPECT_TRUE(requests_to(old, "POST", "/api/v1/media/images").empty());

  point_at(peer);
  // The provider accepts the job but its answer lacks an id, and without one the job could not be
  // followed, so the engine answers 502.
  peer.script("/api/v1/media/images", {{"pass", true}, {"omit", {"id"}}});
  auto no_id = submit({{"prompt", "x"}});
  EXPECT_EQ(no_id.status, 502);
  EXPECT_EQ(no_id.body["detail"], "Dravimo returned no job id");
  peer.script("/api/v1/media/images", {{"status", 500}, {"body", "model crashed"}});
  auto failed = submit({{"prompt", "x"}});
  EXPECT_EQ(failed.status, 502);
  // A provider's 500 becomes the engine's 502, and the message carries the path, the status and
  // the provider's text.
  EXPECT_EQ(failed.body["detail"]["message"], "Dravimo request failed for /api/v1/media/images: HTTP 500: model crashed");
  // Holds for the refusals after the provider was asked as well: a row is written only for an
  // answer with a job id.
  EXPECT_EQ(job_rows(), 0);
}

TEST_F(MediaGeneration, AnimateAnImageJob) {
  auto peer = peer_routes_standin("media");
  point_at(peer);
  // Gives the provider an image job, "img-1", to animate. The animate route takes this provider
  // id, not the engine's "media_" id.
  ASSERT_EQ(submit({{"prompt", "kite"}}).status, 202);

  auto got = call("POST", "/api/media-generation/img-1/animate");
  ASSERT_EQ(got.status, 202) << got.text;
  EXPECT_EQ(got.body["provider_job_id"], "anim-2");
  EXPECT_EQ(got.body["source_job_id"], "img-1");
  EXPECT_EQ(got.body["output_type"], "animation");
  // Without a body the recorded request holds just the kind and the source job.
  EXPECT_EQ(got.body["request"], (json{{"kind", "animation"}, {"source_job_id", "img-1"}}));
  auto with_body = call("POST", "/api/media-generation/img-1/animate",
                        json{{"quorvane_context", CONTEXT}, {"kind", "x"}, {"composition_id", "c9"}});
  ASSERT_EQ(with_body.status, 202) << with_body.text;
  // The caller's kind "x" is overridden, so a body cannot turn this request into another kind of
  // job.
  EXPECT_EQ(with_body.body["request"]["kind"], "animation");
  // No prompt stands outside the context in this body, so the context's prompt is recorded.
  EXPECT_EQ(with_body.body["prompt"], "context prompt");
  EXPECT_EQ(with_body.body["composition_id"], "c9");

  struct Case {
    const char* what;
    std::string target;
    std::optional<json> answer;  // scripted for the provider's animate path
    int status;
    std::string detail;
  };
  // The first two cases script the provider's answer. The last two have ids that would change the
  // path, a parent step and an encoded slash, and get the plain "Not Found".
  const std::vector<Case> cases = {
      {"no id in the answer", "/api/media-generation/img-1/animate", json{{"pass", true}, {"omit", {"id"}}}, 502,
       "Dravimo returned no animation job id"},
      {"provider failure as text", "/api/media-generation/img-1/animate", json{{"status", 409}, {"body", "not done"}},
       502, "Dravimo request failed for /api/v1/media/jobs/img-1/animate: HTTP 409: not done"},
      {"a parent id", "/api/media-generation/../animate", std::nullopt, 404, "Not Found"},
      {"a slash in the id", "/api/media-generation/a%2Fb/animate", std::nullopt, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases without a scripted answer leave the previous script in place.
    if (c.answer) peer.script("/api/v1/media/jobs/img-1/animate", *c.answer);
    auto refused = call("POST", c.target);
    EXPECT_EQ(refused.status, c.status) << refused.text;
    EXPECT_EQ(refused.body["detail"], c.detail);
  }
  EXPECT_EQ(call("POST", "/api/media-generation/img-1/animate", json::array()).status, 422);

  auto old = peer_routes_standin("media", "2");
  point_at(old);
  auto incompatible = call("POST", "/api/media-generation/img-1/animate");
  EXPECT_EQ(incompatible.status, 503);
  // Here the detail is a plain text, while a submission to an incompatible provider answers an
  // object with a code.
  EXPECT_EQ(incompatible.body["detail"], "Dravimo provider contract is incompatible");
}

// Takes an image job and its animation through materialisation, checking that a job gets one asset
// and that attaching is refused until its conditions are met.
TEST_F(MediaGeneration, MaterialiseOnceAndAttachRefusals) {
  auto peer = peer_routes_standin("media");
  point_at(peer);
  const std::string image_job = submit({{"prompt", "kite"}, {"composition_id", "comp-a"}}).body["id"];
  const std::string base = "/api/media-generation/" + image_job;

  EXPECT_EQ(call("POST", base + "/materialize", json::object()).body["detail"], "artifact_name is required");
  EXPECT_EQ(call("POST", "/api/media-generation/media_ffffffffffff/materialize", json{{"artifact_name", "a"}}).status,
            404);
  // ".." is refused because the artifact name must be a single file name and not a step in a path.
  EXPECT_EQ(call("POST", base + "/materialize", json{{"artifact_name", ".."}}).body["detail"],
            "artifact_name must be a single file name");
  // Attaching needs an asset, so a job that has none answers 409.
  auto early = call("POST", base + "/attach", json{{"layer_id", "hero"}});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body["detail"], "Materialize the media job before attaching it");

  auto first = call("POST", base + "/materialize", json{{"artifact_name", "image.png"}});
  ASSERT_EQ(first.status, 200) << first.text;
  const json asset = first.body["asset"];
  EXPECT_EQ(asset["media_type"], "image");
  EXPECT_EQ(asset["mime_type"], "image/png");
  // With no name or tags in the request, the asset takes the artifact's file name and the tag
  // "dravimo".
  EXPECT_EQ(asset["name"], "image.png");
  EXPECT_EQ(asset["tags"], json::array({"dravimo"}));
  EXPECT_EQ(first.body["job"]["asset_id"], asset["id"]);
  // The job already holds an asset, so the different artifact and name are ignored and the first
  // asset is returned.
  auto second = call("POST", base + "/materialize", json{{"artifact_name", "other.png"}, {"name", "x"}});
  ASSERT_EQ(second.status, 200) << second.text;
  EXPECT_EQ(second.body["asset"]["id"], asset["id"]);
  EXPECT_EQ(requests_to(peer, "GET", "/api/v1/media/jobs/img-1/artifacts/image.png").size(), 1u);

  // An animation is stored as MP4 video whatever type the download names.
  const std::string anim_job = call("POST", "/api/media-generation/img-1/animate").body["id"];
  // The file itself passes through, but its content type is scripted as image/png, which the
  // stored type must not follow.
  peer.script("/api/v1/media/jobs/anim-2/artifacts/animation.mp4", {{"pass", true}, {"content_type", "image/png"}});
  auto video = call("POST", "/api/media-generation/" + anim_job + "/materialize",
                    json{{"artifact_name", "animation.mp4"}, {"name", "Kite loop"}, {"tags", {"hero"}}});
  ASSERT_EQ(video.status, 200) << video.text;
  EXPECT_EQ(video.body["asset"]["media_type"], "video");
  EXPECT_EQ(video.body["asset"]["mime_type"], "video/mp4");
  EXPECT_EQ(video.body["asset"]["name"], "Kite loop");
  // Tags in the request replace the default tag rather than add to it.
  EXPECT_EQ(video.body["asset"]["tags"], json::array({"hero"}));

  // Attach: the row's composition unless the body names one.
  EXPECT_EQ(call("POST", base + "/attach", json::object()).body["detail"], "layer_id is required");
  auto missing = call("POST", base + "/attach", json{{"layer_id", "hero"}});
  EXPECT_EQ(missing.status, 404) << missing.text;
  // The composition id came from the job row, recorded at submission.
  EXPECT_EQ(missing.body["detail"], "Composition 'comp-a' not found");
  // A successful attach is run end to end (media_generation_e2e), where the
  // composition store and the media library share the engine's one database.
  const std::string anim_base = "/api/media-generation/" + anim_job;
  // The animation was requested without a composition, so neither the row nor the body can supply
  // one.
  EXPECT_EQ(call("POST", anim_base + "/attach", json{{"layer_id", "hero"}}).body["detail"],
            "composition_id is required");
}

TEST_F(MediaGeneration, MaterialisationsAtTheSameTimeAnswerOneAsset) {
  auto peer = peer_routes_standin("media");
  point_at(peer);
  const std::string job = submit({{"prompt", "kite"}}).body["id"];
  // The delay holds the first download open long enough for the second request to arrive during
  // it.
  peer.script("/api/v1/media/jobs/img-1/artifacts/image.png", {{"pass", true}, {"delay_seconds", 0.5}});
  // The fixture clears tables but not the library folder, so new files are found by comparing with
  // this snapshot.
  const auto library_before = library_files();
  auto materialise = [&] {
    return call("POST", "/api/media-generation/" + job + "/materialize", json{{"artifact_name", "image.png"}});
  };
  // std::launch::async forces separate threads; the default policy could defer both calls to get()
  // and run them one after the other.
  auto first = std::async(std::launch::async, materialise);
  auto second = std::async(std::launch::async, materialise);
  PeerRoutesAnswer a = first.get(), b = second.get();
  ASSERT_EQ(a.status, 200) << a.text;
  ASSERT_EQ(b.status, 200) << b.text;
  EXPECT_EQ(a.body["asset"]["id"], b.body["asset"]["id"]);
  EXPECT_EQ(a.body["job"]["asset_id"], a.body["asset"]["id"]);
  // One download, one asset: no second row and no second file in the library.
  EXPECT_EQ(requests_to(peer, "GET", "/api/v1/media/jobs/img-1/artifacts/image.png").size(), 1u);
  auto rows = server::get_db().query("SELECT id, stored_path FROM media_assets");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("id"), a.body["asset"]["id"].get<std::string>());
  std::set<std::string> added;
  for (const auto& file : library_files())
    if (!library_before.count(file)) added.insert(file);
  // The one new file must be the one that the asset row points to.
  EXPECT_EQ(added, std::set<std::string>{std::filesystem::path(*rows[0].text("stored_path")).filename().string()});
}

// Another process (a second engine, the MCP server) attaches its asset while
// this one downloads: this one's asset goes again, row and file, and the
// answer is the asset the job holds.
TEST_F(MediaGeneration, AMaterialisationThatLosesToAnotherProcessLeavesNoAsset) {
  auto peer = peer_routes_standin("media");
  point_at(peer);
  const std::string job = submit({{"prompt", "kite"}}).body["id"];
  const std::string download = "/api/v1/media/jobs/img-1/artifacts/image.png";
  // The one-second delay is the window in which the other process's asset is put in place.
  peer.script(download, {{"pass", true}, {"delay_seconds", 1.0}});
  const auto library_before = library_files();
  auto answer = std::async(std::launch::async, [&] {
    return call("POST", "/api/media-generation/" + job + "/materialize", json{{"artifact_name", "image.png"}});
  });
  // Polls until the download request has reached the provider, for at most 10 seconds, so a
  // request that never comes fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requests_to(peer, "GET", download).empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If this fails and the test returns early, the future from std::async still waits for its
  // thread when destroyed, so the captured references stay valid.
  ASSERT_EQ(requests_to(peer, "GET", download).size(), 1u);
  // The other process's asset, attached while the download is under way.
  const auto other = api::media_library_dir() / "asset_other.png";
  // The library folder may not exist yet, as this engine has not stored its own file.
  std::filesystem::create_directories(other.parent_path());
  // The temporary stream closes at the end of the statement, so the three bytes are written before
  // the row with size_bytes 3 is inserted.
  std::ofstream(other) << "png";
  auto db = server::get_db();
  db.execute(
      "INSERT INTO media_assets (id, name, media_type, mime_type, stored_filename, stored_path, size_bytes, "
      "content_hash, created_at, updated_at) VALUES ('asset_other', 'image.png', 'image', 'image/png', "
      "'asset_other.png', ?, 3, 'x', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
      {other.string()});
  // One changed row confirms that the job was there to receive the other asset.
  ASSERT_EQ(db.execute("UPDATE media_provider_jobs SET asset_id = 'asset_other' WHERE id = ?", {job}), 1);

  PeerRoutesAnswer got = answer.get();
  ASSERT_EQ(got.status, 200) << got.text;
  // The request still succeeds although its own download lost; it answers with the asset that the
  // job already holds.
  EXPECT_EQ(got.body["asset"]["id"], "asset_other");
  EXPECT_EQ(got.body["job"]["asset_id"], "asset_other");
  auto rows = db.query("SELECT id FROM media_assets");
  ASSERT_EQ(rows.size(), 1u) << "the loser's row is gone";
  EXPECT_EQ(rows[0].text("id"), "asset_other");
  std::set<std::string> added;
  for (const auto& file : library_files())
    if (!library_before.count(file)) added.insert(file);
  // The snapshot was taken before the other process's file was written, so that file counts as
  // added and must be the only one.
  EXPECT_EQ(added, std::set<std::string>{"asset_other.png"}) << "the loser's file is gone";
}

}  // namespace
