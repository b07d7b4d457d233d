// The music library's listing against the projects listing, on loopback:
//  1. GET /api/music over MUSIC_BENCH_TRACKS tracks (default 1000), each with
//     50 versions and 10 stems;
//  2. GET /api/projects over as many projects, in the same run;
//  3. one DELETE /api/music/{id}?force=true, whose files are each checked
//     against every other track before they go.
// Medians of MUSIC_BENCH_RUNS runs (default 5). The data lives in a temporary
// folder removed at the end.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "server/db.h"
#include "server/music_store.h"
#include "api/music.h"
#include "base/record.h"
#include "server/projects.h"
#include "tessarine_shared/http_app.h"
#include "bench_command_line.h"

namespace bench_music_library {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono;

// An unset or empty variable gives the fallback. Otherwise the leading decimal digits count, so
// "200x" reads as 200.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? fallback : static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

// Builds the record only and creates no files. Paths depend on nothing but the music folder, the
// id and the index, so a second call with the same id names the same files, and tracks with
// different ids share none. A version's file_path and draft_file_path are the same, so a track
// names 50 version files, 10 stems and 1 draft: 61 in all.
json library_track(const std::string& id) {
  const std::string dir = server::music::MUSIC_DIR().string() + "/";
  json versions = json::array(), stems = json::array();
  for (int v = 0; v < 50; ++v) {
    std::string file = dir + id + "-v-" + std::to_string(v) + ".wav";
    versions.push_back({{"id", std::to_string(v)}, {"created_at", "2026-01-01T00:00:00Z"}, {"file_path", file},
                        {"draft_file_path", file}, {"mastered_file_path", nullptr}, {"prompt", "warm piano"},
                        {"seed", v}, {"model", "facebook/musicgen-stereo-medium"},
                        {"mastering_settings", json::object()}, {"source", "generate"}});
  }
  for (int s = 0; s < 10; ++s)
    stems.push_back({{"id", "stem" + std::to_string(s)}, {"type", "drums"},
                     {"file_path", dir + id + "-stem-stem" + std::to_string(s) + ".wav"}, {"volume_db", 0.0}});
  return {{"id", id}, {"name", "Track " + id}, {"file_path", dir + id + "-draft.wav"}, {"versions", versions},
          {"stems", stems}};
}

// Sorts its own copy, so the caller's order stays. Five samples give v[2], the true middle; an
// even count gives the upper middle one.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"The music library's listing against the projects listing, on loopback."};
  if (auto status = usage.parse(argc, argv)) return *status;
  const size_t count = env_size("MUSIC_BENCH_TRACKS", 1000);
  const size_t runs = env_size("MUSIC_BENCH_RUNS", 5);
  // A random suffix gives each run its own database and folders. Both variables are set before the
  // first store call, so that the stores do not open the user's data.
  const fs::path root = fs::temp_directory_path() / ("music-bench-" + base::random_hex(8));
  ::setenv("QUORVANE_DB_PATH", (root / "quorvane.db").c_str(), 1);
  ::setenv("QUORVANE_PROJECTS_DIR", (root / "quorvane-projects").c_str(), 1);
  {
    // The schema must be in place before the loop below inserts into the projects table. The block
    // confines this handle to the set-up.
    auto db = server::get_db();
    server::init_db(db);
  }
  // Must come before the victim's files are written, as std::ofstream does not create missing
  // folders.
  fs::create_directories(server::music::MUSIC_DIR());
  // Each round adds one track and one project, so both listings return the same number of entries.
  for (size_t i = 0; i < count; ++i) {
    char id[16];
    // Zero padding makes index 0 "t00000", the track deleted later, and index 999 "t00999". The
    // matching project is "pt00000".
    std::snprintf(id, sizeof id, "t%05zu", i);
    server::music::_write(library_track(id));
    auto db = server::get_db();
    db.execute(
        "INSERT INTO projects (id, name, created_at, updated_at) VALUES (?, ?, '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00')",
        {std::string("p") + id, std::string("Project ") + id});
  }
  // The deleted track's own files exist, so the delete does real work.
  json victim = library_track("t00000");
  // Rebuilding the record gives the stored track's paths. Only this track gets files on disk; the
  // others merely name theirs.
  for (const auto& p : server::music::named_paths(victim)) std::ofstream(p) << "x";

  server::music::music_jobs::MusicJobs music_jobs;
  tessarine_shared::HttpApp app{"bench", "0"};
  app.include_router(api::music_router(music_jobs), "/api");
  // The projects listing as the store gives it (its metadata records).
  tessarine_shared::Router projects("/projects", "projects");
  projects.get("", [](tessarine_shared::Request&) {
    json out = json::array();
    for (const auto& meta : server::projects::list_projects()) out.push_back(base::dump(meta));
    return tessarine_shared::json_response(out);
  });
  app.include_router(projects, "/api");
  // The server needs its own thread because this one acts as the client. Port 0 lets the system
  // pick a free port, so app.port() is read only after the wait below.
  std::thread serving([&] { app.serve("127.0.0.1", 0); });
  app.wait_until_listening(seconds(10));
  httplib::Client client("127.0.0.1", app.port());
  client.set_read_timeout(120, 0);

  // Get returns once the whole body has arrived, so a sample covers handler, serialising and
  // transfer. `bytes` keeps the size of the last run's body, or 0 when no response came.
  auto time_get = [&](const char* path, size_t& bytes) {
    std::vector<double> ms;
    for (size_t r = 0; r < runs; ++r) {
      auto start = steady_clock::now();
      auto res = client.Get(path);
      ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
      if (!res || res->status != 200) std::fprintf(stderr, "%s failed\n", path);
      bytes = res ? res->body.size() : 0;
    }
    return median_ms(ms);
  };
  size_t music_bytes = 0, project_bytes = 0;
  // Both listings are timed before the delete, while the library still holds all its tracks.
  double music_ms = time_get("/api/music", music_bytes);
  double projects_ms = time_get("/api/projects", project_bytes);
  auto start = steady_clock::now();
  // Timed once only, since the track is gone afterwards and a repeat would measure different work.
  auto res = client.Delete("/api/music/t00000?force=true");
  double delete_ms = duration<double, std::milli>(steady_clock::now() - start).count();
  std::printf("GET /api/music     %zu tracks x 50 versions x 10 stems: %.1f ms (%.1f MB)\n", count, music_ms,
              music_bytes / 1e6);
  // Sizes are in decimal megabytes: 2,500,000 bytes print as 2.5 MB.
  std::printf("GET /api/projects  %zu projects: %.1f ms (%.1f MB)\n", count, projects_ms, project_bytes / 1e6);
  std::printf("ratio music/projects: %.2f\n", music_ms / projects_ms);
  // Status 0 means that no HTTP response arrived.
  std::printf("DELETE one track (61 files checked against the library): %.1f ms, status %d\n", delete_ms,
              res ? res->status : 0);
  // The order matters: stop lets serve return, join waits for that, and only then is the folder
  // under the server removed. Destroying a thread that was not joined would terminate the program.
  app.stop();
  serving.join();
  fs::remove_all(root);
  return 0;
}

}  // namespace bench_music_library
