/*
 * Follows one child from launch to end. supervise_engine polls both output pipes, cuts them into
 * lines for the status tail and checks between polls whether the child has ended. It then drains
 * what is left, so the last lines are in the tail before record_termination copies it. Only a
 * recorded end is printed, has the endpoint file removed and is sent as an event.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <nlohmann/json.hpp>

#include "engine_sidecar/engine_control.h"
#include "tessarine_paths/text.h"

namespace shell {

namespace {

// `bytes` as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t best = 0;
    // Takes the shortest valid sequence of 1 to 4 bytes; when none fits, one byte is replaced and
    // the scan moves on by one, so the text after a bad byte is kept.
    for (size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n)
      if (valid_utf8(bytes.substr(i, n))) {
        best = n;
        break;
      }
    if (best) {
      out.append(bytes.substr(i, best));
      i += best;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// One output pipe, cut into lines; each complete line is one chunk.
struct Stream {
  int fd;
  std::string pending;
  bool open = true;
};

// Reads what is available; false at end of file or on error.
template <class OnChunk>
bool read_available(Stream& s, OnChunk&& on_chunk) {
  char buf[8192];
  ssize_t n = ::read(s.fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    if (!s.pending.empty()) on_chunk(std::exchange(s.pending, {}));
    s.open = false;
    return false;
  }
  s.pending.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = s.pending.find('\n')) != std::string::npos) {
    on_chunk(s.pending.substr(0, nl + 1));
    s.pending.erase(0, nl + 1);
  }
  return true;
}

}  // namespace

void append_output(EngineStatus& status, std::string_view chunk) {
  std::string text = lossy_utf8(chunk);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    bool last = nl == std::string::npos;
    std::string line = text.substr(start, last ? std::string::npos : nl - start);
    // Only a "\r" right before the line break goes; the one in "x\ry" stays.
    if (!last && !line.empty() && line.back() == '\r') line.pop_back();
    if (!trim_space(line).empty()) {
      if (status.tail.size() >= TAIL_LINES) status.tail.pop_front();
      status.tail.push_back(line);
    }
    if (last) break;
    start = nl + 1;
  }
}

std::optional<LastExit> record_termination(EngineStatus& st, const EngineSpec& spec, uint64_t generation, uint64_t now,
                                           const ChildExit& exit) {
  if (generation != st.generation || st.stopping) return std::nullopt;
  st.phase = EnginePhase::stopped;
  // A clock that went backwards gives an uptime of 0, not a huge unsigned number.
  uint64_t uptime = now > st.started_at_ms ? now - st.started_at_ms : 0;
  bool crash_loop = false;
  if (uptime < QUICK_EXIT_MS) {
    st.quick_exits += 1;
    crash_loop = st.quick_exits >= 3;
  } else {
    // A long run counts as the first exit of a new series, so two quick ones after it already make
    // three.
    st.quick_exits = 1;
  }
  std::optional<int32_t> code;
  if (exit.code) code = static_cast<int32_t>(*exit.code);
  LastExit last{spec.executable + " " + exit_reason_text(code, exit.signal), code, crash_loop,
                std::vector<std::string>(st.tail.begin(), st.tail.end())};
  st.child.reset();
  st.last_exit = last;
  return last;
}

void supervise_engine(ShellApp& app, EngineState& state, std::shared_ptr<EngineChild> child, uint64_t generation) {
  Stream streams[2] = {{child->stdout_fd()}, {child->stderr_fd()}};
  // The drain after the child's end reads without polling first; a blocking read there would hang
  // on a pipe that a descendant holds open.
  for (auto& s : streams) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
  auto on_chunk = [&](const std::string& chunk) {
    state.with_status([&](EngineStatus& st) { append_output(st, chunk); });
  };
  std::optional<ChildExit> exit;
  while (!exit) {
    pollfd fds[2];
    nfds_t n = 0;
    Stream* polled[2];
    for (auto& s : streams)
      if (s.open) {
        fds[n] = {s.fd, POLLIN, 0};
        polled[n++] = &s;
      }
    // The timeout brings the loop back to try_wait even when the engine is silent; with both pipes
    // closed a 50 ms sleep takes its place.
    int ready = n ? ::poll(fds, n, 100) : (::usleep(50'000), 0);
    for (nfds_t i = 0; ready > 0 && i < n; ++i)
      if (fds[i].revents) read_available(*polled[i], on_chunk);
    exit = child->try_wait();
  }
  // What the engine wrote just before it ended is still in the pipes; its own
  // children may hold them open, so read only what is there now.
  for (auto& s : streams)
    while (s.open && read_available(s, on_chunk)) {
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) {
        if (!s.pending.empty()) on_chunk(std::exchange(s.pending, {}));
        break;
      }
    }

  // Only the record is made under the lock; printing, file removal and the event follow after its
  // release.
  auto recorded = state.with_status([&](EngineStatus& st) {
    return record_termination(st, state.spec, generation, app.clock_ms(), *exit);
  });
  if (!recorded) return;
  std::cerr << "[" << state.spec.endpoint_id << "] " << recorded->reason << std::endl;
  unpublish_endpoint(app, state.spec.endpoint_id);
  try {
    app.emit("engine-stopped", last_exit_json(*recorded));
  } catch (...) {
    // Delivery failures leave the page to ask for the status itself.
  }
}

}  // namespace shell
