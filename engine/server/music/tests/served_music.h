#pragma once
// The music router served on a free loopback port, with the calls the route
// tests make: JSON requests, multipart uploads and the progress stream read
// to its end.
#include <httplib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/music.h"
#include "tessarine_shared/http_app.h"
#include "tessarine_shared/tests/test_support.h"

namespace music_tests {

struct Answer {
  int status = 0;
  nlohmann::json body;
};

struct SseEventSeen {
  std::string event;
  std::string data;
  bool has_id = false;
};

class ServedMusic {
 public:
  ServedMusic() {
    app_.include_router(api::music_router(jobs_), "/api");
    serving_ = std::make_unique<test_support::Serving>(app_);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", serving_->port());
    client_->set_read_timeout(60, 0);
  }

  // The record and worker the routes run takes and melody jobs on.
  server::music::music_jobs::MusicJobs& jobs() { return jobs_; }

  Answer get(const std::string& path) { return answer(client_->Get(path.c_str())); }
  Answer post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    return answer(client_->Post(path.c_str(), body.dump(), "application/json"));
  }
  // A multipart form with `content` as the "audio" file (no file field when `field` differs).
  Answer upload(const std::string& path, const std::string& content, const std::string& field = "audio") {
    httplib::MultipartFormDataItems items = {{field, content, "song.wav", "audio/wav"}};
    return answer(client_->Post(path.c_str(), items));
  }

  // The events of GET /api/music/{id}/stream until the server ends it.
  std::vector<SseEventSeen> stream(const std::string& track_id) {
    auto res = client_->Get(("/api/music/" + track_id + "/stream").c_str());
    std::vector<SseEventSeen> events;
    if (!res) return events;
    SseEventSeen current;
    bool any = false;
    std::istringstream in(res->body);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) {
        if (any) events.push_back(current);
        current = {};
        any = false;
      } else if (line.rfind("event: ", 0) == 0) {
        current.event = line.substr(7);
        any = true;
      } else if (line.rfind("data: ", 0) == 0) {
        current.data = line.substr(6);
        any = true;
      } else if (line.rfind("id:", 0) == 0) {
        current.has_id = true;
      }
    }
    return events;
  }

 private:
  static Answer answer(const httplib::Result& res) {
    if (!res) return {};
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

  server::music::music_jobs::MusicJobs jobs_;  // outlives the serving and the jobs it runs
  tessarine_shared::HttpApp app_{"test", "0"};
  std::unique_ptr<test_support::Serving> serving_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace music_tests
