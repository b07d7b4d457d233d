// Configuration backup of a projects tree against `tar --format=pax | gzip -9`
// on the same tree, then the restore of that backup. Sizes (environment):
// BACKUP_BENCH_MB (default 1024), BACKUP_BENCH_FILES (default 5000). File
// contents are random bytes, as media mostly is. Everything lives in a
// temporary folder removed at the end.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/process.h"
#include "server/backup.h"
#include "server/queue_runtime.h"
#include "server/render_runtime.h"
#include "server/db.h"
#include "bench_command_line.h"

namespace bench_backup {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Unset and empty both give the fallback. Text that does not start with a number becomes 0, since
// strtoull returns 0 when it converts nothing.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

double seconds_since(steady_clock::time_point start) { return duration<double>(steady_clock::now() - start).count(); }

// The fixed seed gives every run the same bytes. `files` must be at least 1, since it divides the
// total, and the remainder is dropped: 1024 MiB over 5000 files gives 214748 bytes each, 1824
// bytes short of the total.
void make_tree(const fs::path& projects, size_t total_bytes, size_t files) {
  std::mt19937_64 rng(42);
  const size_t each = total_bytes / files;
  // The 8 spare bytes let whole 8-byte words cover a size that is not a multiple of 8. For 214748
  // the words fill 214752 bytes, and the write below takes the first 214748.
  std::string data(each + 8, '\0');
  for (size_t i = 0; i < files; ++i) {
    for (size_t j = 0; j + 8 <= data.size(); j += 8) {
      uint64_t word = rng();
      std::memcpy(&data[j], &word, 8);
    }
    fs::path file = projects / ("p" + std::to_string(i % 50)) / "assets" / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(each));
  }
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"Configuration backup of a projects tree against `tar --format=pax | gzip -9` on the same tree, then the restore of that backup."};
  if (auto status = usage.parse(argc, argv)) return *status;
  const size_t mb = env_size("BACKUP_BENCH_MB", 1024);
  const size_t files = env_size("BACKUP_BENCH_FILES", 5000);
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
  char pattern[] = "/tmp/q-backup-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  ::setenv("QUORVANE_DB_PATH", (root / "data" / "quorvane.db").c_str(), 1);
  ::setenv("QUORVANE_PROJECTS_DIR", (root / "data" / "projects").c_str(), 1);
  fs::create_directories(root / "core");
  ::setenv("PELLOWIN_DATA_DIR", (root / "core").c_str(), 1);
  {
    auto db = server::get_db();
    server::init_db(db);
  }
  make_tree(server::PROJECTS_DIR(), mb << 20, files);
  std::printf("tree: %zu files, %zu MiB\n", files, mb);

  auto start = steady_clock::now();
  auto info = server::backup::create_backup("config");
  const double ours = seconds_since(start);
  std::printf("create_backup: %.2f s, archive %.1f MiB\n", ours, info.size_bytes / 1048576.0);

  base::ProcessSpec spec;
  // The two paths arrive as $0 and $1 instead of being pasted into the script, so the shell does
  // not parse them as code. The exit status printed below is that of gzip, the last command of the
  // pipe.
  spec.argv = {"sh", "-c", "tar --format=pax -cf - -C \"$0\" . | gzip -9 > \"$1\"", server::PROJECTS_DIR().string(),
               (root / "reference.tar.gz").string()};
  start = steady_clock::now();
  auto reference = base::run_process(spec);
  const double theirs = seconds_since(start);
  std::printf("tar --format=pax | gzip -9: %.2f s (exit %d), archive %.1f MiB\n", theirs, reference.exit_code,
              fs::file_size(root / "reference.tar.gz") / 1048576.0);
  std::printf("ratio create_backup / reference: %.2f\n", ours / theirs);

  // The clock starts before the queue and the render runtime are built, so their construction
  // counts in the restore time.
  start = steady_clock::now();
  server::queue_runtime::QueueRuntime queue;
  server::render_runtime::Runtime renders{queue};
  auto restored = server::backup::restore_backup(info.name, queue, renders);
  std::printf("restore_backup: %.2f s, %lld files (includes its pre-restore snapshot)\n", seconds_since(start),
              static_cast<long long>(restored.restored_files));

  fs::remove_all(root);
  return 0;
}

}  // namespace bench_backup
