/*
 * Checks the text that events become on the wire and the loop that drives a stream. FakeWriter
 * stands in for the client: the tests read what it collected and set its gone flag to make further
 * writes fail and the loop end.
 */
#include "tessarine_shared/event_stream.h"

#include <gtest/gtest.h>

namespace tessarine_shared {
namespace {

// In data each line break starts a new data line, with \r\n counted as one break. In the id and
// event name a break becomes a space, so neither can start a field of its own.
TEST(EventStream, WireFormOfEvents) {
  struct Case {
    SseEvent event;
    const char* wire;
  } cases[] = {
      {{"hello"}, "data: hello\n\n"},
      {{""}, "data: \n\n"},
      {{"a\nb\r\nc\rd"}, "data: a\ndata: b\ndata: c\ndata: d\n\n"},
      {{"x", "done", "42"}, "id: 42\nevent: done\ndata: x\n\n"},
      {{"x", "bad\nname", "4\r2", 1500}, "id: 4 2\nevent: bad name\nretry: 1500\ndata: x\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_sse(c.event), c.wire);
}

// A writer that records what it got and can be told the client left.
class FakeWriter : public StreamWriter {
 public:
  bool write(std::string_view data) override {
    if (gone) return false;
    sent += data;
    return true;
  }
  bool open() const override { return !gone; }
  bool wait_for(std::chrono::milliseconds) override { return !gone; }
  std::string sent;
  bool gone = false;
};

TEST(EventStream, LoopSendsKeepAliveWhenIdleAndEndsWhenTheClientLeaves) {
  FakeWriter writer;
  EventStream stream(writer);
  int steps = 0;
  run_event_loop(
      stream,
      [&](EventStream& s, std::chrono::milliseconds wait) {
        EXPECT_LE(wait.count(), 20);
        std::this_thread::sleep_for(wait);
        if (++steps == 1) EXPECT_TRUE(s.send({"tick"}));
        // The step returns true each time, so only the writer's departure can end this loop.
        if (writer.sent.find(": keep-alive\n\n") != std::string::npos) writer.gone = true;
        return true;
      },
      std::chrono::milliseconds(20));
  EXPECT_EQ(writer.sent.rfind("data: tick\n\n: keep-alive\n\n", 0), 0u) << writer.sent;
  EXPECT_FALSE(stream.send({"late"}));
}

TEST(EventStream, LoopEndsWhenTheStepSaysSo) {
  FakeWriter writer;
  EventStream stream(writer);
  int steps = 0;
  // The fourth call returns false, which stops the loop at once.
  run_event_loop(stream, [&](EventStream&, std::chrono::milliseconds) { return ++steps < 4; });
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(writer.sent, "");
}

}  // namespace
}  // namespace tessarine_shared
