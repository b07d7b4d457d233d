/*
 * Checks the file and hash helpers against a real file system. The fixture gives each test its own
 * temporary folder through dir_, which SetUp must fill before a test body builds paths on it. The
 * file tests write through the helpers, then look at the disk for contents, leftovers and links,
 * while the digest tests compare against known values. The removal test adds a second thread that
 * keeps writing while the tree is taken down.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/hashing.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  qtest::TempDir tmp_;
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  // The folder "sub" does not exist yet, so the first write also has to make it.
  fs::path target = dir_ / "sub" / "claim.json";
  base::atomic_write(target, "first");
  base::atomic_write(target, "second");
  EXPECT_EQ(base::read_text(target), "second");
  // Counting directory entries is what catches a temporary file left beside the target: two writes
  // must still leave exactly one entry.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A bare name lands in the working folder, which is synced like any other.
  fs::path previous = fs::current_path();
  // The working folder belongs to the whole process, so it is put back right after the write;
  // EXPECT_NO_THROW catches a failure, so the restore still runs.
  fs::current_path(dir_);
  EXPECT_NO_THROW(base::atomic_write("bare.txt", "here"));
  fs::current_path(previous);
  EXPECT_EQ(base::read_text(dir_ / "bare.txt"), "here");
}

TEST_F(FilesTest, AtomicWriteIntoAMissingFolderThatCannotBeMadeThrows) {
  base::atomic_write(dir_ / "file", "x");
  // "file" is a regular file, so it cannot serve as the parent folder of "inner".
  EXPECT_ANY_THROW(base::atomic_write(dir_ / "file" / "inner", "y"));
}

TEST_F(FilesTest, SafeJoinTakesOnePlainComponent) {
  EXPECT_EQ(base::safe_join(dir_, "proj-1a2b3c4d"), dir_ / "proj-1a2b3c4d");
  EXPECT_EQ(base::safe_join(dir_, "..hidden"), dir_ / "..hidden");
  // The explicit length 3 keeps the NUL byte in the last name; built from the bare literal it
  // would be just "a", a valid component.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "/etc", std::string("a\0b", 3)})
    EXPECT_FALSE(base::safe_join(dir_, bad)) << bad;
}

TEST_F(FilesTest, ContainmentComparesComponents) {
  fs::create_directories(dir_ / "data" / "inner");
  fs::create_directories(dir_ / "data2");
  EXPECT_TRUE(base::is_within(dir_ / "data", dir_ / "data" / "inner" / "x.mp4"));
  EXPECT_TRUE(base::is_within(dir_ / "data", dir_ / "data"));
  // "data2" starts with the text "data", so a plain string prefix test would wrongly accept it.
  EXPECT_FALSE(base::is_within(dir_ / "data", dir_ / "data2" / "x"));
  EXPECT_FALSE(base::is_within(dir_ / "data", dir_ / "data" / ".." / "data2"));
  fs::create_directory_symlink(dir_ / "data2", dir_ / "data" / "link");
  // The path looks contained, but the link leads to data2, so links must be resolved before
  // comparing.
  EXPECT_FALSE(base::is_within(dir_ / "data", dir_ / "data" / "link" / "x"));
}

TEST_F(FilesTest, StreamedDigestMatchesWholeDigest) {
  // The size is 3145745 bytes: three full MiB and 17 more, so the streamed digest must also handle
  // a short last read.
  std::string big(3 * (1 << 20) + 17, 'q');
  base::atomic_write(dir_ / "big", big);
  EXPECT_EQ(base::sha256_file(dir_ / "big"), base::sha256_hex(big));
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(base::sha256_file(dir_ / "missing"), std::system_error);
}

// A project folder is removed while its render still writes there: files
// made beside their final names and renamed over them, in folders of their
// own. What vanishes or appears meanwhile is no fault of the removal.
TEST_F(FilesTest, RemoveTreeRemovesAFolderAnotherWriterStillFills) {
  for (int round = 0; round < 20; ++round) {
    const fs::path tree = dir_ / ("project-" + std::to_string(round));
    for (int d = 0; d < 8; ++d) {
      fs::create_directories(tree / "work" / std::to_string(d));
      for (int f = 0; f < 40; ++f) std::ofstream(tree / "work" / std::to_string(d) / std::to_string(f)) << "x";
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      // Folders repeat every 8 steps and final names every 5, so n = 0 and n = 40 both end at
      // work/0/piece-0 and the later rename replaces the earlier file.
      for (int n = 0; !stop; ++n) {
        const fs::path folder = tree / "work" / std::to_string(n % 8);
        const fs::path tmp = folder / ("piece.tmp-" + std::to_string(n));
        std::ofstream(tmp) << "frames";
        // Once the folder is gone the rename fails; the error code overload keeps that from
        // throwing, which would end the whole process from this thread.
        std::error_code ec;
        fs::rename(tmp, folder / ("piece-" + std::to_string(n % 5)), ec);
      }
    });
    EXPECT_NO_THROW(base::remove_tree(tree)) << "round " << round;
    // The flag is set only after the removal returns, so the writer is active throughout it. The
    // join must come before the round ends, because the thread uses tree and stop by reference.
    stop = true;
    writer.join();
    EXPECT_FALSE(fs::exists(tree)) << "round " << round;
  }
  base::remove_tree(dir_ / "never-made");  // nothing there is nothing to do
  fs::create_directories(dir_ / "kept");
  std::ofstream(dir_ / "kept" / "file") << "x";
  fs::create_directory_symlink(dir_ / "kept", dir_ / "link");
  base::remove_tree(dir_ / "link");  // the link itself, never what it names
  EXPECT_TRUE(fs::exists(dir_ / "kept" / "file"));
  // symlink_status looks at the entry itself instead of following it, so this proves the link is
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
}

TEST(Hashing, HmacAndConstantTimeCompare) {
  // RFC 4231 test case 2.
  EXPECT_EQ(base::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(base::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(base::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(base::constant_time_equal("abc", "abcd"));
  std::string id = base::uuid4_hex();
  ASSERT_EQ(id.size(), 32u);
  // Index 12 holds the version digit of a UUID written without dashes, and 4 marks a random one.
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(base::random_hex(32), base::random_hex(32));
}

}  // namespace
