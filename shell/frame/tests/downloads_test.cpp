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

// A download written through its hidden temporary: `bytes` under the name
// the folder gives it.
std::optional<fs::path> save(const fs::path& folder, const std::string& name, const std::string& bytes) {
  const auto temporary = temporary_download(folder, name);
  if (!temporary.file) return std::nullopt;
  std::ofstream(*temporary.file) << bytes;
  return keep_download(*temporary.file, folder, name).file;
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Downloads, ASecondSaveOfOneNameIsKeptBesideTheFirst) {
  qtest::TempDir home("q-downloads-");
  const fs::path folder = home.path() / "Downloads";
  const auto first = save(folder, "Launch film.mp4", "first");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, folder / "Launch film.mp4");
  EXPECT_EQ(save(folder, "Launch film.mp4", "second"), folder / "Launch film (2).mp4");
  EXPECT_EQ(save(folder, "Launch film.mp4", "third"), folder / "Launch film (3).mp4");
  EXPECT_EQ(save(folder, "notes", "n"), folder / "notes");
  EXPECT_EQ(save(folder, "notes", "n"), folder / "notes (2)");
  EXPECT_EQ(text_of(*first), "first") << "the first file was replaced";
  EXPECT_EQ(text_of(folder / "Launch film (2).mp4"), "second");

  // A link in the folder's place of a name is a file there, never followed.
  fs::create_symlink(home.path() / "elsewhere", folder / "linked.mp4");
  EXPECT_EQ(save(folder, "linked.mp4", "x"), folder / "linked (2).mp4");
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere"));

  // A folder that cannot be made is an error, not a file elsewhere.
  std::ofstream(home.path() / "plain") << "x";
  const auto refused = temporary_download(home.path() / "plain" / "Downloads", "x.mp4");
  EXPECT_FALSE(refused.file);
  EXPECT_TRUE(refused.error);
}

// While a download runs, the folder holds it under a hidden name only: the
// name a person looks for appears once the file is whole, and a file given
// that name meanwhile is kept, the download taking the next.
TEST(Downloads, ARunningDownloadIsHiddenUntilCompleteAndReplacesNothing) {
  qtest::TempDir home("q-downloads-");
  const fs::path folder = home.path() / "Downloads";
  const auto one = temporary_download(folder, "Launch film.master.mkv");
  const auto two = temporary_download(folder, "Launch film.master.mkv");
  ASSERT_TRUE(one.file && two.file);
  EXPECT_NE(*one.file, *two.file);
  for (const auto& running : {*one.file, *two.file}) {
    EXPECT_EQ(running.parent_path(), folder);
    EXPECT_EQ(running.filename().string().front(), '.') << running;
  }
  EXPECT_FALSE(fs::exists(folder / "Launch film.master.mkv")) << "the final name is taken before the file is whole";

  std::ofstream(folder / "Launch film.master.mkv") << "made meanwhile";
  std::ofstream(*one.file) << "master";
  const auto kept = keep_download(*one.file, folder, "Launch film.master.mkv");
  ASSERT_TRUE(kept.file) << kept.error.message();
  EXPECT_EQ(*kept.file, folder / "Launch film.master (2).mkv");
  EXPECT_EQ(text_of(*kept.file), "master");
  EXPECT_EQ(text_of(folder / "Launch film.master.mkv"), "made meanwhile");
  EXPECT_FALSE(fs::exists(*one.file));

  // A temporary that is gone (its download failed and removed it) gets no name.
  fs::remove(*two.file);
  const auto lost = keep_download(*two.file, folder, "Launch film.master.mkv");
  EXPECT_FALSE(lost.file);
  EXPECT_TRUE(lost.error);
  EXPECT_FALSE(fs::exists(folder / "Launch film.master (3).mkv"));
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
