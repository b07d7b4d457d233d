// The catalog document on a real SQLite file and in catalog files: loading,
// saving, the resolvers' choice of an entry, and changes under concurrency.
#include "pellowin_core/catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/files.h"
#include "pellowin_core/paths.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pellowin_core;

// "<short type name>: <message>" of what `call` throws, or "" when it returns.
std::string outcome_of(const std::function<void()>& call) {
  // Turns a throw into comparable text, so one string pins both the error's class and its message.
  // Something thrown that is not a std::exception passes through to the test framework.
  try {
    call();
  } catch (const std::exception& e) {
    return base::short_type_name(e) + ": " + e.what();
  }
  return "";
}

// Gives each test its own database file holding an empty table. The helpers open a new connection
// per call, so they see what the code under test has committed rather than the state of one
// connection.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open();
    // The engine's table, as its schema script makes it.
    db.exec_script("CREATE TABLE catalog_state (id INTEGER PRIMARY KEY CHECK (id = 1), data TEXT NOT NULL DEFAULT '{}')");
  }
  base::Connection open() const { return base::Connection::open(dir.path() / "quorvane.db"); }
  // Returns the raw text, unparsed, so that tests can compare it byte for byte; nullopt means
  // there is no row.
  std::optional<std::string> stored_row() const {
    auto db = open();
    auto row = db.query_one("SELECT data FROM catalog_state WHERE id = 1");
    return row ? row->text("data") : std::nullopt;
  }
  void store_row(const std::string& text) const {
    auto db = open();
    // REPLACE lets a test store one text after another without deleting the old row.
    db.execute("INSERT OR REPLACE INTO catalog_state (id, data) VALUES (1, ?)", {text});
  }

  e2e::TempDir dir;
};

// A catalog with one entry of each kind and some odd ones.
json sample_catalog() {
  // The odd entries matter to the resolver cases: the default source "gone" is not registered,
  // "shot" and "anim" have no type, and "plain" has an empty ref_audio and no settings.
  return {{"version", 1},
          {"defaults", {{"voice", "narrator"}, {"face", "still"}, {"source", "gone"}, {"avatar_profile", "host"}}},
          {"voices",
           {{"narrator", {{"checkpoint", "/models/narrator.pt"}, {"ref_audio", "/refs/n.wav"}, {"settings", {{"speed", 1.2}}}}},
            {"plain", {{"checkpoint", "/models/plain.pt"}, {"ref_audio", ""}}}}},
          {"faces", {{"still", {{"unet", "/models/unet.pth"}, {"settings", {{"batch_size", 4}}}}}}},
          {"sources",
           {{"shot", {{"path", "/media/shot.JPG"}}},
            {"anim", {{"path", "/media/anim.gif"}}},
            {"scan", {{"path", "/media/scan.png"}, {"type", "image"}}},
            {"voice", {{"path", "/media/voice.wav"}, {"type", "audio"}}},
            {"clip", {{"path", "/media/clip.mp4"}, {"type", "video"}}}}},
          {"avatar_profiles", {{"host", {{"voice", "narrator"}, {"speed", 1.1}}}}}};
}

TEST_F(Catalog, ResolversChooseBySelectionDefaultOrBarePath) {
  json catalog = sample_catalog();
  json no_defaults = catalog;
  // Differs from `catalog` only in its defaults, so a failure with it can come only from the
  // missing default.
  no_defaults["defaults"] = json::object();
  struct Case {
    const char* what;
    std::function<std::string()> resolve;
    std::string outcome;  // "name|file|detail" or "<error>: <message>"
  };
  // The selection and catalog are captured by value and resolved later, inside outcome_of, so that
  // a throw becomes the case's outcome. A "-" stands for an absent ref_audio.
  auto voice = [](std::optional<std::string> sel, const json& c) {
    return [sel, c] {
      auto v = resolve_voice(sel, c);
      return v.name + "|" + v.checkpoint.string() + "|" + (v.ref_audio ? v.ref_audio->string() : "-") + "|" +
             v.settings.get().dump();
    };
  };
  auto face = [](std::optional<std::string> sel, const json& c) {
    return [sel, c] {
      auto f = resolve_face(sel, c);
      return f.name + "|" + f.unet.string() + "|" + f.settings.get().dump();
    };
  };
  auto source = [](std::optional<std::string> sel, const json& c) {
    return [sel, c] {
      auto s = resolve_source(sel, c);
      return s.name + "|" + s.path.string() + "|" + s.media_type;
    };
  };
  // A selection that is not a registered name is taken as a path. A source's stored type is used
  // when there is one, with "image" becoming "photo"; otherwise the suffix decides regardless of
  // case, so "shot.JPG" gives photo and "take.WebM" gives video, while ".gif" is an error.
  const std::vector<Case> cases = {
      {"voice by name", voice("narrator", catalog), R"(narrator|/models/narrator.pt|/refs/n.wav|{"speed":1.2})"},
      {"voice by default", voice(std::nullopt, catalog), R"(narrator|/models/narrator.pt|/refs/n.wav|{"speed":1.2})"},
      {"empty selection takes the default", voice("", catalog), R"(narrator|/models/narrator.pt|/refs/n.wav|{"speed":1.2})"},
      {"empty ref_audio is none", voice("plain", catalog), "plain|/models/plain.pt|-|{}"},
      {"bare path", voice("/models/x.pt", catalog), "/models/x.pt|/models/x.pt|-|{}"},
      {"no default voice", voice(std::nullopt, no_defaults),
       "CatalogKeyError: No default voice configured in catalog."},
      {"face by default", face(std::nullopt, catalog), R"(still|/models/unet.pth|{"batch_size":4})"},
      {"default source names a removed entry", source(std::nullopt, catalog),
       "CatalogKeyError: No default source configured in catalog."},
      {"upper-case photo suffix", source("shot", catalog), "shot|/media/shot.JPG|photo"},
      {"gif cannot be inferred", source("anim", catalog),
       "CatalogValueError: Cannot infer media type for source: /media/anim.gif"},
      {"image is a photo", source("scan", catalog), "scan|/media/scan.png|photo"},
      {"audio is refused", source("voice", catalog), "CatalogValueError: Source type must be video or photo: audio"},
      {"stored type", source("clip", catalog), "clip|/media/clip.mp4|video"},
      {"bare source path", source("/media/take.WebM", catalog), "/media/take.WebM|/media/take.WebM|video"},
  };
  for (const auto& c : cases) {
    std::string got;
    // `got` stays empty when the resolver throws, and `error` stays empty when it returns, so
    // exactly one of them is compared below.
    std::string error = outcome_of([&] { got = c.resolve(); });
    EXPECT_EQ(error.empty() ? got : error, c.outcome) << c.what;
  }

  // "host" stores only a voice and a speed, so the other values checked here are the defaults that
  // the resolver fills in.
  auto host = resolve_avatar_profile("host", catalog);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->voice, "narrator");
  EXPECT_EQ(host->face, std::nullopt);
  EXPECT_EQ(host->pip_size, 0.22);
  EXPECT_EQ(host->speed, 1.1);
  EXPECT_EQ(host->animation_in, "fade");
  EXPECT_EQ(host->animation_out, "fade");
  EXPECT_EQ(host->layout_overrides.get(), json::object());
  // An unknown profile name gives nullopt; an unknown voice name would be taken as a checkpoint
  // path.
  EXPECT_FALSE(resolve_avatar_profile("nobody", catalog));
  EXPECT_FALSE(resolve_avatar_profile(std::nullopt, catalog));  // no default fallback for profiles
}

// Covers the overloads that take a connection: the same choices must come from the stored row as
// from a document passed in.
TEST_F(Catalog, ResolversLoadTheStoredCatalog) {
  auto db = open();
  save_catalog(sample_catalog(), db);
  EXPECT_EQ(resolve_voice(std::nullopt, db).name, "narrator");
  EXPECT_EQ(resolve_face("still", db).unet, "/models/unet.pth");
  EXPECT_EQ(resolve_source("clip", db).media_type, "video");
  EXPECT_EQ(resolve_avatar_profile("host", db)->speed, 1.1);
}

TEST_F(Catalog, LoadingKeepsOnlyTheDocumentsMembers) {
  // One row shows each repair: "version" 2 is kept, "extra" is dropped, the array under "faces"
  // becomes an empty object, and the missing "sources" and "avatar_profiles" are added empty.
  store_row(R"({"version": 2, "extra": 1, "voices": {"a": {"checkpoint": "/a.pt"}}, "faces": [1],
                "defaults": {"voice": "a"}})");
  auto db = open();
  EXPECT_EQ(load_catalog(db), (json{{"version", 2},
                                    {"defaults", {{"voice", "a"}}},
                                    {"voices", {{"a", {{"checkpoint", "/a.pt"}}}}},
                                    {"faces", json::object()},
                                    {"sources", json::object()},
                                    {"avatar_profiles", json::object()}}));
  store_row(R"({"voices": {}})");
  // A document without a version reads as version 1.
  EXPECT_EQ(load_catalog(db)["version"], 1);
}

TEST_F(Catalog, EnsureCreatesAMissingRowAndNeverOverwritesAStoredOne) {
  auto db = open();
  EXPECT_EQ(load_catalog(db), default_catalog());
  EXPECT_FALSE(stored_row()) << "a read writes nothing";
  EXPECT_EQ(ensure_catalog(db), default_catalog());
  // Compared as text, so this also pins the stored form: sorted keys, with a space after each
  // comma and colon.
  EXPECT_EQ(stored_row(),
            R"({"avatar_profiles": {}, "defaults": {}, "faces": {}, "sources": {}, "version": 1, "voices": {}})");

  // A change over a row it cannot read whole is refused, naming the row, and
  // the row stays byte for byte.
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"{not json", "it is not JSON"},
      {"[1, 2]", "it is not a JSON object"},
      {R"({"voices": {"a": {"checkpoint": "a.pt"}}, "faces": [1]})", "its \"faces\" is not an object"},
  };
  // In the first two rows no voice "a" can be found, so set_default must refuse the unreadable row
  // before it looks up the name, or a CatalogKeyError would come out. In the third row the voice
  // is there, and the bad "faces" alone causes the refusal even though only voices would change.
  for (const auto& [row, why] : unreadable) {
    store_row(row);
    // Loading is lenient where changing is strict: the same row reads as a catalog with empty
    // members.
    EXPECT_EQ(load_catalog(db)["avatar_profiles"], json::object());
    // The row exists, so ensure must leave it alone even though it is unreadable.
    ensure_catalog(db);
    const std::string refusal = "CatalogUnreadableError: The stored catalog (row 1 of catalog_state) cannot be read: " +
                                why + ". It is kept as it is; mend or remove that row before changing the catalog.";
    EXPECT_EQ(outcome_of([&] { set_default("voice", "a", db); }), refusal);
    EXPECT_EQ(outcome_of([&] { register_avatar_profile({.name = "p"}, false, db); }), refusal);
    EXPECT_EQ(outcome_of([&] { register_voice("v", "v.pt", std::nullopt, false, db); }), refusal);
    EXPECT_EQ(stored_row(), row);
  }
}

TEST_F(Catalog, DefaultsNameRegisteredEntriesOnly) {
  auto db = open();
  save_catalog(sample_catalog(), db);
  // Dereferenced unchecked; save_catalog has just written the row.
  const std::string before = *stored_row();
  // "host" is a registered profile, so only the kind can be at fault: the accepted name is
  // "avatar_profile".
  EXPECT_EQ(outcome_of([&] { set_default("profile", "host", db); }), "CatalogValueError: Unknown catalog kind: profile");
  EXPECT_EQ(outcome_of([&] { set_default("avatar_profile", "x", db); }),
            "CatalogKeyError: No avatar_profile named 'x' is registered");
  // Neither refused call changed the stored text.
  EXPECT_EQ(*stored_row(), before);
  EXPECT_EQ(set_default("face", "still", db)["defaults"]["face"], "still");
  EXPECT_EQ(set_default("voice", "plain", db)["defaults"]["voice"], "plain");
  // Read back from the database, because the returned document alone would not prove that the
  // change was saved.
  EXPECT_EQ(load_catalog(db)["defaults"]["voice"], "plain");
}

TEST_F(Catalog, AvatarProfilesAreReplacedWholeAndADeletedDefaultBecomesNull) {
  auto db = open();
  AvatarProfileSelection first;
  first.name = "host";
  first.voice = "narrator";
  first.pip_background = "#000";
  first.speed = 1.3;
  first.animation_in = "slide_left";
  first.layout_overrides = json{{"9:16", {{"pos_x", 0.5}, {"pos_y", 0.7}}}};
  // The `true` makes this profile the default, which the second registration below must not undo.
  register_avatar_profile(first, true, db);
  EXPECT_EQ(load_catalog(db)["defaults"]["avatar_profile"], "host");
  EXPECT_EQ(resolve_avatar_profile("host", db)->layout_overrides.get()["9:16"]["pos_y"], 0.7);

  AvatarProfileSelection second;
  second.name = "host";
  second.face = "still";
  // Registered under the same name with `false`, which means "do not make it the default", not
  // "stop it being the default".
  json saved = register_avatar_profile(second, false, db);
  // Nothing of the first profile is merged in: its voice, background and speed become null,
  // "slide_left" returns to "fade", and its layout overrides are emptied.
  EXPECT_EQ(saved["avatar_profiles"]["host"],
            (json{{"voice", nullptr}, {"face", "still"}, {"source", nullptr}, {"pip_size", 0.22},
                  {"pip_background", nullptr}, {"speed", nullptr}, {"animation_in", "fade"},
                  {"animation_out", "fade"}, {"layout_overrides", json::object()}, {"thumbnail", nullptr}}));
  EXPECT_EQ(saved["defaults"]["avatar_profile"], "host");

  EXPECT_EQ(outcome_of([&] { delete_avatar_profile("guest", db); }),
            "CatalogKeyError: No avatar profile named 'guest' is registered");
  saved = delete_avatar_profile("host", db);
  // The key stays with a null value instead of being erased, so both the presence and the null are
  // checked.
  EXPECT_TRUE(saved["defaults"].contains("avatar_profile"));
  EXPECT_TRUE(saved["defaults"]["avatar_profile"].is_null());
  EXPECT_EQ(saved["avatar_profiles"], json::object());
  EXPECT_FALSE(resolve_avatar_profile("host", db));
}

// All the profiles live in one row, so each registration reads and rewrites the whole document. If
// two changes read the same old text, the later write would drop the earlier profile and the final
// count would fall below 20.
TEST_F(Catalog, OverlappingChangesAllSurvive) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 20; ++i)
    writers.emplace_back([&, i] {
      try {
        // Each thread opens its own connection, so the writers meet at the database rather than on
        // a shared handle.
        auto db = open();
        AvatarProfileSelection p;
        p.name = "profile-" + std::to_string(i);
        // Only writer 7 asks to be the default, so writers that come after it must carry that
        // default along.
        register_avatar_profile(p, i == 7, db);
      } catch (...) {
        // Counted here because an exception leaving a thread's function would end the whole
        // process.
        ++failures;
      }
    });
  // Joined before `failures` and the catalog are read, and before the locals captured by reference
  // go away.
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  auto db = open();
  json catalog = load_catalog(db);
  EXPECT_EQ(catalog["avatar_profiles"].size(), 20u);
  EXPECT_EQ(catalog["defaults"]["avatar_profile"], "profile-7");
}

TEST_F(Catalog, RegisteredPathsAreStoredRelativeToTheCodeRoot) {
  auto db = open();
  const fs::path inside = PROJECT_DIR() / "CMakeLists.txt";
  // The ".." makes the stored path differ from the given text: "refs/../take.mov" must be saved as
  // "take.mov" in the temporary folder. Neither "refs" nor the file has to exist.
  const fs::path outside = dir.path() / "refs" / ".." / "take.mov";
  register_voice("v", inside.string(), outside.string(), true, db);
  register_face("f", "/models/unet.pth", false, db);
  register_source("s", outside.string(), std::nullopt, true, db);
  // The given type wins over the suffix, which says nothing here, and "image" is stored as
  // "photo".
  register_source("p", "/media/still.bin", "image", false, db);
  json catalog = load_catalog(db);
  // Computed rather than spelled out, since the temporary folder may itself be reached through a
  // link.
  const std::string canonical_outside = fs::weakly_canonical(outside).string();
  EXPECT_EQ(catalog["voices"]["v"],
            (json{{"checkpoint", "CMakeLists.txt"}, {"ref_audio", canonical_outside}, {"settings", json::object()}}));
  EXPECT_EQ(catalog["faces"]["f"], (json{{"unet", "/models/unet.pth"}, {"settings", json::object()}}));
  EXPECT_EQ(catalog["sources"]["s"], (json{{"path", canonical_outside}, {"type", "video"}}));
  EXPECT_EQ(catalog["sources"]["p"], (json{{"path", "/media/still.bin"}, {"type", "photo"}}));
  // The face and the source "p" were registered with `false`, so they leave no default.
  EXPECT_EQ(catalog["defaults"], (json{{"voice", "v"}, {"source", "s"}}));
  // The relative path is joined to the code root again on resolving, so the caller gets a full
  // path back.
  EXPECT_EQ(resolve_voice("v", catalog).checkpoint, PROJECT_DIR() / "CMakeLists.txt");

  // Registration words this refusal differently from the resolver, which appends the offending
  // type.
  EXPECT_EQ(outcome_of([&] { register_source("a", "/media/a.wav", "audio", false, db); }),
            "CatalogValueError: Source type must be video or photo.");
  EXPECT_EQ(outcome_of([&] { register_source("g", "/media/a.gif", std::nullopt, false, db); }),
            "CatalogValueError: Cannot infer media type for source: /media/a.gif");
  // A refused source must not be left behind in the stored catalog.
  EXPECT_FALSE(load_catalog(db)["sources"].contains("a"));
}

TEST_F(Catalog, CatalogFiles) {
  const fs::path file = dir.path() / "sub" / "catalog.json";
  EXPECT_EQ(load_catalog(file), default_catalog());
  // Loading a missing file gives the default catalog without creating the file or its folder.
  EXPECT_FALSE(fs::exists(file));
  ensure_catalog(file);
  // ensure_catalog also makes the "sub" folder. Files are indented by two spaces and end with a
  // newline, unlike the one-line row in the database.
  EXPECT_EQ(base::read_text(file),
            "{\n  \"avatar_profiles\": {},\n  \"defaults\": {},\n  \"faces\": {},\n  \"sources\": {},\n"
            "  \"version\": 1,\n  \"voices\": {}\n}\n");
  register_voice("é", "/models/é.pt", std::nullopt, true, file);
  EXPECT_NE(base::read_text(file)->find("\"checkpoint\": \"/models/é.pt\""), std::string::npos);
  EXPECT_EQ(load_catalog(file)["defaults"]["voice"], "é");
  ensure_catalog(file);  // an existing file is left as it is
  // The count of one shows that the registered voice was not replaced by an empty default catalog.
  EXPECT_EQ(load_catalog(file)["voices"].size(), 1u);

  // Unlike a bad row, a bad file makes even loading throw. An empty file is treated as bad, not as
  // missing, and a refused change leaves the content untouched.
  for (const std::string text : {"[1]", "{oops", ""}) {
    base::atomic_write(file, text);
    EXPECT_EQ(outcome_of([&] { load_catalog(file); }),
              "CatalogValueError: Catalog file must contain a JSON object: " + file.string());
    EXPECT_EQ(outcome_of([&] { set_default("voice", "é", file); }),
              "CatalogValueError: Catalog file must contain a JSON object: " + file.string());
    EXPECT_EQ(base::read_text(file), text);
  }
}

TEST_F(Catalog, Summary) {
  json catalog = sample_catalog();
  // Cut down to a single source whose type is stored, which keeps the expected text short.
  catalog["sources"] = {{"clip", {{"path", "/media/clip.mp4"}, {"type", "video"}}}};
  // The sample's default source names no entry; pointing it at "clip" gives that line its " *"
  // mark.
  catalog["defaults"]["source"] = "clip";
  EXPECT_EQ(catalog_summary(catalog),
            "Catalog\n"
            "voices:\n"
            "  narrator *: /models/narrator.pt\n"
            "  plain: /models/plain.pt\n"
            "faces:\n"
            "  still *: /models/unet.pth\n"
            "sources:\n"
            "  clip *: video /media/clip.mp4\n"
            "avatar_profiles:\n"
            "  host *: voice=narrator face=");
  // The headings are printed even when a kind is empty, and the text does not end with a newline.
  EXPECT_EQ(catalog_summary(default_catalog()), "Catalog\nvoices:\nfaces:\nsources:\navatar_profiles:");
}

TEST_F(Catalog, SourceFilesAreLookedUpUnderTheCodeRootThenTheDataFolder) {
  // The function takes both roots as arguments, so the test can use temporary ones instead of the
  // real folders.
  const fs::path code = dir.path() / "code", data = dir.path() / "data";
  base::atomic_write(code / "media" / "both.mp4", "c");
  base::atomic_write(data / "media" / "both.mp4", "d");
  base::atomic_write(data / "media" / "data.mp4", "d");
  // A folder with the wanted name under the code root must not count as a match, so the lookup
  // goes on to the data folder's file.
  fs::create_directories(code / "media" / "folder.mp4");
  base::atomic_write(data / "media" / "folder.mp4", "d");
  // With files in both places the code root wins. A relative path found in neither is returned as
  // given, still relative, and absolute and empty paths also come back unchanged.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"media/both.mp4", code / "media" / "both.mp4"},
      {"media/data.mp4", data / "media" / "data.mp4"},
      {"media/folder.mp4", data / "media" / "folder.mp4"},
      {"media/none.mp4", "media/none.mp4"},
      {"/abs/none.mp4", "/abs/none.mp4"},
      {"", ""},
  };
  for (const auto& [stored, expected] : cases) EXPECT_EQ(locate_source_file(stored, code, data), expected) << stored;
}

}  // namespace
