/*
 * Checks a server that answers JSON-RPC messages and turns tool calls into HTTP GET requests to an
 * engine. Tests hand it parsed messages through handle, or whole text sessions through serve,
 * which adds line splitting, parse errors and ASCII output. FakeEngine plays the engine on a
 * loopback port; its server threads record each request and the test reads the records under the
 * same mutex. Endpoint and token come from a table passed with the call, or from the process
 * environment when that table is empty or absent.
 */
#include "tessarine_shared/http_mcp.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support.h"

namespace tessarine_shared {
namespace {

using ojson = nlohmann::ordered_json;

// The key order matters: the tools/list test compares the dumped schema as text.
constexpr const char* kSchema = R"({"type":"object","additionalProperties":false,"properties":{}})";

HttpMcpConfig test_config() {
  HttpMcpConfig c;
  c.name = "quorvane";
  c.version = "0.2.0";
  c.endpoint_env = "TEST_MCP_ENDPOINT";
  c.default_endpoint = "http://127.0.0.1:8765";
  // Three tools for three outcomes: the route of "status" returns JSON, that of "manifest" answers
  // 500, and the path of "broken" lacks its leading slash, so a call to it is refused with a
  // message about the path.
  c.tools = {{"status", "Read health.", kSchema, "/health"},
             {"manifest", "Read manifest.", kSchema, "/connections/manifest"},
             {"broken", "No path.", kSchema, "health"}};
  return c;
}

// A tiny engine stand-in that records the paths and token headers it saw.
class FakeEngine {
 public:
  // The port is bound before the thread starts, so base() is right as soon as the constructor
  // returns. Waiting for is_running() keeps a short test from calling stop() before the server has
  // begun to listen.
  FakeEngine() {
    server_.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The keys are out of alphabetical order and the name holds a JSON escape, so the tool call
      // test can tell reformatted output from a body passed straight through.
      res.set_content(R"({"ok": true, "name": "caf\u00e9", "a": [1, 2.5]})", "application/json");
    });
    server_.Get("/connections/manifest", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 500;
      res.set_content(R"({"detail": "boom"})", "application/json");
    });
    server_.Get("/text", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("not json", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() makes listen_after_bind() return, and only then can the join finish. Destroying the
  // thread object unjoined would terminate the program.
  ~FakeEngine() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as a handler thread may be appending at that moment.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  // Runs on the server's threads. A request without the header is recorded with an empty string,
  // so paths_ and tokens_ keep the same length and entry i of both belongs to the same request.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    paths_.push_back(req.path);
    tokens_.push_back(req.get_header_value("x-tessarine-engine-token"));
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> paths_, tokens_;
};

// Runs one complete session: serve returns when the script is used up, and its whole output comes
// back as one string.
std::string serve_script(const HttpMcpServer& server, const std::string& script) {
  std::istringstream in(script);
  std::ostringstream out;
  server.serve(in, out);
  return out.str();
}

TEST(HttpMcp, AnswersTheMethodTable) {
  HttpMcpServer server(test_config());
  // Nothing is expected to listen on this port, so a case that wrongly went out to the engine
  // would not give the answer in the table.
  const McpEnv env{{"TEST_MCP_ENDPOINT", "http://127.0.0.1:" + std::to_string(e2e::free_port())}};
  struct Case {
    const char* request;
    const char* answer;  // "" when no answer is due
  };
  // A notification gets no answer when its id is missing or null, but with a real id it is an
  // unknown method. An unknown method without an id is dropped as well. A missing or non-string
  // tool name is a protocol error, -32602, while an unknown tool or a bad path is a normal result
  // marked isError. The j in some raw strings is needed because their text contains a parenthesis
  // followed by a quote.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"quorvane","version":"0.2.0"}}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/cancelled"})", ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: notifications/initialized"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","method":"resources/list"})", ""},
      {R"({"jsonrpc":"2.0","id":4})",
       R"j({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: (missing)"}})j"},
      {R"({"jsonrpc":"2.0","id":5,"method":""})",
       R"j({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: (missing)"}})j"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"tools/call requires a tool name"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":7}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"tools/call requires a tool name"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"isError":true,"content":[{"type":"text","text":"Unknown tool: nope"}]}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"broken","arguments":{"x":1}}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"isError":true,"content":[{"type":"text","text":"Tool broken has no valid HTTP path"}]}})"},
      // Stateless and id-less: a known method is still answered, with id null.
      {R"({"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = server.handle(ojson::parse(c.request), std::nullopt, env);
    if (std::string(c.answer).empty()) {
      EXPECT_FALSE(answer.has_value());
    } else {
      ASSERT_TRUE(answer.has_value());
      // ordered_json keeps members in the order they were added, so this also fixes the order of
      // the keys on the wire.
      EXPECT_EQ(answer->dump(), c.answer);
    }
  }
}

TEST(HttpMcp, ToolsListHidesTheHttpPath) {
  HttpMcpServer server(test_config());
  auto answer = server.handle(ojson::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  ASSERT_TRUE(answer);
  const auto& tools = answer->at("result").at("tools");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].dump(),
            R"({"name":"status","description":"Read health.","inputSchema":{"type":"object","additionalProperties":false,"properties":{}}})");
  // Searches the whole answer, so the path may not turn up under this key in any of the three
  // tools.
  EXPECT_EQ(answer->dump().find("x-http-path"), std::string::npos);
}

TEST(HttpMcp, ServeWritesOneCompactAsciiLinePerAnswer) {
  HttpMcpServer server(test_config());
  // Nine lines give six answers: the two blank ones and the notification produce nothing. The line
  // that ends in \r\n is read like the others.
  const std::string script =
      "{\"jsonrpc\":\"2.0\",\"id\":\"caf\xc3\xa9\",\"method\":\"ping\"}\n"
      "   \n"
      "\n"
      "not json\n"
      "[1,2]\n"
      "42\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"params\":{}}\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}";  // last line without newline
  std::string out = serve_script(server, script);
  std::istringstream lines(out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 6u) << out;
  EXPECT_EQ(got[0], R"({"jsonrpc":"2.0","id":"caf\u00e9","result":{}})");
  // "[1,2]" and "42" are valid JSON but not objects, and they get the same parse error with a null
  // id as "not json". The message wording is left open; it only must not be empty.
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(got[i].rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")", 0), 0u) << got[i];
    EXPECT_FALSE(ojson::parse(got[i]).at("error").at("message").get<std::string>().empty());
  }
  EXPECT_EQ(got[4], R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: (missing)"}})j");
  EXPECT_EQ(got[5], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // The last answer ends in a newline although the last input line had none, so a client reading
  // by line gets it too.
  EXPECT_EQ(out.back(), '\n');
}

TEST(HttpMcp, IdsEchoAsWrittenAndHostileLinesAreParseErrors) {
  HttpMcpServer server(test_config());
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")";
  // An id has to come back digit for digit. 123456789012345678901234567890 fits no 64-bit integer,
  // and -1.50E300 would lose its spelling if it were stored as a double and printed again. 1e999
  // is beyond the range of a double and is refused. Deep nesting is refused too, whether as 45000
  // bare brackets or as 300 levels inside the params of an otherwise valid ping.
  struct Case {
    std::string line;
    std::string answer_starts;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1.50E300,"method":"ping"})", R"({"jsonrpc":"2.0","id":-1.50E300,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1e999,"method":"ping"})", parse_error},
      {std::string(45000, '[') + std::string(45000, ']'), parse_error},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(300, '[') + std::string(300, ']') + "}",
       parse_error},
  };
  for (const auto& c : cases) {
    std::string out = serve_script(server, c.line + "\n");
    // Compares the beginning only, since the rest of a parse error is free text; the cut at 200
    // characters keeps a failure report short.
    EXPECT_EQ(out.rfind(c.answer_starts, 0), 0u) << out.substr(0, 200);
  }
}

TEST(HttpMcp, ToolCallFetchesThroughTheEndpoint) {
  FakeEngine engine;
  HttpMcpServer server(test_config());
  // A trailing "/" on the endpoint never doubles the path's "/".
  const McpEnv env{{"TEST_MCP_ENDPOINT", engine.base() + "//"}};
  auto ok = server.handle(ojson::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status"}})"),
                          std::nullopt, env);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->at("result").contains("isError"));
  // The body is parsed and printed again: keys sorted, two spaces of indent, non-ASCII characters
  // escaped. That is why "a" comes first although the engine sent "ok" first.
  EXPECT_EQ(ok->at("result").at("content")[0].at("text"),
            "{\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"name\": \"caf\\u00e9\",\n  \"ok\": true\n}");

  auto failed = server.handle(
      ojson::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"manifest"}})"), std::nullopt,
      env);
  ASSERT_TRUE(failed);
  // The engine's own body with "boom" is not passed on; the text names only the configured server
  // name and the status.
  EXPECT_EQ(failed->at("result").dump(),
            R"({"isError":true,"content":[{"type":"text","text":"quorvane returned HTTP 500"}]})");
  // One request per call, and each path has a single leading slash despite the "//" at the end of
  // the endpoint.
  EXPECT_EQ(engine.paths(), (std::vector<std::string>{"/health", "/connections/manifest"}));

  // Called directly, fetch_json throws on a reply that is not JSON; in the calls above, handle
  // turned the HTTP failure into a result marked isError.
  EXPECT_THROW(server.fetch_json("/text", engine.base()), std::runtime_error);
}

TEST(HttpMcp, UnreachableEngineIsAToolErrorNotAProtocolError) {
  HttpMcpServer server(test_config());
  const McpEnv env{{"TEST_MCP_ENDPOINT", "http://127.0.0.1:" + std::to_string(e2e::free_port())}};
  auto answer = server.handle(
      ojson::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status"}})"), std::nullopt, env);
  ASSERT_TRUE(answer);
  // The failure sits inside "result", not in a JSON-RPC "error", so the client sees that the tool
  // failed and not that its request was malformed.
  EXPECT_EQ(answer->at("result").at("isError"), true);
  EXPECT_FALSE(answer->at("result").at("content")[0].at("text").get<std::string>().empty());

  // A present but blank endpoint variable makes every call fail.
  const McpEnv blank{{"TEST_MCP_ENDPOINT", "  "}};
  // A blank value counts as set: it comes back untrimmed and does not give way to the default
  // endpoint.
  EXPECT_EQ(server.endpoint(blank), "  ");
  EXPECT_THROW(server.call_tool("status", std::nullopt, blank), std::exception);
}

TEST(HttpMcp, EndpointComesFromTheVariableElseTheDefault) {
  HttpMcpServer server(test_config());
  // The unrelated entry keeps the table from being empty; the variable is missing from it, so the
  // default applies.
  EXPECT_EQ(server.endpoint(McpEnv{{"OTHER", "x"}}), "http://127.0.0.1:8765");
  // The trailing slash is removed here, so a tool path that begins with a slash can simply be
  // appended.
  EXPECT_EQ(server.endpoint(McpEnv{{"TEST_MCP_ENDPOINT", "http://h:1/"}}), "http://h:1");
  ::setenv("TEST_MCP_ENDPOINT", "http://from-process:2", 1);
  EXPECT_EQ(server.endpoint(McpEnv{}), "http://from-process:2");  // an empty table means the process's
  EXPECT_EQ(server.endpoint(), "http://from-process:2");
  ::unsetenv("TEST_MCP_ENDPOINT");
  // Also shows that the variable is read afresh on each call, since the same server object gave
  // the process's value just before.
  EXPECT_EQ(server.endpoint(), "http://127.0.0.1:8765");
}

TEST(HttpMcp, TokenHeaderUsesTheFirstNonBlankVariable) {
  FakeEngine engine;
  HttpMcpServer server(test_config());
  // The blank PELLOWIN value is passed over, " q-token " is trimmed and sent, and the MEDIA value
  // loses to it although it is usable too.
  server.fetch_json("/health", std::nullopt,
                    McpEnv{{"TEST_MCP_ENDPOINT", engine.base()},
                           {"PELLOWIN_SERVICE_TOKEN", "   "},
                           {"QUORVANE_SERVICE_TOKEN", " q-token "},
                           {"MEDIA_SERVICE_TOKEN", "m-token"}});
  // No token variable is in this table, so the engine records an empty string for the second
  // request.
  server.fetch_json("/health", std::nullopt, McpEnv{{"TEST_MCP_ENDPOINT", engine.base()}});
  EXPECT_EQ(engine.tokens(), (std::vector<std::string>{"q-token", ""}));
}

TEST(HttpMcp, TokenTravelsOnlyWhereTheUrlRuleAllows) {
  // The rule itself is tabled beside base/url.h.
  EXPECT_TRUE(may_send_token("https://engine.example.com/health"));
  EXPECT_TRUE(may_send_token("http://127.9.8.7/health"));
  EXPECT_FALSE(may_send_token("http://10.0.0.5:8765/health"));
}

}  // namespace
}  // namespace tessarine_shared
