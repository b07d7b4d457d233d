#pragma once
// The engine database and projects folder of the pipeline's tests: one fresh
// data folder for the process (both are fixed on first use), the database
// beside the projects folder as an installed engine has it, and helpers that
// make projects through the store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/rendering/tests/media_fixtures.h"
#include "server/db.h"
#include "server/projects.h"
#include "support.h"

namespace pipeline_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The build's stand-in for the layer-composition command line, as the
// pipeline's configuration names it (the source tree holds no link to it).
inline const std::string kRemotionStandin = e2e::bin("standin-remotion");

inline const fs::path& data_root() {
  static const fs::path root = [] {
    const fs::path data = e2e::use_temporary_home() / "data";
    ::setenv("QUORVANE_DB_PATH", (data / "quorvane.db").c_str(), 1);
    ::setenv("QUORVANE_PROJECTS_DIR", (data / "quorvane-projects").c_str(), 1);
    // The application data folder (the music library among others) is fixed
    // on first use as well: inside this folder, never the checkout.
    fs::create_directories(data / "appdata" / "music");
    ::setenv("PELLOWIN_DATA_DIR", (data / "appdata").c_str(), 1);
    auto db = server::_get_conn();  // schema in place
    return data;
  }();
  return root;
}

// The folders above are in place before the first test of the binary, so no
// test fixes them elsewhere by reading them first.
class DataRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { data_root(); }
};
inline const bool kDataRootBeforeAnyTest = (::testing::AddGlobalTestEnvironment(new DataRootEnvironment), true);

// A new project named `name`, changed by `body` (an update body) when given.
inline std::string make_project(const json& body = json::object(), const std::string& name = "Launch Film") {
  data_root();
  server::models::CreateProjectRequest req;
  req.name = name;
  auto id = server::projects::create_project(req).meta.id;
  if (!body.empty())
    server::projects::update_project(id, base::validate<server::models::UpdateProjectRequest>(body));
  return id;
}

// Writes a list column of the project row as given, past every check of the
// store's save (what an older or foreign writer may have left).
inline void write_column(const std::string& project_id, const std::string& column, const json& value) {
  auto db = server::projects::db_conn();
  db.execute("UPDATE projects SET " + column + " = ? WHERE id = ?", {value.dump(), project_id});
}

inline json stored_column(const std::string& project_id, const std::string& column) {
  auto db = server::projects::db_conn();
  return json::parse(*db.query_one("SELECT " + column + " FROM projects WHERE id = ?", {project_id})->text(column));
}

using domain::rendering::testing::write_file;

}  // namespace pipeline_test
