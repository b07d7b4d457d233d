// Install throughput of the dependency installer against plain curl + tar of
// the same archive from the same stand-in server, and the installer's peak
// memory at two archive sizes (it must not grow with the archive).
//
//   dependency_install_bench [--mb 200] [--small-mb 20]
//
// Each install runs in a fresh child process (this program with --install),
// so its peak resident size is its own.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/hashing.h"
#include "base/process.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "tessarine_shared/app_dependencies.h"
#include "bench_command_line.h"

namespace dependency_install_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string bin(const std::string& name) { return std::string(Q_BIN_DIR) + "/" + name; }

// Runs a program to its end and returns its standard output. A non-zero exit ends the whole
// benchmark, so callers can use the result without checking it.
std::string run(std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  // Standard error stays out of the returned text because callers parse that text as JSON, as a
  // key or as figures.
  spec.merge_stderr = false;
  auto r = base::run_process(spec);
  if (r.exit_code != 0) {
    std::cerr << spec.argv[0] << " failed: " << r.error << r.output << "\n";
    std::exit(1);
  }
  return r.output;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// On Linux ru_maxrss is in KiB and is a high-water mark that does not fall during the life of a
// process. Two installs in one process would therefore report the larger peak for both.
long peak_rss_kib() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A bundle folder of `mb` MiB of incompressible bytes in 8 files (one executable).
void make_bundle(const fs::path& dir, int mb) {
  fs::create_directories(dir / "bin");
  // One random block of 1 MiB is reused for all the files. It still does not compress, because
  // gzip looks back only 32 KiB and the repeats lie about 1 MiB apart.
  std::string block = base::random_bytes(1 << 20);
  for (int f = 0; f < 8; ++f) {
    fs::path file = f == 0 ? dir / "bin" / "tool" : dir / ("data" + std::to_string(f) + ".bin");
    std::ofstream out(file, std::ios::binary);
    // Deals the blocks out in turn: file f gets blocks f, f + 8, f + 16 and so on. With mb = 20,
    // files 0 to 3 hold three blocks and files 4 to 7 hold two, 20 in all. The total must be
    // exactly mb MiB, since the main program compares the installed bytes with it.
    for (int i = f; i < mb; i += 8) {
      block[0] = static_cast<char>(i);  // no two blocks alike
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  fs::permissions(dir / "bin" / "tool", fs::perms::owner_exec, fs::perm_options::add);
}

struct Published {
  std::string dependency;
  // Compressed size on disk, the basis of the throughput figures.
  uint64_t archive_bytes;
  std::string archive_path;  // the server path of the archive
};

// Turns generated content into a published release under work/srv. The key pair must already
// exist, because publishing reads work/key.pem.
Published publish(const fs::path& work, const std::string& dependency, int mb) {
  fs::path bundle = work / (dependency + "-bundle");
  make_bundle(bundle, mb);
  fs::path archive = work / (dependency + ".tar.gz");
  run({bin("dependency-signer"), "pack", "--out", archive.string(), "--from", bundle.string()});
  // The unpacked bundle is no longer needed once the archive holds it, and removing it frees its
  // disk space before the measurements.
  fs::remove_all(bundle);
  auto manifest = nlohmann::json::parse(run({bin("dependency-signer"), "publish", "--root", (work / "srv").string(),
                                             "--dependency", dependency, "--private", (work / "key.pem").string(),
                                             "--id", "r1", "--version", "1.0", "--archive", archive.string()}));
  // For bench-big the path is /deps/quorvane/bench-big/r1/bench-big.tar.gz. The curl baseline
  // requests it directly, so the id "r1" here must match the one given to publish.
  return {dependency, fs::file_size(archive), "/deps/quorvane/" + dependency + "/r1/" + dependency + ".tar.gz"};
}

// Child mode: one install, then "seconds peak_kib" on standard output.
int install_only(const std::string& origin, const std::string& key, const std::string& data,
                 const std::string& dependency) {
  tessarine_shared::DependencyOptions o;
  o.base_url = origin;
  o.trusted_key = key;
  auto start = Clock::now();
  auto result = tessarine_shared::ensure_dependency("quorvane", dependency, data, o);
  // The time is taken before the files are counted, so the directory walk below does not add to
  // it.
  double s = seconds_since(start);
  // Count what landed, so a fast figure can never come from a skipped step.
  uint64_t unpacked = 0;
  // install.json is left out because it is not part of the generated bundle; counting it would
  // break the exact size comparison in the main program.
  for (auto& e : fs::recursive_directory_iterator(result["directory"].get<std::string>())) {
    if (e.is_regular_file() && e.path().filename() != "install.json") unpacked += e.file_size();
  }
  // The order and types of these three fields must match the sscanf in measure_install.
  std::printf("%.3f %ld %llu\n", s, peak_rss_kib(), static_cast<unsigned long long>(unpacked));
  return 0;
}

struct Measured {
  double seconds;
  long peak_kib;
  unsigned long long unpacked;
};

Measured measure_install(const std::string& self, const std::string& origin, const std::string& key,
                         const fs::path& data, const std::string& dependency) {
  // Wiping the data folder makes each install start from nothing, so an earlier one cannot be
  // reused.
  fs::remove_all(data);
  fs::create_directories(data);
  std::string out = run({self, "--install", origin, key, data.string(), dependency});
  // Zeroed first, so output that cannot be parsed leaves unpacked at 0 and the size check on the
  // large archive fails.
  Measured m{};
  std::sscanf(out.c_str(), "%lf %ld %llu", &m.seconds, &m.peak_kib, &m.unpacked);
  return m;
}

// Downloads to a file and then unpacks it, one after the other. Clearing the old results and
// deleting the new ones happen outside the clock, while the start-up of curl and tar counts.
double measure_curl_tar(const std::string& origin, const Published& p, const fs::path& work) {
  fs::path file = work / "curl-download.tar.gz";
  fs::path out = work / "curl-unpacked";
  fs::remove(file);
  fs::remove_all(out);
  fs::create_directories(out);
  auto start = Clock::now();
  run({"curl", "-sS", "-f", "-o", file.string(), origin + p.archive_path});
  run({"tar", "-xzf", file.string(), "-C", out.string()});
  double s = seconds_since(start);
  fs::remove(file);
  fs::remove_all(out);
  return s;
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  // Child mode is recognised before option parsing, because its five arguments are positional and
  // in the order measure_install passes them.
  if (argc == 6 && std::strcmp(argv[1], "--install") == 0) return install_only(argv[2], argv[3], argv[4], argv[5]);
  int mb = 200, small_mb = 20;
  bench::Usage usage{"Install throughput of the dependency installer against plain curl + tar of the same archive."};
  usage.positive_option("--mb", mb, "MiB of content in the large archive");
  usage.positive_option("--small-mb", small_mb, "MiB of content in the small archive");
  if (auto status = usage.parse(argc, argv)) return *status;
  qtest::TempDir scratch("qdeps-bench-");
  fs::path work = scratch.path();
  fs::create_directories(work / "srv");
  // keygen writes the private key to the file publish signs with and prints the key that the
  // installs receive as an argument; the trailing newlines are stripped below.
  std::string key = run({bin("dependency-signer"), "keygen", "--private", (work / "key.pem").string()});
  while (!key.empty() && key.back() == '\n') key.pop_back();

  std::cout << "preparing archives of " << mb << " and " << small_mb << " MiB of content..." << std::endl;
  Published big = publish(work, "bench-big", mb);
  Published small = publish(work, "bench-small", small_mb);

  base::ProcessSpec server;
  server.argv = {bin("dependency-server"), "--root", (work / "srv").string(), "--port-file",
                 (work / "port").string()};
  server.capture = false;
  // Declared after scratch, so it is destroyed before the folder the server reads from. The loop
  // below waits for the port file, which tells the bench where to connect.
  base::ChildProcess child(server);
  while (!fs::exists(work / "port")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string origin = "http://127.0.0.1:" + *base::read_text(work / "port");
  // Resolving /proc/self/exe finds this very program whatever argv[0] or the working directory is,
  // so the child runs the same code.
  std::string self = fs::canonical("/proc/self/exe").string();

  // Warm the page cache once, then alternate the two ways three times each.
  measure_curl_tar(origin, big, work);
  std::vector<double> curl_runs, install_runs;
  long peak_big = 0;
  for (int i = 0; i < 3; ++i) {
    curl_runs.push_back(measure_curl_tar(origin, big, work));
    Measured m = measure_install(self, origin, key, work / "data", big.dependency);
    install_runs.push_back(m.seconds);
    // The cast comes before the shift so that sizes from 2048 MiB up do not overflow an int. For
    // 200 MiB the expected count is 209715200 bytes.
    if (m.unpacked != static_cast<unsigned long long>(mb) << 20) {
      std::cerr << "installed " << m.unpacked << " bytes, expected " << (static_cast<unsigned long long>(mb) << 20) << "\n";
      return 1;
    }
    // Keeps the worst of the three peaks, so one low run cannot hide growth.
    peak_big = std::max(peak_big, m.peak_kib);
  }
  // One run is enough here: only its peak memory is printed, beside that of the large archive.
  Measured small_install = measure_install(self, origin, key, work / "data", small.dependency);

  std::sort(curl_runs.begin(), curl_runs.end());
  std::sort(install_runs.begin(), install_runs.end());
  // Index 1 of three sorted runs is the median, which one slow or fast outlier does not move.
  double curl_s = curl_runs[1], install_s = install_runs[1];
  // Throughput counts compressed MiB for both ways, so a 200 MiB archive handled in 2 s shows as
  // 100 MiB/s.
  double archive_mb = big.archive_bytes / 1048576.0;
  std::printf("archive: %.1f MiB (%d MiB unpacked)\n", archive_mb, mb);
  std::printf("curl + tar:  median %.2f s  (%.0f MiB/s)\n", curl_s, archive_mb / curl_s);
  // An install of 3 s against 2 s for curl and tar prints 1.50x. The target is only printed; it
  // does not change the exit status.
  std::printf("installer:   median %.2f s  (%.0f MiB/s)  ratio %.2fx (target <= 1.5x)\n", install_s,
              archive_mb / install_s, install_s / curl_s);
  std::printf("installer peak RSS: %ld KiB for %.1f MiB archive, %ld KiB for %.1f MiB archive\n", peak_big,
              archive_mb, small_install.peak_kib, small.archive_bytes / 1048576.0);
  return 0;
}

}  // namespace dependency_install_bench
