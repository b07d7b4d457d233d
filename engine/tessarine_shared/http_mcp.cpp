/*
 * Answers JSON-RPC requests read line by line, turning a tool call into an HTTP GET on an engine.
 * serve parses a line and passes it to handle, which picks the answer by method name; a tools/call
 * goes on through call_tool to fetch_json, which builds the URL, adds the token where allowed and
 * parses the reply. Failures travel up as exceptions: handle turns those of a tool call into a
 * result flagged isError, and serve turns the rest into a JSON-RPC error. Only the configuration
 * outlives a request, so no call depends on an earlier initialize.
 */
#include "tessarine_shared/http_mcp.h"

#include <algorithm>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>

#include "base/text.h"
#include "base/env.h"
#include "base/http_client.h"
#include "base/json_parse.h"
#include "base/json_text.h"
#include "base/url.h"

namespace tessarine_shared {
namespace {

using ojson = nlohmann::ordered_json;

// The siblings' token variables, first non-blank wins.
constexpr const char* kTokenVars[] = {"PELLOWIN_SERVICE_TOKEN", "QUORVANE_SERVICE_TOKEN", "MEDIA_SERVICE_TOKEN"};
constexpr const char* kTokenHeader = "x-tessarine-engine-token";
constexpr double kFetchTimeoutSeconds = 5.0;

// An empty table counts as no table, so passing one does not hide the process environment.
base::env::Lookup reader(const std::optional<McpEnv>& env) {
  return env && !env->empty() ? base::env::of(*env) : base::env::process();
}

std::optional<std::string> engine_token(const std::optional<McpEnv>& env) {
  auto read = reader(env);
  for (const char* var : kTokenVars)
    if (auto value = base::env::non_blank(read, var)) return value;
  return std::nullopt;
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// clients read the sentence after it.
std::string plain_message(const std::exception& e) {
  std::string message = e.what();
  if (message.rfind("[json.exception.", 0) == 0) {
    auto close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
}

// The id has to stay ahead of result here, and ahead of error in rpc_error: ordered_json keeps
// this order and wire_text patches the first id it finds.
ojson rpc_result(const ojson& id, ojson result) {
  return ojson{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

ojson rpc_error(const ojson& id, int code, const std::string& message) {
  return ojson{{"jsonrpc", "2.0"}, {"id", id}, {"error", ojson{{"code", code}, {"message", message}}}};
}

ojson text_content(const std::string& text) {
  return ojson::array({ojson{{"type", "text"}, {"text", text}}});
}

// The answer's wire line. A number id is echoed as the client wrote it: a
// double would turn 123456789012345678901234567890 into 1.2345678901234568e+29.
std::string wire_text(ojson answer, const std::map<std::string, std::string>& number_texts,
                      const base::DumpOptions& wire) {
  // Only an id that parsed to a double needs its source text back; integers that fit 64 bits,
  // strings and null keep their value when dumped.
  auto id_text = number_texts.find("id");
  if (id_text == number_texts.end() || !answer.contains("id") || !answer["id"].is_number_float())
    return base::dumps(answer, wire);
  answer["id"] = nullptr;
  std::string text = base::dumps(answer, wire);
  // "jsonrpc" leads every answer, so the first "id" member is the answer's own.
  const std::string slot = "\"id\":null";
  // The slot has no space after the colon, so this depends on the compact option set in serve. It
  // is 9 characters long, so the replacement starts 5 past the match and covers the 4 of null.
  auto at = text.find(slot);
  if (at != std::string::npos) text.replace(at + slot.size() - 4, 4, id_text->second);
  return text;
}

}  // namespace

bool may_send_token(const std::string& url) { return base::url::is_secure_or_loopback(url); }

HttpMcpServer::HttpMcpServer(HttpMcpConfig config) : config_(std::move(config)) {}

ojson HttpMcpServer::tools() const {
  ojson list = ojson::array();
  for (const auto& tool : config_.tools)
    list.push_back(ojson{{"name", tool.name},
                         {"description", tool.description},
                         {"inputSchema", ojson::parse(tool.input_schema)}});
  return list;
}

std::string HttpMcpServer::endpoint(const std::optional<McpEnv>& env) const {
  auto value = reader(env)(config_.endpoint_env);
  return base::url::without_trailing_slash(value ? *value : config_.default_endpoint);
}

ojson HttpMcpServer::fetch_json(const std::string& path, const std::optional<std::string>& endpoint_override,
                                const std::optional<McpEnv>& env) const {
  base::HttpRequest request;
  // An override is trimmed here because it bypasses endpoint(), which trims its own value.
  request.url = base::url::without_trailing_slash(endpoint_override ? *endpoint_override : endpoint(env)) + path;
  request.connect_timeout = kFetchTimeoutSeconds;
  request.timeout = kFetchTimeoutSeconds;
  request.headers.emplace_back("Accept", "application/json");
  auto token = engine_token(env);
  // The check runs on the final URL, so an override is held to the same rule as the configured
  // endpoint. When it fails, the request still goes out, only without the token.
  if (token && may_send_token(request.url)) request.headers.emplace_back(kTokenHeader, *token);
  base::HttpResponse response = base::http_request(request);
  // Checked before parsing, so an HTML error page is reported by its status and not as a JSON
  // syntax error.
  if (response.status < 200 || response.status > 299)
    throw std::runtime_error(config_.name + " returned HTTP " + std::to_string(response.status));
  try {
    return base::parse_outside_ordered_json(response.body);
  } catch (const ojson::parse_error& e) {
    throw std::runtime_error(plain_message(e));
  }
}

ojson HttpMcpServer::call_tool(const std::string& name, const std::optional<std::string>& endpoint_override,
                               const std::optional<McpEnv>& env) const {
  auto tool = std::find_if(config_.tools.begin(), config_.tools.end(),
                           [&](const McpTool& t) { return t.name == name; });
  if (tool == config_.tools.end()) throw std::runtime_error("Unknown tool: " + name);
  // fetch_json appends the path directly to the base URL, so a path without the leading slash
  // would run into the host or port.
  if (tool->http_path.empty() || tool->http_path.front() != '/')
    throw std::runtime_error("Tool " + name + " has no valid HTTP path");
  ojson value = fetch_json(tool->http_path, endpoint_override, env);
  base::DumpOptions pretty;
  pretty.sort_keys = true;
  pretty.indent = 2;
  return ojson{{"content", text_content(base::dumps(value, pretty))}};
}

std::optional<ojson> HttpMcpServer::handle(const ojson& request, const std::optional<std::string>& endpoint_override,
                                           const std::optional<McpEnv>& env) const {
  if (!request.is_object()) throw std::runtime_error("request must be a JSON object");
  const ojson id = request.contains("id") ? request.at("id") : ojson(nullptr);
  const bool has_id = !id.is_null();
  // A method that is not a string is kept as its JSON text, so 5 ends in "Method not found: 5"; a
  // null, absent or empty one is reported as (missing).
  std::string method;
  if (auto it = request.find("method"); it != request.end() && !it->is_null())
    method = it->is_string() ? it->get<std::string>() : base::dumps(*it);

  if (!has_id && method.rfind("notifications/", 0) == 0) return std::nullopt;
  if (method == "initialize")
    return rpc_result(id, ojson{{"protocolVersion", kMcpProtocolVersion},
                                {"capabilities", ojson{{"tools", ojson::object()}}},
                                {"serverInfo", ojson{{"name", config_.name}, {"version", config_.version}}}});
  if (method == "ping") return rpc_result(id, ojson::object());
  if (method == "tools/list") return rpc_result(id, ojson{{"tools", tools()}});
  if (method == "tools/call") {
    auto params = request.find("params");
    if (params == request.end() || !params->is_object() || !params->contains("name") ||
        !params->at("name").is_string())
      return rpc_error(id, -32602, "tools/call requires a tool name");
    try {
      return rpc_result(id, call_tool(params->at("name").get<std::string>(), endpoint_override, env));
    } catch (const std::exception& e) {
      // A failing tool is a result the assistant reads, not a protocol error.
      return rpc_result(id, ojson{{"isError", true}, {"content", text_content(plain_message(e))}});
    }
  }
  // Without an id the client could not match an error to its request, so none is sent.
  if (!has_id) return std::nullopt;
  return rpc_error(id, -32601, "Method not found: " + (method.empty() ? std::string("(missing)") : method));
}

void HttpMcpServer::serve(std::istream& in, std::ostream& out) const {
  base::DumpOptions wire;
  wire.compact = true;
  wire.ensure_ascii = true;
  std::string line;
  while (std::getline(in, line)) {
    if (base::trim(line).empty()) continue;
    std::optional<ojson> answer;
    std::map<std::string, std::string> number_texts;
    // Covers both parsing and handling, so one bad line costs one error answer and the loop goes
    // on to the next.
    try {
      answer = handle(base::parse_outside_ordered_json(line, &number_texts));
    } catch (const std::exception& e) {
      answer = rpc_error(nullptr, -32700, plain_message(e));
      number_texts.clear();
    }
    if (!answer) continue;
    out << wire_text(*answer, number_texts, wire) << '\n';
    // A client on a pipe may wait for this answer before it writes again, so leaving it in the
    // buffer could stall both sides.
    out.flush();
  }
}

}  // namespace tessarine_shared
