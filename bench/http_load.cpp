// Load figures of the engine's HTTP application on loopback:
//  1. GET /health with 4, 16 and 64 concurrent clients, each keeping its
//     connection alive or opening a new one per request: requests per second
//     and latency percentiles (a browser's load: the slowest answer counts);
//  2. how many server-sent event streams stay open at once while /health
//     still answers, with the server's resident memory and idle CPU.
// The server runs in a forked child (the engine's own app plus one event
// route), so its memory and CPU are measured apart from the clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "api/app_factory.h"
#include "tessarine_shared/event_stream.h"
#include "bench_command_line.h"

namespace bench_http_load {

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// One keep-alive GET: sends the request and reads one answer whose body has
// a Content-Length. False when the connection closed (the caller reconnects).
bool exchange(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  char chunk[4096];
  size_t need = std::string::npos;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    if (need == std::string::npos) {
      auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = buffer.find("Content-Length: ");
      size_t length = cl == std::string::npos ? 0 : std::stoul(buffer.substr(cl + 16));
      need = end + 4 + length;
    }
    if (buffer.size() >= need) return true;
  }
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

[[noreturn]] void run_server(int port_pipe) {
  base::log::set_stderr_enabled(false);
  // No steps: the benchmark times the transport, not the engine's services.
  static api::EngineServices services{api::LifecycleSteps{}};
  auto app = api::create_app(std::nullopt, services);
  // A progress-like stream: one small event a second, keep-alive while idle.
  app->get("/bench/events", [](tessarine_shared::Request&) {
    return tessarine_shared::event_stream_response([](tessarine_shared::EventStream& stream) {
      auto next = steady_clock::now() + 1s;
      int n = 0;
      tessarine_shared::run_event_loop(stream, [&](tessarine_shared::EventStream& s, milliseconds wait) {
        auto now = steady_clock::now();
        if (now >= next) {
          next += 1s;
          return s.send({"{\"progress\":" + std::to_string(++n) + "}", "progress"});
        }
        return s.wait_for(std::min(wait, duration_cast<milliseconds>(next - now) + 1ms));
      });
    });
  });
  std::thread serving([&] { app->serve("127.0.0.1", 0); });
  app->wait_until_listening(10s);
  int port = app->port();
  (void)!::write(port_pipe, &port, sizeof port);
  serving.join();
  std::_Exit(0);
}

struct LoadFigures {
  double p99_us = 0;
  double max_us = 0;
};

// `fresh`: every request on a new connection ("Connection: close").
// `per_client_rate`: requests a second of each client, 0 for as fast as
// answers come (a closed loop that saturates the CPUs: its latency is
// mostly queueing for a core).
LoadFigures health_load(int port, int clients, seconds length, bool fresh, int per_client_rate) {
  const std::string request = fresh ? "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                                    : "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<bool> measuring{false}, done{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<long> failures{0};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(port);
      std::string buffer;
      auto& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(400000);
      const auto interval = per_client_rate > 0 ? duration_cast<steady_clock::duration>(1s) / per_client_rate
                                                : steady_clock::duration::zero();
      auto next = steady_clock::now() + interval * c / clients;  // spread the clients over one interval
      while (!done) {
        if (per_client_rate > 0) {
          std::this_thread::sleep_until(next);
          next += interval;
        }
        auto t0 = steady_clock::now();
        if (fresh) {
          if (fd >= 0) ::close(fd);
          fd = connect_to(port);
        }
        if (fd < 0 || !exchange(fd, request, buffer)) {
          if (fd >= 0) ::close(fd);
          fd = connect_to(port);
          ++failures;
          continue;
        }
        if (measuring) mine.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(1s);  // warm-up: connections made, pool busy
  measuring = true;
  auto start = steady_clock::now();
  std::this_thread::sleep_for(length);
  measuring = false;
  double elapsed = duration<double>(steady_clock::now() - start).count();
  done = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  double count = static_cast<double>(all.size());
  LoadFigures figures{percentile(all, 99), percentile(all, 100)};
  std::printf("GET /health, %2d clients, %s: %6.0f requests/s, latency p50 %5.0f us, p99 %6.0f us, "
              "max %6.0f us (%ld %s)\n",
              clients, fresh ? "new connection per request" : "keep-alive               ", count / elapsed,
              percentile(all, 50), figures.p99_us, figures.max_us, failures.load(), fresh ? "failed" : "reconnects");
  return figures;
}

// The targets: p99 at 64 clients within 3 times the p99 at 4, no answer
// slower than 200 ms.
void health_load_series(int port, seconds length, int per_client_rate) {
  if (per_client_rate > 0) std::printf("each client paced at %d requests/s:\n", per_client_rate);
  else std::printf("each client as fast as answers come:\n");
  for (bool fresh : {false, true}) {
    LoadFigures at4{}, at64{};
    double slowest = 0;
    for (int clients : {4, 16, 64}) {
      LoadFigures f = health_load(port, clients, length, fresh, per_client_rate);
      if (clients == 4) at4 = f;
      if (clients == 64) at64 = f;
      slowest = std::max(slowest, f.max_us);
    }
    std::printf("  p99 at 64 / p99 at 4: %.1f (target <= 3); slowest answer %.1f ms (target <= 200)\n",
                at4.p99_us > 0 ? at64.p99_us / at4.p99_us : 0.0, slowest / 1000.0);
  }
}

// Opens up to `target` event streams one after another; returns the sockets
// of those that answered with their headers.
std::vector<int> open_streams(int port, int target) {
  std::vector<int> fds;
  const std::string request = "GET /bench/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  for (int i = 0; i < target; ++i) {
    int fd = connect_to(port);
    if (fd < 0) break;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || std::strncmp(buf, "HTTP/1.1 200", 12) != 0) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Latencies of `n` sequential /health requests on fresh connections.
void health_beside_streams(int port, int n, const char* label) {
  std::vector<double> ms;
  std::string buffer;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = steady_clock::now();
    int fd = connect_to(port);
    bool ok = fd >= 0 && exchange(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", buffer) &&
              buffer.find("{\"ok\":true}") != std::string::npos;
    if (fd >= 0) ::close(fd);
    if (!ok) ++failed;
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  std::printf("  /health beside %s: %d/%d answered, p50 %.2f ms, p99 %.2f ms\n", label, n - failed, n,
              percentile(ms, 50), percentile(ms, 99));
}

// Streams still delivering events: each socket gets a read with a short wait.
int streams_alive(const std::vector<int>& fds) {
  int alive = 0;
  for (int fd : fds) {
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) > 0) ++alive;
  }
  return alive;
}

void stream_capacity(pid_t server, int port, int target) {
  long rss_before = rss_kib(server);
  auto fds = open_streams(port, target);
  std::this_thread::sleep_for(1500ms);
  double cpu0 = cpu_seconds(server);
  std::this_thread::sleep_for(3s);
  double cpu_per_s = (cpu_seconds(server) - cpu0) / 3.0;
  std::printf("event streams: %zu of %d open; server RSS %.1f MB (%.1f MB before); server CPU %.1f%% of one core "
              "while they stream; %d still delivering\n",
              fds.size(), target, static_cast<double>(rss_kib(server)) / 1024.0,
              static_cast<double>(rss_before) / 1024.0, cpu_per_s * 100.0, streams_alive(fds));
  health_beside_streams(port, 200, (std::to_string(fds.size()) + " streams").c_str());
  for (int fd : fds) ::close(fd);
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"Load figures of the engine's HTTP application on loopback."};
  int seconds_of_load = 5;
  usage.positive_option("seconds", seconds_of_load, "Seconds of each load series");
  if (auto status = usage.parse(argc, argv)) return *status;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    run_server(pipefd[1]);
  }
  ::close(pipefd[1]);
  int port = 0;
  if (::read(pipefd[0], &port, sizeof port) != sizeof port || port <= 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::printf("server pid %d on 127.0.0.1:%d, idle RSS %.1f MB\n", child, port,
              static_cast<double>(rss_kib(child)) / 1024.0);
  health_load_series(port, std::chrono::seconds(seconds_of_load), 0);
  health_load_series(port, std::chrono::seconds(seconds_of_load), 200);
  stream_capacity(child, port, 200);
  std::this_thread::sleep_for(1s);
  stream_capacity(child, port, 400);
  ::kill(child, SIGTERM);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}

}  // namespace bench_http_load
