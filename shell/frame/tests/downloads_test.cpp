// Where the window keeps a download: the name the page gives made one file
// name, a copy beside an existing file instead of over it, and only the
// engine's and the page's own URLs.
#include <gtest/gtest.h>

#include <fstream>

#include "frame/downloads.h"
#include "support/temp_dir.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

TEST(Downloads, TheNameThePageGivesBecomesOneFileName) {
  const std::string long_stem(250, 'a');
  const std::string accented = std::string(197, 'a') + "\xC3\xA9\xC3\xA9";  // "éé" across the limit
  const struct {
    std::string given, saved;
  } cases[] = {
      {"Launch film.mp4", "Launch film.mp4"},
      {"Launch film.master.mkv", "Launch film.master.mkv"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b.srt", "b.srt"},
      {"bell\a and\x1b[31m esc\n.mp4", "bell and[31m esc.mp4"},
      {"..", "download"},
      {" . ", "download"},
      {"", "download"},
      {"trailing. .", "trailing"},
      {long_stem + ".mp4", std::string(196, 'a') + ".mp4"},
      {accented, std::string(197, 'a') + "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.given), c.saved) << c.given;
}

TEST(Downloads, ASecondSaveOfOneNameIsKeptBesideTheFirst) {
  qtest::TempDir home("q-downloads-");
  const fs::path folder = home.path() / "Downloads";
  const auto first = reserve_download(folder, "Launch film.mp4");
  ASSERT_TRUE(first.file) << first.error.message();
  EXPECT_EQ(*first.file, folder / "Launch film.mp4");
  std::ofstream(*first.file) << "first";
  const auto second = reserve_download(folder, "Launch film.mp4");
  ASSERT_TRUE(second.file);
  EXPECT_EQ(*second.file, folder / "Launch film (2).mp4");
  EXPECT_EQ(reserve_download(folder, "Launch film.mp4").file, folder / "Launch film (3).mp4");
  EXPECT_EQ(reserve_download(folder, "notes").file, folder / "notes");
  EXPECT_EQ(reserve_download(folder, "notes").file, folder / "notes (2)");
  std::ifstream in(*first.file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first") << "the first file was replaced";

  // A link in the folder's place of a name is a file there, never followed.
  fs::create_symlink(home.path() / "elsewhere", folder / "linked.mp4");
  EXPECT_EQ(reserve_download(folder, "linked.mp4").file, folder / "linked (2).mp4");
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere"));

  // A folder that cannot be made is an error, not a file elsewhere.
  std::ofstream(home.path() / "plain") << "x";
  const auto refused = reserve_download(home.path() / "plain" / "Downloads", "x.mp4");
  EXPECT_FALSE(refused.file);
  EXPECT_TRUE(refused.error);
}

TEST(Downloads, OnlyTheEnginesFilesAndThePagesOwnAreSaved) {
  for (const char* url : {"http://127.0.0.1:8765/api/projects/p/renders/t/video?ticket=x",
                          "http://localhost:8765/api/x", "blob:quorvane://localhost/0b1c", "data:text/plain,hi"})
    EXPECT_TRUE(downloadable_url(url)) << url;
  for (const char* url : {"http://127.0.0.1:8766/x", "http://127.0.0.1:87650/x", "https://example.com/x",
                          "file:///etc/passwd", "quorvane://localhost/index.html", ""})
    EXPECT_FALSE(downloadable_url(url)) << url;
}

}  // namespace
}  // namespace shell
