#pragma once
// A store database for tests: the process's projects folder points into the
// temporary home, and every test starts from empty document tables with only
// the seeded root brand. Media assets are written as rows (and files) here
// directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "server/db.h"
#include "server/tests/engine_data.h"
#include "support.h"

namespace store_test {

// The folder of the projects folder, which sits beside the engine database
// as in the engine, whichever test of the binary fixes the folders first.
inline const std::filesystem::path& data_root() {
  static const std::filesystem::path root = [] {
    server_tests::data_root();
    return server::PROJECTS_DIR().parent_path();
  }();
  return root;
}

// A silent mono WAV made by ffmpeg, `seconds` long (parents made).
inline std::filesystem::path make_audio(const std::filesystem::path& path, const std::string& seconds) {
  std::filesystem::create_directories(path.parent_path());
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", seconds,
               "-c:a", "pcm_s16le", path.string()};
  auto result = base::run_process(spec, std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return path;
}

// A small H.264 MP4 with a tone, `seconds` long (parents made).
inline std::filesystem::path make_video(const std::filesystem::path& path, const std::string& seconds = "0.5") {
  std::filesystem::create_directories(path.parent_path());
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=64x64:r=10", "-f", "lavfi",
               "-i", "sine=frequency=440:sample_rate=8000", "-t", seconds, "-c:v", "libx264", "-pix_fmt",
               "yuv420p", "-c:a", "aac", "-shortest", path.string()};
  auto result = base::run_process(spec, std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return path;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_root();
    auto db = server::_get_conn();
    db.exec_script(
        "DELETE FROM hyperframes_sfx_mappings; DELETE FROM media_assets; DELETE FROM compositions; "
        "DELETE FROM hyperframes_compositions; DELETE FROM projects; "
        "UPDATE hyperframes_brands SET parent_id = NULL; DELETE FROM hyperframes_brands;");
    server::init_db(db);  // seeds the root brand again
  }

  // A media asset row; its file is written unless `with_file` is false.
  static std::string add_asset(const std::string& id, const std::string& media_type = "audio",
                               const std::optional<std::string>& owner = std::nullopt, bool with_file = true) {
    auto folder = data_root() / "media-library";
    std::filesystem::create_directories(folder);
    auto path = folder / (id + ".bin");
    if (with_file) std::ofstream(path) << "media";
    auto db = server::_get_conn();
    db.execute(
        "INSERT INTO media_assets (id, name, media_type, mime_type, stored_filename, stored_path, size_bytes, "
        "content_hash, owner_project_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 5, 'h', ?, 't', 't')",
        {id, id + " name", media_type, media_type + "/x", id + ".bin", path.string(), owner});
    return id;
  }

  // A project row with `scenes` stored as given.
  static void add_project(const std::string& id, const std::string& name, const nlohmann::json& scenes,
                          const std::string& updated_at, const std::string& effects = "[]") {
    auto db = server::_get_conn();
    db.execute(
        "INSERT INTO projects (id, name, created_at, updated_at, scenes, effects_tracks) VALUES (?, ?, ?, ?, ?, ?)",
        {id, name, updated_at, updated_at, scenes.is_string() ? scenes.get<std::string>() : scenes.dump(), effects});
  }
};

}  // namespace store_test
