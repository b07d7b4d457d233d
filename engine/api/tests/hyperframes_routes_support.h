#pragma once
// The HyperFrames and fonts routers served on a free loopback port over the
// test store, with a fake HyperFrames command line, and a reader of their
// event streams.
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/tests/hyperframes_fake_cli.h"
#include "http_answer.h"
#include "server/db.h"
#include "server/hyperframes_runtime_testing.h"
#include "api/fonts.h"
#include "api/hyperframes.h"
#include "jobs/hyperframes_status_registry.h"
#include "server/tests/store_fixture.h"
#include "support/process_mark.h"
#include "tessarine_shared/tests/test_support.h"

namespace hyperframes_test {

// One server-sent event as received.
struct Event {
  std::string event;
  std::optional<std::string> id;
  std::string data;
};

struct StreamAnswer {
  int status = 0;
  std::vector<Event> events;
  std::string text;  // the body when it was no stream
};

// Splits complete events off the front of `buffer`.
inline void take_events(std::string& buffer, std::vector<Event>& out) {
  for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
    std::string block = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    Event e;
    bool any = false, first_data = true;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == ':') continue;
      auto colon = line.find(':');
      std::string field = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      any = true;
      if (field == "event") e.event = value;
      if (field == "id") e.id = value;
      if (field == "data") {
        e.data += (first_data ? "" : "\n") + value;
        first_data = false;
      }
    }
    if (any) out.push_back(std::move(e));
  }
}

class HyperframesRoutes : public store_test::StoreTest {
 protected:
  void SetUp() override {
    folders_root();
    StoreTest::SetUp();
    clear_render_records();
    cli_ = std::make_unique<FakeCli>();
    server::hyperframes_runtime::testing::set_retry_delay_seconds(0.2);
    app_.include_router(api::hyperframes_router(*renders_), "/api");
    app_.include_router(api::fonts_router(), "/api");
    serving_ = std::make_unique<test_support::Serving>(app_);
  }
  void TearDown() override {
    serving_.reset();
    // No command line, browser or helper of a render outlives its test.
    EXPECT_EQ(mark_.survivors(), std::vector<std::string>{});
  }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", serving_->port());
    c->set_read_timeout(60, 0);
    return c;
  }
  api_tests::Answer get(const std::string& path) const { return api_tests::answer(client()->Get(path)); }
  api_tests::Answer del(const std::string& path) const { return api_tests::answer(client()->Delete(path)); }
  api_tests::Answer post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) const {
    return api_tests::answer(client()->Post(path, body.dump(), "application/json"));
  }
  api_tests::Answer put(const std::string& path, const nlohmann::json& body) const {
    return api_tests::answer(client()->Put(path, body.dump(), "application/json"));
  }
  api_tests::Answer put_raw(const std::string& path, const std::string& body, const std::string& type) const {
    return api_tests::answer(client()->Put(path, body, type));
  }

  // Reads the event stream of `path` to its end; `on_event` sees each event
  // as it comes.
  StreamAnswer stream(const std::string& path, const std::string& last_event_id = "",
                      const std::function<void(const Event&)>& on_event = {}) const {
    httplib::Headers headers;
    if (!last_event_id.empty()) headers.emplace("Last-Event-ID", last_event_id);
    StreamAnswer out;
    std::string buffer;
    auto res = client()->Get(path, headers, [&](const char* data, size_t n) {
      buffer.append(data, n);
      out.text.append(data, n);
      size_t before = out.events.size();
      take_events(buffer, out.events);
      if (on_event)
        for (size_t i = before; i < out.events.size(); ++i) on_event(out.events[i]);
      return true;
    });
    out.status = res ? res->status : 0;
    return out;
  }

  qtest::ProcessMark mark_;
  // The renders of this test's engine; the routes and the test read them.
  std::shared_ptr<jobs::hyperframes_status_registry::StatusRegistry> renders_ =
      jobs::hyperframes_status_registry::new_status_registry();
  tessarine_shared::HttpApp app_{"test", "0"};
  std::unique_ptr<test_support::Serving> serving_;
  std::unique_ptr<FakeCli> cli_;
};

}  // namespace hyperframes_test
