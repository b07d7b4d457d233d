/*
 * Exercises a file sink that takes data in chunks and hashes it, either writing straight to the
 * target or putting the file into place when kept. The tests list the folder after the sink is
 * gone, so a leftover temporary file shows up as an extra name.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_sink.h"
#include "base/files.h"
#include "base/hashing.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Placement = base::StreamedFileSink::Placement;

// Sorted because directory iteration has no fixed order; dot files are listed too.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Files larger than `bytes` cannot be written by this process while it lives
// (writes fail with EFBIG instead of raising SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit drops, so the destructor can raise it again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST(StreamedFileSink, KeepsWhatArrivedWithItsHashAndSize) {
  const std::string chunk(700 * 1024, 'q');  // crosses the 1 MiB buffer
  for (const auto placement : {Placement::kDirect, Placement::kIntoPlace}) {
    qtest::TempDir dir;
    const fs::path target = dir.path() / "in" / "clip.mp4";
    {
      base::StreamedFileSink sink(target, placement);
      // Only a direct sink uses the final name from the start; the other reports a different path
      // until keep().
      EXPECT_EQ(sink.path() == target, placement == Placement::kDirect);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink.add(chunk));
      sink.keep();
      EXPECT_EQ(sink.path(), target);
      EXPECT_EQ(sink.size(), 3 * static_cast<int64_t>(chunk.size()));
      EXPECT_EQ(sink.hex_digest(), base::sha256_hex(chunk + chunk + chunk));
    }
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"clip.mp4"});
    EXPECT_EQ(fs::file_size(target), 3 * chunk.size());
  }
}

TEST(StreamedFileSink, WritingIntoPlaceReplacesTheTargetOnlyWhenKept) {
  qtest::TempDir dir;
  const fs::path target = dir.path() / "a.wav";
  base::atomic_write(target, "old");
  {
    base::StreamedFileSink sink(target, Placement::kIntoPlace);
    sink.add("new");
    // Finishing is not keeping: the target still reads "old", and the sink's destructor removes
    // what was written.
    sink.finish();
    EXPECT_EQ(base::read_text(target), "old");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.wav"});
  EXPECT_EQ(base::read_text(target), "old");
  EXPECT_THROW({ base::StreamedFileSink again(target); }, std::system_error) << "a direct sink never overwrites";
}

TEST(StreamedFileSink, AFailedWriteThrowsAndLeavesNoFile) {
  for (const auto placement : {Placement::kDirect, Placement::kIntoPlace}) {
    qtest::TempDir dir;
    const fs::path target = dir.path() / "big.bin";
    {
      // Declared before the sink, so it is destroyed after it and the sink's cleanup also runs
      // under the limit.
      FileSizeLimit limit(1 << 20);
      base::StreamedFileSink sink(target, placement);
      bool accepted = true;
      // The limit is 1 MiB and up to 4 MiB are offered. A refused chunk ends the loop, and keep()
      // must then throw.
      for (int i = 0; i < 4 && accepted; ++i) accepted = sink.add(std::string(1 << 20, 'x'));
      EXPECT_THROW(sink.keep(), std::system_error);
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

}  // namespace
