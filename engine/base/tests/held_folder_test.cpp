#include "base/held_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> held_folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Files go into the folder that was opened, whatever its path names later:
// moved aside and replaced by a link to another folder, or removed.
TEST(HeldFolder, WritesLandInTheOpenedFolderWhateverItsPathBecomes) {
  qtest::TempDir tmp;
  const fs::path kept = tmp.path() / "kept";
  fs::create_directories(kept);
  std::ofstream(kept / "data.db") << "SQLite format 3";
  const fs::path source = tmp.path() / "video.mp4";
  std::ofstream(source) << "ftyp video";

  const fs::path race = tmp.path() / "out" / "race";
  base::HeldFolder folder = base::HeldFolder::open(race);  // made on the way
  EXPECT_EQ(folder.real_path(), fs::canonical(race));
  EXPECT_TRUE(folder.reached_by(race));
  fs::rename(race, tmp.path() / "out" / "aside");
  fs::create_directory_symlink(kept, race);
  EXPECT_FALSE(folder.reached_by(race));
  EXPECT_EQ(folder.real_path(), fs::canonical(tmp.path() / "out" / "aside"));

  folder.copy_in(source, "data.db");
  std::ofstream(kept / "note.txt") << "the user's";
  EXPECT_FALSE(folder.remove("note.txt"));
  EXPECT_EQ(base::read_text(kept / "data.db"), "SQLite format 3");
  EXPECT_EQ(base::read_text(kept / "note.txt"), "the user's");
  EXPECT_EQ(base::read_text(tmp.path() / "out" / "aside" / "data.db"), "ftyp video");
  EXPECT_EQ(held_folder_names(tmp.path() / "out" / "aside"), std::vector<std::string>{"data.db"});
  // A link in the folder is removed by no one: only a regular file is.
  fs::create_symlink(kept / "data.db", tmp.path() / "out" / "aside" / "link.db");
  EXPECT_FALSE(folder.remove("link.db"));
  EXPECT_TRUE(folder.remove("data.db"));
  EXPECT_EQ(held_folder_names(tmp.path() / "out" / "aside"), std::vector<std::string>{"link.db"});
  EXPECT_THROW(folder.copy_in(source, "../kept/data.db"), std::system_error);

  // Removed: nothing is written anywhere, and the error says why.
  base::HeldFolder gone = base::HeldFolder::open(tmp.path() / "gone");
  fs::remove(tmp.path() / "gone");
  fs::create_directory_symlink(kept, tmp.path() / "gone");
  try {
    gone.copy_in(source, "data.db");
    ADD_FAILURE() << "a removed folder took a file";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("its folder was removed after it was opened"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(gone.real_path().empty());
  EXPECT_EQ(base::read_text(kept / "data.db"), "SQLite format 3");
  EXPECT_EQ(held_folder_names(kept), (std::vector<std::string>{"data.db", "note.txt"}));
}

// A name that was new at the check is delivered only where nothing lies, or
// over this folder's own delivery; it is removed only as that delivery. A
// file is read through the folder once and never through a link.
TEST(HeldFolder, ANewNameIsWrittenOnlyAsANewFileAndReadNeverThroughALink) {
  qtest::TempDir tmp;
  const fs::path source = tmp.path() / "video.mp4", out = tmp.path() / "out";
  std::ofstream(source) << "ftyp ours";
  base::HeldFolder folder = base::HeldFolder::open(out);
  folder.deliver_new_only({"final.mp4", "final.srt"});

  const base::HeldFile first = folder.copy_in(source, "final.mp4");
  const base::HeldFile again = folder.copy_in(source, "final.mp4");  // over its own
  EXPECT_NE(first.id(), again.id());
  EXPECT_EQ(base::read_text(first.path()), "ftyp ours");

  std::ofstream(out / "final.srt") << "another render's";
  try {
    folder.copy_in(source, "final.srt");
    ADD_FAILURE() << "a new name replaced what appeared there";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
    EXPECT_EQ(std::string(e.what()).rfind("final.srt appeared in the output folder after the render's check", 0), 0u)
        << e.what();
  }
  EXPECT_FALSE(folder.remove("final.srt"));
  EXPECT_FALSE(folder.remove_if("final.mp4", first.id()));
  EXPECT_EQ(base::read_text(out / "final.srt"), "another render's");
  EXPECT_EQ(held_folder_names(out), (std::vector<std::string>{"final.mp4", "final.srt"}));

  const base::HeldFile opened = folder.open_file("final.mp4");
  EXPECT_EQ(opened.id(), again.id());
  fs::remove(out / "final.mp4");
  fs::create_symlink(out / "final.srt", out / "final.mp4");
  EXPECT_EQ(base::read_text(opened.path()), "ftyp ours");  // what was opened, whatever the name is now
  try {
    folder.open_file("final.mp4");
    ADD_FAILURE() << "a link was followed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  EXPECT_FALSE(folder.remove("final.mp4"));
  fs::remove(out / "final.mp4");
  folder.copy_in(source, "final.mp4");
  EXPECT_TRUE(folder.remove("final.mp4"));
}

// A child receives a handed folder as its descriptor 3 and keeps nothing
// else beside its standard streams.
TEST(HeldFolder, AChildReceivesTheHandedFolderAsDescriptorThree) {
  qtest::TempDir tmp;
  base::HeldFolder folder = base::HeldFolder::open(tmp.path() / "handed");
  base::HeldFolder other = base::HeldFolder::open(tmp.path() / "other");
  base::ProcessSpec spec{.argv = {"sh", "-c", "readlink /proc/self/fd/3; ls /proc/self/fd | tr '\\n' ' '"}};
  spec.handed_fd = folder.fd();
  const auto run = base::run_process(spec, std::chrono::seconds(30));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // 0-2, 3, and the one ls reads its listing through.
  EXPECT_EQ(run.output, fs::canonical(tmp.path() / "handed").string() + "\n0 1 2 3 4 ");
}

}  // namespace
