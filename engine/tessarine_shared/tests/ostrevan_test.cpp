// The Ostrevan resolver and component client against a stand-in host.
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "base/process.h"
#include "peer_standin.h"
#include "tessarine_shared/ostrevan_components.h"

namespace {

using namespace tessarine_shared;
using e2e::PeerStandin;
using nlohmann::json;
using Env = std::map<std::string, std::string>;

// The lookup keeps its own copy of the map, so callers may pass a temporary. A name not in the map
// gives nullopt, as an unset variable would, and the real environment is not consulted by this
// lookup.
FamilyInputs with_env(const Env& env) {
  FamilyInputs in;
  in.env = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  in.in_container = false;
  return in;
}

// Turns a throw into text, so a test can compare messages in one line. A call that does not throw
// yields "<no error>" and shows up as a plain mismatch.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// One text for two causes, a publisher that has ended and an endpoint file that is absent, so both
// must match it exactly.
const std::string kNotRunning =
    "Ostrevan is not running (no endpoint published). Start Ostrevan - local-model features are unavailable until "
    "then.";

TEST(ResolveOstrevan, WorldsNeverMix) {
  e2e::TempDir dir;
  struct Case {
    const char* name;
    Env env;
    std::string base_url, token, mode, source;
  };
  const std::string local = dir.path().string();
  // The file's URL ends in a slash, which the resolved base URL must not have. It lies under the
  // folder that the cases pass as LOCALAPPDATA.
  base::atomic_write(dir.path() / "Tessarine" / "ostrevan-endpoint.json",
                     R"({"baseUrl": "http://127.0.0.1:6001/", "token": "host-token"})");
  base::atomic_write(dir.path() / "other.json", R"({"baseUrl": "http://127.0.0.1:6002"})");
  const std::vector<Case> cases = {
      {"explicit URL wins in dev", {{"TESSARINE_MODE", "dev"}, {"OSTREVAN_URL", " http://10.0.0.1:9/ "}},
       "http://10.0.0.1:9", "", "dev", "explicit"},
      {"base URL variable with its token",
       {{"TESSARINE_MODE", "installed"}, {"OSTREVAN_BASE_URL", "http://h:1"}, {"OSTREVAN_API_TOKEN", "t"}},
       "http://h:1", "t", "installed", "explicit"},
      {"dev default", {{"TESSARINE_MODE", "dev"}, {"LOCALAPPDATA", local}}, "http://127.0.0.1:8080", "", "dev",
       "dev-default"},
      {"installed reads the host's file", {{"TESSARINE_MODE", "installed"}, {"LOCALAPPDATA", local}},
       "http://127.0.0.1:6001", "host-token", "installed", "endpoint-file"},
      {"a file named by the variable",
       {{"TESSARINE_MODE", "installed"}, {"OSTREVAN_ENDPOINT_FILE", (dir.path() / "other.json").string()}},
       "http://127.0.0.1:6002", "", "installed", "endpoint-file"},
      {"installed without a file", {{"TESSARINE_MODE", "installed"}, {"LOCALAPPDATA", local + "/none"}}, "", "",
       "installed", "none"},
  };
  for (const auto& c : cases) {
    auto e = resolve_ostrevan_endpoint(with_env(c.env));
    EXPECT_EQ(e.base_url, c.base_url) << c.name;
    EXPECT_EQ(e.token, c.token) << c.name;
    EXPECT_EQ(e.mode, c.mode) << c.name;
    EXPECT_EQ(e.source, c.source) << c.name;
  }
}

TEST(OstrevanComponents, NotRunningWithoutALivePublisher) {
  e2e::TempDir dir;
  PeerStandin host;
  base::ChildProcess gone({.argv = {"true"}});
  // Waiting makes sure the process has ended before its pid is published.
  gone.wait();
  host.publish(dir.path() / "Tessarine" / "ostrevan-endpoint.json", {{"pid", gone.pid()}});
  auto in = with_env({{"TESSARINE_MODE", "installed"}, {"LOCALAPPDATA", dir.path().string()}});
  EXPECT_EQ(message_of([&] { ensure_component("whisper", std::nullopt, {}, in); }), kNotRunning);
  // Resolving alone reports a missing host through its result; it is require() that turns this
  // into the error.
  EXPECT_EQ(message_of([&] { resolve_ostrevan_endpoint(with_env({{"TESSARINE_MODE", "installed"},
                                                                 {"LOCALAPPDATA", "/nonexistent"}}))
                                 .require(); }),
            kNotRunning);
  // The stale endpoint is turned down before anything is sent to it.
  EXPECT_TRUE(host.requests().empty());
}

TEST(OstrevanComponents, EnsureSendsTheNameAndTheHostToken) {
  e2e::TempDir dir;
  PeerStandin host;
  host.publish(dir.path() / "Tessarine" / "ostrevan-endpoint.json", {{"token", "tok-1"}});
  host.script("/api/v1/components/ensure", json{{"json", {{"state", "succeeded"}, {"install", {{"dir", "/c/x"}}}}}});
  auto in = with_env({{"TESSARINE_MODE", "installed"}, {"LOCALAPPDATA", dir.path().string()}});

  // The blanks around the name must be gone from the body that the host receives, and the second
  // argument arrives there as "preferId".
  auto answer = ensure_component("  whisper  ", "whisper-small", {}, in);
  EXPECT_EQ(component_path(answer), "/c/x");
  auto requests = host.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
            (json{{"component", "whisper"}, {"preferId", "whisper-small"}}));
  EXPECT_EQ(requests[0]["headers"]["x-ostrevan-token"], "tok-1");

  EXPECT_EQ(message_of([&] { ensure_component("   ", std::nullopt, {}, in); }), "component must not be empty");
  // Still one request: a blank name is rejected locally, before the host is contacted.
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST(OstrevanComponents, HostAnswersThatFail) {
  PeerStandin host;
  auto in = with_env({{"TESSARINE_MODE", "dev"}, {"OSTREVAN_URL", host.url()}});
  struct Case {
    json answer;
    std::string message;
  };
  // The host's own "error" text comes first. If the body is not JSON, or is JSON without that
  // field, the message falls back to the HTTP status. An answer without an error status must still
  // be an object, so a list or a string is refused.
  const std::vector<Case> cases = {
      {{{"status", 500}, {"json", {{"error", "disk full"}}}}, "disk full"},
      {{{"status", 500}, {"body", "Internal Server Error"}}, "Ostrevan component request failed (HTTP 500)"},
      {{{"status", 404}, {"json", json::array()}}, "Ostrevan component request failed (HTTP 404)"},
      {{{"json", json::array({1, 2})}}, "Ostrevan returned an invalid component response"},
      {{{"json", "text"}}, "Ostrevan returned an invalid component response"},
  };
  for (const auto& c : cases) {
    host.script("/api/v1/components/ensure", c.answer);
    EXPECT_EQ(message_of([&] { ensure_component("x", std::nullopt, {}, in); }), c.message) << c.answer.dump();
  }
  // A body that does not parse counts as an empty object.
  host.script("/api/v1/components/ensure", json{{"body", "ok"}});
  // The empty object is no success in disguise: component_path refuses it later because it names
  // no install folder.
  EXPECT_EQ(ensure_component("x", std::nullopt, {}, in), json::object());
}

TEST(OstrevanComponents, WaitPollsUntilTheJobEnds) {
  PeerStandin host;
  auto in = with_env({{"TESSARINE_MODE", "dev"}, {"OSTREVAN_URL", host.url()}});
  const std::string path = "/api/v1/components/jobs/job-1";
  json running = {{"json", {{"state", "running"}}}};

  // A list is played back one answer per request, so two "running" and one "succeeded" make
  // exactly the three requests counted below.
  host.script(path, json::array({running, running,
                                 {{"json", {{"state", "succeeded"}, {"install", {{"dir", "/c/whisper"}}}}}}}));
  auto done = wait_for_component("job-1", {}, in, 0.05);
  EXPECT_EQ(component_path(done), "/c/whisper");
  EXPECT_EQ(host.requests().size(), 3u);

  struct Case {
    json last;
    std::string message;
  };
  // A failed or cancelled job ends the wait with its "error" text. If that is absent or empty, the
  // message is built from the job id and the state.
  const std::vector<Case> cases = {
      {{{"json", {{"state", "failed"}, {"error", "checksum mismatch"}}}}, "checksum mismatch"},
      {{{"json", {{"state", "failed"}}}}, "Component job job-1 failed"},
      {{{"json", {{"state", "cancelled"}, {"error", ""}}}}, "Component job job-1 cancelled"},
  };
  for (const auto& c : cases) {
    host.script(path, json::array({running, c.last}));
    EXPECT_EQ(message_of([&] { wait_for_component("job-1", {}, in, 0.01); }), c.message);
  }

  // A single answer, not a list, is repeated for every poll, so this job never ends and only the
  // time limit can stop the wait.
  host.script(path, running);
  host.reset_requests();
  EXPECT_EQ(message_of([&] { wait_for_component("job-1", {}, in, 0.2, 1.0); }),
            "Component job job-1 did not finish within 1s");
  // The last two arguments are the pause between polls and the limit, in seconds. A pause of 0.2
  // within 1.0 leaves room for polls at about 0, 0.2, 0.4, 0.6 and 0.8, hence at least five.
  EXPECT_GE(host.requests().size(), 5u);
  EXPECT_EQ(message_of([&] { wait_for_component("job-1", {}, in, 0.05, 0.25); }),
            "Component job job-1 did not finish within 0.25s");
  EXPECT_EQ(message_of([&] { wait_for_component(" ", {}, in); }), "job_id must not be empty");
}

TEST(OstrevanComponents, InstallFolderMustBeGiven) {
  // The folder is returned exactly as given, blanks included; trimming only decides whether it
  // counts as empty.
  EXPECT_EQ(component_path(json{{"install", {{"dir", " /x "}}}}), " /x ");
  // Missing, blank and wrongly typed values all end in the same message, so a caller never sees a
  // JSON type error from an odd answer.
  for (const json& bad : {json::object(), json{{"install", "/x"}}, json{{"install", {{"dir", "  "}}}},
                          json{{"install", {{"dir", 5}}}}, json::array()})
    EXPECT_EQ(message_of([&] { component_path(bad); }), "Ostrevan did not return a verified component install path")
        << bad.dump();
}

}  // namespace
