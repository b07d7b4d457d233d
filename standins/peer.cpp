// A stand-in for a family peer program (the engines and hosts the engine
// discovers and calls). Role "generic": GET /health, GET
// /connections/manifest with a chosen connectionId, pluginId and apiVersion,
// and scripted answers for any path, so discovery and the peer clients can
// be tested without the real programs. Role "avatar": the avatar engine's
// plugin API on top (peer_avatar.h), its connectionId and pluginId
// "pellowin" unless given. Role "instrument": the instrument engine
// (peer_instrument.h), "tessarine-instrument". Role "media": the media
// engine's provider contract (peer_media.h), "dravimo", its contract version
// from --contract-version (default "1"; "absent" leaves it out). Role
// "assistant": the assistant engine (peer_assistant.h), "nimbrel".
//
//   standin-peer --port <n> [--role generic|avatar|instrument|media|assistant] [--connection-id <id>]
//                [--plugin-id <id>] [--api-version <v>] [--contract-version <v>] [--script <file.json>]
//
// Port 0 picks a free port; the first line on standard output is always
// "listening on 127.0.0.1:<port>". A script is {"<path>": <answer> | [<answer>, ...]};
// a list is served in turn, its last answer repeating. An answer may hold:
//   "status"         the status (default 200)
//   "json"           a JSON body (any value: an object, a list ...)
//   "body"           a raw text body instead (not JSON, or empty)
//   "content_type"   for "body" (default "text/plain")
//   "delay_seconds"  wait this long before answering
//   "stall"          true: accept the request and never answer
//   "endless"        true: answer 200 and stream a body that never ends,
//                    "chunk_bytes" (default 65536) every "interval_seconds"
//                    (default 0.05), until the client goes away
//   "trickle"        true: the same, one byte at a time, by default every
//                    0.5 s: no stall limit fires, yet the answer never ends
//   "pass"           true: answer as the role does (after any delay); the
//                    answer's other members are the role's options
// Without a script, /health answers 200 {"ok": true}, /connections/manifest
// the manifest, every other path 404.
//
// Control routes for tests (never part of a real peer):
//   PUT  /__script          {"path": "/x", "answers": [...]} or {"path", "answer": {...}}
//   GET  /__requests        [{"method", "path", "target", "query", "headers": {lower-case name: value}, "body"}]
//                           ("target" as sent, before percent-decoding)
//   POST /__requests/reset
//   POST /__publish         {"file": path, "token"?: text, "pid"?: any, "baseUrl"?: text} writes an
//                           endpoint file: this server's base URL, its pid and the token
#include <httplib.h>

#include <unistd.h>

#include "loopback_server.h"
#include "peer_assistant.h"
#include "peer_avatar.h"
#include "peer_instrument.h"
#include "peer_media.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

struct State {
  std::mutex mutex;
  std::map<std::string, std::vector<json>> script;  // remaining answers per path
  json requests = json::array();
  json manifest;
  int port = 0;
  std::unique_ptr<standins::AvatarEngine> avatar;  // the avatar role, when chosen
  std::unique_ptr<standins::InstrumentEngine> instrument;
  std::unique_ptr<standins::MediaEngine> media;
  std::unique_ptr<standins::AssistantEngine> assistant;
};

json default_manifest(const std::map<std::string, std::string>& flags) {
  json m = {{"apiVersion", flags.count("api-version") ? flags.at("api-version") : "1.0"},
            {"name", "Stand-in peer"},
            {"version", "0.0.0"},
            {"capabilities", json::array()},
            {"endpoints", {{"health", "/health"}}}};
  if (flags.count("connection-id")) m["connectionId"] = flags.at("connection-id");
  if (flags.count("plugin-id")) m["pluginId"] = flags.at("plugin-id");
  return m;
}

// The next scripted answer for `path`, or nullopt when none is scripted.
std::optional<json> next_answer(State& state, const std::string& path) {
  std::lock_guard lock(state.mutex);
  auto it = state.script.find(path);
  if (it == state.script.end() || it->second.empty()) return std::nullopt;
  json answer = it->second.front();
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return answer;
}

void record(State& state, const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = value;
  }
  std::string query;
  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
  std::lock_guard lock(state.mutex);
  state.requests.push_back(
      {{"method", req.method}, {"path", req.path}, {"target", req.target}, {"query", query}, {"headers", headers},
       {"body", req.body}});
}

// Waits as the answer says: for ever when it stalls.
void hold(const json& answer) {
  if (answer.value("stall", false)) {
    // Hold the connection without a byte until the program is stopped.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  double delay = answer.value("delay_seconds", 0.0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
}

// A JSON list that never closes ("[1,1,1,..."), sent as `chunk` bytes every
// `interval` seconds while the client reads.
void stream_without_end(httplib::Response& res, size_t chunk, double interval) {
  std::string first = "[", block;
  while (first.size() < chunk) first += first.size() % 2 ? "1" : ",";
  first.resize(std::max<size_t>(chunk, 1));
  block = first;
  block[0] = chunk > 1 ? ',' : '1';
  res.set_chunked_content_provider("application/json", [first, block, interval](size_t offset, httplib::DataSink& sink) {
    const std::string& data = offset == 0 ? first : block;
    if (!sink.is_writable() || !sink.write(data.data(), data.size())) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    return true;
  });
}

void serve_answer(const json& answer, httplib::Response& res) {
  hold(answer);
  res.status = answer.value("status", 200);
  if (answer.value("endless", false))
    return stream_without_end(res, answer.value("chunk_bytes", size_t{65536}), answer.value("interval_seconds", 0.05));
  if (answer.value("trickle", false)) return stream_without_end(res, 1, answer.value("interval_seconds", 0.5));
  if (answer.contains("body")) {
    res.set_content(answer["body"].get<std::string>(), answer.value("content_type", std::string("text/plain")));
  } else if (answer.contains("json")) {
    res.set_content(answer["json"].dump(), "application/json");
  }
}

void handle_peer(State& state, const httplib::Request& req, httplib::Response& res) {
  record(state, req);
  json options = json::object();
  if (auto answer = next_answer(state, req.path)) {
    if (!answer->value("pass", false)) return serve_answer(*answer, res);
    hold(*answer);
    options = *answer;
  }
  if (state.avatar && state.avatar->handle(req, res, options)) return;
  if (state.instrument && state.instrument->handle(req, res, options)) return;
  if (state.media && state.media->handle(req, res, options)) return;
  if (state.assistant && state.assistant->handle(req, res, options)) return;
  if (req.path == "/health") return res.set_content(R"({"ok": true})", "application/json");
  if (req.path == "/connections/manifest") return res.set_content(state.manifest.dump(), "application/json");
  res.status = 404;
  res.set_content(R"({"detail": "Not Found"})", "application/json");
}

void bad_request(httplib::Response& res, const std::string& what) {
  res.status = 400;
  res.set_content(json{{"error", what}}.dump(), "application/json");
}

void add_control_routes(httplib::Server& server, State& state) {
  server.Put("/__script", [&state](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
      return bad_request(res, "expected {\"path\": text, \"answers\": [...]}");
    std::vector<json> answers;
    if (body.contains("answers") && body["answers"].is_array()) {
      for (const auto& a : body["answers"]) answers.push_back(a);
    } else if (body.contains("answer") && body["answer"].is_object()) {
      answers.push_back(body["answer"]);
    } else {
      return bad_request(res, "expected \"answers\" (a list) or \"answer\" (an object)");
    }
    std::lock_guard lock(state.mutex);
    state.script[body["path"].get<std::string>()] = answers;
    res.set_content("{}", "application/json");
  });
  server.Get("/__requests", [&state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    res.set_content(state.requests.dump(), "application/json");
  });
  server.Post("/__requests/reset", [&state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    state.requests = json::array();
    res.set_content("{}", "application/json");
  });
  server.Post("/__publish", [&state](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("file") || !body["file"].is_string())
      return bad_request(res, "expected {\"file\": text}");
    json doc = {{"baseUrl", body.value("baseUrl", "http://127.0.0.1:" + std::to_string(state.port))},
                {"pid", body.contains("pid") ? body["pid"] : json(static_cast<long long>(::getpid()))},
                {"startedAt", "2026-01-01T00:00:00Z"}};
    if (body.contains("token")) doc["token"] = body["token"];
    std::string file = body["file"].get<std::string>();
    std::string folder = file.substr(0, file.rfind('/'));
    if (!folder.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
    }
    std::ofstream(file) << doc.dump();
    res.set_content(doc.dump(), "application/json");
  });
}

void usage() {
  std::cerr << "usage: standin-peer --port <n> [--role generic|avatar|instrument|media|assistant] [--connection-id <id>] "
               "[--plugin-id <id>] [--api-version <v>] [--contract-version <v>] [--script <file.json>]\n";
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  std::map<std::string, std::string> flags;
  std::string role = "generic";
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--role") {
      if (value != "generic" && value != "avatar" && value != "instrument" && value != "media" &&
          value != "assistant") {
        std::cerr << "unknown role " << value << "\n";
        return 2;
      }
      role = value;
    } else if (arg == "--script") {
      std::ifstream in(value);
      json script = json::parse(in, nullptr, false);
      if (!script.is_object()) {
        std::cerr << "script " << value << " is not a JSON object\n";
        return 2;
      }
      for (auto& [path, answers] : script.items())
        state.script[path] = answers.is_array() ? answers.get<std::vector<json>>() : std::vector<json>{answers};
    } else if (arg == "--connection-id" || arg == "--plugin-id" || arg == "--api-version" ||
               arg == "--contract-version") {
      flags[arg.substr(2)] = value;
    } else {
      usage();
      return 2;
    }
  }
  if (port < 0 || port > 65535) {
    usage();
    return 2;
  }
  if (role == "avatar") {
    flags.emplace("connection-id", "pellowin");
    flags.emplace("plugin-id", "pellowin");
    state.avatar = std::make_unique<standins::AvatarEngine>(flags.count("api-version") ? flags["api-version"] : "1.0");
  }
  if (role == "instrument") {
    flags.emplace("connection-id", "tessarine-instrument");
    flags.emplace("plugin-id", "tessarine-instrument");
    state.instrument =
        std::make_unique<standins::InstrumentEngine>(flags.count("api-version") ? flags["api-version"] : "1.0");
  }
  if (role == "media") {
    flags.emplace("connection-id", "dravimo");
    flags.emplace("plugin-id", "dravimo");
    state.media = std::make_unique<standins::MediaEngine>(flags.count("contract-version") ? flags["contract-version"] : "1");
  }
  if (role == "assistant") {
    flags.emplace("connection-id", "nimbrel");
    flags.emplace("plugin-id", "nimbrel");
    state.assistant = std::make_unique<standins::AssistantEngine>();
  }
  state.manifest = default_manifest(flags);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  add_control_routes(server, state);
  auto peer = [&state](const httplib::Request& req, httplib::Response& res) { handle_peer(state, req, res); };
  server.Get(R"(/(?!__).*)", peer);
  server.Post(R"(/(?!__).*)", peer);
  server.Put(R"(/(?!__).*)", peer);
  server.Delete(R"(/(?!__).*)", peer);
  return standins::serve_loopback(server, port, [&state](int bound) { state.port = bound; });
}
