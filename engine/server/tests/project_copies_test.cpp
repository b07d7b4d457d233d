// Duplicates, exports and imports of projects on real SQLite files and real
// project folders: what is copied, what is reset, what is remapped, and what
// an import refuses before it writes anything.
#include "server/project_copies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "server/hyperframes_store.h"
#include "server/projects.h"
#include "server/store_errors.h"
#include "store_fixture.h"

namespace server::projects {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace hf = hyperframes_store;

// The static helpers work below the store API. set_column and column write and read a row's raw
// JSON text, so a test can plant content the way it might already sit in the database and see what
// was really stored, without load_project in between. count and project_folders give the before
// and after picture that the failure tests compare.
class ProjectCopiesTest : public store_test::StoreTest {
 protected:
  // Row counts such as count("projects") == 1 and the folder comparisons need an empty start, so
  // view settings and project folders are cleared on top of what the base SetUp does. The base
  // goes first because the database connection and the projects directory are used right after it.
  void SetUp() override {
    StoreTest::SetUp();
    db_conn().exec_script("DELETE FROM project_timeline_prefs;");
    std::error_code ec;
    // With an error code the iterator becomes the end iterator if the directory can't be opened,
    // so a missing projects directory means no loop rather than an exception. remove_all deletes a
    // symbolic link itself, not what it points to, so links planted by a test don't endanger their
    // targets.
    for (const auto& entry : fs::directory_iterator(PROJECTS_DIR(), ec)) fs::remove_all(entry.path());
  }

  static std::string make_project(const std::string& name = "Source") {
    models::CreateProjectRequest req;
    req.name = name;
    return create_project(req).meta.id;
  }

  // The column name is joined into the SQL because a placeholder can't stand for an identifier;
  // callers pass literal names only. The value is bound, and goes in without the request
  // validation that update_project callers go through.
  static void set_column(const std::string& id, const std::string& column, const std::string& value) {
    db_conn().execute("UPDATE projects SET " + column + " = ? WHERE id = ?", {value, id});
  }

  // Both the row and its text are dereferenced unchecked, so the project must exist and the column
  // must hold non-null JSON text.
  static json column(const std::string& id, const char* name) {
    return json::parse(*db_conn().query_one("SELECT * FROM projects WHERE id = ?", {id})->text(name));
  }

  // The argument is everything after FROM, so it may carry a WHERE clause whose placeholders are
  // filled from params. COUNT yields a row even when nothing matches, which is why the result is
  // dereferenced directly.
  static int64_t count(const std::string& sql, const base::SqlParams& params = {}) {
    return *db_conn().query_one("SELECT COUNT(*) AS n FROM " + sql, params)->integer("n");
  }

  // A derived asset of `owner` whose file `name` (unless absent) lies in
  // the owner's "assets" folder.
  static std::string add_derived_asset(const std::string& owner, const std::string& name, bool with_file = true) {
    auto path = get_assets_dir(owner) / name;
    fs::create_directories(path.parent_path());
    // The file holds 5 bytes while the row below claims 99, so a test can tell whether a size was
    // measured or copied. The temporary stream closes at the end of this statement, so the content
    // is on disk before a caller copies it.
    if (with_file) std::ofstream(path) << "image";
    // The id takes the name up to its first dot: "logo.png" gives "asset_logo000". Two names that
    // differ only in extension would get the same id, so use different stems within one test.
    auto id = "asset_" + name.substr(0, name.find('.')) + "000";
    db_conn().execute(
        "INSERT INTO media_assets (id, name, media_type, mime_type, stored_filename, stored_path, size_bytes, "
        "content_hash, tags, owner_project_id, created_at, updated_at) "
        "VALUES (?, ?, 'image', 'image/png', ?, ?, 99, 'hash', '[\"logo\"]', ?, '2026-01-02T03:04:05Z', "
        "'2026-01-02T03:04:05Z')",
        {id, name + " name", name, path.string(), owner});
    return id;
  }

  // Sorted, because directory iteration has no defined order and callers compare whole lists.
  static std::vector<std::string> project_folders() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(PROJECTS_DIR())) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

json card(const std::string& id, const std::string& asset_id) {
  return {{"type", "media_card"}, {"id", id}, {"path", ""}, {"asset_id", asset_id}, {"duration", 3.0}};
}

json hyperframes_clip(const std::string& id, const std::string& composition) {
  return {{"id", id}, {"kind", "hyperframes"}, {"composition", composition}, {"start", 0.0}, {"duration", 3.0}};
}

// The reference points into p, so the project must outlive it. A missing clip throws with its id,
// which fails the test with a readable reason.
const models::EffectClipModel& clip(const ProjectData& p, const std::string& id) {
  for (const auto& c : p.effects_tracks)
    if (c.id == id) return c;
  throw std::runtime_error("no clip " + id);
}

// ---- duplicate -----------------------------------------------------------------

TEST_F(ProjectCopiesTest, ADuplicateCopiesContentAndFilesAndResetsRenderAndReview) {
  auto id = make_project();
  update_project(id, base::validate<models::UpdateProjectRequest>(json{
                         {"scenes", {{{"type", "blank"}, {"id", "b"}, {"duration", 2}}}},
                         {"audio_tracks", {{{"id", "music"}, {"start_at", 1.0}}}},
                         {"effects_tracks", {{{"id", "v"}, {"kind", "voiceover"}, {"start", 0.0}, {"duration", 2.0}, {"text", "Hi"}}}},
                         {"groups", {{{"id", "g"}, {"member_ids", {"b", "v"}}}}},
                         {"voice", "narrator"},
                         {"captions", true},
                         {"caption_position", 0.75},
                         {"setup_script", "./prepare.sh"},
                         {"base_color", "white"}}));
  // Render and review state are moved off their defaults here, so that "idle" and "in_progress" on
  // the copy can only come from a reset.
  set_render_status(id, "done", std::nullopt, "thumb.jpg");
  set_review_status(id, {"reviewed", true, std::optional<std::string>("redo the intro")});

  // The folder: a plain file, and links to outside that must stay links.
  // Outside is a folder of this test's own, so that no other test finds it.
  e2e::TempDir outside_dir;
  const fs::path outside = outside_dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "not for copying";
  auto dir = _project_dir(id);
  fs::create_directories(dir / "work");
  std::ofstream(dir / "work" / "notes.txt") << "notes";
  fs::create_directory_symlink(outside, dir / "work" / "linked-dir");
  fs::create_symlink(outside / "secret.txt", dir / "linked-file");

  // Loaded after the last change to the source and before the duplicate, to serve as the reference
  // for the content comparison.
  auto source = load_project(id);
  auto dup = duplicate_project(id, "My Copy", true);

  // The id is made from the name in lower case with a hyphen for the space, plus eight hex digits:
  // "My Copy" becomes "my-copy-" and a suffix.
  EXPECT_TRUE(std::regex_match(dup.meta.id, std::regex("my-copy-[0-9a-f]{8}")));
  EXPECT_EQ(dup.meta.name, "My Copy");
  EXPECT_EQ(dup.meta.render_status, "idle");
  EXPECT_EQ(dup.meta.last_render, std::nullopt);
  EXPECT_EQ(dup.meta.thumbnail, std::nullopt);
  EXPECT_EQ(dup.meta.review_status, "in_progress");
  EXPECT_FALSE(dup.meta.needs_work);
  EXPECT_EQ(dup.meta.review_note, std::nullopt);
  EXPECT_TRUE(dup.meta.is_template);
  // The template flag passed to the duplicate must land on the copy only.
  EXPECT_FALSE(load_project(id).meta.is_template);

  // Everything else equals the source.
  auto same_content = [](ProjectData p) {
    // The meta part differs by design in id, name and statuses, and is checked field by field
    // above, so it is blanked on both sides. The parameter is taken by value, which leaves dup and
    // source intact for later checks.
    p.meta = {};
    return p;
  };
  EXPECT_EQ(same_content(dup), same_content(source));

  auto copy = _project_dir(dup.meta.id);
  std::ifstream notes(copy / "work" / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "notes");
  // is_symlink looks at the entry itself, and read_symlink at its stored target. A copy that
  // followed links would put a real folder containing secret.txt here and fail the first check;
  // one that rewrote links would fail the second.
  EXPECT_TRUE(fs::is_symlink(copy / "work" / "linked-dir"));
  EXPECT_EQ(fs::read_symlink(copy / "work" / "linked-dir"), outside);
  EXPECT_TRUE(fs::is_symlink(copy / "linked-file"));
  EXPECT_EQ(fs::read_symlink(copy / "linked-file"), outside / "secret.txt");

  EXPECT_THROW(duplicate_project("no-such-project", "x"), NotFoundError);
}

TEST_F(ProjectCopiesTest, ADuplicateWithoutAFolderGetsAFreshOne) {
  auto id = make_project();
  // The row stays while its folder goes, so the duplicate finds nothing to copy and must still end
  // with an assets folder.
  fs::remove_all(_project_dir(id));
  auto dup = duplicate_project(id, "Copy");
  EXPECT_TRUE(fs::is_directory(get_assets_dir(dup.meta.id)));
  EXPECT_FALSE(dup.meta.is_template);
}

TEST_F(ProjectCopiesTest, HyperframesClipsGetTheirOwnCompositions) {
  // The headline carries the composition's own id, so a copy can be traced back to the composition
  // it came from.
  for (const char* comp : {"comp-c", "comp-d", "comp-e"})
    hf::upsert_hyperframes_composition({{"name", std::string("Doc ") + comp}, {"block_name", "hero"},
                                        {"variables", {{"headline", comp}}}},
                                       std::string(comp));
  auto id = make_project();
  // One clip for each path: a normal id, an id with path characters, a composition that doesn't
  // exist, two clips sharing one composition, and a clip of another kind that refers to a
  // composition copied for the first clip.
  json clips = {hyperframes_clip("intro-visual", "comp-c"), hyperframes_clip("../x-visual", "comp-e"),
                hyperframes_clip("gone-visual", "comp-missing"), hyperframes_clip("s1", "comp-d"),
                hyperframes_clip("s2", "comp-d"),
                {{"id", "plain-visual"}, {"kind", "composition"}, {"composition", "comp-c"}, {"start", 0.0}, {"duration", 1.0}}};
  set_column(id, "effects_tracks", clips.dump());

  auto dup = duplicate_project(id, "Copy");
  const auto& new_id = dup.meta.id;

  // The copy's id is the new project id plus the clip id without its "-visual" ending, so
  // "intro-visual" leads to new_id + "-intro". A clip id without that ending, such as "s1", is
  // used whole.
  auto intro = hf::get_hyperframes_composition(new_id + "-intro");
  ASSERT_TRUE(intro);
  EXPECT_EQ((*intro)["id"], new_id + "-intro");
  EXPECT_EQ((*intro)["name"], "Doc comp-c");
  EXPECT_EQ((*intro)["variables"]["headline"], "comp-c");
  EXPECT_EQ(clip(dup, "intro-visual").composition, new_id + "-intro");

  // An id that is not a plain key never becomes part of a composition id.
  auto odd = clip(dup, "../x-visual").composition.value_or("");
  // Eight hex digits take the place of the clip's key. The value_or above turns a clip without a
  // composition into an empty string, which fails this match and not the access.
  EXPECT_TRUE(std::regex_match(odd, std::regex(std::regex_replace(new_id, std::regex("-"), "\\-") + "-[0-9a-f]{8}")))
      << odd;
  EXPECT_TRUE(hf::get_hyperframes_composition(odd));

  // With no stored composition to copy, the clip keeps its old reference and the duplicate still
  // succeeds.
  EXPECT_EQ(clip(dup, "gone-visual").composition, "comp-missing");
  // Only "hyperframes" clips make copies, but every clip follows a copied one.
  EXPECT_FALSE(hf::get_hyperframes_composition(new_id + "-plain"));
  EXPECT_EQ(clip(dup, "plain-visual").composition, new_id + "-intro");
  // Two clips of one composition: a copy each, both pointing at the last.
  EXPECT_TRUE(hf::get_hyperframes_composition(new_id + "-s1"));
  // References are rewritten by old composition, not by clip. comp-d is copied as "-s1" and then
  // as "-s2", and the later copy is the one that every clip naming comp-d ends up with.
  EXPECT_EQ(clip(dup, "s1").composition, new_id + "-s2");
  EXPECT_EQ(clip(dup, "s2").composition, new_id + "-s2");

  EXPECT_EQ(column(id, "effects_tracks"), clips);  // the source is untouched
}

TEST_F(ProjectCopiesTest, DerivedAssetsAreRecreatedOverTheCopiedFiles) {
  auto id = make_project();
  auto own = add_derived_asset(id, "logo.png");
  store_test::StoreTest::add_asset("asset_library01");
  // One card points at an asset the project owns and one at a library asset, so the same duplicate
  // shows both the remapped and the untouched reference.
  set_column(id, "scenes", json::array({card("c1", own), card("c2", "asset_library01")}).dump());

  auto dup = duplicate_project(id, "Copy");
  auto rows = db_conn().query("SELECT * FROM media_assets WHERE owner_project_id = ?", {dup.meta.id});
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  auto new_asset = *row.text("id");
  // The new id is generated, not built from the old one: "asset_logo000" doesn't fit this pattern,
  // so a reused id would fail here.
  EXPECT_TRUE(std::regex_match(new_asset, std::regex("asset_[0-9a-f]{12}")));
  EXPECT_EQ(row.text("stored_path"), (get_assets_dir(dup.meta.id) / "logo.png").string());
  EXPECT_EQ(row.text("stored_filename"), "logo.png");
  EXPECT_EQ(row.integer("size_bytes"), 5);  // the file's own size, not the row's
  EXPECT_EQ(row.text("name"), "logo.png name");
  EXPECT_EQ(row.text("tags"), "[\"logo\"]");
  EXPECT_TRUE(std::regex_match(*row.text("created_at"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  auto scenes = column(dup.meta.id, "scenes");
  EXPECT_EQ(scenes[0]["asset_id"], new_asset);
  EXPECT_EQ(scenes[1]["asset_id"], "asset_library01");  // library assets are referenced
  // The source must keep both its reference and its single asset row; the copy gets a row of its
  // own rather than taking over ownership.
  EXPECT_EQ(column(id, "scenes")[0]["asset_id"], own);
  EXPECT_EQ(count("media_assets WHERE owner_project_id = ?", {id}), 1);
}

TEST_F(ProjectCopiesTest, AFailedDuplicateLeavesNothingBehind) {
  hf::upsert_hyperframes_composition({{"name", "Doc"}, {"block_name", "hero"}}, std::string("comp-c"));
  auto id = make_project();
  set_column(id, "effects_tracks", json::array({hyperframes_clip("intro-visual", "comp-c")}).dump());
  add_derived_asset(id, "present.png");
  // The row exists but its file doesn't, so the failure comes from the assets. The composition and
  // the second asset with a valid file give the duplicate other things it could have left behind.
  add_derived_asset(id, "absent.png", /*with_file=*/false);
  // Taken after the setup, so the later comparison shows any folder the failed duplicate created.
  auto folders = project_folders();

  try {
    duplicate_project(id, "Copy");
    FAIL() << "a missing copied asset must fail the duplicate";
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Missing copied derived asset: absent.png");
  }
  // What remains is the source's own: one project, one composition and two asset rows. A leftover
  // from the row, folder, composition or asset part of the duplicate would each break one of these
  // four checks.
  EXPECT_EQ(count("projects"), 1);
  EXPECT_EQ(project_folders(), folders);
  EXPECT_EQ(count("hyperframes_compositions"), 1);
  EXPECT_EQ(count("media_assets"), 2);
}

TEST_F(ProjectCopiesTest, AnAssetsFolderThatIsALinkIsNeverFollowed) {
  auto id = make_project();
  e2e::TempDir outside_dir;
  const fs::path outside = outside_dir.path() / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "logo.png") << "image";
  // The real folder has to go first, because a link can't be created under a name that is taken.
  fs::remove_all(get_assets_dir(id));
  fs::create_directory_symlink(outside, get_assets_dir(id));
  db_conn().execute(
      "INSERT INTO media_assets (id, name, media_type, mime_type, stored_filename, stored_path, size_bytes, "
      "content_hash, owner_project_id, created_at, updated_at) "
      "VALUES ('asset_linked', 'n', 'image', 'image/png', 'logo.png', ?, 5, 'h', ?, 't', 't')",
      {(get_assets_dir(id) / "logo.png").string(), id});

  // logo.png can be reached through the link, so a plain existence check would find it. The
  // exception shows that a file behind a linked assets folder counts as missing, and the counts
  // show that nothing was kept.
  EXPECT_THROW(duplicate_project(id, "Copy"), NotFoundError);
  EXPECT_EQ(count("projects"), 1);
  EXPECT_EQ(count("media_assets"), 1);
}

// ---- export and import -------------------------------------------------------------

// The caller of an import: the payload under `target` with its asset files in
// place, as the archive import leaves them.
json prepare_import(json payload, const std::string& source, const std::string& target) {
  payload["meta"]["id"] = target;
  fs::create_directories(get_assets_dir(target));
  for (const auto& asset : payload["project_media_assets"]) {
    auto name = asset["stored_filename"].get<std::string>();
    // copy_file fails if the destination exists, so each target id can be prepared only once per
    // test. The files must be in place before import_project_payload runs, since it refuses a
    // payload whose asset files are absent.
    fs::copy_file(get_assets_dir(source) / name, get_assets_dir(target) / name);
  }
  return payload;
}

TEST_F(ProjectCopiesTest, ExportThenImportReproducesTheProject) {
  auto id = make_project();
  auto asset = add_derived_asset(id, "logo.png");
  update_project(id, base::validate<models::UpdateProjectRequest>(json{
                         {"scenes", {{{"type", "blank"}, {"id", "b"}, {"duration", 2}, {"start", 1.5}}}},
                         {"audio_tracks", {{{"id", "music"}, {"start_at", 1.0}, {"volume_db", -9}}}},
                         {"effects_tracks", {{{"id", "v"}, {"kind", "voiceover"}, {"start", 0.0}, {"duration", 2.0}, {"text", "Hi"}}}},
                         {"groups", {{{"id", "g"}, {"member_ids", {"b", "v"}}}}},
                         {"voice", "narrator"},
                         {"music_volume_db", -12},
                         {"captions", true},
                         {"caption_position", 0.75},
                         {"caption_font_size", 48},
                         {"strict_pronunciation", true},
                         {"setup_script", "./prepare.sh"},
                         {"teardown_script", ""},
                         {"base_color", "white"}}));
  auto scenes = column(id, "scenes");
  // Appended to the stored JSON, so the card lands at index 1 behind the blank scene. The checks
  // after the import rely on that position.
  scenes.push_back(card("card", asset));
  set_column(id, "scenes", scenes.dump());
  set_render_status(id, "done", std::nullopt, "thumb.jpg");
  models::TimelinePrefs prefs;
  prefs.zoom = 2.5;
  prefs.guides = {1.0, 4.0};
  save_timeline_prefs(id, prefs);
  // Loaded once content, render status and view settings are all set, so it is the full picture
  // the import is compared with.
  auto source = load_project(id);

  auto payload = export_project_payload(id);
  EXPECT_EQ(payload["timeline_prefs"]["zoom"], 2.5);
  EXPECT_EQ(payload["text_policy_fixes"], json::array());
  ASSERT_EQ(payload["project_media_assets"].size(), 1u);
  const auto& exported = payload["project_media_assets"][0];
  EXPECT_EQ(exported["id"], asset);
  EXPECT_EQ(exported["tags"], "[\"logo\"]");
  // Path and owner belong to the source project. The import sets both anew, from the target's
  // assets folder and the target id.
  EXPECT_FALSE(exported.contains("stored_path"));
  EXPECT_FALSE(exported.contains("owner_project_id"));

  payload = prepare_import(payload, id, "imported-copy");
  // ElementsAre demands exactly this one warning: teardown_script was set to an empty string, and
  // clearing that is not reported.
  EXPECT_THAT(import_script_warnings(payload), testing::ElementsAre("setup_script was cleared on import"));
  auto imported = import_project_payload(payload, std::string("imported-copy"));

  // The asset has a new id and the scene follows it.
  auto row = db_conn().query_one("SELECT * FROM media_assets WHERE owner_project_id = 'imported-copy'");
  ASSERT_TRUE(row);
  auto new_asset = *row->text("id");
  EXPECT_NE(new_asset, asset);
  EXPECT_EQ(row->text("stored_path"), (get_assets_dir("imported-copy") / "logo.png").string());
  // Measured from the file, 5 bytes, although the source row said 99. The creation time below is
  // carried over unchanged.
  EXPECT_EQ(row->integer("size_bytes"), 5);
  EXPECT_EQ(row->text("created_at"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(column("imported-copy", "scenes")[1]["asset_id"], new_asset);

  // Render status, thumbnail and scripts do not travel; the rest does.
  EXPECT_EQ(imported.meta.render_status, "idle");
  EXPECT_EQ(imported.meta.thumbnail, std::nullopt);
  EXPECT_EQ(imported.setup_script, std::nullopt);
  EXPECT_EQ(imported.teardown_script, std::nullopt);
  EXPECT_EQ(imported.base_color, "white");
  EXPECT_EQ(imported.meta.created_at, source.meta.created_at);
  EXPECT_EQ(imported.meta.updated_at, source.meta.updated_at);
  EXPECT_EQ(imported.meta.last_render, source.meta.last_render);
  EXPECT_EQ(imported.meta.name, source.meta.name);
  // Blanks only what is meant to differ: meta, both scripts and the card's asset id, which becomes
  // the same "any" on both sides. Whatever else differs makes the comparison fail.
  auto comparable = [&](ProjectData p) {
    p.meta = {};
    p.setup_script = p.teardown_script = std::nullopt;
    for (auto& scene : p.scenes)
      if (auto* c = std::get_if<models::MediaCardSceneModel>(&scene)) c->asset_id = "any";
    return p;
  };
  EXPECT_EQ(comparable(imported), comparable(source));
  EXPECT_EQ(load_timeline_prefs("imported-copy"), prefs);

  // An export made before view settings existed imports with the defaults.
  payload.erase("timeline_prefs");
  payload = prepare_import(payload, id, "older-export");
  // Without a second argument the project id comes from the payload's meta, which prepare_import
  // has set to "older-export".
  import_project_payload(payload);
  EXPECT_EQ(load_timeline_prefs("older-export"), models::TimelinePrefs{});
}

TEST_F(ProjectCopiesTest, AProjectImportedUnderADeletedIdStartsWithDefaultViewSettings) {
  auto id = make_project();
  models::TimelinePrefs prefs;
  prefs.zoom = 3.0;
  prefs.guides = {2.0};
  save_timeline_prefs(id, prefs);
  auto payload = export_project_payload(id);
  // With no view settings in the payload, a zoom of 3.0 after the import could only be a leftover
  // of the deleted project.
  payload.erase("timeline_prefs");

  delete_project(id);
  // Deleting the project must take its view settings along; otherwise the import under the same id
  // would pick them up.
  EXPECT_EQ(count("project_timeline_prefs WHERE project_id = ?", {id}), 0);
  import_project_payload(payload, id);
  EXPECT_EQ(load_timeline_prefs(id), models::TimelinePrefs{});
}

TEST_F(ProjectCopiesTest, ImportKeepsWhereLegacyScenesSat) {
  auto payload = export_project_payload(make_project());
  payload["meta"]["id"] = "legacy";
  // The second scene gives its place as a gap after the previous one, not as a start time.
  payload["scenes"] = {{{"type", "blank"}, {"id", "b1"}, {"duration", 2.0}},
                       {{"type", "blank"}, {"id", "b2"}, {"duration", 2.0}, {"gap_before", 3.0}}};
  import_project_payload(payload);
  auto scenes = column("legacy", "scenes");
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_FALSE(scenes[1].contains("gap_before"));
  ASSERT_TRUE(scenes[1].contains("start"));
  // Scene b1 lasts 2.0, so without the gap b2 would follow at 2.0. A later start shows that the
  // gap was turned into a position and not just dropped.
  EXPECT_GT(scenes[1]["start"].get<double>(), 2.0);
}

TEST_F(ProjectCopiesTest, ImportRefusesBadContentBeforeWritingARow) {
  auto source = make_project();
  add_derived_asset(source, "logo.png");
  // A payload that is valid in every respect, with its file in place. Each case below changes one
  // thing, so the message it gets belongs to that change.
  auto base_payload = prepare_import(export_project_payload(source), source, "target");
  auto assets = get_assets_dir("target");
  fs::create_directories(assets / "folder.png");
  // The link leads to a good file in the same folder and is refused all the same: being a link is
  // enough.
  fs::create_symlink(assets / "logo.png", assets / "link.png");

  // update overwrites the given keys of the first asset record in a copy, so cases don't affect
  // each other. Setting a key to null this way is a different case from removing it, which the
  // next helper does.
  auto with_asset = [&](const json& changes) {
    json p = base_payload;
    p["project_media_assets"][0].update(changes);
    return p;
  };
  auto without = [&](const char* key) {
    json p = base_payload;
    p["project_media_assets"][0].erase(key);
    return p;
  };
  json repeated = base_payload;
  repeated["project_media_assets"].push_back(repeated["project_media_assets"][0]);
  json not_a_list = base_payload;
  not_a_list["project_media_assets"] = json::object();
  json not_objects = base_payload;
  not_objects["project_media_assets"] = json::array({"logo.png"});

  // An empty target means that the id comes from the payload's meta. That is not the same as the
  // last case, where an empty string is given as the id and refused.
  struct Case {
    const char* name;
    json payload;
    std::optional<std::string> target;
    std::string message;
  } cases[] = {
      {"dot", with_asset({{"stored_filename", "."}}), {}, "project media asset filename is unsafe"},
      {"dot dot", with_asset({{"stored_filename", ".."}}), {}, "project media asset filename is unsafe"},
      {"parent", with_asset({{"stored_filename", "../x.png"}}), {}, "project media asset filename is unsafe"},
      {"folder part", with_asset({{"stored_filename", "a/b"}}), {}, "project media asset filename is unsafe"},
      {"backslash", with_asset({{"stored_filename", "a\\b"}}), {}, "project media asset filename is unsafe"},
      {"empty name", with_asset({{"stored_filename", ""}}), {}, "project media asset filename is unsafe"},
      {"a link", with_asset({{"stored_filename", "link.png"}}), {}, "project media asset filename is unsafe"},
      {"a folder", with_asset({{"stored_filename", "folder.png"}}), {},
       "project media asset file is missing: folder.png"},
      {"absent", with_asset({{"stored_filename", "absent.png"}}), {},
       "project media asset file is missing: absent.png"},
      {"id not text", with_asset({{"id", 7}}), {}, "project media asset has invalid id or filename"},
      {"empty id", with_asset({{"id", ""}}), {}, "project media asset has invalid id or filename"},
      {"no filename", without("stored_filename"), {}, "project media asset has invalid id or filename"},
      {"no hash", without("content_hash"), {}, "project media asset is incomplete"},
      {"null tags", with_asset({{"tags", nullptr}}), {}, "project media asset is incomplete"},
      {"repeated id", repeated, {}, "duplicate project media asset id: " + base_payload["project_media_assets"][0]
                                                                              ["id"].get<std::string>()},
      {"not a list", not_a_list, {}, "project_media_assets must be a list of asset records"},
      {"not objects", not_objects, {}, "project_media_assets must be a list of asset records"},
      {"id with a separator", base_payload, std::string("../escape"), "Invalid project id: '../escape'"},
      {"id with a line break", base_payload, std::string("a\nb"), "Invalid project id: 'a\nb'"},
      {"dot dot id", base_payload, std::string(".."), "Invalid project id: '..'"},
      {"empty id", base_payload, std::string(""), "Invalid project id: ''"},
  };
  for (const auto& c : cases) {
    try {
      import_project_payload(c.payload, c.target);
      // A non-fatal failure, so the remaining cases still run. An exception of another type is not
      // caught here and ends the test as failed.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const InvalidInputError& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    // The one project and one asset are the source's. Checking inside the loop ties a stray row to
    // the case that wrote it.
    EXPECT_EQ(count("projects"), 1) << c.name;
    EXPECT_EQ(count("media_assets"), 1) << c.name;
  }
  // Joined to the projects directory, "../escape" would have created a folder beside it.
  EXPECT_FALSE(fs::exists(PROJECTS_DIR().parent_path() / "escape"));

  json invalid = base_payload;
  // A malformed project body is reported as a ValidationError, unlike the asset and id problems
  // above, which are InvalidInputError.
  invalid["meta"].erase("created_at");
  EXPECT_THROW(import_project_payload(invalid), base::ValidationError);

  try {
    // The explicit id wins over "target" in the payload's meta, and the exception names the id
    // that is already taken.
    import_project_payload(base_payload, source);
    ADD_FAILURE() << "an existing id was accepted";
  } catch (const AlreadyExistsError& e) {
    EXPECT_EQ(e.id(), source);
  }
  EXPECT_EQ(count("projects"), 1);
  EXPECT_EQ(count("media_assets"), 1);

  // The sound payload itself imports.
  import_project_payload(base_payload);
  // The source plus the imported "target". This also confirms that the earlier refusals came from
  // the changes made in each case and left nothing that blocks a valid import.
  EXPECT_EQ(count("projects"), 2);
}

}  // namespace
}  // namespace server::projects
