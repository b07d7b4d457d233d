// The render router on a real store database with a fake render child: the
// checks each stream route makes before it opens, the preparation dispatch,
// Stop and console clear, cache re-rolls and the archived takes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support/build_paths.h"
#include "support/load_wait.h"
#include "api/media_assets.h"
#include "base/http_client.h"
#include "pellowin_core/paths_testing.h"
#include "server/backup.h"
#include "server/music_store.h"
#include "tessarine_shared/tests/test_support.h"
#include "base/files.h"
#include "base/process.h"
#include "base/record.h"
#include "jobs/tests/campaign_fixture.h"
#include "server/auth.h"
#include "server/db.h"
#include "pellowin_core/settings.h"
#include "server/projects.h"
#include "server/render_child_testing.h"
#include "server/render_history.h"
#include "server/render_runtime.h"
#include "server/tests/fresh_renders.h"
#include "server/render_state.h"
#include "api/render.h"
#include "jobs/tests/completion_hold.h"
#include "support/temp_dir.h"
#include "tessarine_shared/http_app.h"

namespace {

namespace fs = std::filesystem;
namespace rr = server::render_runtime;
namespace projects = server::projects;
using nlohmann::json;

// The call does the work here. A namespace-scope constant with a run-time initialiser is set up
// before main runs the tests, so the campaign environment is registered ahead of every fixture,
// and no test has to ask for it.
const bool render_routes_env_registered = campaign_test::use_campaign_environment();
const fs::path RENDER_ROUTES_FAKE_CHILD = fs::path(Q_BIN_DIR) / "standin-render-child";

// One block of the event stream. The id is optional so that a block without an id line can be told
// from one whose id is empty. The tests read ids to see where a stream began.
struct Message {
  std::string event, data;
  std::optional<std::string> id;
};

// Collects a streamed answer; waits really sleep so a follow polls.
class Collector : public tessarine_shared::StreamWriter {
 public:
  // The watcher gets all text collected so far, not just the new piece, so a phrase split over two
  // writes is still found by a plain search. It runs on the thread that serves the stream, so
  // whatever it shares with a test body must be atomic.
  bool write(std::string_view data) override {
    text.append(data);
    if (watch) watch(text);
    return true;
  }
  // The stream counts as open for 3000 waits. At 50 ms or less per wait, that is at most about 150
  // seconds of waiting, after which a follow that never ends is told its reader has gone, instead
  // of hanging the suite.
  bool open() const override { return waits < 3000; }
  // A longer timeout is cut to 50 ms, so a route that asks to sleep for seconds looks at its
  // render again soon. A shorter one is kept as asked. The answer turns false with the 3000th
  // wait.
  bool wait_for(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(50)));
    ++waits;
    return open();
  }
  std::string text;
  int waits = 0;
  // Sees the text so far after every write, while the stream is still open.
  std::function<void(const std::string&)> watch;
};

// Splits the text at blank lines and reads the event, data and id lines of each block. "event:
// start\nid: -1\ndata: x\n\n" gives one message with event "start", id "-1" and data "x". Several
// data lines of one block are joined without a separator, and lines of another kind are skipped.
std::vector<Message> parse_events(const std::string& text) {
  std::vector<Message> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\n\n", start);
    // A last block that was cut off before its blank line is still parsed. The step by two below
    // then moves past the end of the text, which ends the loop.
    if (end == std::string::npos) end = text.size();
    Message m;
    // Set by an event or a data line but not by an id line, so a block with nothing but an id or a
    // keep-alive comment gives no message. The tests index into the list, so such blocks must not
    // shift the positions.
    bool any = false;
    std::istringstream block(text.substr(start, end - start));
    for (std::string line; std::getline(block, line);) {
      if (line.rfind("event: ", 0) == 0)
        m.event = line.substr(7), any = true;
      else if (line.rfind("data: ", 0) == 0)
        m.data += line.substr(6), any = true;
      else if (line.rfind("id: ", 0) == 0)
        m.id = line.substr(4);
    }
    if (any) out.push_back(m);
    start = end + 2;
  }
  return out;
}

// A one-second 64x64 video of `colour` at `file`; whether ffmpeg made it.
bool one_second_video(const fs::path& file, const std::string& colour) {
  base::ProcessSpec spec;
  // The picture comes from ffmpeg's own colour generator, so no sample file is needed. At ten
  // frames a second, "-t 1" gives ten frames. "-y" overwrites an existing file without a question,
  // which would otherwise wait for an answer.
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=" + colour + ":s=64x64:r=10",
               "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", file.string()};
  return base::run_process(spec, std::chrono::seconds(60)).exit_code == 0;
}

// The engine's settings as `edit` changes them, for one test: put back as
// they were when it ends, however it ends (a failed assertion included), so
// no later case of the suite finds them changed.
class ChangedSettings {
 public:
  // The loaded settings are kept twice: saved_ stays as read, and the edit is applied to now_
  // alone before that is saved. The new values are therefore in the store as soon as the object
  // exists, and the destructor has an untouched copy to write back.
  explicit ChangedSettings(const std::function<void(nlohmann::ordered_json&)>& edit)
      : saved_(pellowin_core::load_settings(db_)), now_(saved_) {
    edit(now_);
    pellowin_core::save_settings(db_, now_);
  }
  ~ChangedSettings() { pellowin_core::save_settings(db_, saved_); }
  // A copy would write the old settings back when it ended, in the middle of the test that still
  // relies on the changed ones.
  ChangedSettings(const ChangedSettings&) = delete;
  ChangedSettings& operator=(const ChangedSettings&) = delete;
  const nlohmann::ordered_json& now() const { return now_; }

 private:
  // Must stay ahead of the two settings objects: members are initialised in the order they are
  // declared, and saved_ is loaded through this connection. It is also still open while the
  // destructor's body puts the settings back.
  base::Connection db_ = server::get_db();
  nlohmann::ordered_json saved_, now_;
};

// What one request gave. A streamed answer fills events and leaves body null; a plain answer fills
// body and leaves events empty. The raw text is kept in both cases, so a failed expectation can
// print what really came.
struct RenderRoutesAnswer {
  int status = 0;
  json body;
  std::vector<Message> events;
  std::string raw;
};

class RenderRoutes : public ::testing::Test {
 protected:
  // Prepares one test: the render tables are emptied first, then the runtime is restarted, and
  // only then is the router built, from the runtime as it stands after the restart. Each test
  // works in a new project, whose id and folders the helpers below use.
  void SetUp() override {
    auto db = server::get_db();
    db.exec_script(
        "DELETE FROM render_state; DELETE FROM render_wait_queue; DELETE FROM render_history; "
        "DELETE FROM copy_naturalization_revisions;");
    renders.restart();
    app.include_router(api::render_router(*renders, *compositions), "/api");
    server::models::CreateProjectRequest req;
    req.name = "Routes";
    project = projects::create_project(req).meta.id;
    dir = projects::_project_dir(project);
    work = dir / "work";
    fs::create_directories(work);
    // Unless a test sets its own plan, the fake child does nothing and exits with 3. "Process
    // exited with code 3" at the end of a stream therefore shows that a child really ran.
    child_plan({}, 3);
    ::setenv("STANDIN_RENDER_CHILD_LOG", (scratch.path() / "argv.log").c_str(), 1);
  }
  // Environment variables belong to the whole process, so they are taken away here; otherwise a
  // later test would point its children at a plan and a log in a scratch folder that no longer
  // exists.
  void TearDown() override {
    ::unsetenv("STANDIN_RENDER_CHILD_PLAN");
    ::unsetenv("STANDIN_RENDER_CHILD_LOG");
  }
  // Writes what the next child does: its steps in order, then its exit code. The path is the same
  // each time, so a new plan replaces the old one, and a test may change it only after the running
  // child has read its own.
  void child_plan(const json& steps, int exit_code) {
    const fs::path plan = scratch.path() / "plan.json";
    // The stream is a temporary that ends with this statement, so the file is complete and closed
    // before a child can be started to read it.
    std::ofstream(plan) << json{{"steps", steps}, {"exit", exit_code}}.dump();
    ::setenv("STANDIN_RENDER_CHILD_PLAN", plan.c_str(), 1);
  }
  void set_document(const json& fields) {
    projects::update_project(project, base::validate<server::models::UpdateProjectRequest>(fields));
  }
  // Runs one request through the app inside the process. A streamed answer is followed to its end
  // on the calling thread, so call returns only when the stream has closed; a test that must act
  // in the meantime runs it on a thread of its own and uses watch to see how far the stream has
  // come.
  RenderRoutesAnswer call(const std::string& method, const std::string& target, tessarine_shared::Headers headers = {},
              const json& body = nullptr, std::function<void(const std::string&)> watch = {}) {
    tessarine_shared::Request r;
    r.method = method;
    tessarine_shared::set_target(r, target);
    r.headers = std::move(headers);
    if (!body.is_null()) r.body = body.dump();
    auto res = app.handle(r);
    RenderRoutesAnswer a;
    a.status = res.status;
    if (res.stream) {
      Collector collector;
      collector.watch = std::move(watch);
      res.stream(collector);
      a.raw = collector.text;
      a.events = parse_events(collector.text);
    } else {
      a.raw = res.body;
      // The last argument turns exceptions off: text that is not JSON gives a discarded value, so
      // the test fails at its expectation, where the raw text can be shown, and not in the parser.
      if (!res.body.empty()) a.body = json::parse(res.body, nullptr, false);
    }
    res.finish(false);
    return a;
  }
  std::string url(const std::string& tail) { return "/api/projects/" + project + tail; }
  // The children append their arguments to the log, one JSON array per line, so the size of this
  // list is the number of children started in the test. Before the first child there is no file,
  // the loop reads nothing and the list is empty, which is how tests show that a refusal started
  // no render.
  std::vector<json> child_argvs() {
    std::vector<json> out;
    std::ifstream in(scratch.path() / "argv.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  rr::RenderStatus status() { return renders->status_snapshot(project); }

  // Declared first, so it is destroyed last: the runtime below goes away while the fake child is
  // still the configured executable.
  server::render_child::ScopedRenderExecutable exe{RENDER_ROUTES_FAKE_CHILD};
  std::shared_ptr<jobs::hyperframes_status_registry::StatusRegistry> compositions =
      jobs::hyperframes_status_registry::new_status_registry();
  render_test::FreshRenders renders;
  tessarine_shared::HttpApp app{"t", "0"};
  e2e::TempDir scratch;
  std::string project;
  fs::path dir, work;
};

std::vector<std::string> words(const json& argv) { return argv.get<std::vector<std::string>>(); }

// Looks for the words side by side and in this order, not just somewhere in the list.
// {"--only-audio", "t1"} is found only where the flag is directly followed by its value.
bool has_run(const std::vector<std::string>& argv, const std::vector<std::string>& run) {
  return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
}

TEST_F(RenderRoutes, EachStreamRouteRefusesInItsOwnOrderBeforeOpening) {
  // Two tracks of different kinds, so that "pip:a" and "avatar_voiceover:b" each name a real
  // target. The request that mixes them can then be refused only for mixing kinds, not for a
  // target that is missing.
  set_document(
      {{"effects_tracks",
        json::array({{{"id", "a"}, {"start", 0.0}, {"duration", 2.0}, {"kind", "talking_head_pip"}, {"text", "Hi"}},
                     {{"id", "b"}, {"start", 0.0}, {"duration", 2.0}, {"kind", "voiceover"}, {"text", "Hello"}}})}});
  const std::string format =
      "Prepare targets must be pip:<id>, avatar_voiceover:<id>, generated_audio:<id>, or hyperframes:<id>";
  const json gate = {{"code", "copy_review_required"}, {"reason", "No naturalization revisions exist."}};
  // One request and its expected refusal. A null detail means that only the status is compared.
  struct Case {
    std::string target;
    tessarine_shared::Headers headers;
    int status;
    json detail;
  };
  // Several requests break more than one rule, and the status shows which check ran first. For the
  // project "nope", "targets=pip" gives 422 and "targets=pip:a" gives 404, so the format is
  // checked before the project. With a Last-Event-ID and the review gate both failing, /render
  // answers 409, so the gate comes before the reconnect check, which alone gives 400.
  const std::vector<Case> cases = {
      {"/api/projects/nope/render", {}, 404, "Project not found"},
      {"/api/projects/nope/render?require_copy_review=true", {}, 404, "Project not found"},
      {"/api/projects/nope/final?require_copy_review=true", {}, 409, gate},  // the gate comes first here
      {"/api/projects/nope/final", {}, 404, "Project not found"},
      {"/api/projects/nope/measure", {}, 404, "Project not found"},
      {url("/render?require_copy_review=true"), {{"Last-Event-ID", "3"}}, 409, gate},
      {url("/render"), {{"Last-Event-ID", "3"}}, 400, "No render in progress to reconnect to"},
      {url("/final"), {{"Last-Event-ID", "0"}}, 400, "No render in progress to reconnect to"},
      {url("/measure"), {{"Last-Event-ID", "7"}}, 400, "No render in progress to reconnect to"},
      {"/api/projects/nope/prepare?targets=pip", {}, 422, format},  // parsed before planning
      {url("/prepare?targets=pip"), {}, 422, format},
      {url("/prepare?targets=pip:"), {}, 422, format},
      {url("/prepare?targets=project:x"), {}, 422, format},
      {"/api/projects/nope/prepare?targets=pip:a", {}, 404, "Project not found"},
      {url("/prepare?targets=pip:zz"), {}, 422, "Talking-head PIP target(s) not found: zz"},
      {url("/prepare?targets=pip:a&targets=avatar_voiceover:b"),
       {},
       422,
       "Prepare one target kind at a time so progress and cancellation remain unambiguous"},
      {url("/prepare?targets=pip:a"), {{"Last-Event-ID", "2"}}, 400, "No render in progress to reconnect to"},
      {url("/render?output_path=/etc/x.mp4"),
       {},
       403,
       "Output path must lie inside the project's renders folder or the render output root."},
      {url("/render?output_path=" + (dir / "renders" / ".." / "x.mp4").string()),
       {},
       403,
       "Output path must lie inside the project's renders folder or the render output root."},
      // The check would see the renders folder, the file system a file in /tmp.
      {url("/render?output_path=/tmp/evil.mp4%00/../" + (dir / "renders" / "x.mp4").string()),
       {},
       422,
       json::array({{{"type", "value_error"},
                     {"loc", {"query", "output_path"}},
                     {"msg", "Value error, a path must not hold control characters"},
                     {"input", "/tmp/evil.mp4" + std::string(1, '\0') + "/../" +
                                   (dir / "renders" / "x.mp4").string()}}})},
      {url("/final?output_path=" + (dir / "renders" / "x%0Ay.mp4").string()), {}, 422, nullptr},
      // An archived take's files are never an output.
      {url("/render?output_path=" + (dir / "renders" / "20260101-120000" / "master.mkv").string()),
       {},
       403,
       "Output path must not lie inside an archived render's folder."},
      {url("/final?output_path=" + (dir / "renders" / "20260101-120000-2" / "video.mp4").string()),
       {},
       403,
       "Output path must not lie inside an archived render's folder."},
  };
  for (const auto& c : cases) {
    auto a = call("GET", c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.target;
    if (!c.detail.is_null()) EXPECT_EQ(a.body["detail"], c.detail) << c.target;
  }
  // The refusals must leave no trace: no child in the log, and the project's status still idle.
  EXPECT_TRUE(child_argvs().empty());
  EXPECT_EQ(status().status, "idle");

  // A project whose revisions are not all accepted is held back with the count.
  auto db = server::get_db();
  // Of the two revisions one is accepted and one only edited, so exactly one is left to accept.
  // That is the number the refusal below has to name, in place of the reason given when there are
  // no revisions.
  for (const auto& [id, review] : {std::pair{"r1", "accepted"}, {"r2", "edited"}})
    db.execute(
        "INSERT INTO copy_naturalization_revisions (id, project_id, run_id, line_id, source, original_text, "
        "applied_text, review_status, created_at) VALUES (?, ?, 'run', 'l', 's', 'o', 'a', ?, 1)",
        {std::string(id), project, std::string(review)});
  auto held = call("GET", url("/final?require_copy_review=true"));
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.body["detail"]["reason"], "1 revision(s) still need acceptance.");
}

// With the output root set above the data folder, every file the engine
// keeps lies inside it: the database, a backup, the music and media
// libraries, the compositions, the project's own work and another project's
// files, and any archived take stay out of reach. Asked over the real
// transport, with a child that writes its output where it is told, as a
// render would.
TEST_F(RenderRoutes, AnOutputRootAboveTheDataFolderReachesNoOtherProjectNorAnyTake) {
  // The root is set one level above the data folder, so the rule that outputs lie inside the root
  // lets every path below pass. Whatever is refused here is refused by the narrower rules on
  // takes, other projects and the engine's own files.
  const fs::path data = server::PROJECTS_DIR().parent_path();
  const fs::path data_parent = data.parent_path();
  const ChangedSettings settings([&](auto& s) { s["render"]["output_root"] = data_parent.string(); });
  // The backups inside the data folder, as an installed engine keeps them.
  ::setenv("PELLOWIN_DATA_DIR", (data / "pellowin-data").c_str(), 1);
  fs::create_directories(data / "pellowin-data");
  // The folders are read again after each change of the variable, here and in Restore, so that the
  // engine works with the value now set. The backup below has to be created after this call to
  // land inside the data folder.
  pellowin_core::testing::reread_data_folders();
  // The undoing sits in a destructor because a failed ASSERT returns from the test at once;
  // statements at the end of the body would then be skipped, and later tests would keep the
  // changed data folder.
  struct Restore {
    ~Restore() {
      ::unsetenv("PELLOWIN_DATA_DIR");
      pellowin_core::testing::reread_data_folders();
    }
  } restore;
  const std::string backup = server::backup::create_backup("config").name;

  server::models::CreateProjectRequest other_request;
  other_request.name = "Other";
  const fs::path other = projects::_project_dir(projects::create_project(other_request).meta.id);
  // The folder is recognised as a take by its name, a date and a time, not through a history
  // record: the test writes the two files by hand and archives nothing.
  const fs::path take = other / "renders" / "20260101-120000";
  fs::create_directories(take);
  for (const char* name : {"video.mp4", "master.mkv"}) std::ofstream(take / name) << "archived " << name;
  std::ofstream(other / "output.mp4") << "other output";
  fs::create_directories(dir / "renders");
  // Spelled through this link, the path seems to lie in the project's own renders folder, while
  // the file it reaches belongs to the other project's take. The refusal expected below shows that
  // links are resolved before the folder is judged.
  fs::create_symlink(take, dir / "renders" / "shortcut");
  const fs::path music = server::music::_ensure_dir() / "t1-draft.wav";
  const fs::path media = api::media_library_dir() / "logo.png";
  const fs::path composition = data / "hyperframes" / "compositions" / "card.html";
  const fs::path assembled = work / "assembled.master.mkv";
  // Each file holds its own name, so the check at the end notices an overwritten file as well as
  // one that was swapped with another.
  for (const fs::path& file : {music, media, composition, assembled}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "kept " << file.filename().string();
  }
  const fs::path video = scratch.path() / "video.bin";
  std::ofstream(video) << "a rendered video";
  // The child would copy the video to whatever output it is given. A path wrongly let through
  // would therefore change a real file, and the comparisons after the loop would show it.
  child_plan({{{"copy", {video.string(), "{output}"}}}}, 0);

  const std::string archived = "Output path must not lie inside an archived render's folder.";
  const std::string foreign = "Output path must not lie inside another project's folder.";
  const std::string kept =
      "Output path lies among the engine's own files (its database, backups, music and media libraries, "
      "compositions and project folders): choose a renders folder or a place outside the data folder.";
  // Where several reasons apply, the text shows which one wins. The take lies in another project
  // and inside the data folder, yet the answer names the archived render; the other project's
  // output also lies in the data folder, yet the answer names the foreign project. In the last
  // case the three ".." climb from renders to the project folder, its parent and the folder above
  // that.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {take / "video.mp4", archived},
      {take / "master.mkv", archived},
      {dir / "renders" / "shortcut" / "video.mp4", archived},
      {other / "renders" / "1920_1080" / "Other.mp4", foreign},
      {other / "output.mp4", foreign},
      {server::DB_PATH(), kept},
      {server::DB_PATH().string() + "-wal", kept},
      {server::backup::BACKUPS_DIR() / backup, kept},
      {music, kept},
      {media, kept},
      {composition, kept},
      {assembled, kept},
      {dir / "output.mp4", kept},
      {data / "quorvane-projects.mp4", kept},
      {dir / "renders" / ".." / ".." / ".." / "quorvane.db", kept},
  };
  const test_support::Serving serving(app);
  for (const auto& [target, detail] : cases) {
    for (const char* route : {"/render", "/final"}) {
      // The target is percent-encoded since it travels as one query value through a real HTTP
      // request here.
      base::HttpRequest request;
      request.url = serving.url(url(route) + "?force=true&output_path=" + base::url_encode(target.string()));
      request.timeout = 60;
      const auto answer = base::http_request(request);
      EXPECT_EQ(answer.status, 403) << route << " " << target;
      const json body = json::parse(answer.body, nullptr, false);
      // Asking a value that is not an object for "detail" would throw, so any other answer is
      // compared as plain text. The failure message then shows what the server really sent.
      EXPECT_EQ(body.is_object() ? body.value("detail", "") : answer.body, detail) << route << " " << target;
    }
  }
  EXPECT_TRUE(child_argvs().empty());
  // The engine's own files are as they were: the database opens, the backup
  // lists, each library file holds its bytes.
  EXPECT_NO_THROW(projects::load_project(project));
  const auto backups = server::backup::list_backups();
  EXPECT_TRUE(std::any_of(backups.begin(), backups.end(), [&](const auto& b) { return b.name == backup; }));
  for (const fs::path& file : {music, media, composition, assembled})
    EXPECT_EQ(base::read_text(file), "kept " + file.filename().string());
  for (const char* name : {"video.mp4", "master.mkv"})
    EXPECT_EQ(base::read_text(take / name), std::string("archived ") + name);

  // Outside the data folder (the test's scratch folder lies beside it), and
  // in its renders folder, the output root still serves.
  ASSERT_TRUE(base::is_within(data_parent, scratch.path()));
  // The second target lies in the data folder, which outlasts the scratch folder, so a file left
  // by an earlier run is removed first. The "exports" folder is not created by the test: the
  // render has to make it.
  for (const fs::path& target : {scratch.path() / "exports" / "routes.mp4", data / "renders" / "routes.mp4"}) {
    fs::remove(target);
    auto a = call("GET", url("/render?output_path=" + target.string()));
    // The status is fixed when the stream opens, before the child has run. Only the file's content
    // on the next line shows that the render was delivered.
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(base::read_text(target), "a rendered video");
  }
  // Two accepted requests and two children: none of the thirty refused ones, fifteen paths on two
  // routes, started a render even late.
  EXPECT_EQ(child_argvs().size(), 2u);
}

// A render writes a new file, or over one only when it holds an earlier
// render of the same project (one of its archived takes); every file it
// would write counts, the master and the transcript beside the output too.
TEST_F(RenderRoutes, AnOutputPathReplacesOnlyANewFileOrAnEarlierTakeOfTheProject) {
  // Inside this test the name hides the fixture's runtime member, so renders-> cannot be used here
  // without this->.
  const fs::path renders = dir / "renders" / "exports";
  fs::create_directories(renders);
  const fs::path earlier = renders / "launch.mp4";
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x64:r=10",
               "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", earlier.string()};
  ASSERT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);
  // Archiving the file makes it an earlier render of this project. That is the one thing that
  // separates "launch.mp4", which may be replaced, from "notes.mp4", which may not.
  ASSERT_TRUE(server::render_history::archive_render(project, earlier));
  const fs::path video = scratch.path() / "video.bin";
  std::ofstream(video) << "a rendered video";
  child_plan({{{"copy", {video.string(), "{output}"}}}}, 0);

  // Each of these blocks a different file of a render. "notes.mp4" is the output itself. For
  // "subtitled.mp4" the transcript would be "subtitled.srt", and for "graded.mov" the master would
  // be "graded.master.mkv": both lie there already although the output does not.
  std::ofstream(renders / "notes.mp4") << "the user's own notes";
  std::ofstream(renders / "subtitled.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHand-written\n";
  std::ofstream(renders / "graded.master.mkv") << "a graded master";
  fs::create_directories(renders / "folder.mp4");
  // The two links are refused for different reasons. This one leads to the database, so the path
  // counts as one of the engine's own files and gives 403. The next leads nowhere, but the link
  // itself exists and would be replaced, which gives 409.
  fs::create_symlink(server::DB_PATH(), renders / "linked.mp4");
  fs::create_symlink(renders / "missing.wav", renders / "dangling.mp4");
  // The field replaced holds the file name the refusal must give, which may differ from the
  // requested one. It stays empty for cases that do not expect that message.
  struct Case {
    std::string name;
    int status;
    std::string replaced;
  };
  const std::vector<Case> cases = {
      {"notes.mp4", 409, "notes.mp4"},       {"subtitled.mp4", 409, "subtitled.srt"},
      {"graded.mov", 409, "graded.master.mkv"}, {"folder.mp4", 409, "folder.mp4"},
      {"linked.mp4", 403, ""},               {"dangling.mp4", 409, "dangling.mp4"},
      {"launch.mp4", 200, ""},               {"fresh.mp4", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = call("GET", url("/final?output_path=" + (renders / c.name).string()));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    if (c.status == 409)
      EXPECT_EQ(a.body["detail"], "Output path would replace " + c.replaced +
                                      ", an existing file that is not an earlier render of this project: choose a "
                                      "new file name.")
          << c.name;
  }
  EXPECT_EQ(base::read_text(renders / "notes.mp4"), "the user's own notes");
  EXPECT_EQ(base::read_text(renders / "graded.master.mkv"), "a graded master");
  // The file is the same path that was archived above, now holding the new render's text:
  // replacing it was allowed and did happen.
  EXPECT_EQ(base::read_text(earlier), "a rendered video");
  EXPECT_EQ(base::read_text(renders / "fresh.mp4"), "a rendered video");
  EXPECT_NO_THROW(projects::load_project(project));
  EXPECT_EQ(child_argvs().size(), 2u);
}

// The render delivers into the folder its check looked at. With the output
// root above the data folder, the checked folder is removed, or moved aside,
// while the render runs and a link to the data folder put in its place: the
// database and its folder stay as they were, and the render ends with its
// error. A path that names no file, or whose folder cannot be made, is
// refused before any render starts.
TEST_F(RenderRoutes, ARenderDeliversIntoTheFolderItsCheckLookedAt) {
  const fs::path database = server::DB_PATH();
  const ChangedSettings settings(
      [](auto& s) { s["render"]["output_root"] = server::PROJECTS_DIR().parent_path().parent_path().string(); });
  // The race below needs a target that passes the check. Were the scratch folder outside the
  // output root, the requests would be refused before any child started, and the swap could not be
  // tested.
  ASSERT_TRUE(base::is_within(settings.now()["render"]["output_root"].get<std::string>(), scratch.path()));
  const test_support::Serving serving(app);
  // Sends the request over the real server and returns once the stream has ended, so the body
  // holds all events as one text.
  auto stream = [&](const fs::path& target) {
    base::HttpRequest request;
    request.url = serving.url(url("/render") + "?force=true&output_path=" + base::url_encode(target.string()));
    request.timeout = 60;
    return base::http_request(request);
  };

  const std::string no_file = "Output path must end with a file name, not \"/\", \".\" or \"..\".";
  // Three spellings that end in no file name. The first is put together as text so that its
  // trailing slash stays.
  for (const std::string& target : {(scratch.path() / "exports").string() + "/",
                                    (scratch.path() / "exports" / "take" / "..").string(),
                                    (scratch.path() / "exports" / ".").string()}) {
    const auto answer = stream(target);
    EXPECT_EQ(answer.status, 400) << target;
    const json body = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body.is_object() ? body.value("detail", "") : answer.body, no_file) << target;
  }
  // Below a file, where no folder can be made.
  std::ofstream(scratch.path() / "notes.txt") << "the user's notes";
  // The path has a proper file name and lies inside the root, so the check on the path itself has
  // nothing against it. The refusal comes from trying to make the folder, and the test compares
  // only the fixed start of the message.
  const auto below_file = stream(scratch.path() / "notes.txt" / "take.mp4");
  EXPECT_EQ(below_file.status, 409);
  const json refused = json::parse(below_file.body, nullptr, false);
  EXPECT_EQ((refused.is_object() ? refused.value("detail", "") : below_file.body).rfind("Output path cannot be written: ", 0),
            0u)
      << below_file.body;
  EXPECT_TRUE(child_argvs().empty());

  const fs::path video = scratch.path() / "video.bin";
  std::ofstream(video) << "ftyp a rendered video";
  const fs::path gate = scratch.path() / "gate";
  // The child first waits for the gate file, then writes output, master and transcript. The time
  // before its first write is thereby in the hands of the test, which uses it to replace the
  // folder.
  child_plan({{{"wait_file", gate.string()}},
              {{"copy", {video.string(), "{output}"}}},
              {{"copy", {video.string(), "{master}"}}},
              {{"copy", {video.string(), "{transcript}"}}}},
             0);
  // A directory is listed in no fixed order, so the names are sorted before two listings are
  // compared. The comparison finds files that were added as well as files that went missing.
  auto data_folder = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(database.parent_path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = data_folder();
  struct Case {
    std::string name;
    bool moved_aside;
  };
  for (const Case& c : {Case{"removed", false}, Case{"moved aside", true}}) {
    SCOPED_TRACE(c.name);
    // The gate left by the first round would let the second child write at once, before the folder
    // has been swapped.
    fs::remove(gate);
    // Taken before the request, so that a larger count later means that this round's child has
    // started, not the one before it.
    const size_t started = child_argvs().size();
    const fs::path race = scratch.path() / ("race " + c.name);
    const fs::path aside = scratch.path() / ("aside " + c.name);
    fs::create_directories(race);
    // Between the check and the child's first file: the child waits for the
    // gate, which opens once the folder has been swapped for the link.
    std::thread swap([&] {
      if (!qtest::eventually([&] { return child_argvs().size() > started; }, std::chrono::seconds(60))) return;
      if (c.moved_aside) fs::rename(race, aside);
      else fs::remove_all(race);
      // The link takes over the name of the checked folder. Since the output is named like the
      // database file, the path that was checked now names the database itself, and a render that
      // simply opened it again would overwrite it.
      fs::create_directory_symlink(database.parent_path(), race);
      std::ofstream(gate) << "go";
    });
    const auto answer = stream(race / database.filename());
    // The thread is joined before any ASSERT can return from the test: destroying a thread that is
    // still joinable ends the whole process.
    swap.join();
    // The stream was already open when the folder was swapped, so the status is still 200 and the
    // failure comes as the last event.
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto events = parse_events(answer.body);
    ASSERT_FALSE(events.empty()) << answer.body;
    EXPECT_EQ(events.back().event, "error") << answer.body;
    // A SQLite file starts with these fifteen characters and a zero byte. The child's text starts
    // differently, so an overwritten database would show here even if it could not be opened.
    EXPECT_EQ(base::read_text(database).value_or("").substr(0, 15), "SQLite format 3");
    EXPECT_NO_THROW(projects::load_project(project));
    EXPECT_EQ(data_folder(), before);
    // Only a folder that was moved still exists under another name, so only then can the test look
    // at what was delivered. For the removed one it checks the error and the untouched data
    // folder.
    if (c.moved_aside) {
      // Delivered where the check looked, and nothing read through the link.
      EXPECT_EQ(events.back().data, "The output folder " + race.string() +
                                        " was moved, removed or replaced while the render ran: nothing was "
                                        "delivered to what it names now.");
      EXPECT_EQ(base::read_text(aside / database.filename()), "ftyp a rendered video");
      EXPECT_EQ(base::read_text(aside / fs::path(database.filename()).replace_extension(".master.mkv")),
                "ftyp a rendered video");
      // The deliverables, and nothing else, hidden files included.
      std::set<std::string> delivered;
      for (const auto& entry : fs::directory_iterator(aside)) delivered.insert(entry.path().filename().string());
      const std::string name = database.filename().string();
      EXPECT_EQ(delivered, (std::set<std::string>{name, fs::path(name).replace_extension(".master.mkv").string(),
                                                  fs::path(name).replace_extension(".srt").string()}));
    }
    // Removes the link and not the data folder it leads to.
    fs::remove(race);
  }
}

// Two projects rendered to one output path, the second checked while the
// first still runs, so both find the path new: the first delivers, and the
// second neither replaces what the first delivered nor, failing, removes it.
TEST_F(RenderRoutes, ASecondRenderToOnePathLeavesTheFirstOnesFiles) {
  const fs::path root = scratch.path() / "shared";
  const ChangedSettings settings([&](auto& s) { s["render"]["output_root"] = root.string(); });
  server::models::CreateProjectRequest req;
  req.name = "First";
  const std::string first = projects::create_project(req).meta.id;
  const fs::path first_video = scratch.path() / "first.mp4", second_video = scratch.path() / "second.mp4";
  // The colours differ so that the two files have different bytes. Comparing bytes later tells
  // which of the two renders an output came from.
  ASSERT_TRUE(one_second_video(first_video, "red") && one_second_video(second_video, "blue"));
  const std::string first_bytes = base::read_text(first_video).value_or("");
  auto names_in = [](const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  };
  struct Case {
    std::string name;
    json second_steps;
    int second_exit;
  };
  // The two ways the second render could harm the first: by cleaning up after its own failure, and
  // by copying its files over the ones already delivered. In the second case its child exits with
  // 0, so the error expected below can come only from the delivery.
  const std::vector<Case> cases = {
      {"the second fails before it delivers", json::array(), 3},
      {"the second delivers",
       json::array({{{"copy", {second_video.string(), "{output}"}}}, {{"copy", {second_video.string(), "{master}"}}}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root / c.name;
    const fs::path output = folder / "final.mp4";
    const fs::path gate = scratch.path() / ("gate " + c.name);
    // The "line" step comes first for a reason: once its text is in the progress lines, the child
    // has surely read this plan, and the file may be rewritten for the second child. The wait
    // keeps the output path empty until the second request has been checked.
    child_plan({{{"line", "first started"}},
                {{"wait_file", gate.string()}},
                {{"copy", {first_video.string(), "{output}"}}},
                {{"copy", {first_video.string(), "{master}"}}}},
               0);
    const std::string query = "/render?force=true&output_path=" + base::url_encode(output.string());
    const size_t children = child_argvs().size();
    RenderRoutesAnswer first_answer, second_answer;
    std::thread first_render(
        [&] { first_answer = call("GET", "/api/projects/" + first + query); });
    // A new log entry alone would show that the child has started but not that it has read its
    // plan. Only the progress line shows that, so both are required.
    const bool started = qtest::eventually(
        [&] {
          if (child_argvs().size() == children) return false;
          const auto lines = renders->status_snapshot(first).progress_lines;
          return std::find(lines.begin(), lines.end(), "first started") != lines.end();
        },
        std::chrono::seconds(60));
    // Even on failure the gate is opened and the thread joined before FAIL returns, since the
    // thread writes to variables of this scope.
    if (!started) {
      std::ofstream(gate) << "go";
      first_render.join();
      FAIL() << "the first render's child never ran\n" << first_answer.raw;
    }
    // The first child has read its plan: the second reads this one.
    child_plan(c.second_steps, c.second_exit);
    // Atomic because the second request's thread sets it from the watcher while the test's own
    // thread polls it.
    std::atomic<bool> queued{false};
    std::thread second_render([&] {
      second_answer = call("GET", url(query), {}, nullptr,
                           [&](const std::string& text) { queued = queued || text.find("Queued") != std::string::npos; });
    });
    // "Queued" in the stream means that the second request has passed its checks while the output
    // did not yet exist. Only then may the first child deliver; opened earlier, the gate could let
    // the second request see the file and be refused for another reason.
    const bool waited = qtest::eventually([&] { return queued.load(); }, std::chrono::seconds(60));
    std::ofstream(gate) << "go";
    first_render.join();
    second_render.join();
    ASSERT_TRUE(waited) << second_answer.raw;
    ASSERT_FALSE(first_answer.events.empty());
    EXPECT_EQ(first_answer.events.back().event, "done") << first_answer.raw;
    ASSERT_FALSE(second_answer.events.empty());
    EXPECT_EQ(second_answer.events.back().event, "error") << second_answer.raw;
    // The bytes are compared inside EXPECT_TRUE, so a failure does not print a whole video.
    EXPECT_TRUE(base::read_text(output) == first_bytes);
    EXPECT_TRUE(base::read_text(folder / "final.master.mkv") == first_bytes);
    // The complete list of names also catches a temporary file left behind by the second render.
    // There is no transcript because neither plan writes one.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"final.mp4", "final.master.mkv"}));
  }
}

// A delivered file put aside for a link or another file before the engine
// reads it: the render fails saying so, and nothing of what lies there now
// becomes the project's take.
TEST_F(RenderRoutes, ADeliveredFileSwappedAfterItsDeliveryIsRefused) {
  const fs::path root = scratch.path() / "shared-out";
  const ChangedSettings settings([&](auto& s) { s["render"]["output_root"] = root.string(); });
  const fs::path video = scratch.path() / "rendered.mp4", other = scratch.path() / "other.mp4";
  ASSERT_TRUE(one_second_video(video, "red") && one_second_video(other, "blue"));
  struct Case {
    std::string how, by;
  };
  for (const Case& c : {Case{"link", "a link"}, Case{"file", "another file"}}) {
    SCOPED_TRACE(c.how);
    const fs::path output = root / c.how / "film.mp4";
    // The swap is the child's last step, after its own copies. The output is therefore already
    // another file when the child exits with 0 and the engine goes on to read it.
    child_plan({{{"copy", {video.string(), "{output}"}}},
                {{"copy", {video.string(), "{master}"}}},
                {{"swap", {c.how, other.string(), "{output}"}}}},
               0);
    const auto answer = call("GET", url("/render?force=true&output_path=" + base::url_encode(output.string())));
    ASSERT_FALSE(answer.events.empty()) << answer.raw;
    EXPECT_EQ(answer.events.back().event, "error") << answer.raw;
    EXPECT_EQ(answer.events.back().data, "The delivered file film.mp4 in " + output.parent_path().string() +
                                             " was replaced by " + c.by +
                                             " after the render wrote it: nothing was read from what lies there now.");
    // A record of the failed render may exist; what must not exist is one marked "done", which
    // would offer the foreign file as a take.
    for (const auto& record : server::render_history::list_renders(project))
      EXPECT_NE(record.status, "done") << "a take was made of what lies there now";
  }
}

// A confined engine keeps outputs inside the folders it allows, whatever the
// output root says; the project's own renders folder stays its own.
TEST_F(RenderRoutes, AConfinedEngineDeliversOnlyInsideItsAllowedFolders) {
  const fs::path root = scratch.path() / "outputs";
  const fs::path allowed = root / "allowed";
  fs::create_directories(allowed);
  // Both settings are changed together because they pull in different directions: "out.mp4"
  // directly under the root satisfies the output root but not the narrower allowed folder, so its
  // 403 shows that the narrower rule decides.
  const ChangedSettings settings([&](auto& s) {
    s["render"]["output_root"] = root.string();
    s["assets"]["browse_roots"] = allowed.string();
  });
  child_plan({}, 3);
  // The second path begins with the allowed folder's name but resolves to the root above it, so
  // comparing the text alone would let it pass. The last lies in neither folder and is still
  // accepted as the project's own. The accepted cases need only status 200; their child exits with
  // 3.
  const std::vector<std::pair<fs::path, int>> cases = {
      {root / "out.mp4", 403},
      {allowed / ".." / "out.mp4", 403},
      {allowed / "out.mp4", 200},
      {dir / "renders" / "own.mp4", 200},
  };
  for (const auto& [target, status] : cases) {
    auto a = call("GET", url("/render?output_path=" + target.string()));
    EXPECT_EQ(a.status, status) << target;
    if (status == 403) EXPECT_EQ(a.body["detail"], "Output path is outside the allowed asset folders.") << target;
  }
}

// A media path saved while the engine was local (or while the project held
// its own copy of the file) starts no render once the engine is confined:
// every route that would start the render child refuses it, naming the field.
TEST_F(RenderRoutes, AConfinedEngineStartsNoRenderOfMediaOutsideItsFolders) {
  // Saved before the settings confine the engine, so that the document already holds the path when
  // the render routes look at it. With the order reversed, the test would depend on what saving
  // does with such a path.
  set_document({{"scenes", json::array({{{"id", "m1"}, {"type", "media_card"}, {"path", "/etc/hostname"}}})},
                {"effects_tracks",
                 json::array({{{"id", "a"}, {"start", 0.0}, {"duration", 2.0}, {"kind", "talking_head_pip"}, {"text", "Hi"}}})}});
  const ChangedSettings settings([&](auto& s) { s["assets"]["browse_roots"] = (scratch.path() / "allowed").string(); });
  // The last route asks for one talking-head clip and does not name the scene at all, yet it is
  // refused for the scene's path: the whole document is checked, not just the requested target.
  for (const std::string tail : {"/render", "/final", "/measure", "/prepare?targets=pip:a"}) {
    auto a = call("GET", url(tail));
    EXPECT_EQ(a.status, 403) << tail;
    // rfind with position 0 asks whether the text starts with the given words. What follows the
    // bracket is left out of the comparison.
    EXPECT_EQ(a.body.value("detail", "").rfind("scenes[0].path must name a file inside an allowed asset folder (", 0),
              0u)
        << tail << " " << a.raw;
  }
  EXPECT_TRUE(child_argvs().empty());
}

TEST_F(RenderRoutes, ReconnectHeadersOtherThanAnIndexStartARender) {
  // No header, a negative number and a word all count as a new request. Compare the refusals
  // above, where "0", "2", "3" and "7" are taken as places in a stream and answered with 400 when
  // no render runs.
  for (const auto& header :
       std::vector<tessarine_shared::Headers>{{}, {{"Last-Event-ID", "-1"}}, {{"Last-Event-ID", "x"}}}) {
    auto a = call("GET", url("/render?profile=../../x"), header);
    ASSERT_EQ(a.status, 200);
    ASSERT_GE(a.events.size(), 4u) << a.raw;
    EXPECT_EQ(a.events[0].event, "render-event");
    EXPECT_EQ(a.events[1].event, "start");
    // The start event has the id -1 because the output lines are numbered from 0. A reader that
    // has seen only the start thus holds an id before the first line.
    EXPECT_EQ(a.events[1].id, "-1");
    EXPECT_EQ(a.events.back().event, "error");
    EXPECT_EQ(a.events.back().data, "Process exited with code 3");
  }
  ASSERT_EQ(child_argvs().size(), 3u);
  // An unlisted profile is no profile: no resolution, the default renders folder.
  const auto argv = words(child_argvs().back());
  EXPECT_FALSE(has_run(argv, {"--resolution"}));
  EXPECT_EQ(fs::path(status().output_path.value()).parent_path(), dir / "renders" / "1920_1080");
}

TEST_F(RenderRoutes, PreparationDispatchesByTheOneTargetKind) {
  // Holds one target for each kind tested below, and two clips of the talking-head kind, so that
  // their ids have to be joined into one argument, "a,c".
  set_document(
      {{"effects_tracks",
        json::array({{{"id", "a"}, {"start", 0.0}, {"duration", 2.0}, {"kind", "talking_head_pip"}, {"text", "Hi"}},
                     {{"id", "c"}, {"start", 0.0}, {"duration", 2.0}, {"kind", "talking_head_pip"}, {"text", "Yo"}},
                     {{"id", "b"}, {"start", 0.0}, {"duration", 2.0}, {"kind", "voiceover"}, {"text", "Hello"}}})},
       {"audio_tracks", json::array({{{"id", "t1"}, {"source", "generated"}, {"prompt", "calm"}}})}});
  struct Case {
    std::string query;
    std::vector<std::string> run;
    bool has_output;
  };
  const std::vector<Case> cases = {
      {"?targets=generated_audio:t1", {"--only-audio", "t1", "--stages", "assemble"}, true},
      {"?targets=avatar_voiceover:b", {"--only-voiceovers", "b", "--prepare", "--stages", "voice"}, true},
      {"?targets=pip:a&targets=pip:c&force=true",
       {"--force", "--only-pips", "a,c", "--prepare", "--stages", "voice,measure"},
       false},
      {"", {"--only-pips", "a,c", "--prepare", "--stages", "voice,measure"}, false},  // the default PIPs
  };
  // Each request adds one child, so after case i the log must hold i + 1 entries. The check is an
  // ASSERT because the lines after it read the last entry, which would otherwise belong to an
  // earlier case.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto a = call("GET", url("/prepare" + cases[i].query));
    EXPECT_EQ(a.status, 200) << cases[i].query;
    EXPECT_EQ(a.events.back().event, "error") << cases[i].query;
    const auto argvs = child_argvs();
    ASSERT_EQ(argvs.size(), i + 1) << cases[i].query;
    const auto argv = words(argvs.back());
    EXPECT_TRUE(has_run(argv, cases[i].run)) << argvs.back().dump();
    // Only some kinds of preparation pass an output path to the child. Both directions are
    // checked, so an unwanted "--output" fails as well as a missing one.
    EXPECT_EQ(has_run(argv, {"--output"}), cases[i].has_output) << cases[i].query;
  }
}

TEST_F(RenderRoutes, StopEndsTheChildAndClosesEveryStreamOfTheRender) {
  const fs::path release = scratch.path() / "release";
  // The file the child waits for is never created in this test, so the child can end only by being
  // stopped.
  child_plan(json::array({{{"line", "working"}}, {{"wait_file", release.string()}}}), 0);
  RenderRoutesAnswer fresh, reattached;
  std::thread first([&] { fresh = call("GET", url("/render")); });
  // Kept by the test because the status drops the pid after the stop, while the check that the
  // process is gone still needs it.
  std::optional<int64_t> pid;
  // Polls for up to 500 times 10 ms, five seconds. Waiting for a progress line as well as the
  // status makes sure that "working" has been recorded before the second stream asks to have it
  // sent again.
  for (int i = 0; i < 500 && !pid; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto s = status();
    if (s.status == "rendering" && !s.progress_lines.empty()) pid = s.pid;
  }
  ASSERT_TRUE(pid);
  std::thread second([&] { reattached = call("GET", url("/render"), {{"Last-Event-ID", "0"}}); });
  // Gives the second request time to attach before Stop. Should it arrive after the render has
  // ended, it would find nothing to reconnect to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto cleared = call("POST", url("/console/clear"));
  EXPECT_EQ(cleared.status, 409);
  // The three escapes are a dash in UTF-8. The space after them matters: a hexadecimal escape
  // takes in every hex digit that follows it.
  EXPECT_EQ(cleared.body["detail"], "Render in progress \xE2\x80\x94 stop it first");

  auto stopped = call("POST", url("/stop"));
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, (json{{"ok", true}}));
  first.join();
  second.join();
  // The stream that started the render and the one that joined it must end alike: the last event
  // but one names the reason as JSON, and the last gives it as plain text.
  for (const auto* a : {&fresh, &reattached}) {
    ASSERT_GE(a->events.size(), 2u) << a->raw;
    const auto& failed = a->events[a->events.size() - 2];
    EXPECT_EQ(json::parse(failed.data)["reason"], "Cancelled by user");
    EXPECT_EQ(a->events.back().event, "error");
    EXPECT_EQ(a->events.back().data, "Cancelled by user");
  }
  EXPECT_EQ(reattached.events[1].id, "0");
  EXPECT_EQ(reattached.events[1].data, "working");
  // No child left: killed at the stop, reaped by its drain right after, which
  // may come a moment after the streams have closed.
  EXPECT_TRUE(qtest::eventually([&] { return ::kill(static_cast<pid_t>(*pid), 0) == -1; }, std::chrono::seconds(5)));
  auto s = status();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "Cancelled by user");
  EXPECT_FALSE(s.pid);
  // The cancellation must be in the database row as well as in the status held in memory, which
  // was checked just above.
  auto row = server::load_state(project);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->error, "Cancelled by user");
  const auto renders = server::render_history::list_renders(project);
  ASSERT_FALSE(renders.empty());
  EXPECT_EQ(renders.front().status, "cancelled");
  EXPECT_EQ(projects::load_project(project).meta.render_status, "error");

  // Adds a line so that the log is certainly not empty before it is cleared.
  std::ofstream(rr::log_path(dir), std::ios::app) << "old line\n";
  EXPECT_EQ(call("POST", url("/console/clear")).status, 200);
  EXPECT_EQ(status().status, "idle");
  EXPECT_TRUE(status().progress_lines.empty());
  // A missing log would give "x" and fail, so this passes only when the file is still there and
  // empty.
  EXPECT_EQ(base::read_text(rr::log_path(dir)).value_or("x"), "");
  EXPECT_FALSE(server::load_state(project));
}

TEST_F(RenderRoutes, StopOfAnIdleProjectRecordsTheCancellation) {
  auto a = call("POST", url("/stop"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(status().error, "Cancelled by user");
  ASSERT_TRUE(server::load_state(project));
  // An ASSERT, since the next line reads the first entry.
  ASSERT_EQ(server::render_history::list_renders(project).size(), 1u);
  EXPECT_EQ(server::render_history::list_renders(project)[0].status, "cancelled");
}

TEST_F(RenderRoutes, StopClearAndStatusOfAnUnknownProjectWriteNothing) {
  // The list covers routes that write and one that only reads; the checks after the loop then look
  // at the history, the database row and the status in memory for the unknown id.
  for (const auto& [method, tail] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/stop"}, {"POST", "/console/clear"}, {"GET", "/status"}}) {
    auto a = call(method, "/api/projects/nope" + tail);
    EXPECT_EQ(a.status, 404) << tail;
    EXPECT_EQ(a.body["detail"], "Project not found") << tail;
  }
  EXPECT_TRUE(server::render_history::list_renders("nope").empty());
  EXPECT_FALSE(server::load_state("nope"));
  EXPECT_FALSE(renders->has_status("nope"));
}

// ---- One render per project --------------------------------------------------
//
// Children of these cases take one token each before they exit, so a test
// lets them go one at a time and counts the children started meanwhile.

class OneRenderPerProject : public RenderRoutes {
 protected:
  // The base class sets its own plan, so this one has to be written after it. The child reports
  // "working", then waits for the token file and takes it away, and exits with 3.
  void SetUp() override {
    RenderRoutes::SetUp();
    token = scratch.path() / "token";
    child_plan(json::array({{{"line", "working"}}, {{"take_file", token.string()}}}), 3);
  }
  // Lets one child finish.
  void release_one() {
    // Waits, for up to five seconds, until a child has taken the token. Without this, a second
    // call could write the file while the first token still lay there, and two releases would let
    // only one child go.
    std::ofstream(token) << "";
    for (int i = 0; i < 500 && fs::exists(token); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string other_project() {
    server::models::CreateProjectRequest req;
    req.name = "Other";
    return projects::create_project(req).meta.id;
  }
  // Waits until `test` holds, at most ten seconds.
  static bool eventually(const std::function<bool()>& test) {
    for (int i = 0; i < 1000; ++i) {
      if (test()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The status and the pid are both required, so a true answer means that a child process is known
  // and not just that a render was announced.
  bool rendering(const std::string& id) {
    const auto s = renders->status_snapshot(id);
    return s.status == "rendering" && s.pid.has_value();
  }
  // How many waiting streams hold the project's wait-list entry.
  int claims(const std::string& id) { return renders->claims(id); }
  fs::path token;
};

TEST_F(OneRenderPerProject, RequestsSentAtOnceStartOneChildAndShareItsStream) {
  constexpr int kRequests = 3;
  // Given its full size before the threads start, so each thread writes to its own element and
  // nothing is moved while they run.
  std::vector<RenderRoutesAnswer> answers(kRequests);
  std::atomic<int> ready{0}, following{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.emplace_back([&, i] {
      ++ready;
      while (ready < kRequests) std::this_thread::yield();
      // A stream follows its render from its "node_started" on, started or attached.
      bool seen = false;
      // The watcher sees the whole text again after every write, so without the flag one request
      // would be counted several times, and the test would go on before the others had joined.
      answers[i] = call("GET", url("/render"), {}, nullptr, [&](const std::string& text) {
        if (!seen && text.find("\"event\": \"node_started\"") != std::string::npos) seen = true, ++following;
      });
    });
  // Every request has started or attached before the render may end.
  ASSERT_TRUE(eventually([&] { return following == kRequests; }));
  ASSERT_TRUE(eventually([&] { return !child_argvs().empty(); }));  // the child notes its start itself
  // Counted here while the render is still held, and again after all requests have ended, so a
  // second child started late would also be noticed.
  EXPECT_EQ(child_argvs().size(), 1u);
  release_one();
  for (auto& t : requests) t.join();
  EXPECT_EQ(child_argvs().size(), 1u);
  for (const auto& a : answers) {
    ASSERT_FALSE(a.events.empty()) << a.raw;
    EXPECT_EQ(a.events.back().event, "error") << a.raw;
    EXPECT_EQ(a.events.back().data, "Process exited with code 3") << a.raw;
  }
}

TEST_F(OneRenderPerProject, TwoWaitingRequestsForOneProjectStartOneChild) {
  // The other project's render occupies the runtime, which is what makes the two requests below
  // wait instead of starting at once.
  const std::string busy = other_project();
  RenderRoutesAnswer first;
  std::thread running([&] { first = call("GET", "/api/projects/" + busy + "/render"); });
  ASSERT_TRUE(eventually([&] { return rendering(busy); }));
  std::vector<RenderRoutesAnswer> waiting(2);
  std::vector<std::thread> waiters;
  // The loop variable is a reference, so the lambda's capture is bound to the element of the
  // vector and stays valid after the loop has moved on.
  for (auto& a : waiting) waiters.emplace_back([&] { a = call("GET", url("/render")); });
  // Both requests must be waiting before the first render is released. Otherwise the second could
  // arrive when the project's render is already running and would attach without ever having been
  // queued.
  ASSERT_TRUE(eventually([&] { return claims(project) == 2; }));  // both wait on the one entry
  EXPECT_EQ(renders->queue_position(project), 1);

  release_one();
  running.join();
  ASSERT_TRUE(eventually([&] { return rendering(project); }));
  // Both waiters have decided: one started, the other attached.
  ASSERT_TRUE(eventually([&] { return claims(project) == 0; }));
  ASSERT_TRUE(eventually([&] { return child_argvs().size() >= 2; }));  // the child notes its start itself
  // One child for the busy project and one for the two waiting requests together.
  EXPECT_EQ(child_argvs().size(), 2u);
  release_one();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(child_argvs().size(), 2u);
  for (const auto& a : waiting) {
    ASSERT_FALSE(a.events.empty()) << a.raw;
    EXPECT_EQ(a.events.front().event, "queued");
    EXPECT_EQ(a.events.back().data, "Process exited with code 3") << a.raw;
  }
  EXPECT_EQ(renders->queue_position(project), 0);
}

TEST_F(OneRenderPerProject, StopOfAWaitingRenderTakesItOffTheList) {
  // The other render is held until the end of the test, so the stopped project cannot have been
  // started in the meantime by a free place.
  const std::string busy = other_project();
  std::thread running([&] { call("GET", "/api/projects/" + busy + "/render"); });
  ASSERT_TRUE(eventually([&] { return rendering(busy); }));
  RenderRoutesAnswer waiting;
  std::thread waiter([&] { waiting = call("GET", url("/render")); });
  ASSERT_TRUE(eventually([&] { return renders->queue_position(project) == 1; }));

  EXPECT_EQ(call("POST", url("/stop")).body, (json{{"ok", true}}));
  waiter.join();
  ASSERT_GE(waiting.events.size(), 3u) << waiting.raw;
  EXPECT_EQ(json::parse(waiting.events[waiting.events.size() - 2].data)["reason"], "Cancelled by user");
  EXPECT_EQ(waiting.events.back().event, "error");
  EXPECT_EQ(waiting.events.back().data, "Cancelled by user");
  EXPECT_EQ(renders->queue_position(project), 0);

  // The render it waited behind ends; the stopped one never starts.
  release_one();
  running.join();
  // Checked only after the other render has ended and its place has become free, the moment at
  // which a project still on the list would have started its child.
  EXPECT_EQ(child_argvs().size(), 1u);
  EXPECT_EQ(status().status, "error");
  EXPECT_EQ(status().error, "Cancelled by user");
}

// Once its child has finished well, a render's take is being archived:
// Stop has nothing left to stop and the render ends "done" with its take.
TEST_F(OneRenderPerProject, StopWhileTheTakeIsArchivedLeavesTheRenderToFinish) {
  const fs::path video = scratch.path() / "take.mp4";
  base::ProcessSpec spec;
  // Two generated inputs, a picture and a tone, give a video with sound. "-shortest" ends the file
  // with the shorter of the two.
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x64:r=10", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=8000", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
               "aac", "-shortest", video.string()};
  ASSERT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);
  child_plan(json::array({{{"copy", {video.string(), "{output}"}}}}), 0);
  // Has to exist before the request is sent, so that the completion is caught as it begins. The
  // test then sends Stop while the child has finished and the take is not yet archived.
  jobs::render_completion::testing::CompletionHold hold;
  RenderRoutesAnswer rendered;
  std::thread render([&] { rendered = call("GET", url("/render")); });
  const bool held = hold.entered();
  EXPECT_TRUE(held) << "the completion never began";
  // Stop is sent only if the completion was caught; the release and the join below run in either
  // case, so the thread is never left waiting.
  if (held) EXPECT_EQ(call("POST", url("/stop")).body, (json{{"ok", true}}));
  hold.release();
  render.join();
  ASSERT_FALSE(rendered.events.empty()) << rendered.raw;
  EXPECT_EQ(rendered.events.back().event, "done") << rendered.raw;
  const auto renders = server::render_history::list_renders(project);
  ASSERT_EQ(renders.size(), 1u);
  EXPECT_EQ(renders[0].status, "done");
  EXPECT_EQ(status().status, "done");
}

TEST_F(RenderRoutes, RerollsInvalidateOnlyWhatTheyName) {
  set_document({{"scenes", json::array({{{"id", "s1"}, {"type", "blank"}, {"duration", 2.0}}})},
                {"effects_tracks",
                 json::array({{{"id", "comp"}, {"start", 0.0}, {"duration", 2.0}, {"kind", "composition"}}})}});
  fs::create_directories(work / "s1");
  std::ofstream(work / "s1" / ".cache_key") << "k";
  auto scene = call("POST", url("/scenes/s1/rerender"));
  EXPECT_EQ(scene.status, 200);
  EXPECT_EQ(scene.body, (json{{"ok", true}, {"invalidated", {"s1"}}}));
  EXPECT_FALSE(fs::exists(work / "s1" / ".cache_key"));
  auto unknown = call("POST", url("/scenes/zz/rerender"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "Scene 'zz' not found in project");
  auto preview = call("GET", url("/scenes/zz/preview"));
  EXPECT_EQ(preview.status, 404);
  EXPECT_EQ(preview.body["detail"], "Scene 'zz' not found in project");

  // "comp" is in the document but is a composition, which this route rejects with 400. "vo1" is in
  // no track and gives 404; the same id succeeds below when the request carries the effect in its
  // body.
  EXPECT_EQ(call("POST", url("/effects/comp/rerender")).status, 400);
  EXPECT_EQ(call("POST", url("/effects/vo1/rerender")).status, 404);
  // Three of these go with the effect: its own clip and two files that are not named after it, the
  // effects master and the final preview's key. The clip of the other effect must stay.
  for (const char* name : {"effect_vo1.mov", "effects.master.mkv", ".final_preview_cache_key", "effect_other.mov"})
    std::ofstream(work / name) << "x";
  fs::create_directories(work / "voiceovers" / "vo1");
  std::ofstream(work / "voiceovers" / "vo1" / "audio.wav") << "x";
  auto effect = call("POST", url("/effects/vo1/rerender"), {},
                     {{"id", "vo1"}, {"start", 0.0}, {"duration", 2.0}, {"kind", "voiceover"}});
  ASSERT_EQ(effect.status, 200) << effect.raw;
  EXPECT_EQ(effect.body["effect_id"], "vo1");
  EXPECT_EQ(effect.body["render_target_effect_id"], "vo1");
  EXPECT_EQ(effect.body["source_scene_id"], "vo1");
  // Put into a set because the order in which the files are reported is not part of what is
  // tested.
  std::set<std::string> gone(effect.body["invalidated"].begin(), effect.body["invalidated"].end());
  EXPECT_EQ(gone, (std::set<std::string>{(work / "effect_vo1.mov").string(), (work / "effects.master.mkv").string(),
                                         (work / ".final_preview_cache_key").string(),
                                         (work / "voiceovers" / "vo1" / "audio.wav").string()}));
  EXPECT_TRUE(fs::exists(work / "effect_other.mov"));
}

TEST_F(RenderRoutes, ArchivedTakesAnswerOnlyForTheirOwnIds) {
  const fs::path video = scratch.path() / "take.mp4";
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y",      "-f",       "lavfi",   "-i",          "color=c=red:s=64x64:r=10",
               "-t",     "1",  "-c:v",  "libx264", "-pix_fmt", "yuv420p", video.string()};
  ASSERT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);
  // Only the video is archived, without a master or a transcript beside it. The 404 answers for
  // those parts below depend on that.
  auto record = server::render_history::archive_render(project, video);
  ASSERT_TRUE(record);
  const std::string id = record->id;
  // A real folder beside the takes whose name is not a take id. Asking for it must give 404, and
  // the DELETE must leave it in place, although a folder of that name exists.
  fs::create_directories(dir / "renders" / "1920_1080");
  std::ofstream(dir / "renders" / "x.txt") << "keep";

  struct Case {
    std::string method, tail;
    int status;
    std::string detail;
  };
  // The encoded "%2E%2E" stands for "..", which would point a DELETE at the project folder itself.
  // Its answer is "Not Found" and not "Render not found", the text given for ids that only match
  // no take.
  const std::vector<Case> cases = {
      {"GET", "/renders/" + id + "/master", 404, "This render has no archived lossless master"},
      {"GET", "/renders/" + id + "/master-audio", 404, "This render has no archived lossless master"},
      {"GET", "/renders/" + id + "/captions", 404, "No captions for this render"},
      {"GET", "/renders/20990101-000000/video", 404, "Render not found"},
      {"GET", "/renders/1920_1080/video", 404, "Render not found"},
      {"DELETE", "/renders/1920_1080", 404, "Render not found"},
      {"DELETE", "/renders/%2E%2E", 404, "Not Found"},
      {"GET", "/thumbnail", 404, "No thumbnail yet"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, url(c.tail));
    EXPECT_EQ(a.status, c.status) << c.tail;
    EXPECT_EQ(a.body["detail"], c.detail) << c.tail;
  }
  EXPECT_TRUE(fs::exists(dir / "renders" / "x.txt"));
  EXPECT_TRUE(fs::exists(dir / "renders" / "1920_1080"));

  EXPECT_EQ(call("GET", url("/renders/" + id + "/video")).status, 200);
  // An empty label clears the field: the answer holds null and not an empty text.
  auto labelled = call("PATCH", url("/renders/" + id), {}, {{"label", ""}});
  EXPECT_EQ(labelled.status, 200);
  EXPECT_TRUE(labelled.body["label"].is_null());
  auto approved = call("POST", url("/renders/" + id + "/approve"), {}, {{"approved", true}, {"reason", "ok"}});
  EXPECT_EQ(approved.body["approval_reason"], "ok");
  auto list = call("GET", url("/renders"));
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["id"], id);
  // The second DELETE of the same id gives 404, which shows that the first one really removed the
  // take and did not just answer 204.
  EXPECT_EQ(call("DELETE", url("/renders/" + id)).status, 204);
  EXPECT_EQ(call("DELETE", url("/renders/" + id)).status, 404);
}

TEST(RenderRouteTickets, ATicketOpensStreamsAndTakeMediaButNeverStop) {
  // The function is asked with the route's pattern, braces included, and not with the path of a
  // real request.
  EXPECT_TRUE(server::ticket_route_allowed("/api/projects/{project_id}/render"));
  EXPECT_TRUE(server::ticket_route_allowed("/api/projects/{project_id}/renders/{render_id}/video"));
  EXPECT_FALSE(server::ticket_route_allowed("/api/projects/{project_id}/stop"));
}

}  // namespace
