// A second engine started on the data folder of a running one (a user
// starting it twice, a shell restarting it too early): whatever it does, the
// running engine's render stays the running engine's.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/busy_machine.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "render_road.h"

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

RenderRows rows_of(const fs::path& db_path, const std::string& project_id) {
  auto db = base::Connection::open(db_path);
  RenderRows rows;
  if (auto p = db.query_one("SELECT render_status FROM projects WHERE id = ?", {project_id}))
    rows.render_status = p->text("render_status").value_or("");
  if (auto s = db.query_one("SELECT status, stage FROM render_state WHERE project_id = ?", {project_id})) {
    rows.state = s->text("status").value_or("");
    rows.stage = s->text("stage").value_or("");
  }
  return rows;
}

std::map<std::string, std::string> same_data_folder(const RoadEngine& engine) {
  return e2e::engine_env(engine.data(), {{"QUORVANE_DB_PATH", (engine.data() / "q.db").string()}});
}

TEST(SecondEngine, StartedOnARunningEnginesDataFolderLeavesItsRenderAlone) {
  const double stretch = base::busy_machine_stretch(4.0);
  RoadEngine first;
  auto made = first.call("POST", "/api/projects", json{{"name", "Busy"}}.dump());
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string project = made.body["meta"]["id"];
  // The project store's database, where the render states live.
  const fs::path db_path = first.data() / "quorvane.db";
  // The first engine's render as its rows say while its completion runs:
  // the child has ended, the engine itself finishes the take.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    auto db = base::Connection::open(db_path);
    db.execute("UPDATE projects SET render_status = 'rendering' WHERE id = ?", {project});
    db.execute(
        "INSERT INTO render_state (project_id, status, stage, started_at, scope_kind) "
        "VALUES (?, 'rendering', 'finalizing', ?, 'project')",
        {project, now});
  }
  const RenderRows running{"rendering", "rendering", "finalizing"};

  // On the same port: it cannot serve, so it changes nothing.
  {
    e2e::Program twice({e2e::bin("quorvane-engine"), std::to_string(first.port())}, same_data_folder(first));
    const auto status = twice.wait_exit(base::stretched(60s, stretch));
    ASSERT_TRUE(status.has_value()) << twice.output();
    EXPECT_NE(*status, 0);
    EXPECT_NE(twice.output().find("cannot listen"), std::string::npos) << twice.output();
  }
  EXPECT_EQ(rows_of(db_path, project), running);

  // On a port of its own, sharing the database: it serves, and leaves the
  // render to the engine that runs it.
  {
    const int port = e2e::free_port();
    e2e::Program beside({e2e::bin("quorvane-engine"), std::to_string(port)}, same_data_folder(first));
    ASSERT_EQ(e2e::wait_http(port, "/health", base::stretched(60s, stretch)), 200L) << beside.output();
    EXPECT_EQ(rows_of(db_path, project), running);
    const std::string log = base::read_text(first.data() / "quorvane-engine.log").value_or("");
    EXPECT_NE(log.find("Another engine process uses this data folder"), std::string::npos) << log;
    ::kill(beside.child().pid(), SIGTERM);
    ASSERT_TRUE(beside.wait_exit(base::stretched(60s, stretch)).has_value()) << beside.output();
  }
  EXPECT_EQ(rows_of(db_path, project), running);

  // Once the first engine has ended, the next start completes what it left.
  ASSERT_TRUE(first.terminate(base::stretched(60s, stretch)).has_value()) << first.output();
  const int port = e2e::free_port();
  e2e::Program next({e2e::bin("quorvane-engine"), std::to_string(port)}, same_data_folder(first));
  ASSERT_EQ(e2e::wait_http(port, "/health", base::stretched(60s, stretch)), 200L) << next.output();
  const auto deadline = std::chrono::steady_clock::now() + base::stretched(60s, stretch);
  while (rows_of(db_path, project).state == "rendering" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(rows_of(db_path, project).state, "rendering") << next.output();
  ::kill(next.child().pid(), SIGTERM);
  EXPECT_TRUE(next.wait_exit(base::stretched(60s, stretch)).has_value()) << next.output();
}

}  // namespace
