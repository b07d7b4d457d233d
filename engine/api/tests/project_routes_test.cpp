// The project routes over a served application behind the API gate, with the
// auth stand-in answering for the tokens and real ffmpeg media.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth_standin.h"
#include "base/env.h"
#include "base/process.h"
#include "server/tests/engine_data.h"
#include "http_answer.h"
#include "api/auth_gate.h"
#include "server/auth.h"
#include "pellowin_core/settings.h"
#include "server/db.h"
#include "server/project_copies.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "api/projects.h"
#include "tessarine_shared/http_app.h"
#include "support/temp_dir.h"
#include "support/process_env.h"
#include "tessarine_shared/tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kAdmin = "tok-admin";
const std::string kUser = "tok-user";

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string project_routes_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs ffmpeg with `args` after "-v error -y"; the test fails when it does.
void project_routes_ffmpeg(const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // The limit of 60 seconds keeps a stuck encode from hanging the whole run.
  auto result = base::run_process(spec, std::chrono::seconds(60));
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

// A one-second 320x180 H.264 video.
void make_video(const fs::path& path) {
  // The project folder may not exist yet, and ffmpeg does not create missing folders for its
  // output.
  fs::create_directories(path.parent_path());
  project_routes_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=10", "-t", "1", "-pix_fmt", "yuv420p", path.string()});
}

// A Matroska master with FLAC audio, or with video alone.
void make_master(const fs::path& path, bool with_audio) {
  // Both inputs are generated and have no end of their own, so -t 1 is what stops the encode.
  // Without audio the file has a single FFV1 stream, which gives the extraction route nothing to
  // extract.
  fs::create_directories(path.parent_path());
  if (with_audio)
    project_routes_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
            "-t", "1", "-c:v", "ffv1", "-c:a", "flac", path.string()});
  else
    project_routes_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-t", "1", "-c:v", "ffv1", path.string()});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before tests compare them
  // with a literal list. A missing folder gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

// Serves the project routes on a local port behind the auth gate and talks to them through a real
// HTTP client. Each test starts from an empty project table, queue and projects folder. Tests then
// check the answer, the store and the files on disk against each other.
class ProjectRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_tests::data_root();
    standin_ = std::make_unique<e2e::AuthStandin>(json{
        {kAdmin, e2e::standin_user("boss", {{"tier", "admin"}})},
        {kUser, e2e::standin_user("pat")},
    });
    base::env::set_overlay("QUORVANE_AUTH_SERVER", standin_->url());
    {
      // The handle lives only inside this block, so it is released before the server starts taking
      // requests.
      auto db = server::_get_conn();
      db.exec_script("DELETE FROM projects;");
    }
    {
      auto db = server::get_db();
      // Jobs left by an earlier test would shift the positions and counts that the variation tests
      // expect.
      db.exec_script("DELETE FROM render_jobs; DELETE FROM render_queue_settings; DELETE FROM queue_state;");
    }
    std::error_code ec;
    // The error code makes a folder that is not there yet no failure. It is created again so that
    // the tests can write beside the projects.
    fs::remove_all(server::PROJECTS_DIR(), ec);
    fs::create_directories(server::PROJECTS_DIR());
    const tessarine_shared::Gate gate = api::require_auth_or_ticket;
    // The gate is passed with the router, so it runs in front of these routes and a request
    // without a valid token ends in 401.
    app_.include_router(api::projects_router(queue_), "/api", gate);
    // Serving starts only after the routes are registered, and the client needs the port that this
    // object has picked.
    serving_ = std::make_unique<test_support::Serving>(app_);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", serving_->port());
    // Some requests run ffmpeg before they answer, such as a listing that cuts a thumbnail or the
    // first request for master audio, so the wait is generous.
    client_->set_read_timeout(60);
  }
  void TearDown() override {
    client_.reset();
    serving_.reset();
  }

  using Answer = api_tests::Answer;
  static Answer answer(const httplib::Result& res) { return api_tests::answer(res); }
  // `extra` is taken by value, so further headers such as Range can be combined with the token
  // without changing the caller's copy.
  static httplib::Headers auth(const std::string& token = kAdmin, httplib::Headers extra = {}) {
    extra.emplace("Authorization", "Bearer " + token);
    return extra;
  }
  // Passing {} as the headers sends the request with no token at all.
  Answer get(const std::string& target, const httplib::Headers& headers = auth()) {
    return answer(client_->Get(target.c_str(), headers));
  }
  Answer send(const std::string& method, const std::string& target, const json& body) {
    // A JSON string is sent as raw text, not quoted, which lets a caller send a body that is not
    // JSON. Other values are serialised.
    const std::string text = body.is_string() ? body.get<std::string>() : body.dump();
    if (method == "POST") return answer(client_->Post(target.c_str(), auth(), text, "application/json"));
    if (method == "PUT") return answer(client_->Put(target.c_str(), auth(), text, "application/json"));
    if (method == "PATCH") return answer(client_->Patch(target.c_str(), auth(), text, "application/json"));
    // A method that is not POST, PUT or PATCH ends up here as a DELETE, and its body is not sent.
    return answer(client_->Delete(target.c_str(), auth()));
  }
  Answer upload(const std::string& project_id, const std::string& filename, const std::string& content) {
    // The part must be named "file", the field the upload route reads. The generic content type
    // leaves the file name as the only hint of what it holds.
    httplib::MultipartFormDataItems items = {{"file", content, filename, "application/octet-stream"}};
    return answer(client_->Post(("/api/projects/" + project_id + "/assets").c_str(), auth(), items));
  }

  // A new project through the route; returns its id.
  std::string create(const std::string& name) {
    auto created = send("POST", "/api/projects", {{"name", name}});
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
    // form.
    EXPECT_EQ(created.status, 201) << created.text;
    return created.body["meta"]["id"].get<std::string>();
  }
  static fs::path dir_of(const std::string& id) { return server::PROJECTS_DIR() / id; }

  std::unique_ptr<e2e::AuthStandin> standin_;
  server::queue_runtime::QueueRuntime queue_;
  tessarine_shared::HttpApp app_{"test", "0"};
  std::unique_ptr<test_support::Serving> serving_;
  std::unique_ptr<httplib::Client> client_;
};

// Keeps the order of the list, which the test on the thumbnail back-fill relies on when it looks
// at the first entry.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(item["meta"]["id"].get<std::string>());
  return ids;
}

TEST_F(ProjectRoutes, ListingHidesFixturesUnlessAnAdministratorAsks) {
  const std::string plain = create("Launch");
  // create() sends nothing but a name, so the name is all that can mark this project as a fixture.
  const std::string fixture = create("Fixture demo");

  struct Case {
    std::string token, query;
    bool fixtures_shown;
  };
  // An ordinary user who asks for fixtures still gets 200 and a list. The flag is ignored rather
  // than refused.
  for (const auto& c : std::vector<Case>{{kAdmin, "?include_fixtures=true", true},
                                         {kAdmin, "", false},
                                         {kAdmin, "?include_fixtures=false", false},
                                         {kUser, "?include_fixtures=true", false}}) {
    auto list = get("/api/projects" + c.query, auth(c.token));
    ASSERT_EQ(list.status, 200) << c.token << c.query << list.text;
    std::set<std::string> ids;
    for (const auto& id : ids_of(list.body)) ids.insert(id);
    EXPECT_TRUE(ids.count(plain)) << c.token << c.query;
    EXPECT_EQ(ids.count(fixture) == 1, c.fixtures_shown) << c.token << c.query;
    for (const auto& item : list.body) EXPECT_EQ(item["scenes"], json::array()) << "the list never loads scenes";
  }

  // A value that is not a boolean is a 422, not a silent false.
  EXPECT_EQ(get("/api/projects?include_fixtures=maybe").status, 422);
  // The ticket is for the administrator, so the 401 comes from the kind of credential and not from
  // the user's tier.
  const std::string ticket = server::mint_ticket({"boss"});
  EXPECT_EQ(get("/api/projects?ticket=" + ticket, {}).status, 401) << "a ticket alone does not list";
}

TEST_F(ProjectRoutes, ListingCutsAThumbnailOnceForAFinishedProject) {
  const std::string done = create("Finished");
  const std::string kept = create("Has its own thumbnail");
  const std::string newest = create("Newest");
  // Both projects have a finished video, so the only difference between them is the thumbnail.jpg
  // that one already has.
  make_video(dir_of(done) / "output.mp4");
  make_video(dir_of(kept) / "output.mp4");
  std::ofstream(dir_of(kept) / "thumbnail.jpg") << "made elsewhere";
  {
    auto db = server::_get_conn();
    // The old date puts both below "Newest", so a later move to the top can be seen. The status
    // 'done' is what makes them count as finished.
    db.execute("UPDATE projects SET render_status = 'done', updated_at = '2020-01-01T00:00:00+00:00' WHERE id IN (?, ?)",
               {done, kept});
  }

  auto first = get("/api/projects");
  ASSERT_EQ(first.status, 200);
  std::map<std::string, json> by_id;
  for (const auto& item : first.body) by_id[item["meta"]["id"]] = item["meta"];
  // The listing that cuts the thumbnail already reports it, so the client needs no second request.
  EXPECT_EQ(by_id[done]["thumbnail"], "/projects/" + done + "/thumbnail");
  EXPECT_TRUE(by_id[kept]["thumbnail"].is_null()) << "an existing thumbnail.jpg is left alone";
  EXPECT_EQ(project_routes_read_file(dir_of(kept) / "thumbnail.jpg"), "made elsewhere");

  // A JPEG 640 pixels wide, no temporary file left beside it.
  base::ProcessSpec probe;
  probe.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width",
                "-of", "default=noprint_wrappers=1:nokey=1", (dir_of(done) / "thumbnail.jpg").string()};
  // The source is 320 pixels wide, so 640 shows that the picture was scaled to a fixed width and
  // not copied at its own size.
  EXPECT_EQ(base::run_process(probe).output, "640\n");
  EXPECT_EQ(names_in(dir_of(done)), (std::vector<std::string>{"assets", "output.mp4", "thumbnail.jpg"}));

  auto next = get("/api/projects");
  ASSERT_EQ(next.status, 200);
  // The first listing ran before this one, and its write refreshed updated_at, replacing the date
  // from 2020.
  EXPECT_EQ(ids_of(next.body).front(), done) << "the back-fill's status write moved it to the top";
  EXPECT_FALSE(next.body[0]["meta"]["last_render"].is_null());
  EXPECT_NE(std::find(ids_of(next.body).begin(), ids_of(next.body).end(), newest), ids_of(next.body).end());
}

TEST_F(ProjectRoutes, OneProjectIsCreatedReadAndDeleted) {
  // The body has no name, which a new project requires.
  auto bad = send("POST", "/api/projects", json::object());
  EXPECT_EQ(bad.status, 422);
  const std::string id = create("Launch");
  EXPECT_TRUE(fs::is_directory(dir_of(id) / "assets"));
  auto read = get("/api/projects/" + id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body["meta"]["name"], "Launch");
  EXPECT_EQ(get("/api/projects/" + id + "/resolved-brand").status, 200);

  EXPECT_EQ(send("DELETE", "/api/projects/" + id, nullptr).status, 204);
  EXPECT_FALSE(fs::exists(dir_of(id)));
  // Routes that read, write and delete must all give the same answer for a project that is gone.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/projects/" + id},
           {"GET", "/api/projects/" + id + "/resolved-brand"},
           {"DELETE", "/api/projects/" + id},
           {"PUT", "/api/projects/" + id},
           {"PATCH", "/api/projects/" + id + "/review-status"},
           {"GET", "/api/projects/" + id + "/assets"},
       }) {
    // PATCH gets a valid body because an empty object is a 422 of its own on that route, which
    // could hide the 404 under test.
    auto a = method == "GET" ? get(target) : send(method, target, method == "PATCH" ? json{{"note", "x"}} : json::object());
    EXPECT_EQ(a.status, 404) << method << " " << target;
    EXPECT_EQ(a.body["detail"], "Project not found") << method << " " << target;
  }
  // The router refuses an id that is a path step before any handler runs.
  EXPECT_EQ(get("/api/projects/..%2Fx").status, 404);
}

TEST_F(ProjectRoutes, SavingEmptyScenesOverScenesIsRefused) {
  const json scene = {{"id", "s1"}, {"type", "talking_head"}, {"text", "Hello there"}};
  struct Case {
    bool start_with_scene;
    json body;
    int status;
    size_t scenes_after;
  };
  // An empty list over existing scenes is a 400 unless allow_empty_scenes says it is meant. A
  // project that has no scenes loses nothing, so it needs no flag. The last case leaves scenes
  // alone but names the group member "nowhere", which does not exist.
  const std::vector<Case> cases = {
      {true, {{"scenes", json::array()}}, 400, 1},
      {true, {{"scenes", json::array()}, {"allow_empty_scenes", true}}, 200, 0},
      {false, {{"scenes", json::array()}}, 200, 0},
      {true, {{"groups", {{{"id", "g1"}, {"member_ids", {"s1", "nowhere"}}}}}}, 422, 1},
  };
  for (const auto& c : cases) {
    const std::string id = create("Save case");
    // The starting scene goes in through the route itself, so the case runs against a properly
    // saved project.
    if (c.start_with_scene) ASSERT_EQ(send("PUT", "/api/projects/" + id, {{"scenes", {scene}}}).status, 200);
    auto saved = send("PUT", "/api/projects/" + id, c.body);
    EXPECT_EQ(saved.status, c.status) << c.body << saved.text;
    if (c.status == 400)
      EXPECT_EQ(saved.body["detail"], "Refusing to overwrite non-empty scenes with an empty list. This is likely a bug.");
    // This rule spans several fields, so its detail is a plain sentence and not the list of field
    // errors that a bad item gives.
    if (c.status == 422) EXPECT_TRUE(saved.body["detail"].is_string()) << saved.text;
    // Read from the store and not from the answer, so a refusal that had already written something
    // would be caught.
    EXPECT_EQ(server::projects::load_project(id).scenes.size(), c.scenes_after) << c.body;
    EXPECT_TRUE(server::projects::load_project(id).groups.empty()) << c.body;
  }
}

// An id becomes a file or folder name of every render: one that cannot (a
// separator, "..", a control character, longer than a name may be) is
// refused at the save, naming the field, instead of failing every render.
TEST_F(ProjectRoutes, ItemIdsThatCannotNameAFileAreRefusedAtTheSave) {
  const std::string id = create("Ids");
  const json scene = {{"id", "s1"}, {"type", "talking_head"}, {"text", "Hello there"}};
  ASSERT_EQ(send("PUT", "/api/projects/" + id, {{"scenes", {scene}}}).status, 200);
  // Builds an item that is valid for its list in all but the id, so a 422 can only be about the
  // id.
  const auto item = [&](const std::string& list, const std::string& item_id) -> json {
    if (list == "scenes") return {{"id", item_id}, {"type", "talking_head"}, {"text", "Hi"}};
    if (list == "effects_tracks")
      return {{"id", item_id}, {"start", 0.0}, {"duration", 2.0}, {"kind", "voiceover"}, {"text", "Hi"}};
    return {{"id", item_id}, {"source", "generated"}, {"prompt", "calm"}};
  };
  for (const std::string list : {"scenes", "effects_tracks", "audio_tracks"}) {
    // 300 characters is over the limit of 200 checked below. The backslash and the newline are
    // refused along with the slash and "..", and so is an empty id.
    for (const std::string bad : {std::string("a/b"), std::string(".."), std::string(300, 'x'), std::string("a\nb"),
                                  std::string("a\\b"), std::string()}) {
      // Second in its list, after a good one: the index is named too.
      auto saved = send("PUT", "/api/projects/" + id, {{list, {item(list, "ok1"), item(list, bad)}}});
      EXPECT_EQ(saved.status, 422) << list << " " << bad << " " << saved.text;
      ASSERT_TRUE(saved.body["detail"].is_array()) << saved.text;
      EXPECT_EQ(saved.body["detail"][0]["type"], "value_error");
      // The good item is at index 0 and the bad one at index 1, so the location must read body,
      // list, 1, id.
      EXPECT_EQ(saved.body["detail"][0]["loc"], json({"body", list, 1, "id"})) << saved.text;
      EXPECT_EQ(saved.body["detail"][0]["input"], bad);
    }
  }
  // The good items "ok1" must be missing as well: one bad id refuses the whole save, not just its
  // own item.
  const auto stored = server::projects::load_project(id);
  ASSERT_EQ(stored.scenes.size(), 1u);
  EXPECT_EQ(server::models::scene_id(stored.scenes[0]), "s1");
  EXPECT_TRUE(stored.effects_tracks.empty());
  EXPECT_TRUE(stored.audio_tracks.empty());
  // The longest name the render can use is saved.
  const std::string longest(200, 'x');
  // 200 characters is the upper edge and is accepted. This save also replaces s1.
  EXPECT_EQ(send("PUT", "/api/projects/" + id, {{"scenes", {item("scenes", longest)}}}).status, 200);
  EXPECT_EQ(server::models::scene_id(server::projects::load_project(id).scenes[0]), longest);
}

// A confined engine saves no scene or audio track whose render would read a
// file outside its allowed folders: the 422 names the field, and nothing is
// stored. Its own assets (by full path or bare name) and the data folder
// stay open, and a local engine keeps the user's own paths.
TEST_F(ProjectRoutes, AConfinedEngineRefusesMediaOutsideItsFoldersAtTheSave) {
  const std::string id = create("Confined");
  // Uploaded before the engine is confined, so that the cases have a file of the project's own to
  // name.
  ASSERT_EQ(upload(id, "intro.png", "png").status, 201);
  const fs::path own = dir_of(id) / "assets" / "intro.png";
  qtest::TempDir outside;
  const fs::path picture = outside.path() / "secret.png";
  // The file really exists, so its refusal is about where it lies and not about a missing file.
  std::ofstream(picture) << "secret";
  const auto card = [](const std::string& path) {
    return json{{"id", "m1"}, {"type", "media_card"}, {"path", path}, {"duration", 2.0}};
  };
  const auto screen = [](const std::string& name) { return json{{"id", "s1"}, {"type", "screen"}, {"screenshot", name}}; };
  const auto track = [](const std::string& source) { return json{{"id", "t1"}, {"source", source}}; };
  struct Case {
    std::string list;
    json item;
    std::string field;  // the field refused, or "" for a save that passes
  };
  // No such file is created, yet the save passes: the check is on the folder, not on whether the
  // file is there.
  const std::string bed = (server::DB_PATH().parent_path() / "music" / "bed.wav").string();
  // The cases run in order on one project. The last accepted ones, the card "intro.png" and the
  // track at `bed`, are what the store must still hold after the refusals that follow.
  const std::vector<Case> cases = {
      {"scenes", card(own.string()), ""},
      {"scenes", card("intro.png"), ""},
      {"audio_tracks", track("generated"), ""},
      {"audio_tracks", track(bed), ""},
      {"scenes", card("/etc/hostname"), "path"},
      {"scenes", card("../../../quorvane.db"), "path"},
      {"scenes", card(picture.string()), "path"},
      {"scenes", screen("../../../../../../../../etc/hostname"), "screenshot"},
      {"audio_tracks", track(picture.string()), "source"},
  };
  // Confined by the exposure alone: no browse roots are configured.
  auto db = server::get_db();
  // Settings are stored in the database, and SetUp does not reset them, so they are kept here and
  // put back at the end.
  const nlohmann::ordered_json saved_settings = pellowin_core::load_settings(db);
  nlohmann::ordered_json settings = saved_settings;
  // With no browse roots, no extra folder is open that could let one of the refused paths through.
  settings["assets"]["browse_roots"] = "";
  pellowin_core::save_settings(db, settings);
  qtest::SavedProcessEnv restored;
  ::setenv("QUORVANE_HOSTED", "1", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.dump());
    auto saved = send("PUT", "/api/projects/" + id, {{c.list, {c.item}}});
    if (c.field.empty()) {
      EXPECT_EQ(saved.status, 200) << saved.text;
      continue;
    }
    EXPECT_EQ(saved.status, 422) << saved.text;
    // Fatal, because the lines below index into the list of errors.
    ASSERT_TRUE(saved.body["detail"].is_array()) << saved.text;
    EXPECT_EQ(saved.body["detail"][0]["loc"], json({"body", c.list, 0, c.field}));
    EXPECT_EQ(saved.body["detail"][0]["input"], c.item[c.field]);
    // The message repeats the place in words, for example "scenes[0].path must name a file inside
    // an allowed asset folder (". The list of folders after the bracket depends on the machine and
    // is not compared.
    const std::string named = c.list + "[0]." + c.field + " must name a file inside an allowed asset folder (";
    EXPECT_NE(saved.body["detail"][0]["msg"].get<std::string>().find(named), std::string::npos) << saved.text;
  }
  const auto stored = base::dump(server::projects::load_project(id));
  EXPECT_EQ(stored["scenes"][0]["path"], "intro.png");
  EXPECT_EQ(stored["audio_tracks"][0]["source"], bed);
  ::unsetenv("QUORVANE_HOSTED");
  // The same outside picture that was refused above is now accepted, so the refusal came from the
  // hosted setting and not from the path itself.
  EXPECT_EQ(send("PUT", "/api/projects/" + id, {{"scenes", {card(picture.string())}}}).status, 200);
  pellowin_core::save_settings(db, saved_settings);
}

TEST_F(ProjectRoutes, ReviewStatusChangesOnlyTheFieldsSent) {
  const std::string id = create("Review");
  // The expected values are the full state after the request, not just the fields sent. The cases
  // share one project, so each builds on the one before.
  struct Case {
    json body;
    int status;
    std::string detail;
    std::string review_status;
    bool needs_work;
    json note;
  };
  // Null means different things by field: a null note clears the note, while a null status is
  // refused like an unknown one. The text "yes" is not converted to a boolean. After the third
  // case the state is reviewed, false and no note, and the four refusals must leave it so.
  const std::vector<Case> cases = {
      {{{"status", "reviewed"}, {"needs_work", true}, {"note", "fix the intro"}}, 200, "", "reviewed", true, "fix the intro"},
      {{{"note", nullptr}}, 200, "", "reviewed", true, nullptr},
      {{{"needs_work", false}}, 200, "", "reviewed", false, nullptr},
      {json::object(), 422, "provide at least one of: status, needs_work, note", "reviewed", false, nullptr},
      {{{"status", nullptr}}, 422, "status must be one of: in_progress, reviewed, complete", "reviewed", false, nullptr},
      {{{"status", "done"}}, 422, "status must be one of: in_progress, reviewed, complete", "reviewed", false, nullptr},
      {{{"needs_work", "yes"}}, 422, "needs_work must be a boolean", "reviewed", false, nullptr},
  };
  const std::string updated_at = server::projects::load_project(id).meta.updated_at;
  for (const auto& c : cases) {
    auto a = send("PATCH", "/api/projects/" + id + "/review-status", c.body);
    ASSERT_EQ(a.status, c.status) << c.body << a.text;
    if (!c.detail.empty()) EXPECT_EQ(a.body["detail"], c.detail);
    const auto meta = server::projects::load_project(id).meta;
    EXPECT_EQ(meta.review_status, c.review_status) << c.body;
    EXPECT_EQ(meta.needs_work, c.needs_work) << c.body;
    // An unset note is compared as JSON null, so a cleared note and an empty text are told apart.
    EXPECT_EQ(meta.review_note ? json(*meta.review_note) : json(nullptr), c.note) << c.body;
    EXPECT_EQ(meta.updated_at, updated_at) << "review changes leave updated_at alone";
    if (c.status == 200) EXPECT_EQ(a.body["meta"]["review_status"], c.review_status);
  }
}

TEST_F(ProjectRoutes, CopiesNeedANameAndAnExistingSource) {
  const std::string id = create("Source");
  for (const char* route : {"duplicate", "save-as-template"}) {
    // A missing, an empty and a null name are the same mistake and must get the same words from
    // both routes.
    for (const json& body : {json::object(), json{{"name", ""}}, json{{"name", nullptr}}}) {
      auto a = send("POST", "/api/projects/" + id + "/" + route, body);
      EXPECT_EQ(a.status, 422) << route << body;
      EXPECT_EQ(a.body["detail"], "name is required");
    }
    // The name is valid here, so the unknown project is the only reason left to refuse.
    auto missing = send("POST", std::string("/api/projects/nope/") + route, {{"name", "Copy"}});
    EXPECT_EQ(missing.status, 404) << route;
    EXPECT_EQ(missing.body["detail"], "Project not found");
  }
}

TEST_F(ProjectRoutes, VariationsRefuseBadRequestsAndMakeNothingFromAnEmptyAxis) {
  const std::string id = create("Launch");
  auto none = send("POST", "/api/projects/" + id + "/variations", {{"axes", json::array()}});
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body["detail"], "axes must not be empty");
  // A text where the list of axes belongs is also refused, not treated as one axis.
  EXPECT_EQ(send("POST", "/api/projects/" + id + "/variations", {{"axes", "voice"}}).status, 422);
  auto missing = send("POST", "/api/projects/nope/variations", {{"axes", {{{"axis", "voice"}, {"values", {"a"}}}}}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "Project not found");

  // Two voices times zero hooks make zero combinations. That is a success with an empty result,
  // even with queue set: nothing is queued, and the source stays the only project.
  auto empty = send("POST", "/api/projects/" + id + "/variations",
                    {{"axes", {{{"axis", "voice"}, {"values", {"a", "b"}}}, {{"axis", "hook"}, {"values", json::array()}}}},
                     {"queue", true}});
  EXPECT_EQ(empty.status, 201);
  EXPECT_EQ(empty.body, json({{"created", json::array()}, {"count", 0}}));
  EXPECT_TRUE(queue_.snapshot().entries.empty());
  EXPECT_EQ(server::projects::list_projects().size(), 1u);
}

TEST_F(ProjectRoutes, VariationsMakeEveryCombinationInOrderAndQueueThemOnce) {
  const std::string id = create("Launch");
  // A title card comes first, so the first talking head is at index 1. A hook written to the first
  // scene of any type would be caught.
  ASSERT_EQ(send("PUT", "/api/projects/" + id,
                 {{"scenes",
                   {{{"id", "s0"}, {"type", "title_card"}, {"product", "Quorvane"}, {"tagline", "Hi"}},
                    {{"id", "s1"}, {"type", "talking_head"}, {"text", "Original hook"}},
                    {{"id", "s2"}, {"type", "talking_head"}, {"text", "Second"}}}}})
                .status,
            200);
  const json body = {{"axes", {{{"axis", "voice"}, {"values", {"a", "b"}}}, {{"axis", "hook"}, {"values", {"x", "y"}}}}},
                     {"queue", true}};
  auto made = send("POST", "/api/projects/" + id + "/variations", body);
  ASSERT_EQ(made.status, 201) << made.text;
  ASSERT_EQ(made.body["count"], 4);
  // The first axis changes slowest: voice a takes both hooks before voice b begins. Two values on
  // each of two axes make the four projects.
  const std::vector<std::pair<std::string, std::string>> expected = {{"a", "x"}, {"a", "y"}, {"b", "x"}, {"b", "y"}};
  std::vector<std::string> ids;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string vid = made.body["created"][i];
    ids.push_back(vid);
    const auto variant = server::projects::load_project(vid);
    const auto& [voice, hook] = expected[i];
    // Each axis adds its own bracket in request order, giving "Launch [voice=a] [hook=x]" for the
    // first one.
    EXPECT_EQ(variant.meta.name, "Launch [voice=" + voice + "] [hook=" + hook + "]");
    EXPECT_EQ(variant.voice, voice);
    // The title card is left out, so index 0 here is scene 1, the head that gets the hook, and
    // index 1 is scene 2, which must keep its text.
    const json scenes = json::array({server::models::dump_scene(variant.scenes[1]),
                                     server::models::dump_scene(variant.scenes[2])});
    EXPECT_EQ(scenes[0]["text"], hook) << "the first talking head carries the hook";
    EXPECT_EQ(scenes[1]["text"], "Second");
  }

  // Queued once each, in creation order, and kept across a restart.
  send("POST", "/api/projects/" + id + "/variations",
       {{"axes", {{{"axis", "other"}, {"values", {"z"}}}}}, {"queue", true}});
  // Four variants from the first request and one from the second. The source project itself is
  // never queued.
  ASSERT_EQ(queue_.snapshot().entries.size(), 5u);
  // A second runtime on the same database stands for a restart: it can know the jobs only by
  // loading them, and it must neither lose nor double one.
  server::queue_runtime::QueueRuntime restarted;
  restarted.startup();
  ASSERT_EQ(restarted.snapshot().entries.size(), 5u);
  auto db = server::get_db();
  auto rows = db.query("SELECT project_id, position, status FROM render_jobs ORDER BY position");
  // Checks only the first four rows. The fifth belongs to the extra variation and has no entry in
  // `ids`.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].text("project_id"), ids[i]);
    EXPECT_EQ(rows[i].integer("position"), static_cast<int64_t>(i));
    EXPECT_EQ(rows[i].text("status"), "pending");
  }
}

TEST_F(ProjectRoutes, FilesAreServedOnlyFromInsideTheProjectsFolder) {
  const fs::path root = server::PROJECTS_DIR();
  const fs::path renders = root / "p1" / "work";
  fs::create_directories(renders);
  // The upper-case extension shows that the content type is chosen without regard to case, while
  // .bin falls back to the generic type.
  for (const char* name : {"clip.MP4", "captions.srt", "blob.bin", "voice.wav"})
    std::ofstream(renders / name) << "0123456789";
  // The sibling's name starts with the full name of the projects folder, so comparing the paths as
  // plain text prefixes would wrongly count it as inside.
  const fs::path sibling = root.parent_path() / (root.filename().string() + "-x");
  fs::create_directories(sibling);
  std::ofstream(sibling / "a.mp4") << "outside";
  std::ofstream(root.parent_path() / "secret.txt") << "outside";
  // The link lies inside a project but leads out of it, so the check has to follow the link before
  // it compares folders.
  fs::create_symlink(root.parent_path() / "secret.txt", renders / "link.srt");

  struct Case {
    std::string path;
    int status;
    std::string type_or_detail;
  };
  const std::string outside = "File is outside the project folders.";
  // Location is judged before existence: the missing file outside gets 403 and not 404, so the
  // answer does not tell whether it is there. From p1/work, three steps up lead to the parent of
  // the projects folder, where secret.txt lies. A folder counts as not found.
  const std::vector<Case> cases = {
      {(renders / "clip.MP4").string(), 200, "video/mp4"},
      {(renders / "captions.srt").string(), 200, "text/plain"},
      {(renders / "blob.bin").string(), 200, "application/octet-stream"},
      {(renders / "voice.wav").string(), 200, "audio/wav"},
      {(renders / ".." / ".." / ".." / "secret.txt").string(), 403, outside},
      {(sibling / "a.mp4").string(), 403, outside},
      {(renders / "link.srt").string(), 403, outside},
      {(root.parent_path() / "nothing.mp4").string(), 403, outside},
      {(renders / "missing.mp4").string(), 404, "File not found"},
      {renders.string(), 404, "File not found"},
  };
  for (const auto& c : cases) {
    // The paths hold characters with a meaning in a query string, so they are encoded first.
    auto a = get("/api/projects/files?path=" + httplib::detail::encode_query_param(c.path));
    ASSERT_EQ(a.status, c.status) << c.path << " " << a.text;
    if (c.status == 200) {
      EXPECT_EQ(a.header("Content-Type"), c.type_or_detail) << c.path;
      EXPECT_EQ(a.text, "0123456789");
    } else {
      EXPECT_EQ(a.body["detail"], c.type_or_detail) << c.path;
    }
  }
  // A byte range includes both ends, so 2-4 of "0123456789" is the three bytes "234".
  auto part = get("/api/projects/files?path=" + httplib::detail::encode_query_param((renders / "clip.MP4").string()),
                  auth(kAdmin, {{"Range", "bytes=2-4"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.text, "234");
  EXPECT_EQ(get("/api/projects/files").status, 422);
}

TEST_F(ProjectRoutes, UploadsKeepOnlyTheLastComponentOfTheName) {
  const std::string id = create("Uploads");
  const fs::path assets = dir_of(id) / "assets";
  struct Case {
    std::string filename;
    int status;
    std::string stored;
  };
  // Slash and backslash both separate components, so a Windows path is cut to its last part on
  // this platform too. When nothing usable is left after the last separator, or only a dot name,
  // the upload is refused instead of getting an invented name.
  const std::vector<Case> cases = {
      {"logo.png", 201, "logo.png"},     {"../x.png", 201, "x.png"},
      {"a\\b.png", 201, "b.png"},        {"C:\\dir\\c.png", 201, "c.png"},
      {"..", 400, ""},                   {"a/..", 400, ""},
      {"dir/", 400, ""},                 {".", 400, ""},
  };
  for (const auto& c : cases) {
    // The content repeats the name as sent, so each stored file can be traced back to its own
    // upload.
    auto a = upload(id, c.filename, "bytes of " + c.filename);
    ASSERT_EQ(a.status, c.status) << c.filename << " " << a.text;
    if (c.status == 400) {
      EXPECT_EQ(a.body["detail"], "Uploaded file has no filename");
      continue;
    }
    EXPECT_EQ(a.body["filename"], c.stored);
    EXPECT_EQ(a.body["path"], (assets / c.stored).string());
    EXPECT_EQ(project_routes_read_file(assets / c.stored), "bytes of " + c.filename);
  }
  // The same name again replaces the file; nothing temporary stays.
  ASSERT_EQ(upload(id, "logo.png", "second").status, 201);
  EXPECT_EQ(project_routes_read_file(assets / "logo.png"), "second");
  // A folder among the assets must not show up in the listing, which names files only and in
  // sorted order.
  fs::create_directories(assets / "folder");
  auto listed = get("/api/projects/" + id + "/assets");
  EXPECT_EQ(listed.body, json({"b.png", "c.png", "logo.png", "x.png"}));
  // "../x.png" was stored as x.png in the assets folder, so nothing may have appeared one level
  // up.
  EXPECT_FALSE(fs::exists(dir_of(id) / "x.png"));

  // Names the file system cannot hold are refused in words, naming the
  // limit and no folder of the engine.
  const std::string longest(196, 'n');
  // 196 letters and ".png" make exactly 200 bytes, the longest name accepted.
  ASSERT_EQ(upload(id, longest + ".png", "long").status, 201);
  EXPECT_EQ(project_routes_read_file(assets / (longest + ".png")), "long");
  // 201 is the first size over the limit. The larger ones must give the same words, not an error
  // from the file system.
  for (std::size_t size : {201u, 300u, 5000u}) {
    auto a = upload(id, std::string(size - 4, 'n') + ".png", "x");
    EXPECT_EQ(a.status, 400) << size << " " << a.text.substr(0, 300);
    EXPECT_EQ(a.body["detail"], "Uploaded file name is too long: at most 200 bytes are allowed") << size;
  }
  // Covers whatever the refused uploads might have left behind, including a file under a shortened
  // or temporary name.
  for (const auto& entry : fs::directory_iterator(assets))
    EXPECT_LE(entry.path().filename().string().size(), 200u) << entry.path();

  EXPECT_EQ(upload("nope", "a.png", "x").status, 404);
  // The form has a part, but not one named "file", so the request itself is invalid.
  auto no_file = answer(client_->Post(("/api/projects/" + id + "/assets").c_str(), auth(),
                                      httplib::MultipartFormDataItems{{"other", "x", "", ""}}));
  EXPECT_EQ(no_file.status, 422);
}

TEST_F(ProjectRoutes, OutputsAndTranscriptAnswerWhatTheProjectHas) {
  const std::string id = create("Outputs");
  struct Case {
    std::string target;
    int status;
    std::string detail;
  };
  // The project is new and has not been rendered. Both master routes name the lossless master, so
  // the user learns which file is missing.
  for (const auto& c : std::vector<Case>{
           {"/output", 404, "No output yet"},
           {"/output?variant=preview", 404, "No output yet"},
           {"/output?variant=master", 404, "No lossless master yet"},
           {"/output/master-audio", 404, "No lossless master yet"},
           {"/transcript", 404, "No transcript yet"},
       }) {
    auto a = get("/api/projects/" + id + c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body["detail"], c.detail) << c.target;
  }
  // An unknown variant is a bad request that names the query parameter. It does not fall back to
  // the preview.
  auto final_variant = get("/api/projects/" + id + "/output?variant=final");
  EXPECT_EQ(final_variant.status, 422);
  EXPECT_EQ(final_variant.body["detail"][0]["loc"], json({"query", "variant"}));

  // There is no output.mp4, so the plain output route has to find the .webm instead.
  std::ofstream(dir_of(id) / "output.webm") << "webm bytes";
  std::ofstream(dir_of(id) / "output.master.mkv") << "mkv bytes";
  // The accented letter shows that the text passes through the JSON answer as UTF-8 unchanged.
  std::ofstream(dir_of(id) / "output.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHéllo\n";
  auto preview = get("/api/projects/" + id + "/output");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.header("Content-Type"), "video/mp4");
  EXPECT_EQ(preview.text, "webm bytes");
  auto master = get("/api/projects/" + id + "/output?variant=master");
  EXPECT_EQ(master.header("Content-Type"), "video/x-matroska");
  EXPECT_EQ(master.text, "mkv bytes");
  auto transcript = get("/api/projects/" + id + "/transcript");
  EXPECT_EQ(transcript.body, json({{"srt", "1\n00:00:00,000 --> 00:00:01,000\nHéllo\n"}}));

  // An output swapped for a link is refused, never followed.
  std::ofstream(dir_of(id) / "notes.txt") << "the user's notes";
  for (const char* name : {"output.webm", "output.master.mkv", "output.srt"}) {
    fs::remove(dir_of(id) / name);
    // The target lies in the same project folder, so the location check for served files would not
    // catch it. The route has to look at the file itself.
    fs::create_symlink(dir_of(id) / "notes.txt", dir_of(id) / name);
  }
  auto linked_transcript = get("/api/projects/" + id + "/transcript");
  EXPECT_EQ(linked_transcript.status, 409);
  EXPECT_EQ(linked_transcript.body["detail"],
            "The transcript output.srt was replaced by a link or something that is not a file after the render "
            "delivered it: it is not read.");
  // The pairs tie each route to the file name its message must give.
  for (const auto& [target, name] : {std::pair{"/output", "output.webm"}, std::pair{"/output?variant=master", "output.master.mkv"}}) {
    auto linked = get("/api/projects/" + id + target);
    EXPECT_EQ(linked.status, 409) << target;
    EXPECT_EQ(linked.body["detail"], std::string("The output file ") + name +
                                         " was replaced by a link or something that is not a file after the render "
                                         "delivered it: it is not served.")
        << target;
  }
}

TEST_F(ProjectRoutes, MasterAudioIsExtractedOnceAndAgainAfterANewerMaster) {
  const std::string id = create("Master");
  const fs::path master = dir_of(id) / "output.master.mkv";
  const fs::path flac = dir_of(id) / "output.master.flac";
  make_master(master, true);

  auto first = get("/api/projects/" + id + "/output/master-audio");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.header("Content-Type"), "audio/flac");
  // "fLaC" is the marker that opens a FLAC stream, so the body is real FLAC and not just labelled
  // so.
  EXPECT_EQ(first.text.substr(0, 4), "fLaC");
  const auto made_at = fs::last_write_time(flac);

  // Marked older than the master would be, so only a re-extraction changes it.
  fs::last_write_time(flac, fs::last_write_time(master) + std::chrono::seconds(5));
  // The time is read back because the file system may store it less precisely than it was set.
  const auto cached_at = fs::last_write_time(flac);
  EXPECT_EQ(get("/api/projects/" + id + "/output/master-audio").text, first.text);
  EXPECT_EQ(fs::last_write_time(flac), cached_at) << "a cache newer than the master is served as it is";
  (void)made_at;

  // Now the master is 10 s newer than the cached audio, which makes the cache stale.
  fs::last_write_time(master, cached_at + std::chrono::seconds(10));
  EXPECT_EQ(get("/api/projects/" + id + "/output/master-audio").status, 200);
  EXPECT_NE(fs::last_write_time(flac), cached_at) << "a newer master is extracted again";
  // Neither extraction may leave a temporary file beside the result.
  EXPECT_EQ(names_in(dir_of(id)),
            (std::vector<std::string>{"assets", "output.master.flac", "output.master.mkv"}));
}

TEST_F(ProjectRoutes, AMasterWithoutAudioGivesTheToolsWordsAndNoFile) {
  const std::string id = create("Silent master");
  // The master is a valid file with no audio stream, so the route gets past its checks and the
  // failure comes from the tool.
  make_master(dir_of(id) / "output.master.mkv", false);
  auto a = get("/api/projects/" + id + "/output/master-audio");
  ASSERT_EQ(a.status, 500) << a.text;
  const std::string detail = a.body["detail"];
  const std::string prefix = "Could not extract master audio: ";
  // The detail must start with the route's own words. What follows is the tool's output, kept to
  // 300 characters.
  ASSERT_EQ(detail.rfind(prefix, 0), 0u) << detail;
  EXPECT_GT(detail.size(), prefix.size()) << "the tool's words follow";
  EXPECT_LE(detail.size(), prefix.size() + 300);
  // A failed extraction leaves no .flac behind. A partial one would be newer than the master and
  // would be served as the cache on the next request.
  EXPECT_EQ(names_in(dir_of(id)), (std::vector<std::string>{"assets", "output.master.mkv"}));
}

}  // namespace
