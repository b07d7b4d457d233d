// A project export imported through the running engine brings only what an
// export holds: an archive that also carries a render output or another
// engine's work folder gives a project with neither, so nothing is served or
// reused as if this engine had rendered it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "gated_engine.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

base::ProcessResult run_tar(std::vector<std::string> argv, const fs::path& cwd) {
  argv.insert(argv.begin(), "tar");
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  return base::run_process(spec, std::chrono::seconds(60));
}

TEST(ArchiveImport, AnArchiveCarryingARenderOutputAndWorkFilesGivesAProjectWithNeither) {
  e2e::GatedEngine engine;
  // An existing core data folder keeps the exports out of the code root.
  fs::create_directories(engine.data() / "core");
  ASSERT_EQ(engine.start({{"PELLOWIN_DATA_DIR", (engine.data() / "core").string()}}), 200) << engine.output();
  auto made = engine.call("POST", "/api/projects", json{{"name", "Planted"}}.dump());
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["meta"]["id"];
  auto exported = engine.call("POST", "/api/backups/project/" + id + "/export");
  ASSERT_EQ(exported.status, 200) << exported.text;

  // The export unpacked, another engine's files added beside its payload,
  // and packed again under the same manifest.
  const fs::path staging = engine.data() / "staging";
  fs::create_directories(staging);
  auto unpacked = run_tar({"-xzf", exported.body["path"].get<std::string>()}, staging);
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.output;
  const std::string in = "project/" + id + "/";
  const std::vector<std::pair<std::string, std::string>> planted = {
      {in + "output.mp4", "another engine's video"},
      {in + "work/s1/segment.mp4", "another engine's scene"},
      {in + "work/s1/.segment.mp4.key", "its claim"},
  };
  for (const auto& [name, bytes] : planted) {
    fs::create_directories((staging / name).parent_path());
    std::ofstream(staging / name, std::ios::binary) << bytes;
  }
  const fs::path archive = engine.data() / "planted.tar.gz";
  auto packed = run_tar({"-czf", archive.string(), in + "project_data.json", in + "output.mp4", in + "work",
                         "backup_manifest.json"},
                        staging);
  ASSERT_EQ(packed.exit_code, 0) << packed.output;

  auto imported = engine.call("POST", "/api/backups/project/import", json{{"source", archive.string()}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.text;
  const std::string copy = imported.body["project_id"];
  const std::string why = "; an import takes only project_data.json and the asset files that a project export holds.";
  EXPECT_EQ(imported.body["warnings"],
            json::array({"Not imported: 'output.mp4'" + why, "Not imported: 'work/' (2 files)" + why}))
      << imported.text;
  EXPECT_EQ(imported.body["restored_files"], 0);

  // Before any render the new project has no output to serve.
  auto output = engine.call("GET", "/api/projects/" + copy + "/output");
  EXPECT_EQ(output.status, 404) << output.text;
  EXPECT_FALSE(fs::exists(engine.data() / "quorvane-projects" / copy / "work"));
  EXPECT_EQ(engine.call("GET", "/api/projects/" + copy).status, 200);
}

// A project someone sends reads no file of this machine: a media card that
// names a picture outside the project is cleared on import and named in the
// answer, one that names the project's own asset plays the imported copy,
// and an archive that holds one name as a file and as a folder is refused
// with nothing left behind.
TEST(ArchiveImport, MediaOutsideTheProjectIsClearedAndNamed) {
  e2e::GatedEngine engine;
  fs::create_directories(engine.data() / "core");
  ASSERT_EQ(engine.start({{"PELLOWIN_DATA_DIR", (engine.data() / "core").string()}}), 200) << engine.output();
  const fs::path picture = engine.data() / "elsewhere" / "secret.png";
  fs::create_directories(picture.parent_path());
  std::ofstream(picture) << "secret";
  auto made = engine.call("POST", "/api/projects", json{{"name", "Sent"}}.dump());
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["meta"]["id"];
  auto uploaded = engine.upload("/api/projects/" + id + "/assets", "intro.png", "intro", "image/png");
  ASSERT_EQ(uploaded.status, 201) << uploaded.text;
  const json scenes = {{{"id", "m1"}, {"type", "media_card"}, {"path", picture.string()}, {"duration", 2.0}},
                       {{"id", "m2"}, {"type", "media_card"}, {"path", uploaded.body["path"]}, {"duration", 2.0}}};
  ASSERT_EQ(engine.call("PUT", "/api/projects/" + id, json{{"scenes", scenes}}.dump()).status, 200);
  auto exported = engine.call("POST", "/api/backups/project/" + id + "/export");
  ASSERT_EQ(exported.status, 200) << exported.text;

  auto imported = engine.call("POST", "/api/backups/project/import", json{{"source", exported.body["path"]}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.text;
  EXPECT_EQ(imported.body["warnings"],
            json::array({"scenes[0].path was cleared on import: '" + picture.string() +
                         "' is not a file of the project's own assets."}));
  const std::string copy = imported.body["project_id"];
  auto stored = engine.call("GET", "/api/projects/" + copy);
  ASSERT_EQ(stored.status, 200) << stored.text;
  EXPECT_EQ(stored.body["scenes"][0]["path"], "");
  EXPECT_EQ(stored.body["scenes"][1]["path"],
            (engine.data() / "quorvane-projects" / copy / "assets" / "intro.png").string());

  // The same export with assets/intro.png/x.png beside the file assets/intro.png.
  const fs::path staging = engine.data() / "staging";
  fs::create_directories(staging);
  ASSERT_EQ(run_tar({"-xzf", exported.body["path"].get<std::string>()}, staging).exit_code, 0);
  const std::string in = "project/" + id + "/";
  fs::create_directories(staging / "folder");
  std::ofstream(staging / "folder" / "x.png") << "x";
  const fs::path archive = engine.data() / "clash.tar.gz";
  auto packed = run_tar({"-czf", archive.string(), in + "project_data.json", in + "assets/intro.png",
                         "--transform=s,^folder/,project/" + id + "/assets/intro.png/,", "folder/x.png",
                         "backup_manifest.json"},
                        staging);
  ASSERT_EQ(packed.exit_code, 0) << packed.output;
  const auto before = std::distance(fs::directory_iterator(engine.data() / "quorvane-projects"), {});
  auto clash = engine.call("POST", "/api/backups/project/import", json{{"source", archive.string()}}.dump());
  EXPECT_EQ(clash.status, 400) << clash.text;
  EXPECT_EQ(clash.body["detail"], "Project export holds 'assets/intro.png' both as a file and as the folder of "
                                  "'assets/intro.png/x.png'; nothing was imported.");
  EXPECT_EQ(std::distance(fs::directory_iterator(engine.data() / "quorvane-projects"), {}), before);
}

// Nor does its demo capture open a file of this machine: every capture
// address that names a local file (the scene's, its choreography's, a
// navigate step's) is cleared on import and named in the answer; web
// addresses and capture documents are kept.
TEST(ArchiveImport, CaptureAddressesOfLocalFilesAreClearedAndNamed) {
  e2e::GatedEngine engine;
  fs::create_directories(engine.data() / "core");
  ASSERT_EQ(engine.start({{"PELLOWIN_DATA_DIR", (engine.data() / "core").string()}}), 200) << engine.output();
  const std::string notes = "file://" + (engine.data() / "elsewhere" / "private-notes.html").string();
  auto made = engine.call("POST", "/api/projects", json{{"name", "Sent demo"}}.dump());
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["meta"]["id"];
  const json navigate = json::array({{{"action", "navigate"}, {"path", "/next"}},
                                     {{"action", "navigate"}, {"path", "FILE:///etc/passwd"}}});
  const json scenes = {
      {{"id", "d1"}, {"type", "demo"}, {"base_url", notes}, {"choreography", {{"steps", navigate}}}},
      {{"id", "d2"}, {"type", "demo"}, {"choreography", {{"base_url", notes}, {"path", "/start"}}}},
      {{"id", "d3"}, {"type", "demo"}, {"base_url", "sql://capture-document/page"}},
  };
  ASSERT_EQ(engine.call("PUT", "/api/projects/" + id, json{{"scenes", scenes}}.dump()).status, 200);
  auto exported = engine.call("POST", "/api/backups/project/" + id + "/export");
  ASSERT_EQ(exported.status, 200) << exported.text;

  auto imported = engine.call("POST", "/api/backups/project/import", json{{"source", exported.body["path"]}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.text;
  const std::string why = "' names a local file, which a capture never opens.";
  EXPECT_EQ(imported.body["warnings"],
            json::array({"scenes[0].base_url was cleared on import: '" + notes + why,
                         "scenes[0].choreography.steps[1].path was cleared on import: 'FILE:///etc/passwd" + why,
                         "scenes[1].choreography.base_url was cleared on import: '" + notes + why}))
      << imported.text;
  auto stored = engine.call("GET", "/api/projects/" + imported.body["project_id"].get<std::string>());
  ASSERT_EQ(stored.status, 200) << stored.text;
  const json& kept = stored.body["scenes"];
  EXPECT_FALSE(kept[0].contains("base_url") && !kept[0]["base_url"].is_null()) << kept[0];
  EXPECT_EQ(kept[0]["choreography"]["steps"],
            json::array({{{"action", "navigate"}, {"path", "/next"}}, {{"action", "navigate"}}}));
  EXPECT_EQ(kept[1]["choreography"], json({{"path", "/start"}}));
  EXPECT_EQ(kept[2]["base_url"], "sql://capture-document/page");
}

}  // namespace
