// A stand-in for the family's authentication server: GET /auth/validate
// answers from a token table, so the engine's access-token check can be run
// and tested without the real service.
//
//   standin-auth-server --port <n> [--tokens <file.json>] [--user <token>:<id>:<email>]...
//
// Port 0 picks a free port; the first line on standard output is always
// "listening on 127.0.0.1:<port>". The token table is a JSON object
// {"<token>": <behaviour>, ...}; a behaviour may hold:
//   "user" {"id", "email"}, "emailVerified", "tier", "products"  the 200 answer's members
//   "valid"            default true (false answers 200 {"valid": false})
//   "status"           answer with this status instead of 200 ("valid" false body)
//   "location"         a Location header (for redirects)
//   "body"             this raw text instead of JSON
//   "delay_seconds"    wait this long before answering
// Tokens not in the table are answered 401 {"valid": false}.
//
// Control routes for tests (never part of the real server):
//   GET  /__calls          {"total": n, "tokens": {"<token>": n}} of /auth/validate calls
//   POST /__calls/reset    sets the counts to zero
//   PUT  /__tokens         {"token": "<token>", "behaviour": {...}} sets one behaviour
#include <httplib.h>

#include <CLI/CLI.hpp>

#include "base/command_line.h"
#include "loopback_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

struct State {
  std::mutex mutex;
  json table = json::object();
  std::map<std::string, int> calls;
  int total = 0;
};

// "<token>:<id>:<email>" as a valid account; nullopt when malformed.
std::optional<std::pair<std::string, json>> parse_user_arg(const std::string& arg, bool admin) {
  auto a = arg.find(':');
  auto b = a == std::string::npos ? a : arg.find(':', a + 1);
  if (a == std::string::npos || b == std::string::npos || a == 0) return std::nullopt;
  json behaviour = {{"user", {{"id", arg.substr(a + 1, b - a - 1)}, {"email", arg.substr(b + 1)}}},
                    {"emailVerified", true},
                    {"tier", admin ? "admin" : "free"},
                    {"products", json::array()}};
  return std::make_pair(arg.substr(0, a), behaviour);
}

std::string token_of(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  auto space = header.find(' ');
  if (space == std::string::npos) return "";
  std::string scheme = header.substr(0, space);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "bearer" ? header.substr(space + 1) : "";
}

void answer_validate(State& state, const httplib::Request& req, httplib::Response& res) {
  std::string token = token_of(req);
  json behaviour;
  {
    std::lock_guard lock(state.mutex);
    ++state.total;
    ++state.calls[token];
    if (state.table.contains(token)) behaviour = state.table[token];
  }
  if (behaviour.is_null()) {
    res.status = 401;
    res.set_content(R"({"valid": false})", "application/json");
    return;
  }
  double delay = behaviour.value("delay_seconds", 0.0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  res.status = behaviour.value("status", 200);
  if (behaviour.contains("location")) res.set_header("Location", behaviour["location"].get<std::string>());
  if (behaviour.contains("body")) {
    res.set_content(behaviour["body"].get<std::string>(), "text/plain");
    return;
  }
  bool valid = res.status == 200 && behaviour.value("valid", true);
  json body = {{"valid", valid}};
  if (valid) {
    body["user"] = behaviour.value("user", json::object());
    for (const char* key : {"emailVerified", "tier", "products"})
      if (behaviour.contains(key)) body[key] = behaviour[key];
  }
  res.set_content(body.dump(), "application/json");
}

void add_routes(httplib::Server& server, State& state) {
  server.Get("/auth/validate",
             [&state](const httplib::Request& req, httplib::Response& res) { answer_validate(state, req, res); });
  server.Get("/__calls", [&state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    json body = {{"total", state.total}, {"tokens", state.calls}};
    res.set_content(body.dump(), "application/json");
  });
  server.Post("/__calls/reset", [&state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    state.total = 0;
    state.calls.clear();
    res.set_content("{}", "application/json");
  });
  server.Put("/__tokens", [&state](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string() ||
        !body.contains("behaviour") || !body["behaviour"].is_object()) {
      res.status = 400;
      res.set_content(R"({"error": "expected {\"token\": text, \"behaviour\": object}"})", "application/json");
      return;
    }
    std::lock_guard lock(state.mutex);
    state.table[body["token"].get<std::string>()] = body["behaviour"];
    res.set_content("{}", "application/json");
  });
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  int port = -1;
  std::string tokens;
  std::vector<std::string> users, admins;
  CLI::App app{"Stands in for the family's auth server: GET /auth/validate answers from a token table.",
               "standin-auth-server"};
  app.add_option("--port", port, "The loopback port (0: any free one, printed)")->required()->check(CLI::Range(0, 65535));
  app.add_option("--tokens", tokens, "A JSON object of token to behaviour");
  app.add_option("--user", users, "A valid account, as <token>:<id>:<email>");
  app.add_option("--admin", admins, "A valid administrator account, as <token>:<id>:<email>");
  if (auto status = base::parse_command_line(app, {argv, argv + argc})) return *status;
  if (!tokens.empty()) {
    std::ifstream in(tokens);
    json table = json::parse(in, nullptr, false);
    if (!table.is_object()) {
      std::cerr << "token table " << tokens << " is not a JSON object\n";
      return 2;
    }
    for (auto& [token, behaviour] : table.items()) state.table[token] = behaviour;
  }
  for (const auto* list : {&users, &admins}) {
    for (const auto& arg : *list) {
      auto entry = parse_user_arg(arg, list == &admins);
      if (!entry) {
        std::cerr << "malformed account " << arg << " (expected <token>:<id>:<email>)\n" << app.help();
        return 2;
      }
      state.table[entry->first] = entry->second;
    }
  }

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  add_routes(server, state);
  return standins::serve_loopback(server, port);
}
