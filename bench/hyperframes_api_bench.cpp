// The composition editor's API: 20 event streams following one render whose
// command line prints 20,000 lines (each stream must get every line once, in
// order), and GET /api/fonts against running fc-list directly.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/process.h"
#include "bench_support.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "server/db.h"
#include "server/hyperframes_store.h"
#include "api/fonts.h"
#include "api/hyperframes.h"
#include "jobs/hyperframes_status_registry.h"
#include "support/temp_dir.h"
#include "tessarine_shared/http_app.h"
#include "bench_command_line.h"

namespace bench_hyperframes_api {

namespace {

namespace fs = std::filesystem;
namespace hf = marketing::hyperframes;

// Times the composition routes and the font route through a server running in this process, with
// its data in one temporary folder. The stream benchmark installs a shell script as the render
// command. The script holds its output back until a release file appears, so the clock can start
// after the readers have had time to attach, and each reader then checks every line it receives.
// The font benchmark alternates one request with one direct fc-list run. Both call root() before
// they construct Served, so the environment variables are set before the routers are built.
const fs::path& root() {
  static qtest::TempDir dir("q-hfapi-bench-");
  // The initialiser of a function static runs once, so later calls only return the path. The
  // variables are set before _get_conn() is called, so that call already sees the temporary
  // folders.
  static bool ready = [] {
    ::setenv("QUORVANE_PROJECTS_DIR", (dir.path() / "quorvane-projects").c_str(), 1);
    ::setenv("QUORVANE_HYPERFRAMES_DIR", (dir.path() / "hyperframes").c_str(), 1);
    ::setenv("QUORVANE_HYPERFRAMES_BLOCKS_DIR", (dir.path() / "blocks").c_str(), 1);
    fs::create_directories(dir.path() / "blocks" / "compositions");
    auto db = server::_get_conn();
    return true;
  }();
  (void)ready;
  return dir.path();
}

// The two routers served on a free loopback port.
class Served {
 public:
  // serve() blocks, so it gets its own thread. Port 0 lets the system pick a free port, and the
  // wait of up to 10 s keeps callers from asking for port() before the socket listens.
  Served() {
    app_.include_router(api::hyperframes_router(*registry_), "/api");
    app_.include_router(api::fonts_router(), "/api");
    thread_ = std::thread([this] { app_.serve("127.0.0.1", 0); });
    app_.wait_until_listening(std::chrono::seconds(10));
  }
  // stop() has to come first because join() waits for serve() to return. Destroying a thread that
  // is still joinable would end the program.
  ~Served() {
    app_.stop();
    thread_.join();
  }
  int port() const { return app_.port(); }
  jobs::hyperframes_status_registry::StatusRegistry& registry() { return *registry_; }

 private:
  // Declared before app_ and so destroyed after it: the router in app_ was built from a reference
  // to this registry.
  std::shared_ptr<jobs::hyperframes_status_registry::StatusRegistry> registry_ =
      jobs::hyperframes_status_registry::new_status_registry();
  tessarine_shared::HttpApp app_{"bench", "0"};
  std::thread thread_;
};

// Reads one stream to its end and checks that its log ids run 0..n-1 in
// order with the line "line {id}".
bool follow_whole(int port, int lines) {
  httplib::Client client("127.0.0.1", port);
  // A stream stays silent while the script waits for its release file, so the read timeout is
  // generous.
  client.set_read_timeout(300, 0);
  std::string buffer;
  int next = 0;
  bool in_order = true, ended = false;
  client.Get("/api/hyperframes/compositions/bench/render", [&](const char* data, size_t n) {
    // Network chunks need not end where events end. A piece such as "id: 7\nevent: lo" stays in
    // the buffer until the blank line that closes its event arrives.
    buffer.append(data, n);
    for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
      std::string block = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      if (block.rfind("id: ", 0) == 0) {
        const std::string expected = "id: " + std::to_string(next) + "\nevent: log\ndata: line " + std::to_string(next);
        in_order = in_order && block == expected;
        ++next;
      } else if (block.find("event: done") != std::string::npos || block.find("event: error") != std::string::npos) {
        ended = true;
      }
    }
    // Returning true tells httplib to keep reading, so the call lasts until the server closes the
    // stream.
    return true;
  });
  // The count catches a cut-off tail: 19,999 correct lines of 20,000 are in order but still fail.
  return in_order && ended && next == lines;
}

void BM_TwentyStreamsFollowOneRender(benchmark::State& state) {
  root();
  const int lines = static_cast<int>(bench::env_size("QUORVANE_BENCH_LINES", 20000));
  const int streams = 20;
  const fs::path cli = root() / "hf";
  const fs::path release = root() / "release";
  std::ofstream(cli) << "#!/bin/sh\nwhile [ ! -f '" << release.string() << "' ]; do sleep 0.02; done\n"
                     << "seq -f 'line %g' 0 " << lines - 1 << "\n"
                     << "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = \"-o\" ] && out=\"$a\"; prev=\"$a\"; done\n"
                     << "printf 'mp4' > \"$out\"\n";
  ::chmod(cli.c_str(), 0755);
  base::env::set_overlay("QUORVANE_HYPERFRAMES_CLI", cli.string());
  std::ofstream(hf::BLOCKS_DIR() / "compositions" / "bench.html") << "<html><body>bench</body></html>";
  server::hyperframes_store::upsert_hyperframes_composition({{"name", "bench"}, {"block_name", "bench.html"}}, "bench");
  Served served;

  int complete = 0;
  for (auto _ : state) {
    fs::remove(release);
    std::atomic<int> whole{0};
    std::vector<std::thread> readers;
    // This first request starts the render alone. The loop below waits until its status is
    // "rendering", so the other 19 readers join a running render instead of competing to start it.
    readers.emplace_back([&] { whole += follow_whole(served.port(), lines); });
    while (jobs::hyperframes_status_registry::get_status(served.registry(), "bench").status != "rendering")
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 1; i < streams; ++i) readers.emplace_back([&] { whole += follow_whole(served.port(), lines); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every viewer attached
    const auto start = std::chrono::steady_clock::now();
    // Creating the empty file lets the script go on. The script looks for it every 20 ms, so up to
    // about that much waiting is part of the measured time.
    std::ofstream(release) << "";
    for (auto& r : readers) r.join();
    // Manual time runs from the release to the end of the slowest reader, which leaves out the
    // start of the render and the half-second pause.
    state.SetIterationTime(bench::seconds_since(start));
    complete = whole;
  }
  state.counters["streams_with_every_line"] = complete;
  state.counters["lines"] = lines;
  if (complete != streams) state.SkipWithError("a stream missed, repeated or reordered a line");
}
BENCHMARK(BM_TwentyStreamsFollowOneRender)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// GET /api/fonts beside "fc-list --format" run directly, mean seconds of
// each and their ratio (the route's own work on top of fontconfig's).
void BM_FontListAgainstFcList(benchmark::State& state) {
  root();
  if (!base::which("fc-list")) {
    state.SkipWithError("fontconfig is not installed");
    return;
  }
  Served served;
  httplib::Client client("127.0.0.1", served.port());
  double route_total = 0, direct_total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = client.Get("/api/fonts");
    route_total += bench::seconds_since(t0);
    if (!res || res->status != 200) state.SkipWithError("GET /api/fonts failed");
    base::ProcessSpec spec;
    // The doubled backslashes pass \t and \n on as text, for fc-list itself to turn into a tab and
    // a newline.
    spec.argv = {"fc-list", "--format", "%{family[0]}\\t%{file}\\n"};
    spec.merge_stderr = false;
    auto t1 = std::chrono::steady_clock::now();
    base::run_process(spec, std::chrono::seconds(20));
    direct_total += bench::seconds_since(t1);
  }
  // A total of 0.6 s over 30 iterations gives 1000 * 0.6 / 30 = 20 ms. The benchmark's own time
  // column covers both halves together, so these counters are what separates them.
  state.counters["route_ms"] = 1000 * route_total / state.iterations();
  state.counters["fc_list_ms"] = 1000 * direct_total / state.iterations();
  state.counters["ratio"] = route_total / direct_total;
}
BENCHMARK(BM_FontListAgainstFcList)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("The composition editor's API.")

}  // namespace bench_hyperframes_api
