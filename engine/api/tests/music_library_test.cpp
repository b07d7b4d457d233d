// The music library: its store (records, versions, publishing) and its routes
// over a served application, on a real database, real files and ffmpeg.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/process.h"
#include "base/time_text.h"
#include "server/tests/engine_data.h"
#include "server/db.h"
#include "server/music/music_errors.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "api/music.h"
#include "api/music_testing.h"
#include "tessarine_shared/http_app.h"
#include "tessarine_shared/http_error.h"
#include "support/load_wait.h"
#include "tessarine_shared/tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace music = server::music;

// Opens in binary mode, so comparisons are byte for byte. An unreadable path gives "", which means
// that two missing files would compare equal; callers need at least one side known to have
// content.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A short sine WAV made by ffmpeg (parents made).
fs::path make_wav(const fs::path& path, const std::string& seconds = "0.5", int frequency = 440) {
  // ffmpeg does not create missing folders for its output file.
  fs::create_directories(path.parent_path());
  base::ProcessSpec spec;
  // Mono 16-bit samples at 8000 Hz keep the files small: 0.5 seconds is 4000 samples, or 8000
  // bytes of audio. Callers vary the frequency or the length to get files whose bytes differ, and
  // -y replaces an existing file at the path.
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
               "sine=frequency=" + std::to_string(frequency) + ":sample_rate=8000", "-t", seconds, "-c:a",
               "pcm_s16le", path.string()};
  auto result = base::run_process(spec, std::chrono::seconds(60));
  // Must be EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
  // After a failure the path is returned all the same.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return path;
}

// Starts each test from an empty music store. `reset()` is static and callable in mid-test, which
// the table-driven tests use to run each case with the same ids from a clean state.
class MusicTest : public ::testing::Test {
 protected:
  MusicTest() { reset(); }

  // Empty music and project tables, no library folder and no project
  // folders (a capture reads the files a render left in them).
  static void reset() {
    server_tests::data_root();
    auto db = server::get_db();
    // Comes before the DELETEs, which would fail on a database that lacks these tables.
    server::init_db(db);
    db.exec_script("DELETE FROM music_tracks; DELETE FROM music_presets;");
    // The project store keeps its own connection (its file is the same one
    // in the engine, not necessarily in this test binary).
    auto store = server::_get_conn();
    store.exec_script("DELETE FROM music_track_projects; DELETE FROM projects;");
    fs::remove_all(music::MUSIC_DIR());
    fs::remove_all(server::PROJECTS_DIR());
  }

  // Writes the row through the project store's connection and also creates the project's folder.
  // `audio_tracks` is stored as JSON text, the form in which the music code finds a project's
  // audio tracks.
  static void add_project(const std::string& id, const std::string& name, const json& audio_tracks = json::array()) {
    auto db = server::_get_conn();
    db.execute("INSERT INTO projects (id, name, created_at, updated_at, audio_tracks) VALUES (?, ?, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', ?)",
               {id, name, audio_tracks.dump()});
    fs::create_directories(server::PROJECTS_DIR() / id);
  }

  // A library track whose draft file holds a fresh tone.
  static json add_track(const std::string& id, json fields = json::object()) {
    fields["id"] = id;
    // A `file_path` given by the caller is kept and no audio is made for it. `fields` is taken by
    // value, so the caller's object stays unchanged, and the record returned is the stored one
    // with its defaults filled in.
    if (!fields.contains("file_path")) {
      auto draft = make_wav(music::_output_path(id, "draft"));
      fields["file_path"] = draft.string();
    }
    return music::_write(fields);
  }
};

// ---- store ----------------------------------------------------------------

TEST_F(MusicTest, RowsReadBackAsRecords) {
  auto db = server::get_db();
  // Written with plain SQL so the row can hold what the store's own write would not produce. "not
  // json" cannot be parsed and reads as an empty array. "[1]" is valid JSON of the wrong shape, so
  // `arrangement` reads as an empty object. The missing draft path is filled from `file_path`.
  db.execute("INSERT INTO music_tracks (id, file_path, versions, arrangement) VALUES ('old', '/x.wav', 'not json', '[1]')");
  json r = music::_read("old");
  EXPECT_EQ(r["draft_file_path"], "/x.wav");
  EXPECT_EQ(r["versions"], json::array());
  EXPECT_EQ(r["arrangement"], json::object());
  EXPECT_EQ(r["lock_seed"], false);

  // `loop_start` and `linked_project_ids` are dropped on writing, and fields that were not given
  // come back with their defaults. On a first write both timestamps are the same.
  json stored = music::_write({{"id", "t1"}, {"loop_start", 2.0}, {"linked_project_ids", {"p"}}, {"avoid", nullptr}});
  EXPECT_FALSE(stored.contains("loop_start"));
  EXPECT_FALSE(stored.contains("linked_project_ids"));
  EXPECT_EQ(stored["name"], "Untitled Track");
  EXPECT_EQ(stored["bpm"], 120);
  EXPECT_EQ(stored["duration"], 18.0);
  EXPECT_EQ(stored["model"], "facebook/musicgen-stereo-medium");
  EXPECT_EQ(stored["created_at"], stored["updated_at"]);
  EXPECT_TRUE(base::parse_utc_z(stored["updated_at"]).has_value());

  // A try block and not EXPECT_THROW, because the error's kind and text are checked as well as its
  // type.
  try {
    music::_read("gone");
    FAIL();
  } catch (const music::MusicError& e) {
    EXPECT_EQ(e.kind(), music::MusicError::Kind::Missing);
    EXPECT_STREQ(e.what(), "Music track 'gone' not found");
  }
}

TEST_F(MusicTest, TimestampsAndFileNames) {
  // Exactly one day after the epoch, 24 × 3600 = 86400 seconds. The texts below are refused for a
  // missing "Z", a space in place of "T", fractional seconds, and not being a time at all.
  EXPECT_EQ(base::parse_utc_z("1970-01-02T00:00:00Z"), 86400);
  for (const char* bad : {"1970-01-02T00:00:00", "1970-01-02 00:00:00Z", "1970-01-02T00:00:00.5Z", "x"})
    EXPECT_FALSE(base::parse_utc_z(bad).has_value()) << bad;
  // Both the slash and the space become "_", so a stem's name cannot introduce a folder level. The
  // optional third argument is appended after a further dash.
  EXPECT_EQ(music::_stem_output_path("t", "drums/A B").filename(), "t-stem-drums_A_B.wav");
  EXPECT_EQ(music::_stem_output_path("t", "x", "k1").filename(), "t-stem-x-k1.wav");
  // An empty string counts as no path: the blank `mastered_file_path` is passed over, and "/f" is
  // preferred to the draft "/d".
  EXPECT_EQ(music::_active_audio_path({{"mastered_file_path", ""}, {"file_path", "/f"}, {"draft_file_path", "/d"}}),
            "/f");
  EXPECT_EQ(server::projects::get_music_track_active_path("none"), std::nullopt);
}

TEST_F(MusicTest, TheFiftyFirstSnapshotPrunesTheOldestUnlessAnotherTrackNamesIt) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "oldest shared by a copy" : "oldest unshared");
    reset();
    json track = add_track("t");
    // Snapshots change only the JSON in memory; the write after the loop stores all 50 versions at
    // once. That fills the history, so the next snapshot has to drop one.
    for (int i = 0; i < 50; ++i) music::_snapshot_version(track, "generate");
    track = music::_write(track);
    ASSERT_EQ(track["versions"].size(), 50u);
    const std::string oldest = track["versions"][0]["file_path"];
    // The second track must be stored before the 51st snapshot, because it is what keeps the
    // oldest file in use.
    if (shared) music::_write({{"id", "copy"}, {"versions", json::array({track["versions"][0]})}});
    music::_snapshot_version(track, "generate");
    music::_write(track);
    EXPECT_EQ(track["versions"].size(), 50u);
    // The count stays at 50 and the first entry is now the former second one. The dropped entry's
    // file goes with it, unless the other track still names that file.
    EXPECT_NE(track["versions"][0]["file_path"], oldest);
    EXPECT_EQ(fs::exists(oldest), shared);
  }
}

TEST_F(MusicTest, SnapshotNeedsExistingLibraryAudio) {
  json none = {{"id", "a"}};
  music::_snapshot_version(none, "generate");
  // Accepts either no `versions` key or an empty array for a track without audio. The two cases
  // below are stricter and expect no key at all.
  EXPECT_FALSE(none.contains("versions") && !none["versions"].empty());
  // The path lies inside the library, but no file was ever written there.
  json missing = {{"id", "b"}, {"file_path", (music::_ensure_dir() / "gone.wav").string()}};
  music::_snapshot_version(missing, "generate");
  EXPECT_FALSE(missing.contains("versions"));
  // A file outside the library counts as missing: it is never copied in.
  auto outside = make_wav(server_tests::data_root() / "outside.wav");
  json foreign = {{"id", "c"}, {"file_path", outside.string()}};
  music::_snapshot_version(foreign, "generate");
  EXPECT_FALSE(foreign.contains("versions"));
}

TEST_F(MusicTest, UpdateAppliesToTheRowReadAgain) {
  json before_long_step = add_track("t", {{"name", "Before"}});
  json edited = before_long_step;
  edited["name"] = "Edited";
  // Stands for an edit by someone else between the first read and the end of a long job. Writing
  // `before_long_step` back whole would turn the name into "Before" again; `update_track` reads
  // the row anew and changes only what the callback sets, so "Edited" survives.
  music::_write(edited);  // stored while the long step ran
  json stored = music::update_track("t", [](json& r) { r["status"] = "ready"; });
  EXPECT_EQ(stored["status"], "ready");
  EXPECT_EQ(music::_read("t")["name"], "Edited");
  // A track that is gone gives an error and is not created afresh by the update.
  EXPECT_THROW(music::update_track("gone", [](json&) {}), music::MusicError);
}

// One publishing attempt for the audio track a1. `existing_shared` first stores a library track
// "lib", `wav` set to false leaves the render file out, and an empty `expected` means that nothing
// may be published.
struct PublishCase {
  std::string label;
  json audio_tracks;
  std::string scope;
  bool existing_shared = false;
  bool wav = true;
  std::string project = "p1";
  std::optional<std::string> expected;
};

TEST_F(MusicTest, PublishingAProjectRender) {
  // A project's own render gets the id "rm_", project, "_", audio track, so p1 and a1 give
  // "rm_p1_a1". The render goes to the linked track only when the scope is "shared" and that track
  // exists; a link to a vanished track falls back to the project's id.
  const std::vector<PublishCase> cases = {
      {"owned", json::array({{{"id", "a1"}}}), "project", false, true, "p1", "rm_p1_a1"},
      {"shared without music_track_id", json::array({{{"id", "a1"}}}), "shared", false, true, "p1", "rm_p1_a1"},
      {"shared, linked track vanished", json::array({{{"id", "a1"}, {"music_track_id", "gone"}}}), "shared", false,
       true, "p1", "rm_p1_a1"},
      {"shared to the linked track", json::array({{{"id", "a1"}, {"music_track_id", "lib"}}}), "shared", true, true,
       "p1", "lib"},
      {"project scope leaves the shared master", json::array({{{"id", "a1"}, {"music_track_id", "lib"}}}), "project",
       true, true, "p1", "rm_p1_a1"},
      {"missing wav", json::array({{{"id", "a1"}}}), "project", false, false, "p1", std::nullopt},
      {"missing project", json::array({{{"id", "a1"}}}), "project", false, true, "nope", std::nullopt},
      {"missing audio track", json::array({{{"id", "other"}}}), "project", false, true, "p1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    add_project("p1", "Launch", c.audio_tracks);
    if (c.existing_shared) add_track("lib", {{"name", "Shared"}});
    auto wav = server_tests::data_root() / "render.wav";
    // The cases share one path. Without this removal the "missing wav" case would find the render
    // of the case before it.
    fs::remove(wav);
    // 0.75 seconds differs from the 0.5 of the track that add_track makes, so the duration check
    // below can tell the new render from lib's earlier audio.
    if (c.wav) make_wav(wav, "0.75");
    auto id = music::publish_project_audio_render(c.project, "a1", wav, "calm", 7, "project-render", c.scope);
    ASSERT_EQ(id, c.expected);
    if (!id) {
      // A refused publish adds no track; the count is 1 only if the case stored "lib" beforehand.
      EXPECT_TRUE(music::_list_tracks().size() == (c.existing_shared ? 1u : 0u));
      continue;
    }
    json r = music::_read(*id);
    EXPECT_EQ(r["status"], "ready");
    EXPECT_EQ(r["seed"], 7);
    EXPECT_NEAR(r["duration"].get<double>(), 0.75, 0.01);
    // The render is taken over byte for byte, not encoded again.
    EXPECT_EQ(slurp(r["file_path"].get<std::string>()), slurp(wav));
    // Publishing also links the track to the project, both for a new track and for the existing
    // shared one.
    EXPECT_EQ(server::projects::list_projects_for_track(*id), std::vector<std::string>{"p1"});
    if (*id == "rm_p1_a1") {
      EXPECT_EQ(r["name"], "Launch — calm");
      EXPECT_EQ(r["preset_name"], "Project render");
    }
    // Publishing over a shared track first keeps its previous audio as a version. With project
    // scope, the next check shows that the shared track's history stays empty.
    if (c.existing_shared && *id == "lib") EXPECT_EQ(r["versions"].size(), 1u);
    if (c.existing_shared && *id != "lib") EXPECT_EQ(music::_read("lib")["versions"].size(), 0u);
  }
}

TEST_F(MusicTest, PublishingTwiceKeepsTheFirstTakeAsAVersion) {
  // The empty project name is on purpose: the title then falls back to the ids, "p1 — a1", and the
  // mood to "generated".
  add_project("p1", "", json::array({{{"id", "a1"}}}));
  // Different frequencies give the two takes different bytes, so the comparisons at the end can
  // tell which is which.
  auto first = make_wav(server_tests::data_root() / "one.wav", "0.5", 300);
  auto second = make_wav(server_tests::data_root() / "two.wav", "0.5", 600);
  ASSERT_EQ(music::publish_project_audio_render("p1", "a1", first), "rm_p1_a1");
  ASSERT_EQ(music::publish_project_audio_render("p1", "a1", second, std::nullopt, std::nullopt, "promoted-take"),
            "rm_p1_a1");
  json r = music::_read("rm_p1_a1");
  EXPECT_EQ(r["name"], "p1 — a1");
  EXPECT_EQ(r["mood"], "generated");
  ASSERT_EQ(r["versions"].size(), 1u);
  // The version holds the first take, but its source is the label passed with the second publish,
  // the call that replaced it.
  EXPECT_EQ(r["versions"][0]["source"], "promoted-take");
  EXPECT_EQ(slurp(r["versions"][0]["file_path"].get<std::string>()), slurp(first));
  EXPECT_EQ(slurp(r["file_path"].get<std::string>()), slurp(second));
}

// ---- routes ---------------------------------------------------------------

class MusicRoutes : public MusicTest {
 protected:
  MusicRoutes() {
    app_.include_router(api::music_router(music_jobs_), "/api");
    serving_ = std::make_unique<test_support::Serving>(app_);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", serving_->port());
  }

  struct Answer {
    int status = 0;
    json body;
  };
  // A failed connection gives status 0 with a null body. Parsing does not throw, so an answer
  // without JSON, such as an empty 204, yields a discarded value instead of ending the test.
  static Answer answer(const httplib::Result& res) {
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  // The client, waiting for an answer as long as the machine's load needs:
  // a route that copies and probes audio answers in well under a second on
  // a quiet machine and in many seconds beside heavy work.
  httplib::Client& client() {
    // Worked out again for each request, since the machine's load can change during a test.
    const auto limit = qtest::load_stretched(std::chrono::seconds(10));
    client_->set_read_timeout(limit);
    client_->set_write_timeout(limit);
    return *client_;
  }
  Answer get(const std::string& path) { return answer(client().Get(path.c_str())); }
  Answer post(const std::string& path, const json& body = json::object()) {
    return answer(client().Post(path.c_str(), body.dump(), "application/json"));
  }
  Answer put(const std::string& path, const json& body) {
    return answer(client().Put(path.c_str(), body.dump(), "application/json"));
  }
  Answer del(const std::string& path) { return answer(client().Delete(path.c_str())); }
  // The part is named "audio" and its type is always application/octet-stream, so the format the
  // route sees can come only from the file name or the content.
  Answer upload(const std::string& filename, const std::string& content, const std::string& query = "") {
    httplib::MultipartFormDataItems items = {{"audio", content, filename, "application/octet-stream"}};
    return answer(client().Post(("/api/music/upload" + query).c_str(), items));
  }
  static size_t track_count() { return music::_list_tracks().size(); }

  // Declared first so that it is destroyed last, after the client, the server and the application
  // whose router was built with it.
  server::music::music_jobs::MusicJobs music_jobs_;
  tessarine_shared::HttpApp app_{"test", "0"};
  std::unique_ptr<test_support::Serving> serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(MusicRoutes, PresetsAreNeverATrack) {
  // A track with the id "presets" would sit at the same address as the preset list. The list has
  // to win, which the size and the fields below show.
  add_track("presets");
  ASSERT_EQ(post("/api/music/presets", {{"name", "Calm"}, {"bpm", 80}, {"settings", {{"duration", 30}}}}).status, 201);
  auto list = get("/api/music/presets");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["name"], "Calm");
  EXPECT_EQ(list.body[0]["builtin"], false);

  const std::string preset = list.body[0]["id"];
  // The null name falls back to the preset's "Calm", the given bpm of 90 overrides the preset's
  // 80, and the duration of 30 comes from the preset's settings.
  auto made = post("/api/music/presets/" + preset + "/track", {{"name", nullptr}, {"bpm", 90}});
  ASSERT_EQ(made.status, 201);
  EXPECT_EQ(made.body["name"], "Calm");
  EXPECT_EQ(made.body["bpm"], 90);
  EXPECT_EQ(made.body["duration"], 30.0);
  EXPECT_EQ(made.body["preset_name"], "Calm");
  EXPECT_EQ(post("/api/music/presets/nope/track").body["detail"], "Preset not found");
}

TEST_F(MusicRoutes, UploadsKeepTheirBytes) {
  // The content is WAV although it is uploaded as Theme.FLAC. It must be stored unconverted, with
  // the name taken from the file name and the suffix in lower case.
  auto wav = slurp(make_wav(server_tests::data_root() / "in.wav"));
  auto flac = upload("Theme.FLAC", wav);
  ASSERT_EQ(flac.status, 201) << flac.body;
  EXPECT_EQ(flac.body["name"], "Theme");
  EXPECT_EQ(flac.body["genre"], "imported");
  EXPECT_EQ(flac.body["mood"], "imported");
  const std::string path = flac.body["file_path"];
  EXPECT_EQ(fs::path(path).filename(), flac.body["id"].get<std::string>() + "-upload.flac");
  EXPECT_EQ(slurp(path), wav);

  // Without a file name the track gets a default name and a ".wav" suffix. "RIFF...." is not
  // playable audio, which does not stop the import; the duration is simply 0.0.
  auto unnamed = upload("", "RIFF....");
  ASSERT_EQ(unnamed.status, 201);
  EXPECT_EQ(unnamed.body["name"], "Imported Track");
  EXPECT_EQ(fs::path(unnamed.body["file_path"].get<std::string>()).extension(), ".wav");
  EXPECT_EQ(unnamed.body["duration"], 0.0);
  EXPECT_EQ(upload("x.mp3", "data", "?name=Mine").body["name"], "Mine");

  struct Refused {
    std::string filename, content, detail;
  };
  for (const auto& r : std::vector<Refused>{
           {"song.aiff", "data",
            "Unsupported audio format. Import AAC, FLAC, M4A, MKV, MP3, OGG, OPUS, WAV, or WebM audio."},
           {"song.wav", "", "Empty audio upload"}}) {
    // A refused upload, whether for its format or for being empty, must leave no row behind.
    size_t before = track_count();
    auto a = upload(r.filename, r.content);
    EXPECT_EQ(a.status, 400) << r.filename;
    EXPECT_EQ(a.body["detail"], r.detail);
    EXPECT_EQ(track_count(), before);
  }
}

TEST_F(MusicRoutes, ClientIdsMustBeFileNames) {
  add_track("src");
  add_project("p1", "P");
  // Track ids become part of file names in the library, so an id with a path separator is refused
  // both on creating and on copying, with the same message. The count shows that only "src" exists
  // afterwards.
  for (const char* id : {"../x", "a/b"}) {
    SCOPED_TRACE(id);
    const std::string detail = std::string("not a usable file name: ") + id;
    EXPECT_EQ(post("/api/music", {{"id", id}}).body["detail"], detail);
    EXPECT_EQ(post("/api/music/src/copy-to-project", {{"project_id", "p1"}, {"id", id}}).body["detail"], detail);
    EXPECT_EQ(track_count(), 1u);
  }
  // The track does not exist either, so this answer shows that the body is checked before the
  // lookup.
  EXPECT_EQ(post("/api/music/missing/copy-to-project", json::object()).body["detail"], "project_id is required");
}

TEST_F(MusicRoutes, CreateGetPutAndList) {
  auto made = post("/api/music", {{"name", "Mine"}, {"scope", "project"}, {"project_id", "p9"}});
  ASSERT_EQ(made.status, 201);
  const std::string id = made.body["id"];
  EXPECT_EQ(id.size(), 8u);
  // The id in the body is ignored: the address decides which track is changed. The name is not
  // mentioned and stays as it was.
  auto put_answer = put("/api/music/" + id, {{"mood", "dark"}, {"id", "other"}});
  ASSERT_EQ(put_answer.status, 200);
  EXPECT_EQ(put_answer.body["id"], id);
  EXPECT_EQ(put_answer.body["name"], "Mine");
  EXPECT_EQ(put_answer.body["mood"], "dark");
  // Every project-store connection back-fills links from project-scoped
  // tracks, so a track made for p9 reads as linked to it.
  EXPECT_EQ(put_answer.body["linked_project_ids"], json::array({"p9"}));
  EXPECT_EQ(get("/api/music?scope=project&project_id=p9").body.size(), 1u);
  EXPECT_EQ(get("/api/music?scope=library").body.size(), 0u);
  EXPECT_EQ(get("/api/music/zzz").body["detail"], "Music track 'zzz' not found");

  // The listing is written from the rows directly: it must read like each record.
  auto db = server::get_db();
  // A row full of awkward values: non-ASCII letters and quotes in the name, versions that are not
  // JSON, stems with a leading space, an arrangement of the wrong shape and a bpm that is text.
  // The listing must render each of them just as reading the single record does.
  db.execute(
      "INSERT INTO music_tracks (id, name, file_path, versions, stems, arrangement, lock_seed, updated_at, bpm) "
      "VALUES ('old', 'Ünïcode \"q\"', '/x.wav', 'not json', ' [{\"id\": 1}]', '[1]', 1, '2000-01-01T00:00:00Z', "
      "'fast')");
  db.execute("UPDATE music_tracks SET scope = 'library'");
  auto list = get("/api/music");
  ASSERT_EQ(list.body.size(), 2u);
  EXPECT_EQ(list.body[0], get("/api/music/" + id).body);
  // The row dated 2000 comes second, after the track made in this test.
  EXPECT_EQ(list.body[1], get("/api/music/old").body);
  EXPECT_EQ(list.body[1]["draft_file_path"], "/x.wav");
  EXPECT_EQ(list.body[1]["stems"], json::parse("[{\"id\": 1}]"));
}

TEST_F(MusicRoutes, DeletingALinkedTrackAndItsCopies) {
  add_project("p1", "Launch");
  json src = add_track("src");
  const std::string file = src["file_path"];
  ASSERT_EQ(post("/api/music/src/projects/p1").status, 201);
  auto copy = post("/api/music/src/copy-to-project", {{"project_id", "p1"}});
  ASSERT_EQ(copy.status, 201);
  EXPECT_EQ(copy.body["name"], "Untitled Track copy");
  EXPECT_EQ(copy.body["source_track_id"], "src");
  const std::string copy_id = copy.body["id"];

  // Without force, a linked track is kept and the answer names the projects that use it, so the
  // caller can show them.
  auto refused = del("/api/music/src");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["detail"]["linked_projects"],
            json::array({{{"id", "p1"}, {"name", "Launch"}, {"rendering", false}}}));
  EXPECT_TRUE(fs::exists(file));

  // The copy names the source's file: deleting it keeps the file.
  server::projects::link_track_to_project(copy_id, "p1");
  EXPECT_EQ(del("/api/music/" + copy_id + "?force=true").status, 204);
  EXPECT_TRUE(fs::exists(file));
  // With the copy gone, nothing else names the file, and this deletion removes it. The order of
  // the two deletions is what the test depends on.
  EXPECT_EQ(del("/api/music/src?force=true").status, 204);
  EXPECT_FALSE(fs::exists(file));
  // The link outlives the track in the project store, while the route answers 404 because it looks
  // for the track first.
  EXPECT_EQ(server::projects::list_projects_for_track("src"), std::vector<std::string>{"p1"});
  EXPECT_EQ(get("/api/music/src/projects").status, 404);
}

// Deleting a track or one of its versions removes a file only when no other
// track names it, wherever that track names it.
TEST_F(MusicRoutes, DeletesLeaveFilesOtherTracksName) {
  struct Case {
    std::string label;
    std::function<json(const std::string&)> other;  // the other track, naming the file
  };
  // Each function builds a second track that names the file in one particular place, or returns
  // null for no second track. The id is added later, in the loop.
  const std::vector<Case> cases = {
      {"nobody else", [](const std::string&) { return json(nullptr); }},
      {"as its audio", [](const std::string& f) { return json{{"file_path", f}}; }},
      {"as a stem", [](const std::string& f) { return json{{"stems", {{{"id", "s"}, {"file_path", f}}}}}; }},
      {"as a stem alternate",
       [](const std::string& f) {
         // The stem itself has no file here; only the alternate nested inside it names one, so a
         // search that stops at the stems would miss it.
         return json{{"stems", {{{"id", "s"}, {"alternates", {{{"id", "a"}, {"file_path", f}}}}}}}};
       }},
      {"as a version", [](const std::string& f) { return json{{"versions", {{{"id", "v"}, {"draft_file_path", f}}}}}; }},
  };
  // The first pass deletes the whole track and watches its own audio file; the second deletes one
  // version and watches that version's file.
  for (bool whole_track : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (whole_track ? " / track delete" : " / version delete"));
      reset();
      json track = add_track("t");
      music::_snapshot_version(track, "generate");
      track = music::_write(track);
      const std::string file =
          whole_track ? track["file_path"].get<std::string>() : track["versions"][0]["file_path"].get<std::string>();
      json other = c.other(file);
      if (!other.is_null()) {
        other["id"] = "other";
        music::_write(other);
      }
      auto answer = whole_track ? del("/api/music/t")
                                : del("/api/music/t/versions/" + track["versions"][0]["id"].get<std::string>());
      ASSERT_EQ(answer.status, 204);
      // The file must survive exactly when the second track exists, so both a wrongly deleted and
      // a wrongly kept file fail here.
      EXPECT_EQ(fs::exists(file), !other.is_null());
    }
  }
}

TEST_F(MusicRoutes, PathsOutsideTheLibraryAreNeverDeleted) {
  auto outside = make_wav(server_tests::data_root() / "precious.wav");
  add_track("t");
  json version = {{"id", "v1"}, {"file_path", outside.string()}, {"draft_file_path", outside.string()}};
  // The update accepts paths outside the library and stores them. The limit applies when the files
  // are used: restoring treats such a file as missing, and the deletions remove the entry or the
  // row but leave the file alone.
  ASSERT_EQ(put("/api/music/t", {{"mastered_file_path", outside.string()}, {"versions", {version}}}).status, 200);
  EXPECT_EQ(post("/api/music/t/versions/v1/restore").body["detail"], "Version audio file is missing");
  EXPECT_EQ(del("/api/music/t/versions/v1").status, 204);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(del("/api/music/t").status, 204);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(MusicRoutes, RestoringAVersionTwice) {
  json track = add_track("t");
  music::_snapshot_version(track, "generate");
  music::_write(track);
  const std::string version = track["versions"][0]["id"];
  const std::string original = slurp(track["file_path"].get<std::string>());
  // Overwrites the draft at the same path, so the track's current audio now differs from the
  // version taken above while its record stays the same.
  make_wav(music::_output_path("t", "draft"), "0.5", 900);  // a newer take

  // Each restore first keeps the current audio as a "pre_restore" version, so the history grows
  // from 1 to 2 and then to 3. The second round also shows that restoring does not use up the
  // version's own file.
  for (size_t expected_versions : {2u, 3u}) {
    auto restored = post("/api/music/t/versions/" + version + "/restore");
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.body["versions"].size(), expected_versions);
    EXPECT_EQ(restored.body["versions"].back()["source"], "pre_restore");
    EXPECT_EQ(slurp(restored.body["file_path"].get<std::string>()), original);
    EXPECT_EQ(restored.body["status"], "ready");
  }
  EXPECT_EQ(post("/api/music/t/versions/nope/restore").body["detail"], "Version not found");
  EXPECT_EQ(del("/api/music/t/versions/nope").body["detail"], "Version not found");
}

// A forced delete answered while a restore is between its read and its
// write wins: the restore answers 404, brings no row back and leaves none of
// the track's files behind.
TEST_F(MusicRoutes, AForcedDeleteDuringARestoreIsNotUndone) {
  json track = add_track("t");
  music::_snapshot_version(track, "generate");
  music::_write(track);
  const std::string version = track["versions"][0]["id"];
  long deleted = 0;
  // Clears the hook in its destructor, so it is also removed when an ASSERT leaves the test early
  // and cannot fire in a later test.
  struct Hold {
    explicit Hold(std::function<void()> hook) { api::music_testing::set_before_restore_write(std::move(hook)); }
    ~Hold() { api::music_testing::set_before_restore_write(nullptr); }
  } hold([&] {
    // Sends the deletion through a separate HTTP call, because the fixture's own client is still
    // waiting for the answer to the restore.
    base::HttpRequest r;
    r.method = "DELETE";
    r.url = "http://127.0.0.1:" + std::to_string(serving_->port()) + "/api/music/t?force=true";
    deleted = base::http_request(r).status;
  });

  auto restored = post("/api/music/t/versions/" + version + "/restore");
  // The value starts at 0, so 204 proves both that the hook ran during the restore and that the
  // deletion succeeded.
  EXPECT_EQ(deleted, 204);
  EXPECT_EQ(restored.status, 404) << restored.body;
  EXPECT_EQ(restored.body["detail"], "Music track 't' not found");
  EXPECT_EQ(music::find_track("t"), std::nullopt);
  std::vector<std::string> left;
  // The draft, the version and whatever the restore had copied must all be gone, so the folder
  // itself remains but is empty.
  for (const auto& entry : fs::directory_iterator(music::MUSIC_DIR())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(MusicRoutes, RestoringTheOldestOfAFullHistory) {
  json track = add_track("t");
  // Fills the history to its limit. The snapshot taken before a restore then pushes out the oldest
  // version, which is the very one being restored, so its audio must still reach the track.
  for (size_t i = 0; i < music::MAX_VERSIONS; ++i) music::_snapshot_version(track, "generate");
  music::_write(track);
  auto restored = post("/api/music/t/versions/" + track["versions"][0]["id"].get<std::string>() + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // One version was added and one dropped, so the history stays at its limit.
  EXPECT_EQ(restored.body["versions"].size(), music::MAX_VERSIONS);
  EXPECT_TRUE(fs::exists(restored.body["file_path"].get<std::string>()));
}

TEST_F(MusicRoutes, DuplicatingAMasteredTrack) {
  json track = add_track("t", {{"name", "Song"}});
  auto master = make_wav(music::_output_path("t", "master"), "0.5", 1200);
  track["mastered_file_path"] = master.string();
  // The master is now the active audio, while the draft remains a separate file with a different
  // tone. The comparisons below can therefore tell which of the two was duplicated.
  track["file_path"] = master.string();
  music::_snapshot_version(track, "pre_master");
  music::_write(track);
  auto dup = post("/api/music/t/duplicate");
  ASSERT_EQ(dup.status, 201);
  EXPECT_EQ(dup.body["name"], "Song (copy)");
  // The history is not carried over, although the original was given a version just above.
  EXPECT_EQ(dup.body["versions"], json::array());
  // The duplicate's draft path is the same as its active file, which holds the master's bytes and
  // not those of the original draft.
  EXPECT_EQ(dup.body["draft_file_path"], dup.body["file_path"]);
  EXPECT_NE(dup.body["mastered_file_path"], master.string());
  EXPECT_EQ(slurp(dup.body["file_path"].get<std::string>()), slurp(master));
  EXPECT_EQ(slurp(dup.body["mastered_file_path"].get<std::string>()), slurp(master));
}

TEST_F(MusicRoutes, CapturingARendersMusic) {
  // a1 and a2 are generated and so candidates for capture. a3 comes from a file and must appear
  // neither as captured nor as skipped.
  add_project("p1", "Launch",
              json::array({{{"id", "a1"}, {"source", "generated"}, {"mood", "bright"}},
                           {{"id", "a2"}, {"source", "generated"}},
                           {{"id", "a3"}, {"source", "file"}}}));
  auto none = post("/api/music/capture-render/p1");
  ASSERT_EQ(none.status, 201);
  EXPECT_EQ(none.body["captured"], json::array());
  // Nothing has been rendered yet, so the background bed and both generated tracks are reported as
  // skipped, and the request still succeeds.
  EXPECT_EQ(none.body["skipped"], json::array({"bed", "a1", "a2"}));

  auto work = server::PROJECTS_DIR() / "p1" / "work";
  // The render's file names decide what is captured: generated_music.wav is the bed, and
  // music_a1.wav belongs to the audio track a1. a2 gets no file and stays skipped.
  make_wav(work / "generated_music.wav");
  make_wav(work / "music_a1.wav", "0.25");
  // Capturing again must update the same two tracks, since their ids derive from the project and
  // the audio track. The count after the loop is therefore 2, not 4.
  for (int round = 0; round < 2; ++round) {
    auto got = post("/api/music/capture-render/p1");
    ASSERT_EQ(got.status, 201);
    ASSERT_EQ(got.body["captured"].size(), 2u);
    EXPECT_EQ(got.body["captured"][0]["id"], "rm_p1_bed");
    EXPECT_EQ(got.body["captured"][0]["prompt"], "Rendered background music for Launch");
    EXPECT_EQ(got.body["captured"][1]["name"], "Launch — bright");
    EXPECT_NEAR(got.body["captured"][1]["duration"].get<double>(), 0.25, 0.01);
    EXPECT_EQ(got.body["skipped"], json::array({"a2"}));
  }
  EXPECT_EQ(track_count(), 2u);
  EXPECT_EQ(server::projects::list_projects_for_track("rm_p1_a1"), std::vector<std::string>{"p1"});
  EXPECT_EQ(post("/api/music/capture-render/nope").body["detail"], "Project not found");
}

TEST_F(MusicRoutes, LinkingAndUnlinking) {
  add_track("t");
  // The project's audio track names "t" as its music, a reference apart from the link that the
  // route makes.
  add_project("p1", "P", json::array({{{"id", "a1"}, {"music_track_id", "t"}}}));
  auto linked = post("/api/music/t/projects/p1");
  EXPECT_EQ(linked.body, json({{"status", "linked"}, {"track_id", "t"}, {"project_id", "p1"}}));
  EXPECT_EQ(get("/api/music/t").body["linked_project_ids"], json::array({"p1"}));
  // The listing must show the link just as the single record does.
  EXPECT_EQ(get("/api/music").body[0]["linked_project_ids"], json::array({"p1"}));
  EXPECT_EQ(del("/api/music/t/projects/p1").status, 204);
  EXPECT_EQ(get("/api/music/t").body["linked_project_ids"], json::array());
  // Unlinking also removes the audio track that used this music from the project, not just the
  // link.
  EXPECT_EQ(server::projects::load_project("p1").audio_tracks.size(), 0u);
  // Removing a link that does not exist still answers 204, even when neither the track nor the
  // project is known.
  EXPECT_EQ(del("/api/music/none/projects/none").status, 204);
}

}  // namespace
