// Media references resolved against real project folders, a media library
// made through its own code, and the stored settings.
#include "marketing/assets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "pellowin_core/paths.h"
#include "pellowin_core/settings.h"
#include "pipeline_store.h"
#include "api/media_assets.h"

namespace marketing {
namespace {

using namespace pipeline_test;

// Two project folders: p2 is a duplicate of p1 that has its own copy of logo.png.
struct Projects {
  // Members are initialised in declaration order, so the temporary folder has to come before p1
  // and p2, whose paths are built from it.
  e2e::TempDir dir;
  fs::path p1 = dir.path() / "projects" / "p1";
  fs::path p2 = dir.path() / "projects" / "p2";
  Projects() {
    write_file(p1 / "assets" / "logo.png", "p1");
    write_file(p2 / "assets" / "logo.png", "p2");
    // The work folder is made inside p2 so that references resolved against it belong to the
    // duplicate. p1 gets no work folder, as no test here resolves from it.
    fs::create_directories(p2 / "work");
  }
};

TEST(ProjectAsset, FoundByFileNameInTheProjectsOwnFolder) {
  Projects projects;
  const fs::path own = projects.p2 / "assets" / "logo.png";
  // This folder is not created, yet the lookups below succeed: the expected result sits in the
  // assets folder beside it, so only the path of the work folder counts, not its presence.
  const fs::path work = projects.p2 / "work-vertical";
  // The four spellings share nothing but the final name logo.png. The second points at a file that
  // does exist in p1, and p2's copy must still win. The last needs a split on backslashes, which
  // std::filesystem does not do on POSIX systems.
  for (const std::string& ref : std::vector<std::string>{"logo.png", (projects.p1 / "assets" / "logo.png").string(),
                                "/old/place/projects/p1/assets/logo.png", "C:\\Users\\a\\assets\\logo.png"})
    EXPECT_EQ(resolve_project_asset(work, ref), own) << ref;

  // A reference that leaves no usable file name must fail like a missing file. The name of
  // "/old/place/assets/" is empty, and ".." and "assets/.." both reduce to "..", which names a
  // folder that exists, so existence alone is not enough.
  for (const std::string ref : {"missing.png", "/old/place/assets/", "..", "assets/.."}) {
    try {
      resolve_project_asset(work, ref);
      ADD_FAILURE() << ref << " resolved";
    } catch (const FileNotFoundError& e) {
      // The expected text repeats the reference as given but shows the path that was tried. For
      // "/old/place/assets/" that path is p2's assets folder with a trailing separator, because
      // the file name is empty.
      EXPECT_EQ(std::string(e.what()), "project asset '" + ref + "' not found at " +
                                           (projects.p2 / "assets" / fs::path(ref).filename()).string() +
                                           " (resolved by filename against this project's own assets dir)");
    }
  }
}

TEST(MediaAsset, PrefersTheProjectsCopyThenTheReference) {
  Projects projects;
  const fs::path work = projects.p2 / "work";
  // Relative references without a project copy are expected under this root and not under the
  // current directory or the work folder.
  const fs::path root = pellowin_core::PROJECT_DIR();
  const fs::path stale = "/old/place/projects/p1/assets/logo.png";
  struct Case {
    const char* name;
    // Optional so that a missing reference and an empty one can be told apart on the way in; both
    // must come out as an empty path.
    std::optional<std::string> ref;
    std::optional<fs::path> work;
    fs::path expected;
  };
  // The order under test is the copy in the work folder's project first, then the reference
  // itself. With p2's work folder, p1's absolute path yields p2's logo.png; without a work folder
  // the same path comes back as it is. Unlike resolve_project_asset, a missing file is no error
  // here: "/nowhere/clip.mp4" is returned unchanged.
  const std::vector<Case> cases = {
      {"a duplicated project's stale path", stale.string(), work, projects.p2 / "assets" / "logo.png"},
      {"blanks around the reference", "  logo.png\n", work, projects.p2 / "assets" / "logo.png"},
      {"an absolute path of another project", (projects.p1 / "assets" / "logo.png").string(), work,
       projects.p2 / "assets" / "logo.png"},
      {"no work folder: the reference itself", (projects.p1 / "assets" / "logo.png").string(), std::nullopt,
       projects.p1 / "assets" / "logo.png"},
      {"a relative reference without a copy", "media/intro.mp4", work, root / "media" / "intro.mp4"},
      {"a relative reference that exists", "CMakeLists.txt", work, root / "CMakeLists.txt"},
      {"a missing absolute file", "/nowhere/clip.mp4", work, "/nowhere/clip.mp4"},
      {"an empty reference", "", work, fs::path()},
      {"no reference", std::nullopt, work, fs::path()},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_media_asset(c.ref, c.work), c.expected) << c.name;
}

class LibraryAsset : public ::testing::Test {
 protected:
  // The returned path is dropped because the call is made for its effect, ahead of the library and
  // database calls in the test body.
  void SetUp() override { data_root(); }
  static std::string id_of(const nlohmann::ordered_json& item) { return item["id"].get<std::string>(); }
};

TEST_F(LibraryAsset, ResolvesTheLibrarysOwnFile) {
  // The bytes are plain text, so the import must not depend on decodable media. The second asset
  // is an image, needed below to ask for an existing id under the wrong type.
  auto video = api::import_video_bytes("not really a video", "clip.mp4", json::array());
  auto image = api::import_image_bytes("png bytes", "logo.png", "image/png", json::array());
  const std::string video_id = id_of(video), image_id = id_of(image);

  auto found = resolve_library_media_asset(video_id, "video");
  EXPECT_EQ(found.path.parent_path(), api::media_library_dir());
  EXPECT_TRUE(fs::is_regular_file(found.path));
  auto db = server::get_db(server::DB_PATH());
  // The stored row is the reference for the comparison: path and hash must be the recorded values,
  // not ones worked out anew.
  auto row = db.query_one("SELECT stored_path, content_hash FROM media_assets WHERE id = ?", {video_id});
  EXPECT_EQ(found.path, fs::path(*row->text("stored_path")));
  EXPECT_EQ(found.content_hash, *row->text("content_hash"));
  EXPECT_FALSE(found.content_hash.empty());

  // Turns an outcome into text holding both the exception class and its message, so one comparison
  // checks the two together. The explicit return type is needed because the last return is a
  // string literal while the others are std::string. Other exception types pass through and fail
  // the test.
  auto message = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const base::ValueError& e) {
      return std::string("ValueError: ") + e.what();
    } catch (const FileNotFoundError& e) {
      return std::string("FileNotFoundError: ") + e.what();
    }
    return "no error";
  };
  EXPECT_EQ(message([&] { resolve_library_media_asset(image_id, "video"); }),
            "ValueError: Media library asset " + image_id + " is not a video");
  EXPECT_EQ(message([&] { resolve_library_media_asset("asset_000000000000", "video"); }),
            "FileNotFoundError: Media library asset not found: asset_000000000000");
  // Only the file goes and its row stays, which separates a known asset with a lost file from an
  // unknown id. This comes last because the checks above need the file.
  fs::remove(found.path);
  EXPECT_EQ(message([&] { resolve_library_media_asset(video_id, "video"); }),
            "FileNotFoundError: Media library file not found: " + video_id);
}

TEST_F(LibraryAsset, SettingsDefaultsAreTextOrEmpty) {
  auto db = server::get_db(server::DB_PATH());
  // The whole document is loaded, one entry changed and the whole saved back, so the other
  // settings keep their values for the lookups below.
  nlohmann::ordered_json document = pellowin_core::load_settings(db);
  document["render"]["output_root"] = "/exports/videos";
  pellowin_core::save_settings(db, document);
  EXPECT_EQ(_global_asset_default("render.output_root"), "/exports/videos");
  EXPECT_EQ(_global_asset_default("tts.speed"), "");  // a number
  EXPECT_EQ(_global_asset_default("render.no_such_key"), "");
  // The value of "device" is the text "cuda", so the second step of the dotted path has no object
  // to enter. The result must be empty text and not an exception.
  EXPECT_EQ(_global_asset_default("device.cuda"), "");  // walks through a text

  // A number stored under a key that held text must give an empty result, not the text "12".
  document["render"]["output_root"] = 12;
  pellowin_core::save_settings(db, document);
  EXPECT_EQ(_global_asset_default("render.output_root"), "");
  // The statement writes past save_settings, which works from a JSON document, to leave text that
  // cannot be parsed. It must follow the other checks, since saved values can no longer be read
  // after it.
  db.execute("UPDATE settings SET data = 'not json'");
  EXPECT_EQ(_global_asset_default("device"), "cuda");  // the defaults alone
}

}  // namespace
}  // namespace marketing
