// A kept list of picture pieces is trusted only for pieces inside its own
// work folder: a list that names a file elsewhere (a work folder copied in
// from another engine, its claims intact) reads as stale, so the render
// rebuilds its pieces instead of joining someone else's picture.
#include <gtest/gtest.h>

#include "domain/rendering/picture_pieces.h"
#include "domain/rendering/tests/media_fixtures.h"

namespace domain::rendering {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(PicturePiecesLists, AListIsReadOnlyForPiecesInsideItsOwnWorkFolder) {
  TempDir dir;
  const fs::path work = dir / "project" / "work";
  const fs::path inside = write_file(work / "join_pieces" / "a.mp4");
  const fs::path elsewhere = write_file(dir / "other-engine" / "work" / "join_pieces" / "a.mp4");
  // A folder whose name only begins like the work folder's.
  const fs::path near = write_file(dir / "project" / "work2" / "a.mp4");
  fs::create_symlink(elsewhere, work / "join_pieces" / "linked.mp4");

  struct Case {
    std::string name;
    fs::path piece;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"a piece of its own folder", inside, true},
      {"a piece of another engine's work folder", elsewhere, false},
      {"a piece reached by climbing out of the folder",
       work / ".." / ".." / "other-engine" / "work" / "join_pieces" / "a.mp4", false},
      {"a piece in a sibling folder with a like name", near, false},
      {"a link in the folder to a file elsewhere", work / "join_pieces" / "linked.mp4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path list = work / "assembled.pieces.json";
    write_picture_pieces(list, {{inside, "k1", 30}, {c.piece, "k2", 30}}, "owner");
    const auto read = read_picture_pieces(list, "owner");
    ASSERT_EQ(read.has_value(), c.trusted);
    if (c.trusted) EXPECT_EQ(read->at(1).file, c.piece);
  }
}

}  // namespace
}  // namespace domain::rendering
