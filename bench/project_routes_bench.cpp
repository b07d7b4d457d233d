// Project routes on loopback, the server in a forked child so its memory is
// measured apart from the client, behind the API gate with the auth stand-in:
//  1. GET /api/projects over PROJECT_BENCH_PROJECTS projects (default 1000),
//     none due for a thumbnail: mean and p99 of PROJECT_BENCH_LISTS calls
//     (default 20) after one warm-up;
//  2. one POST /api/projects/{id}/assets of PROJECT_BENCH_UPLOAD_MB (default
//     500): throughput against cp of the same file, and the server's peak
//     resident memory.
// Files live in a temporary folder removed at the end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth_standin.h"
#include "base/env.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "bench_support.h"
#include "api/auth_gate.h"
#include "server/auth.h"
#include "server/db.h"
#include "server/projects.h"
#include "api/projects.h"
#include "tessarine_shared/http_app.h"
#include "bench_command_line.h"
#include "server/queue_runtime.h"

namespace bench_project_routes {

namespace {

// The batch queue the projects routes read (an engine holds one).
server::queue_runtime::QueueRuntime bench_queue;

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;

const std::string kToken = "bench-admin";

[[noreturn]] void serve_child(int port_fd) {
  tessarine_shared::HttpApp app("project-bench", "0");
  const tessarine_shared::Gate gate = api::require_auth_or_ticket;
  app.include_router(api::projects_router(bench_queue), "/api", gate);
  std::thread announce([&] {
    app.wait_until_listening(seconds(10));
    int port = app.port();
    (void)::write(port_fd, &port, sizeof port);
  });
  app.serve("127.0.0.1", 0);
  announce.join();
  std::_Exit(0);
}

// One multipart POST of `file` streamed from disk in 1 MiB reads over one
// connection; returns the status (-1 without an answer) and the body.
std::pair<int, std::string> upload(int port, const std::string& target, const fs::path& file) {
  const std::string boundary = "----projectbench7d1f";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const size_t size = fs::file_size(file);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600, 0);
  client.set_write_timeout(600, 0);
  httplib::Headers headers = {{"Authorization", "Bearer " + kToken}};
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  std::string buffer(1 << 20, '\0');
  auto res = client.Post(
      target.c_str(), headers, head.size() + size + tail.size(),
      [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        size_t body_offset = offset - head.size();
        if (body_offset >= size) {
          size_t t = body_offset - size;
          return sink.write(tail.data() + t, tail.size() - t);
        }
        in->read(buffer.data(), static_cast<std::streamsize>(std::min<size_t>(buffer.size(), size - body_offset)));
        return sink.write(buffer.data(), static_cast<size_t>(in->gcount()));
      },
      "multipart/form-data; boundary=" + boundary);
  if (!res) return {-1, ""};
  return {res->status, res->body};
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"Project routes on loopback, the server in a forked child so its memory is measured apart from the client, behind the API gate with the auth stand-in."};
  if (auto status = usage.parse(argc, argv)) return *status;
  ::signal(SIGPIPE, SIG_IGN);  // a server that went away shows as a failed call, not a silent exit
  const size_t project_count = bench::env_size("PROJECT_BENCH_PROJECTS", 1000);
  const size_t lists = bench::env_size("PROJECT_BENCH_LISTS", 20);
  const size_t upload_mb = bench::env_size("PROJECT_BENCH_UPLOAD_MB", 500);

  const fs::path dir = fs::temp_directory_path() / ("project-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("QUORVANE_DB_PATH", (dir / "data" / "quorvane.db").c_str(), 1);
  ::setenv("QUORVANE_PROJECTS_DIR", (dir / "data" / "projects").c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  e2e::AuthStandin standin{json{{kToken, e2e::standin_user("boss", {{"tier", "admin"}})}}};
  ::setenv("QUORVANE_AUTH_SERVER", standin.url().c_str(), 1);
  base::env::set_overlay("QUORVANE_AUTH_SERVER", standin.url());

  auto start = steady_clock::now();
  std::string upload_target;
  for (size_t i = 0; i < project_count; ++i) {
    server::models::CreateProjectRequest request;
    request.name = "Bench project " + std::to_string(i);
    auto project = server::projects::create_project(request);
    if (i == 0) upload_target = "/api/projects/" + project.meta.id + "/assets";
  }
  {
    // Finished projects that already have a thumbnail: the back-fill looks and moves on.
    auto db = server::_get_conn();
    db.execute("UPDATE projects SET render_status = 'done', thumbnail = '/projects/x/thumbnail' WHERE rowid % 2 = 0");
  }
  std::printf("made %zu projects in %.2f s\n", project_count, bench::seconds_since(start));
  base::close_idle_connections();  // the child opens its own

  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    serve_child(fds[1]);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port || port <= 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  // 1. The list.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  const httplib::Headers auth = {{"Authorization", "Bearer " + kToken}};
  auto warm = client.Get("/api/projects", auth);
  bool list_ok = warm && warm->status == 200 && json::parse(warm->body).size() == project_count;
  std::vector<double> ms;
  size_t body_bytes = warm ? warm->body.size() : 0;
  for (size_t i = 0; i < lists && list_ok; ++i) {
    auto t0 = steady_clock::now();
    auto res = client.Get("/api/projects", auth);
    ms.push_back(bench::seconds_since(t0) * 1000);
    list_ok = res && res->status == 200;
  }
  std::sort(ms.begin(), ms.end());
  double mean = 0;
  for (double m : ms) mean += m;
  mean = ms.empty() ? 0 : mean / ms.size();
  std::printf("GET /api/projects, %zu projects (%zu KiB): mean %.1f ms, p50 %.1f ms, max %.1f ms over %zu calls%s\n",
              project_count, body_bytes >> 10, mean, ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms.back(),
              ms.size(), list_ok ? "" : " (FAILED)");

  // 2. The upload against cp.
  const fs::path big = dir / "upload.bin";
  bench::write_random_file(big, upload_mb << 20);
  start = steady_clock::now();
  base::ProcessSpec cp;
  cp.argv = {"cp", big.string(), (dir / "copy.bin").string()};
  base::run_process(cp);
  const double cp_s = bench::seconds_since(start);
  fs::remove(dir / "copy.bin");
  const auto idle = bench::memory_mib(child);
  start = steady_clock::now();
  auto [status, body] = upload(port, upload_target, big);
  const double upload_s = bench::seconds_since(start);
  const auto after = bench::memory_mib(child);
  auto item = json::parse(body, nullptr, false);
  const bool upload_ok = status == 201 && item.is_object() &&
                         fs::file_size(item.value("path", std::string("/nonexistent"))) == (upload_mb << 20);
  std::printf("upload %zu MiB: %.2f s (%.0f MiB/s); cp %.2f s (%.0f MiB/s); %s\n", upload_mb, upload_s,
              upload_mb / upload_s, cp_s, upload_mb / cp_s, upload_ok ? "stored whole" : "FAILED");
  std::printf("server memory: peak %.1f MiB (peak before the upload %.1f MiB), resident after %.1f MiB\n", after.first,
              idle.first, after.second);

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  return list_ok && upload_ok ? 0 : 1;
}

}  // namespace bench_project_routes
