// Family mode, endpoint files, peer lists and engine tokens.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "support.h"
#include "tessarine_shared/engine_token.h"
#include "tessarine_shared/peers.h"

namespace {

namespace fs = std::filesystem;
using namespace tessarine_shared;
using Env = std::map<std::string, std::string>;

// The one pid that the fake alive test in inputs() reports as running. The JSON texts below spell
// it out as 4242, so the two must change together.
constexpr long long kLivePid = 4242;

// The lambda holds its own copy of the map, so the lookup may outlive the argument. A missing name
// gives nullopt while a blank value comes back as it is; several cases depend on that difference.
EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Endpoint files by app id under LOCALAPPDATA "/la"; only kLivePid runs.
FamilyInputs inputs(Env env, const std::map<std::string, std::string>& files, std::optional<bool> container = false) {
  // Fills a gap only, so a case may name its own folder; the file table below stays under /la
  // whatever the case sets.
  if (!env.count("LOCALAPPDATA")) env["LOCALAPPDATA"] = "/la";
  std::map<fs::path, std::string> by_path;
  for (const auto& [app, text] : files) by_path[fs::path("/la/Tessarine") / (app + "-endpoint.json")] = text;
  FamilyInputs in;
  in.env = lookup(env);
  // Captured by value because the local map is gone once this function returns. Paths match
  // exactly, so code that builds a different path finds no file and the case fails.
  in.read_file = [by_path](const fs::path& p) -> std::optional<std::string> {
    auto it = by_path.find(p);
    if (it == by_path.end()) return std::nullopt;
    return it->second;
  };
  in.alive = [](long long pid) { return pid == kLivePid; };
  in.in_container = container;
  return in;
}

// Flattens each peer to "id url", so one vector comparison checks the ids, the URLs and their
// order, and a failure prints readable text.
std::vector<std::string> describe(const std::vector<WellKnownPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.connection_id + " " + p.base_url);
  return out;
}

struct PeerCase {
  const char* name;
  Env env;
  std::optional<bool> container;
  std::map<std::string, std::string> files;
  std::vector<std::string> expected;
};

// Installed mode lists the fixed engines plus the peers that published a file. Dev mode lists five
// fixed ports, and the container flag changes only the host name in them.
TEST(TessarinePeers, ListPerWorld) {
  // The caller in these cases is quorvane, which is why it is missing here; the next test, with
  // another caller, shows its entry on port 8765.
  const std::vector<std::string> fixed = {"pellowin http://127.0.0.1:8766", "dravimo http://127.0.0.1:8770"};
  // Published peers come after the engines in installed mode, whereas the dev lists below put
  // lumetrax, ostrevan and zembrit first.
  auto plus = [&](std::vector<std::string> extra) {
    auto out = fixed;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  const std::vector<std::string> dev = {"lumetrax http://127.0.0.1:19090", "ostrevan http://127.0.0.1:5001",
                                        "zembrit http://127.0.0.1:4302", "pellowin http://127.0.0.1:8766",
                                        "dravimo http://127.0.0.1:8770"};
  const std::vector<std::string> in_container = {
      "lumetrax http://host.docker.internal:19090", "ostrevan http://host.docker.internal:5001",
      "zembrit http://host.docker.internal:4302", "pellowin http://host.docker.internal:8766",
      "dravimo http://host.docker.internal:8770"};
  // In the dead pid case 999999 and 0 both hide their peers, while the text "999999" is not looked
  // up and ostrevan stays. The mode is trimmed and read without regard to case, so " INSTALLED "
  // wins even with the container flag set. A word such as "prod" acts like no mode at all: the
  // container flag then decides between dev and installed.
  const std::vector<PeerCase> cases = {
      {"installed, no files", {{"TESSARINE_MODE", "installed"}}, false, {}, fixed},
      {"published peers in fixed order after the engines",
       {{"TESSARINE_MODE", "installed"}},
       false,
       {{"zembrit", R"({"baseUrl": "http://127.0.0.1:7003/", "pid": 4242})"},
        {"lumetrax", R"({"baseUrl": "http://127.0.0.1:7001"})"}},
       plus({"lumetrax http://127.0.0.1:7001", "zembrit http://127.0.0.1:7003"})},
      {"a dead pid hides the peer, a text pid is not tested",
       {{"TESSARINE_MODE", "installed"}},
       false,
       {{"lumetrax", R"({"baseUrl": "http://127.0.0.1:7001", "pid": 999999})"},
        {"ostrevan", R"({"baseUrl": "http://127.0.0.1:7002", "pid": "999999"})"},
        {"zembrit", R"({"baseUrl": "http://127.0.0.1:7003", "pid": 0})"}},
       plus({"ostrevan http://127.0.0.1:7002"})},
      {"malformed, list and blank files are not published",
       {{"TESSARINE_MODE", "installed"}},
       false,
       {{"lumetrax", "{not json"}, {"ostrevan", R"(["http://x"])"}, {"zembrit", R"({"baseUrl": "  "})"}},
       fixed},
      {"mode in capitals with blanks", {{"TESSARINE_MODE", " INSTALLED "}}, true, {}, fixed},
      {"dev outside a container reads no file",
       {{"TESSARINE_MODE", "dev"}},
       false,
       {{"lumetrax", R"({"baseUrl": "http://127.0.0.1:7001"})"}},
       dev},
      {"dev inside a container names the host alias", {{"TESSARINE_MODE", "dev"}}, true, {}, in_container},
      {"the host alias is a setting",
       {{"TESSARINE_MODE", "dev"}, {"TESSARINE_CONTAINER_HOST_ALIAS", " gateway.local "}},
       true,
       {},
       {"lumetrax http://gateway.local:19090", "ostrevan http://gateway.local:5001",
        "zembrit http://gateway.local:4302", "pellowin http://gateway.local:8766", "dravimo http://gateway.local:8770"}},
      {"no mode in a container is dev", {}, true, {}, in_container},
      {"no mode outside a container is installed", {}, false, {}, fixed},
      {"another word falls through to the container test", {{"TESSARINE_MODE", "prod"}}, true, {}, in_container},
  };
  // inputs() takes the files before the container flag, the reverse of the field order in
  // PeerCase.
  for (const auto& c : cases)
    EXPECT_EQ(describe(tessarine_peers("quorvane", inputs(c.env, c.files, c.container))), c.expected) << c.name;
}

// The lumetrax file has a usable URL and no pid to fail on, so it is left out only because
// lumetrax is the caller. Quorvane, absent from the lists above, now appears first.
TEST(TessarinePeers, CallerIsNeverItsOwnPeer) {
  auto peers = tessarine_peers(
      "lumetrax", inputs({{"TESSARINE_MODE", "installed"}}, {{"lumetrax", R"({"baseUrl": "http://127.0.0.1:7001"})"}}));
  EXPECT_EQ(describe(peers), (std::vector<std::string>{"quorvane http://127.0.0.1:8765",
                                                       "pellowin http://127.0.0.1:8766",
                                                       "dravimo http://127.0.0.1:8770"}));
}

// A blank LOCALAPPDATA counts as unset, and both variables are trimmed: " /home/u " leads to
// /home/u/.local/share/Tessarine.
TEST(EndpointFile, PathFromLocalAppDataElseHome) {
  EXPECT_EQ(app_endpoint_file("pellowin", lookup({{"LOCALAPPDATA", " /apps "}, {"HOME", "/home/u"}})),
            fs::path("/apps/Tessarine/pellowin-endpoint.json"));
  EXPECT_EQ(app_endpoint_file("dravimo", lookup({{"LOCALAPPDATA", "  "}, {"HOME", " /home/u "}})),
            fs::path("/home/u/.local/share/Tessarine/dravimo-endpoint.json"));
  // With HOME empty as well, the path starts from base::env::home_folder(). The default file is
  // the one of ostrevan.
  EXPECT_EQ(default_endpoint_file(lookup({{"HOME", ""}})),
            base::env::home_folder() / ".local/share/Tessarine/ostrevan-endpoint.json");
}

TEST(EndpointFile, PublishedMembers) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {R"({"baseUrl": " http://127.0.0.1:9/ ", "token": "t1", "extra": 1})", {{"http://127.0.0.1:9", "t1"}}},
      {R"({"baseUrl": "http://127.0.0.1:9//"})", {{"http://127.0.0.1:9", ""}}},
      {R"({"baseUrl": "http://h", "token": null})", {{"http://h", ""}}},
      {R"({"baseUrl": "http://h", "pid": 4242})", {{"http://h", ""}}},
      {R"({"baseUrl": "http://h", "pid": 1.5})", {{"http://h", ""}}},
      {R"({"baseUrl": "http://h", "pid": null})", {{"http://h", ""}}},
      {R"({"baseUrl": "http://h", "pid": -3})", std::nullopt},
      {R"({"baseUrl": "http://h", "pid": true})", std::nullopt},
      {R"({"baseUrl": "http://h", "pid": 18446744073709551615})", std::nullopt},
      {R"({"baseUrl": ""})", std::nullopt},
      {R"({"baseUrl": null})", std::nullopt},
      {R"({"baseUrl": 8766})", std::nullopt},
      {R"({"token": "t"})", std::nullopt},
      {R"("http://h")", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe{", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_published_endpoint("pellowin", inputs({}, {{"pellowin", c.text}}));
    // Must be an ASSERT: the comparison below dereferences c.expected, which holds a value only if
    // this check has passed.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) EXPECT_EQ(std::make_pair(got->base_url, got->token), *c.expected) << c.text;
  }
  // No file at all gives the same empty result as a malformed one.
  EXPECT_FALSE(read_published_endpoint("pellowin", inputs({}, {})));
}

// Sets only the environment and leaves the other members of FamilyInputs at their defaults, so
// this test goes through the real disk and the real process table.
TEST(EndpointFile, RealFilesAndRealProcesses) {
  e2e::TempDir dir;
  auto file = dir.path() / "Tessarine" / "zembrit-endpoint.json";
  FamilyInputs in;
  in.env = lookup({{"LOCALAPPDATA", dir.path().string()}});

  // The test's own pid is certain to be running while the file is read.
  base::atomic_write(file, R"({"baseUrl": "http://127.0.0.1:1", "pid": )" + std::to_string(getpid()) + "}");
  ASSERT_TRUE(read_published_endpoint("zembrit", in));

  // The wait has to come before the file is read: until a finished child is reaped, its pid still
  // exists in the process table and could pass for a running one.
  base::ChildProcess gone({.argv = {"true"}});
  gone.wait();
  base::atomic_write(file, R"({"baseUrl": "http://127.0.0.1:1", "pid": )" + std::to_string(gone.pid()) + "}");
  EXPECT_FALSE(read_published_endpoint("zembrit", in));

  fs::permissions(file, fs::perms::none);
  if (!base::read_text(file)) EXPECT_FALSE(read_published_endpoint("zembrit", in));  // root reads anyway
}

// The token is handed out only if the URL about to be called is the base URL in the peer's file. A
// call to port 9999 therefore gets an empty token although the file for pellowin holds one.
TEST(EngineToken, PeerTokenGoesOnlyToItsPublisher) {
  // The trailing slash is deliberate: the first case calls the URL without it and still gets the
  // token, so the two sides are compared in normalised form.
  const std::string file = R"({"baseUrl": "http://127.0.0.1:8766/", "pid": 4242, "token": "secret"})";
  struct Case {
    const char* name;
    Env env;
    std::string text;
    std::string call_url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"installed, same base URL", {{"TESSARINE_MODE", "installed"}}, file, "http://127.0.0.1:8766", "secret"},
      {"installed, same URL written differently", {{"TESSARINE_MODE", "installed"}}, file, " http://127.0.0.1:8766/ ",
       "secret"},
      {"installed, another listener", {{"TESSARINE_MODE", "installed"}}, file, "http://127.0.0.1:9999", ""},
      {"dev never reads files", {{"TESSARINE_MODE", "dev"}}, file, "http://127.0.0.1:8766", ""},
      {"no token member", {{"TESSARINE_MODE", "installed"}}, R"({"baseUrl": "http://127.0.0.1:8766"})",
       "http://127.0.0.1:8766", ""},
      {"publisher gone", {{"TESSARINE_MODE", "installed"}},
       R"({"baseUrl": "http://127.0.0.1:8766", "pid": 7, "token": "secret"})", "http://127.0.0.1:8766", ""},
  };
  // A refusal shows as an empty string, not as an error; pid 7 in the last case is not kLivePid,
  // so that publisher counts as gone.
  for (const auto& c : cases)
    EXPECT_EQ(peer_engine_token("pellowin", c.call_url, inputs(c.env, {{"pellowin", c.text}})), c.expected) << c.name;

  // An empty token yields no header at all, not a header with a blank value, so the result of
  // peer_engine_token can be passed on without a test.
  EXPECT_TRUE(engine_auth_headers("").empty());
  EXPECT_EQ(engine_auth_headers("t"),
            (std::vector<std::pair<std::string, std::string>>{{"x-tessarine-engine-token", "t"}}));
}

TEST(EngineToken, MatchesAndAdoption) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abc", "abd"));
  EXPECT_FALSE(token_matches("abc", "abcd"));
  // Two empty strings do not match, so a missing configured token can't be met by a request that
  // carries none.
  EXPECT_FALSE(token_matches("", ""));
  EXPECT_FALSE(token_matches("abc", ""));

  struct Case {
    Env env;
    Env written;
  };
  // The launch token is trimmed and written only where the service has no value yet. A variable
  // that is present counts as set even when it is empty, so SVC_TOKEN "" and SVC_ENFORCE "0" both
  // stay and nothing is written. In the second case the service keeps "mine" but still gets
  // SVC_ENFORCE "1". A blank or missing launch token writes nothing.
  const std::vector<Case> cases = {
      {{{"TESSARINE_ENGINE_TOKEN", " launch "}}, {{"SVC_TOKEN", "launch"}, {"SVC_ENFORCE", "1"}}},
      {{{"TESSARINE_ENGINE_TOKEN", "launch"}, {"SVC_TOKEN", "mine"}}, {{"SVC_ENFORCE", "1"}}},
      {{{"TESSARINE_ENGINE_TOKEN", "launch"}, {"SVC_TOKEN", ""}, {"SVC_ENFORCE", "0"}}, {}},
      {{{"TESSARINE_ENGINE_TOKEN", "  "}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Env written;
    // The setter puts each write into the map, so an empty map proves that adoption left both
    // variables alone.
    adopt_engine_token("SVC_TOKEN", "SVC_ENFORCE", lookup(c.env),
                       [&](const std::string& n, const std::string& v) { written[n] = v; });
    EXPECT_EQ(written, c.written);
  }
}

TEST(EngineToken, AdoptionWritesTheOverlayNotTheProcessEnvironment) {
  ::setenv("TESSARINE_ENGINE_TOKEN", "from-shell", 1);
  ::unsetenv("Q_TEST_SERVICE_TOKEN");
  // Called without a lookup or setter, so the defaults are at work: they read the real environment
  // but write to a table that process_env() consults.
  adopt_engine_token("Q_TEST_SERVICE_TOKEN", "Q_TEST_SERVICE_ENFORCE");
  EXPECT_EQ(process_env()("Q_TEST_SERVICE_TOKEN"), "from-shell");
  EXPECT_EQ(process_env()("Q_TEST_SERVICE_ENFORCE"), "1");
  // The C environment must stay unchanged.
  EXPECT_EQ(::getenv("Q_TEST_SERVICE_TOKEN"), nullptr);
  ::unsetenv("TESSARINE_ENGINE_TOKEN");
}

// A refused HTTP request and a refused websocket get different verdicts, since each is turned away
// in its own way.
TEST(EngineToken, GuardDecisions) {
  using K = GuardedKind;
  using V = GuardVerdict;
  struct Case {
    const char* name;
    // Goes into TESSARINE_ENGINE_TOKEN for the case; an empty or blank value switches the guard
    // off and every request passes.
    std::string expected_token;
    GuardedRequest request;
    V verdict;
  };
  // The engine-token header is looked at first, and an empty one gives way to the Authorization
  // header. There the scheme is matched in any case and the rest is trimmed, so "BEARER  tok "
  // yields "tok". The exemption for /health holds for HTTP requests but not for websockets. In the
  // last case the header byte E9 is Latin-1 for the letter that UTF-8 writes as C3 A9, so the
  // header has to be converted before it can equal the configured token.
  const std::vector<Case> cases = {
      {"no token configured", "", {K::http, "GET", "/api/x", {}}, V::pass},
      {"blank token configured", "  ", {K::websocket, "GET", "/ws", {}}, V::pass},
      {"missing token", "tok", {K::http, "GET", "/api/x", {}}, V::refuse_http},
      {"engine-token header, any case", "tok", {K::http, "GET", "/api/x", {{"X-Tessarine-Engine-Token", "tok"}}},
       V::pass},
      {"bearer in capitals", "tok", {K::http, "POST", "/api/x", {{"Authorization", "BEARER  tok "}}}, V::pass},
      {"other scheme", "tok", {K::http, "GET", "/api/x", {{"authorization", "Basic tok"}}}, V::refuse_http},
      {"wrong token", "tok", {K::http, "GET", "/api/x", {{"x-tessarine-engine-token", "nope"}}}, V::refuse_http},
      {"empty header falls back to bearer", "tok",
       {K::http, "GET", "/api/x", {{"x-tessarine-engine-token", ""}, {"Authorization", "Bearer tok"}}}, V::pass},
      {"exempt health", "tok", {K::http, "GET", "/health", {}}, V::pass},
      {"preflight", "tok", {K::http, "OPTIONS", "/api/x", {}}, V::pass},
      {"websocket to health is not exempt", "tok", {K::websocket, "GET", "/health", {}}, V::close_websocket},
      {"websocket with token", "tok", {K::websocket, "GET", "/ws", {{"authorization", "bearer tok"}}}, V::pass},
      {"lifespan events pass", "tok", {K::other, "", "", {}}, V::pass},
      {"non-ASCII token read as Latin-1", "caf\xc3\xa9",
       {K::http, "GET", "/api/x", {{"x-tessarine-engine-token", "caf\xe9"}}}, V::pass},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_token_guard(c.request, lookup({{"TESSARINE_ENGINE_TOKEN", c.expected_token}})), c.verdict)
        << c.name;
  // Compared byte for byte, so even a space after the colon would fail here.
  EXPECT_EQ(ENGINE_TOKEN_REQUIRED_BODY, R"({"detail":"engine token required"})");
}

}  // namespace
