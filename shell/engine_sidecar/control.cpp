/*
 * Reports what the engine is doing and ends or replaces it. Status queries and restarts look up
 * the registered EngineState and answer with a snapshot, which probes the port to turn starting
 * into running. Restart and the application's exit first mark the status as stopping and take the
 * child out of it under the lock, then kill the tree outside the lock, so the supervisor drops
 * that end instead of recording it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine_sidecar/engine_control.h"

namespace shell {
namespace fs = std::filesystem;

bool port_in_use(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    accepted = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A non-blocking connect is still under way here; the poll bounds the wait for its outcome to
    // the timeout.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also wakes the poll, so only a pending error of 0 means that
      // something accepted.
      accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return accepted;
}

bool wait_for_port_release(uint16_t port, int probes, std::chrono::milliseconds pause) {
  // With the defaults, 50 busy probes with 200 ms after each give the port about 10 seconds to
  // come free.
  for (int i = 0; i < probes; ++i) {
    if (!port_in_use(port)) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

EngineStatusReply engine_status_snapshot(EngineState& state) {
  return state.with_status([&](EngineStatus& st) {
    // Only a starting engine is probed, and under the lock, so the phase cannot change between the
    // probe and the write.
    if (st.phase == EnginePhase::starting && port_in_use(state.spec.port)) st.phase = EnginePhase::running;
    return EngineStatusReply{st.phase, st.last_exit};
  });
}

Result<EngineStatusReply> get_engine_status(ShellApp& app) {
  EngineState* state = app.engine_state();
  if (!state) return Result<EngineStatusReply>::fail(NO_BUNDLED_ENGINE);
  return Result<EngineStatusReply>::ok(engine_status_snapshot(*state));
}

Result<EngineStatusReply> restart_engine(ShellApp& app) {
  using R = Result<EngineStatusReply>;
  EngineState* state = app.engine_state();
  if (!state) return R::fail(NO_BUNDLED_ENGINE);
  auto child = state->with_status([](EngineStatus& st) {
    st.stopping = true;
    return std::move(st.child);
  });
  if (child) {
    kill_process_tree(*child);
    // The old engine holds its data folder until its process has ended, and
    // a new engine refuses a folder another one holds: wait for the end (a
    // killed process ends within moments) before the port and the launch.
    for (int i = 0; i < 250 && !child->ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // With its child gone the engine is no longer running: a restart that
    // fails from here on must not report "running" or leave an endpoint
    // file that names no engine.
    state->with_status([](EngineStatus& st) { st.phase = EnginePhase::stopped; });
    unpublish_endpoint(app, state->spec.endpoint_id);
  }
  uint16_t port = state->spec.port;
  if (!wait_for_port_release(port))
    return R::fail("the old engine is still holding port " + std::to_string(port) +
                   "; close it from the system monitor and try again");
  // A launch clears the stopping mark but raises the generation in the same locked step, so a late
  // report from the old supervisor is still refused.
  if (auto err = start_engine(app)) return R::fail(*err);
  return R::ok(engine_status_snapshot(*state));
}

void unpublish_endpoint(ShellApp& app, const std::string& endpoint_id) {
  auto family = app.family_dir();
  if (!family) return;
  fs::path file = *family / (endpoint_id + "-endpoint.json");
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return;
  auto pid = value.find("pid");
  if (pid == value.end() || !pid->is_number_integer()) return;
  // Parsed negatives are held as signed numbers; comparing each kind in its own type keeps -1 from
  // wrapping into a large unsigned value.
  if (pid->is_number_unsigned() ? pid->get<uint64_t>() != static_cast<uint64_t>(::getpid())
                                : pid->get<int64_t>() != static_cast<int64_t>(::getpid()))
    return;
  std::error_code ec;
  fs::remove(file, ec);
}

void on_app_exit(ShellApp& app) {
  unpublish_endpoint(app, "quorvane");
  EngineState* state = app.engine_state();
  if (!state) return;
  auto child = state->with_status([](EngineStatus& st) {
    st.stopping = true;
    return std::move(st.child);
  });
  if (child) kill_process_tree(*child);
}

}  // namespace shell
