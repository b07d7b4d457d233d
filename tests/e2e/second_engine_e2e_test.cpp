// One engine per data folder. A second engine started on the data folder of
// a running one (a user starting it twice, a shell restarting it too early)
// ends before it writes anything there, naming the running engine, which
// keeps serving with its render and its batch queue its own. A lock left by
// a killed engine is taken over; an engine on a copy of the folder serves.
// And every store of an engine opens the one database its path names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/sqlite.h"
#include "render_road.h"
#include "support/load_wait.h"

namespace {

using namespace e2e::road;
using namespace std::chrono_literals;

struct RenderRows {
  std::string render_status, state, stage;
  bool operator==(const RenderRows&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RenderRows& rows) {
  return out << rows.render_status << " / " << rows.state << " / " << rows.stage;
}

// The road engine's database, which every store opens.
fs::path db_of(const fs::path& data) { return data / "q.db"; }

RenderRows rows_of(const fs::path& data, const std::string& project_id) {
  auto db = base::Connection::open(db_of(data));
  RenderRows rows;
  if (auto p = db.query_one("SELECT render_status FROM projects WHERE id = ?", {project_id}))
    rows.render_status = p->text("render_status").value_or("");
  if (auto s = db.query_one("SELECT status, stage FROM render_state WHERE project_id = ?", {project_id})) {
    rows.state = s->text("status").value_or("");
    rows.stage = s->text("stage").value_or("");
  }
  return rows;
}

// The batch queue's stored entries, in their order.
std::vector<std::string> stored_queue(const fs::path& data) {
  auto db = base::Connection::open(db_of(data));
  std::vector<std::string> ids;
  for (const auto& row : db.query("SELECT id FROM render_jobs ORDER BY position", {})) ids.push_back(*row.text("id"));
  return ids;
}

std::vector<std::string> listed_queue(const RoadEngine& engine) {
  auto view = engine.call("GET", "/api/queue");
  EXPECT_EQ(view.status, 200) << view.text;
  std::vector<std::string> ids;
  for (const auto& item : view.body["items"]) ids.push_back(item["id"]);
  return ids;
}

std::string queue_project(const RoadEngine& engine, const std::string& project) {
  auto added = engine.call("POST", "/api/queue", json{{"project_ids", {project}}}.dump());
  EXPECT_EQ(added.status, 201) << added.text;
  return added.body["items"].back()["id"];
}

std::string make_project(const RoadEngine& engine, const std::string& name) {
  auto made = engine.call("POST", "/api/projects", json{{"name", name}}.dump());
  EXPECT_EQ(made.status, 201) << made.text;
  return made.body["meta"]["id"];
}

// An engine on `data` with the road engine's database name, without the
// road's stand-ins (nothing here calls a gated route of it).
std::map<std::string, std::string> engine_on(const fs::path& data) {
  return e2e::engine_env(data, {{"QUORVANE_DB_PATH", db_of(data).string()}});
}

// What the data folder's lock file says of its holder.
json lock_note(const fs::path& data) {
  return json::parse(base::read_text(data / "quorvane-engine.lock").value_or(""), nullptr, false);
}

TEST(SecondEngine, StartedOnARunningEnginesDataFolderLeavesItsRenderAlone) {
  RoadEngine first;
  const std::string project = make_project(first, "Busy");
  // The first engine's render as its rows say while its completion runs:
  // the child has ended, the engine itself finishes the take.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    auto db = base::Connection::open(db_of(first.data()));
    db.execute("UPDATE projects SET render_status = 'rendering' WHERE id = ?", {project});
    db.execute(
        "INSERT INTO render_state (project_id, status, stage, started_at, scope_kind) "
        "VALUES (?, 'rendering', 'finalizing', ?, 'project')",
        {project, now});
  }
  const RenderRows running{"rendering", "rendering", "finalizing"};
  std::vector<std::string> queued = {queue_project(first, project)};

  // On the running engine's port and on a port of its own: each start ends
  // at once, naming the running engine, and writes nothing.
  const std::pair<const char*, int> ports[] = {{"its port", first.port()}, {"another port", e2e::free_port()}};
  for (const auto& [name, port] : ports) {
    SCOPED_TRACE(name);
    e2e::Program twice({e2e::bin("quorvane-engine"), std::to_string(port)}, engine_on(first.data()));
    const auto status = twice.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << twice.output();
    EXPECT_NE(*status, 0);
    const std::string said = twice.output();
    EXPECT_NE(said.find("another engine is running on the data folder " + first.data().string() + " (process " +
                        std::to_string(first.pid()) + ", port " + std::to_string(first.port()) + ")"),
              std::string::npos)
        << said;
    EXPECT_EQ(rows_of(first.data(), project), running);
    // The running engine serves on and its queue stays its own: what was
    // queued before is listed, and what is queued now is kept beside it.
    EXPECT_EQ(listed_queue(first), queued);
    queued.push_back(queue_project(first, make_project(first, std::string("After a start on ") + name)));
    EXPECT_EQ(stored_queue(first.data()), queued);
  }
  EXPECT_EQ(lock_note(first.data()), (json{{"pid", first.pid()}, {"port", first.port()}}));
  const std::string log = base::read_text(first.data() / "quorvane-engine.log").value_or("");
  EXPECT_EQ(log.find("Reset "), std::string::npos) << log;

  // Once the first engine has ended, the next start takes the folder over:
  // it completes the render the first left and finds its whole queue.
  ASSERT_TRUE(first.terminate(60s).has_value()) << first.output();
  const int port = e2e::free_port();
  e2e::Program next({e2e::bin("quorvane-engine"), std::to_string(port)}, engine_on(first.data()));
  ASSERT_EQ(e2e::wait_http(port, "/health", 60s), 200L) << next.output();
  EXPECT_TRUE(qtest::eventually([&] { return rows_of(first.data(), project).state != "rendering"; }, 60s))
      << next.output();
  EXPECT_EQ(stored_queue(first.data()), queued);
}

// The claim is the folder itself, whatever becomes of its lock file, and
// covers the data folder wherever the database lies: a second engine on a
// database kept elsewhere, or after the lock file was deleted or replaced,
// ends at once naming the running engine, which keeps its queue.
TEST(SecondEngine, NoLockFileChangeNorADatabaseElsewhereLetsASecondEngineServe) {
  RoadEngine first;
  std::vector<std::string> queued = {queue_project(first, make_project(first, "Claimed"))};
  const fs::path lock_file = first.data() / "quorvane-engine.lock";
  e2e::TempDir elsewhere;
  struct Case {
    std::string name;
    std::function<void()> change;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"its database elsewhere", [] {},
       e2e::engine_env(first.data(), {{"QUORVANE_DB_PATH", (elsewhere.path() / "q.db").string()}})},
      {"the lock file deleted", [&] { fs::remove(lock_file); }, engine_on(first.data())},
      {"the lock file replaced", [&] { base::atomic_write(lock_file, R"({"pid": 1, "port": 1})"); },
       engine_on(first.data())},
      // Read through the link, the pipe held the refused start forever.
      {"the lock file replaced by a link to a pipe",
       [&] {
         const fs::path pipe = elsewhere.path() / "pipe";
         ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
         fs::remove(lock_file);
         fs::create_symlink(pipe, lock_file);
       },
       engine_on(first.data())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    e2e::Program second({e2e::bin("quorvane-engine"), std::to_string(e2e::free_port())}, c.env);
    const auto status = second.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << second.output();
    EXPECT_NE(*status, 0);
    EXPECT_NE(second.output().find("another engine is running on the data folder " + first.data().string() +
                                   " (process " + std::to_string(first.pid()) + ", port " +
                                   std::to_string(first.port()) + ")"),
              std::string::npos)
        << second.output();
    EXPECT_EQ(listed_queue(first), queued);
    queued.push_back(queue_project(first, make_project(first, "After " + c.name)));
    EXPECT_EQ(stored_queue(first.data()), queued);
  }
  EXPECT_FALSE(fs::exists(elsewhere.path() / "q.db"));
}

// A lock file that is a link (to a user's file, or to the database itself)
// is never written through: the start ends naming it, and what the link
// leads to keeps every byte.
TEST(SecondEngine, ALockFileThatIsALinkRefusesTheStartAndLeavesItsTargetAlone) {
  e2e::TempDir data;
  e2e::TempDir user;
  const fs::path notes = user.path() / "notes.txt";
  base::atomic_write(notes, "my own notes\n");
  {
    auto db = base::Connection::open(db_of(data.path()));
    db.execute("CREATE TABLE kept (text TEXT)", {});
    db.execute("INSERT INTO kept VALUES ('every project')", {});
  }
  const fs::path lock_file = data.path() / "quorvane-engine.lock";
  for (const fs::path& target : {notes, db_of(data.path())}) {
    SCOPED_TRACE(target.string());
    const std::string before = base::read_text(target).value_or("");
    fs::remove(lock_file);
    fs::create_symlink(target, lock_file);
    e2e::Program start({e2e::bin("quorvane-engine"), std::to_string(e2e::free_port())}, engine_on(data.path()));
    const auto status = start.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << start.output();
    EXPECT_NE(*status, 0);
    EXPECT_NE(start.output().find("the lock file " + lock_file.string() + " is not a regular file"), std::string::npos)
        << start.output();
    EXPECT_EQ(base::read_text(target).value_or(""), before);
    EXPECT_TRUE(fs::is_symlink(lock_file));
    EXPECT_FALSE(fs::exists(data.path() / "quorvane-engine.log"));
  }
}

TEST(SecondEngine, ALockLeftByAKilledEngineIsTakenOver) {
  RoadEngine killed;
  const std::string entry = queue_project(killed, make_project(killed, "Left"));
  ASSERT_TRUE(killed.terminate(60s, SIGKILL).has_value());
  // The killed engine's note is still in the file; its lock went with it.
  EXPECT_EQ(lock_note(killed.data())["pid"], killed.pid());

  const int port = e2e::free_port();
  e2e::Program next({e2e::bin("quorvane-engine"), std::to_string(port)}, engine_on(killed.data()));
  ASSERT_EQ(e2e::wait_http(port, "/health", 60s), 200L) << next.output();
  EXPECT_EQ(lock_note(killed.data()), (json{{"pid", next.child().pid()}, {"port", port}}));
  EXPECT_EQ(stored_queue(killed.data()), std::vector<std::string>{entry});
}

TEST(SecondEngine, AnEngineOnACopyOfTheFolderServesBesideIt) {
  RoadEngine original;
  const std::string entry = queue_project(original, make_project(original, "Copied"));
  e2e::TempDir copy;
  fs::copy(original.data(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  const int port = e2e::free_port();
  e2e::Program beside({e2e::bin("quorvane-engine"), std::to_string(port)}, engine_on(copy.path()));
  ASSERT_EQ(e2e::wait_http(port, "/health", 60s), 200L) << beside.output();
  EXPECT_EQ(lock_note(copy.path())["pid"], beside.child().pid());
  EXPECT_EQ(stored_queue(copy.path()), std::vector<std::string>{entry});
  EXPECT_EQ(listed_queue(original), std::vector<std::string>{entry});
}

// A database path set apart from the projects folder: the project store,
// the queue, the settings and the music library all write into that one
// file, and no second database appears beside the projects.
TEST(OneDatabase, EveryStoreOpensTheFileTheDbPathNames) {
  RoadEngine engine;
  const std::string project = make_project(engine, "Stored");
  const std::string entry = queue_project(engine, project);
  ASSERT_EQ(engine.call("PUT", "/api/settings", json{{"updates", {{"tts.speed", 1.2}}}}.dump()).status, 200);

  auto db = base::Connection::open(db_of(engine.data()));
  EXPECT_TRUE(db.query_one("SELECT id FROM projects WHERE id = ?", {project}));
  EXPECT_TRUE(db.query_one("SELECT id FROM render_jobs WHERE id = ?", {entry}));
  EXPECT_FALSE(fs::exists(engine.data() / "quorvane.db"));
  EXPECT_EQ(engine.call("GET", "/api/projects/" + project).status, 200);
}

}  // namespace
