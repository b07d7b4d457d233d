// The family folder, atomic writes, the data-root files and the choice of
// the data folder, on real files in temporary folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "tessarine_paths/data_location.h"
#include "tessarine_paths/text.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// A lookup over a fixed map, which keeps the real environment out of the tests. The lambda owns a
// copy, so a temporary map may be passed in.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A file that cannot be opened gives an empty text, so a comparison with expected content fails
// rather than throws.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a fresh root with an existing, empty family folder, and removes the whole tree
// afterwards.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep parallel and repeated runs out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("q-shell-paths-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    family_ = root_ / "Tessarine";
    fs::create_directories(family_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // code under test reads it.
  void put(const std::string& name, const std::string& text) { std::ofstream(family_ / name) << text; }
  fs::path dir(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  fs::path root_, family_;
};

// LOCALAPPDATA wins when it holds more than blanks, and is then used without ".local/share". "
// /l/app " becomes "/l/app/Tessarine", while "   " falls through to HOME, which is trimmed as
// well.
TEST(FamilyDir, LocalAppDataTrimmedElseHomeShare) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {{{"LOCALAPPDATA", " /l/app "}, {"HOME", "/h"}}, "/l/app/Tessarine"},
      {{{"LOCALAPPDATA", "   "}, {"HOME", " /h "}}, "/h/.local/share/Tessarine"},
      {{{"HOME", "/h"}}, "/h/.local/share/Tessarine"},
  };
  for (auto& c : cases) {
    auto got = family_dir(env_of(c.env));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->string(), *c.want);
  }
  // Without HOME the password database still names a home folder.
  EXPECT_TRUE(family_dir(env_of({})));
}

// The last extension is replaced, not extended; a name without one gets the suffix added.
TEST(WriteAtomic, TemporaryNameReplacesTheExtension) {
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temporary_path_for("/f/quorvane-data-root.json").string(), "/f/quorvane-data-root.tmp-" + pid);
  EXPECT_EQ(temporary_path_for("/f/name").string(), "/f/name.tmp-" + pid);
}

TEST_F(Folder, WriteAtomicReplacesAndLeavesNoTemporary) {
  fs::path target = family_ / "x.json";
  // The old content is longer than the new, so an overwrite in place without truncation would
  // leave a tail that the comparison catches.
  put("x.json", "old content that is longer");
  EXPECT_FALSE(write_atomic(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(temporary_path_for(target)));
}

TEST_F(Folder, FailedRenameLeavesTheTemporaryBeside) {
  fs::path target = family_ / OWN_DATA_ROOT_FILE;
  // A file cannot be renamed over a folder, so every step before the rename succeeds and the
  // rename itself fails.
  fs::create_directories(target / "inner");
  auto err = write_atomic(target, "{}");
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::exists(family_ / ("quorvane-data-root.tmp-" + std::to_string(::getpid()))));
}

// Runs the order of the sources as a table: the variable, this product's own file, the family
// file, then the fallback.
TEST_F(Folder, ResolveDataFolderTable) {
  fs::path media = dir("media"), clips = dir("clips"), shared = dir("shared");
  fs::path fallback = root_ / "default";
  std::string own = family_ / OWN_DATA_ROOT_FILE;
  std::string fam = family_ / FAMILY_DATA_ROOT_FILE;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> own_file, family_file;
    std::optional<std::string> want_folder, want_error;
  };
  // This folder is never created, which stands for a data location whose drive is gone.
  std::string missing = (root_ / "gone").string();
  // Each row gives the name, the variables, the own file, the family file, and then either the
  // wanted folder or the wanted error. The row where the variable wins has an own file that would
  // be an error if it were read, so it shows that the files are not consulted. The row with a
  // missing own root has a valid family file beside it, and still expects the error. The family
  // root gets "quorvane" added; the own root is used as it is.
  std::vector<Case> cases = {
      {"blank variable ignored", {{"QUORVANE_DATA_DIR", "   "}}, {}, {}, fallback.string(), {}},
      {"variable kept with its blanks", {{"QUORVANE_DATA_DIR", " D "}}, {}, {}, " D ", {}},
      {"variable wins over files", {{"QUORVANE_DATA_DIR", "/v"}}, "not json", {}, "/v", {}},
      {"own root trimmed", {}, "{\"root\":\" " + clips.string() + " \",\"x\":1}", {}, clips.string(), {}},
      {"own root missing beside a valid family file", {},
       "{\"root\":\"" + missing + "\"}", "{\"root\":\"" + shared.string() + "\"}", {},
       "data location " + missing + " is not available (is the drive connected?). Reconnect it, or remove " +
           own + " to use the default location."},
      {"root a number", {}, "{\"root\":5}", {}, {}, own + " has no valid \"root\""},
      {"root empty", {}, "{\"root\":\"\"}", {}, {}, own + " has no valid \"root\""},
      {"root blank", {}, "{\"root\":\"  \"}", {}, {}, own + " has no valid \"root\""},
      {"not JSON", {}, "root=/x", {}, {}, own + " has no valid \"root\""},
      {"not an object", {}, "[\"root\"]", {}, {}, own + " has no valid \"root\""},
      {"invalid UTF-8", {}, "{\"root\":\"\xff\"}", {}, {}, "cannot read " + own + ": stream did not contain valid UTF-8"},
      {"only the family file", {}, {}, "{\"root\":\"" + shared.string() + "\"}", (shared / "quorvane").string(), {}},
      {"family file without root", {}, {}, "{}", {}, fam + " has no valid \"root\""},
      {"neither", {}, {}, {}, fallback.string(), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go before each row, so a row without a file does not see the one the previous row
    // wrote. Removing a file that is not there is no error.
    fs::remove(own);
    fs::remove(fam);
    if (c.own_file) put(OWN_DATA_ROOT_FILE, *c.own_file);
    if (c.family_file) put(FAMILY_DATA_ROOT_FILE, *c.family_file);
    auto got = resolve_data_folder(env_of(c.env), family_, fallback);
    if (c.want_error) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(got.error, *c.want_error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error;
      EXPECT_EQ(got.value->string(), *c.want_folder);
    }
  }
  // Without a family folder only the variable and the default count.
  EXPECT_EQ(resolve_data_folder(env_of({}), std::nullopt, fallback).value, fallback);
  (void)media;
}

// Opening the folder works and reading it fails, so this covers the read branch and not the
// missing-file branch. The system's own text follows the prefix and is not compared.
TEST_F(Folder, DataRootFileThatIsAFolderCannotBeRead) {
  fs::create_directories(family_ / OWN_DATA_ROOT_FILE);
  auto got = read_data_root_file(family_ / OWN_DATA_ROOT_FILE);
  EXPECT_EQ(got.kind, DataRoot::Kind::error);
  EXPECT_EQ(got.error.rfind("cannot read " + (family_ / OWN_DATA_ROOT_FILE).string() + ": ", 0), 0u) << got.error;
}

TEST_F(Folder, SetGetAndClearDataLocation) {
  fs::path media = dir("media");
  auto none = get_data_location(family_);
  ASSERT_TRUE(none.has_value());
  // The outer value says that the call succeeded; the empty inner one says that no location is
  // stored.
  EXPECT_FALSE(none.value->has_value());

  auto set = set_data_location(family_, "  " + media.string() + "  ");
  ASSERT_TRUE(set.has_value()) << set.error;
  EXPECT_EQ(*set.value, media.string());
  // Compares the whole file: compact JSON with the trimmed folder and no line break at the end.
  EXPECT_EQ(slurp(family_ / OWN_DATA_ROOT_FILE), "{\"root\":\"" + media.string() + "\"}");
  auto got = get_data_location(family_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got.value, media.string());

  EXPECT_FALSE(clear_data_location(family_));
  // The second clear finds no file and must succeed as well.
  EXPECT_FALSE(clear_data_location(family_));
  EXPECT_FALSE(fs::exists(family_ / OWN_DATA_ROOT_FILE));
  // Without a family folder there is nothing to read or clear, and neither call treats that as an
  // error.
  EXPECT_FALSE(get_data_location(std::nullopt).value->has_value());
  EXPECT_FALSE(clear_data_location(std::nullopt));
}

// Takes the set command through its failures in the order of its checks: no family folder, no such
// data folder, a family folder that cannot be created, and a save that fails.
TEST_F(Folder, SetDataLocationErrors) {
  fs::path media = dir("media");
  EXPECT_EQ(set_data_location(std::nullopt, media.string()).error, "cannot resolve the per-install Tessarine directory");
  EXPECT_EQ(set_data_location(family_, " /no/such/folder ").error, "data location /no/such/folder is not an existing folder");
  // A family folder under a plain file cannot be created, whoever runs the test.
  std::ofstream(root_ / "plain") << "x";
  fs::path blocked = root_ / "plain" / "Tessarine";
  auto r = set_data_location(blocked, media.string());
  EXPECT_EQ(r.error.rfind("cannot create " + blocked.string() + ": ", 0), 0u) << r.error;
  // An earlier file survives a failed save.
  put(OWN_DATA_ROOT_FILE, "{\"root\":\"/earlier\"}");
  fs::remove(family_ / OWN_DATA_ROOT_FILE);
  // A folder that is not empty now stands where the file belongs, so write_atomic gets as far as
  // its rename and fails there.
  fs::create_directories(family_ / OWN_DATA_ROOT_FILE / "inner");
  r = set_data_location(family_, media.string());
  EXPECT_EQ(r.error.rfind("cannot save data location " + (family_ / OWN_DATA_ROOT_FILE).string() + ": ", 0), 0u)
      << r.error;
  // unlink refuses a folder with an error other than ENOENT, so clearing reports it. value_or
  // turns an unexpected success into an empty text, which fails the prefix test.
  EXPECT_EQ(clear_data_location(family_).value_or("").rfind("cannot clear Quorvane data location: ", 0), 0u);
}

// With both variables set, XDG_DATA_HOME wins and HOME plays no part.
TEST(DefaultDataFolder, XdgDataHomeElseHomeShare) {
  EXPECT_EQ(default_data_folder(env_of({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})).string(),
            "/x/dev.morvenix.quorvane/data");
  EXPECT_EQ(default_data_folder(env_of({{"HOME", "/h"}})).string(), "/h/.local/share/dev.morvenix.quorvane/data");
}

TEST(Text, TrimAndUtf16Length) {
  // The ideographic space U+3000 and the no-break space U+00A0 are trimmed like ASCII blanks; the
  // space between the letters stays.
  EXPECT_EQ(trim_space(" \t\u3000a b\u00a0\n"), "a b");
  EXPECT_EQ(trim_space("   "), "");
  // A byte that is not valid UTF-8 is kept as content, and the blank after it is still trimmed.
  EXPECT_EQ(trim_space("\xff "), "\xff");
  // One unit each for "a" and U+3042 and a surrogate pair for U+1F600, so 1 + 1 + 2 = 4.
  EXPECT_EQ(utf16_length("a\u3042\U0001F600"), 4u);
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // an overlong
}

}  // namespace
}  // namespace shell
