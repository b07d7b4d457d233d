// A child started while clients are connected holds none of their sockets:
// an event stream the engine ends must end for its client at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/process.h"
#include "tessarine_shared/event_stream.h"
#include "tessarine_shared/http_app.h"
#include "tessarine_shared/tests/test_support.h"

namespace tessarine_shared {
namespace {

using namespace std::chrono_literals;
using test_support::RawConnection;

std::set<std::string> open_descriptors(pid_t pid) {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(entry.path().filename().string());
  return fds;
}

TEST(ChildDescriptors, ChildKeepsOnlyStandardStreamsAndStreamsCloseAtOnce) {
  HttpApp app("test", "1");
  std::atomic<bool> end_stream{false};
  std::unique_ptr<base::ChildProcess> child;
  app.get("/events", [&](Request&) {
    return event_stream_response([&](EventStream& stream) {
      if (!stream.send({"ready"})) return;
      while (!end_stream && stream.wait_for(10ms)) {
      }
    });
  });
  app.get("/spawn", [&](Request&) {
    base::ProcessSpec spec;
    spec.argv = {"sleep", "30"};
    child = std::make_unique<base::ChildProcess>(spec);
    return json_response({{"pid", child->pid()}});
  });
  test_support::Serving serving(app);

  RawConnection stream(serving.port());
  stream.send_text("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_NE(stream.read_until("data: ready").find("data: ready"), std::string::npos);
  RawConnection other(serving.port());  // kept alive while the child starts
  other.send_text("GET /spawn HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(other.read_until("}").find("\"pid\""), std::string::npos);
  ASSERT_TRUE(child);

  // While it starts, the program opens files of its own for a moment (its
  // libraries, its locale); an inherited descriptor stays. So the set must
  // hold still for 100 ms.
  const std::set<std::string> standard{"0", "1", "2"};
  auto until = std::chrono::steady_clock::now() + 3s;
  for (int still = 0; still < 10 && std::chrono::steady_clock::now() < until;) {
    still = open_descriptors(child->pid()) == standard ? still + 1 : 0;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(open_descriptors(child->pid()), standard);

  end_stream = true;
  auto start = std::chrono::steady_clock::now();
  std::string rest = stream.read_until("\x01never");  // returns when the server closes
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << rest;
  EXPECT_EQ(::kill(child->pid(), 0), 0) << "the child still runs";
}

}  // namespace
}  // namespace tessarine_shared
