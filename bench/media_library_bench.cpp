// Media figures on loopback, the server in a forked child so its memory is
// measured apart from the clients:
//  1. one multipart upload to POST /api/media-assets: throughput against
//     sha256sum of the same file, and the server's peak resident memory;
//  2. concurrent Range readers of one video through GET /api/media/video.
// Sizes (environment): MEDIA_BENCH_UPLOAD_MB (default 64), MEDIA_BENCH_VIDEO_MB
// (default 64), MEDIA_BENCH_READERS (default 32), MEDIA_BENCH_READS (ranges per
// reader, default 32), MEDIA_BENCH_RANGE_KB (default 1024). Files live in a
// temporary folder removed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/process.h"
#include "bench_support.h"
#include "api/media.h"
#include "api/media_assets.h"
#include "tessarine_shared/http_app.h"
#include "bench_command_line.h"

namespace bench_media_library {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using bench::env_size;
using bench::memory_mib;
using bench::seconds_since;
using bench::write_random_file;

// The server: the media routers alone, on a free port written to `port_fd`.
[[noreturn]] void serve_child(int port_fd) {
  tessarine_shared::HttpApp app("media-bench", "0");
  app.include_router(api::media_assets_router(), "/api");
  app.include_router(api::media_router(), "/api");
  // serve() blocks the main thread of the child, so a second thread waits for the socket and
  // reports the port the system chose.
  std::thread announce([&] {
    app.wait_until_listening(seconds(10));
    int port = app.port();
    (void)::write(port_fd, &port, sizeof port);
  });
  app.serve("127.0.0.1", 0);
  announce.join();
  // Leaves without running exit handlers or flushing stdio buffers, both of which the child
  // inherited from the parent through fork.
  std::_Exit(0);
}

// One multipart POST streamed from the file in 1 MiB reads over a raw socket.
std::string upload(int port, const fs::path& file) {
  const std::string boundary = "----mediabench7d1f";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.mp4\"\r\n"
                           "Content-Type: video/mp4\r\n\r\n";
  // The closing delimiter has two extra dashes. Head and tail are built before the request because
  // its declared length must be the exact sum of head, file and tail.
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const size_t size = fs::file_size(file);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600, 0);
  client.set_write_timeout(600, 0);
  // The provider is stored in a std::function, which must be copyable. A stream is not, so it is
  // held through a shared pointer.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  auto res = client.Post(
      "/api/media-assets", head.size() + size + tail.size(),
      [&, in](size_t offset, size_t, httplib::DataSink& sink) {
        // The offset selects the part to send. With a 100-byte head and a 3 MiB file, offsets 0 to
        // 99 send the head, offset 100 starts the file, and offset 100 + 3 MiB starts the tail.
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        size_t body_offset = offset - head.size();
        if (body_offset >= size) {
          size_t t = body_offset - size;
          return sink.write(tail.data() + t, tail.size() - t);
        }
        static thread_local std::string buffer(1 << 20, '\0');
        // Reads go on from the stream's own position and never seek, so this relies on offsets
        // arriving in order with each block fully sent. The minimum stops the last read at the end
        // of the file.
        in->read(buffer.data(), static_cast<std::streamsize>(std::min<size_t>(buffer.size(), size - body_offset)));
        return sink.write(buffer.data(), static_cast<size_t>(in->gcount()));
      },
      "multipart/form-data; boundary=" + boundary);
  // A failed connection gives an empty result, printed as status -1. The empty text returned here
  // does not parse as an object later, so the run ends with exit code 1.
  if (!res || res->status != 201) {
    std::fprintf(stderr, "upload failed: %d %s\n", res ? res->status : -1, res ? res->body.c_str() : "");
    return "";
  }
  return res->body;
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"Media figures on loopback, the server in a forked child so its memory is measured apart from the clients."};
  if (auto status = usage.parse(argc, argv)) return *status;
  const size_t upload_mb = env_size("MEDIA_BENCH_UPLOAD_MB", 64);
  const size_t video_mb = env_size("MEDIA_BENCH_VIDEO_MB", 64);
  const size_t readers = env_size("MEDIA_BENCH_READERS", 32);
  const size_t reads = env_size("MEDIA_BENCH_READS", 32);
  const size_t range_kb = env_size("MEDIA_BENCH_RANGE_KB", 1024);

  const fs::path dir = fs::temp_directory_path() / ("media-bench-" + std::to_string(::getpid()));
  // The folder and the variables after it are set up before the fork, so the child inherits them
  // and the server keeps its data here.
  fs::create_directories(dir);
  ::setenv("QUORVANE_DB_PATH", (dir / "data" / "quorvane.db").c_str(), 1);
  ::setenv("QUORVANE_PROJECTS_DIR", (dir / "data" / "projects").c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  const fs::path big = dir / "upload.bin";
  const fs::path video = dir / "data" / "video.mp4";
  fs::create_directories(video.parent_path());
  // Shifting by 20 turns MiB into bytes: 64 becomes 67,108,864.
  write_random_file(big, upload_mb << 20);
  write_random_file(video, video_mb << 20);

  int fds[2];
  if (::pipe(fds) != 0) return 1;
  // The fork comes before the reader threads are started, since a child receives only the thread
  // that called fork. serve_child never returns, so the child cannot run on into the client code
  // below.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    serve_child(fds[1]);
  }
  ::close(fds[1]);
  int port = 0;
  // The parent has closed its own write end. If the child dies without reporting, read returns 0
  // here instead of blocking for good.
  if (::read(fds[0], &port, sizeof port) != sizeof port || port <= 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  // 1. Upload against sha256sum.
  auto start = steady_clock::now();
  base::ProcessSpec spec;
  spec.argv = {"sha256sum", big.string()};
  auto sum = base::run_process(spec);
  double sha_s = seconds_since(start);
  // Taken after the server starts and before the upload, so the memory the upload adds can be told
  // from what the server needs at rest.
  const auto idle = memory_mib(child);

  start = steady_clock::now();
  std::string item_text = upload(port, big);
  double upload_s = seconds_since(start);
  const auto after = memory_mib(child);
  // With exceptions turned off, bad text gives a discarded value, for which is_object() is false.
  // That check must stay ahead of value(), which throws on anything but an object.
  auto item = nlohmann::json::parse(item_text, nullptr, false);
  // sha256sum prints the digest and then the file name, so the digest only has to be a prefix of
  // the output. The default "-" cannot match a hex digest, so a missing hash counts as different.
  bool hash_ok = item.is_object() && sum.output.rfind(item.value("content_hash", std::string("-")), 0) == 0;
  std::printf("upload %zu MiB: %.2f s (%.0f MiB/s); sha256sum %.2f s (%.0f MiB/s); hash %s\n", upload_mb, upload_s,
              upload_mb / upload_s, sha_s, upload_mb / sha_s, hash_ok ? "matches" : "DIFFERS");
  std::printf("server memory: peak %.1f MiB (idle peak %.1f MiB), resident after %.1f MiB\n", after.first,
              idle.first, after.second);
  if (item.is_object()) fs::remove(item.value("stored_path", std::string()));

  // 2. Concurrent Range readers.
  const size_t range = range_kb << 10, video_size = video_mb << 20;
  // Sized before the threads start and never resized. Each thread appends only to its own inner
  // vector, so no lock is needed; the two totals they share are atomic.
  std::vector<std::vector<double>> latencies(readers);
  std::atomic<size_t> bytes{0}, failures{0};
  start = steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      // Fixed seeds give each reader its own offsets, and the same ones on every run.
      std::mt19937_64 rng(r + 1);
      const std::string target = "/api/media/video?path=" + video.string();
      for (size_t i = 0; i < reads; ++i) {
        // The range must be smaller than the video, or the subtraction gives zero or wraps around.
        // With 64 MiB and 1 MiB, from is at most 66,060,287.
        size_t from = rng() % (video_size - range);
        // Both ends of a byte range are inclusive, hence the - 1. The largest last byte in that
        // example is 67,108,862, still inside the file.
        httplib::Headers h = {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + range - 1)}};
        auto t0 = steady_clock::now();
        auto res = client.Get(target.c_str(), h);
        latencies[r].push_back(seconds_since(t0) * 1000);
        // A 200 with the whole file counts as a failure too, as does a short body. Failed requests
        // keep their latency sample but add no bytes.
        if (!res || res->status != 206 || res->body.size() != range) ++failures;
        else bytes += res->body.size();
      }
    });
  }
  for (auto& t : threads) t.join();
  double read_s = seconds_since(start);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks a sample by rank without interpolating. The default 32 x 32 reads give 1024 samples, so
  // p50 is index 512 and p99 is index 1013. The minimum keeps p = 1 inside the vector.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  // Read while the child is still alive, before the SIGTERM below.
  const auto reading = memory_mib(child);
  std::printf("%zu readers x %zu ranges of %zu KiB of a %zu MiB video: %.0f MiB/s, p50 %.1f ms, p99 %.1f ms, "
              "%zu failed; server peak %.1f MiB\n",
              readers, reads, range_kb, video_mb, (bytes.load() >> 20) / read_s, pct(0.5), pct(0.99),
              failures.load(), reading.first);

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // The folder goes only after waitpid, when the server can no longer be using the files in it.
  fs::remove_all(dir);
  // Speed and memory are only printed. The exit code depends on the hash and on every range read
  // having succeeded.
  return hash_ok && failures == 0 ? 0 : 1;
}

}  // namespace bench_media_library
