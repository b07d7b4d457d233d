#include "base/files.h"

#include <gtest/gtest.h>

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
  fs::path target = dir_ / "sub" / "claim.json";
  base::atomic_write(target, "first");
  base::atomic_write(target, "second");
  EXPECT_EQ(base::read_text(target), "second");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A bare name lands in the working folder, which is synced like any other.
  fs::path previous = fs::current_path();
  fs::current_path(dir_);
  EXPECT_NO_THROW(base::atomic_write("bare.txt", "here"));
  fs::current_path(previous);
  EXPECT_EQ(base::read_text(dir_ / "bare.txt"), "here");
}

TEST_F(FilesTest, AtomicWriteIntoAMissingFolderThatCannotBeMadeThrows) {
  base::atomic_write(dir_ / "file", "x");
  EXPECT_ANY_THROW(base::atomic_write(dir_ / "file" / "inner", "y"));
}

TEST_F(FilesTest, SafeJoinTakesOnePlainComponent) {
  EXPECT_EQ(base::safe_join(dir_, "proj-1a2b3c4d"), dir_ / "proj-1a2b3c4d");
  EXPECT_EQ(base::safe_join(dir_, "..hidden"), dir_ / "..hidden");
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "/etc", std::string("a\0b", 3)})
    EXPECT_FALSE(base::safe_join(dir_, bad)) << bad;
}

TEST_F(FilesTest, ContainmentComparesComponents) {
  fs::create_directories(dir_ / "data" / "inner");
  fs::create_directories(dir_ / "data2");
  EXPECT_TRUE(base::is_within(dir_ / "data", dir_ / "data" / "inner" / "x.mp4"));
  EXPECT_TRUE(base::is_within(dir_ / "data", dir_ / "data"));
  EXPECT_FALSE(base::is_within(dir_ / "data", dir_ / "data2" / "x"));
  EXPECT_FALSE(base::is_within(dir_ / "data", dir_ / "data" / ".." / "data2"));
  fs::create_directory_symlink(dir_ / "data2", dir_ / "data" / "link");
  EXPECT_FALSE(base::is_within(dir_ / "data", dir_ / "data" / "link" / "x"));
}

TEST_F(FilesTest, StreamedDigestMatchesWholeDigest) {
  std::string big(3 * (1 << 20) + 17, 'q');
  base::atomic_write(dir_ / "big", big);
  EXPECT_EQ(base::sha256_file(dir_ / "big"), base::sha256_hex(big));
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(base::sha256_file(dir_ / "missing"), std::system_error);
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
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(base::random_hex(32), base::random_hex(32));
}

}  // namespace
