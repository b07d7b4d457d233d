// quorvane-engine --mcp as an assistant runs it: a script of lines on
// standard input, one answer line per request on standard output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include <string>
#include <vector>

#include "support.h"

namespace {

using nlohmann::json;

// Feeds one fixed JSON-RPC script to the adapter process and checks the lines it prints, first
// with no engine started at its endpoint, then with a live one. run_mcp turns script and
// environment into an McpRun, and expect_common_answers checks the answers that must be the same
// either way. Each test then examines indexes 2 and 3, the two tool calls, whose results depend on
// the engine.
struct McpRun {
  std::vector<std::string> lines;
  int exit_code = -1;
};

// The whole script is written before any output is read, so it must stay short enough for the
// pipes to hold. Closing standard input is what lets the adapter finish before the 30-second
// deadline.
McpRun run_mcp(const std::string& script, std::map<std::string, std::string> env) {
  base::ProcessSpec spec;
  spec.argv = {e2e::bin("quorvane-engine"), "--mcp"};
  spec.env = std::move(env);
  spec.merge_stderr = false;
  spec.stdin_pipe = true;
  base::ChildProcess child(spec);
  child.write_stdin(script);
  child.close_stdin();
  McpRun run;
  bool done = child.pump(
      [&](std::string_view line, bool is_stderr) {
        if (!is_stderr) run.lines.emplace_back(line);
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(done) << "the adapter did not end when its input ended";
  run.exit_code = child.wait();
  return run;
}

// Ten lines give eight answers, as the notification and the blank line get none. Ids 1 to 4 land
// at indexes 0 to 3, the two lines that are not objects at 4 and 5, ids 5 and 6 at 6 and 7.
const char* kScript =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"quorvane_status\"}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"quorvane_manifest\"}}\n"
    "\n"
    "this is not json\n"
    "[\"not\",\"an\",\"object\"]\n"
    "{\"jsonrpc\":\"2.0\",\"id\":5}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\"}\n";

void expect_common_answers(const McpRun& run) {
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 8u);
  EXPECT_EQ(run.lines[0],
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"quorvane","version":"0.2.0"}}})");
  auto tools = json::parse(run.lines[1]).at("result").at("tools");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].at("name"), "quorvane_status");
  EXPECT_EQ(tools[1].at("name"), "quorvane_manifest");
  EXPECT_EQ(run.lines[1].find("x-http-path"), std::string::npos);
  for (int i : {4, 5}) {
    auto bad = json::parse(run.lines[i]);
    EXPECT_TRUE(bad.at("id").is_null());
    EXPECT_EQ(bad.at("error").at("code"), -32700);
  }
  // The raw string needs its own delimiter j because the message holds )" after "missing", which
  // would end a plain R"( literal early.
  EXPECT_EQ(run.lines[6],
            R"j({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: (missing)"}})j");
  EXPECT_EQ(run.lines[7], R"({"jsonrpc":"2.0","id":6,"result":{}})");
  // Read as unsigned char, since a signed char would turn bytes from 0x80 up into negative numbers
  // that pass the check.
  for (const auto& line : run.lines)
    for (unsigned char c : line) EXPECT_LT(c, 0x80) << "answers are ASCII: " << line;
}

TEST(McpE2e, WithoutARunningEngineToolsReportTheTransportFailure) {
  auto run = run_mcp(kScript, {{"QUORVANE_ENDPOINT", "http://127.0.0.1:" + std::to_string(e2e::free_port())}});
  expect_common_answers(run);
  // A failed ASSERT inside expect_common_answers returns only from that helper, so the size is
  // checked again here before lines are indexed.
  ASSERT_EQ(run.lines.size(), 8u);
  for (int i : {2, 3}) {
    auto result = json::parse(run.lines[i]).at("result");
    EXPECT_EQ(result.at("isError"), true) << run.lines[i];
    EXPECT_FALSE(result.at("content")[0].at("text").get<std::string>().empty());
  }
}

TEST(McpE2e, WithARunningEngineToolsAnswerItsJson) {
  e2e::TempDir data;
  const int port = e2e::free_port();
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)}, e2e::engine_env(data.path()));
  ASSERT_EQ(e2e::wait_http(port), 200) << engine.output();
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  // A trailing "/" on the endpoint must not double the path's "/".
  auto run = run_mcp(kScript, {{"QUORVANE_ENDPOINT", base_url + "/"}});
  expect_common_answers(run);
  ASSERT_EQ(run.lines.size(), 8u);
  auto status = json::parse(run.lines[2]);
  EXPECT_EQ(status.at("id"), 3);
  EXPECT_FALSE(status.at("result").contains("isError")) << run.lines[2];
  EXPECT_EQ(json::parse(status.at("result").at("content")[0].at("text").get<std::string>()).at("ok"), true);
  // Parsing ignores layout, so this search separately pins the two-space indentation of the tool's
  // text.
  EXPECT_NE(status.at("result").at("content")[0].at("text").get<std::string>().find("\n  \"ok\": true"),
            std::string::npos);

  // The manifest tool answers exactly what the engine's manifest route answers.
  auto manifest = json::parse(run.lines[3]).at("result");
  base::HttpRequest request;
  request.url = base_url + "/connections/manifest";
  auto direct = base::http_request(request);
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_FALSE(manifest.contains("isError")) << run.lines[3];
  EXPECT_EQ(json::parse(manifest.at("content")[0].at("text").get<std::string>()), json::parse(direct.body));
}

}  // namespace
