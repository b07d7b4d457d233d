/*
 * Formats server-sent events and writes them to a streamed HTTP answer. Events and comments both
 * go through EventStream::write, which on success resets the idle clock that run_event_loop reads
 * to decide when a keep-alive is due. The producer runs inside the stream's callback, so its
 * EventStream lives only as long as that call.
 */
#include "tessarine_shared/event_stream.h"

#include <algorithm>

namespace tessarine_shared {
namespace {

// A field value never carries a line break; one would start a new field.
std::string one_line(std::string_view value) {
  std::string out(value);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// At most this long between two looks at whether the stream is still wanted.
constexpr std::chrono::milliseconds kSlice(1000);

}  // namespace

std::string format_sse(const SseEvent& event) {
  std::string out;
  if (event.id) out += "id: " + one_line(*event.id) + "\n";
  if (event.event) out += "event: " + one_line(*event.event) + "\n";
  if (event.retry_ms) out += "retry: " + std::to_string(*event.retry_ms) + "\n";
  std::string_view data = event.data;
  for (;;) {
    auto brk = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, brk);
    out += "\n";
    if (brk == std::string_view::npos) break;
    // CRLF counts as one break: "a\r\nb" breaks at index 1, skips 2 and leaves "b". A break at the
    // very end leaves empty data, which still gives a last "data: " line.
    size_t skip = (data[brk] == '\r' && brk + 1 < data.size() && data[brk + 1] == '\n') ? 2 : 1;
    data.remove_prefix(brk + skip);
  }
  out += "\n";
  return out;
}

bool EventStream::write(const std::string& text) {
  if (!writer_.write(text)) return false;
  last_write_ = std::chrono::steady_clock::now();
  return true;
}

bool EventStream::send(const SseEvent& event) { return write(format_sse(event)); }

bool EventStream::comment(std::string_view text) { return write(": " + one_line(text) + "\n\n"); }

Response event_stream_response(std::function<void(EventStream&)> produce) {
  Response r = stream_response(
      [produce = std::move(produce)](StreamWriter& writer) {
        EventStream stream(writer);
        produce(stream);
      },
      "text/event-stream; charset=utf-8");
  r.set_header("Cache-Control", "no-cache");
  r.set_header("X-Accel-Buffering", "no");
  return r;
}

void run_event_loop(EventStream& stream, const EventStep& step, std::chrono::milliseconds keep_alive) {
  using namespace std::chrono;
  while (stream.open()) {
    auto idle = duration_cast<milliseconds>(steady_clock::now() - stream.last_write());
    if (idle >= keep_alive) {
      if (!stream.keep_alive()) return;
      idle = milliseconds(0);
    }
    // Capped by the time left before the next keep-alive: with 15000 ms and 14600 ms idle the step
    // gets 400 ms, right after a write 1000 ms. The floor of 1 ms matters when keep_alive is zero.
    auto wait = std::max(milliseconds(1), std::min(kSlice, keep_alive - idle));
    if (!step(stream, wait)) return;
  }
}

}  // namespace tessarine_shared
