#pragma once
// Server-sent events over a streamed answer: events with an id, a name and
// data lines, keep-alive comments while idle, and the client's departure
// noticed at the next write, or at once by asking connected().
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessarine_shared/http_response.h"

namespace tessarine_shared {

struct SseEvent {
  std::string data;
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::optional<long> retry_ms;
};

// The wire form: "id: ", "event: ", "retry: " lines when set, one "data: "
// line per line of `data` (CR, LF or CRLF split it), then a blank line.
std::string format_sse(const SseEvent& event);

class EventStream {
 public:
  explicit EventStream(StreamWriter& writer) : writer_(writer), last_write_(std::chrono::steady_clock::now()) {}

  // Sends one event; false when the client has gone or the server stops.
  [[nodiscard]] bool send(const SseEvent& event);
  // Sends the comment line ": text" (clients ignore it); false as send().
  bool comment(std::string_view text);
  bool keep_alive() { return comment("keep-alive"); }
  // True while the client is there as far as the last write knows and the
  // server is not stopping.
  bool open() const { return writer_.open(); }
  // Whether the client still holds the connection, looked at now: for a
  // stream whose work is wasted once no one reads it, between writes.
  bool connected() { return writer_.connected(); }
  // Sleeps up to `timeout`, waking early when the server stops; returns open().
  bool wait_for(std::chrono::milliseconds timeout) { return writer_.wait_for(timeout); }
  std::chrono::steady_clock::time_point last_write() const { return last_write_; }

 private:
  bool write(const std::string& text);
  StreamWriter& writer_;
  std::chrono::steady_clock::time_point last_write_;
};

// An answer of server-sent events: "text/event-stream", not cached, not
// buffered by proxies. `produce` runs on the worker thread; the stream ends
// when it returns.
Response event_stream_response(std::function<void(EventStream&)> produce);

// The waiting part of most streams: calls `step` until it returns false or
// the stream closes. A step sends what is ready and otherwise blocks for at
// most `max_wait` for more (it must not spin). After `keep_alive` without a
// write a keep-alive comment goes out, which is how a silent stream notices
// a client that has left.
using EventStep = std::function<bool(EventStream& stream, std::chrono::milliseconds max_wait)>;
void run_event_loop(EventStream& stream, const EventStep& step,
                    std::chrono::milliseconds keep_alive = std::chrono::seconds(15));

}  // namespace tessarine_shared
