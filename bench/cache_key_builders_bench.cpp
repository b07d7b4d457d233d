// Every cache key and provenance of a 300-scene, 300-clip project with warm
// memos (file digests, environment signatures, respellings): what each
// editor status poll computes. Real SQLite file, catalogue and files; the
// avatar-engine stand-in answers pronunciations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "marketing/project_loader.h"
#include "marketing/tests/all_keys.h"
#include "peer_standin.h"
#include "pellowin_core/catalog.h"
#include "server/compositions_store.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "server/projects.h"
#include "support.h"
#include "bench_command_line.h"

namespace bench_cache_key_builders {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int SCENES = 300;
constexpr int CLIPS = 300;

// Creates the parent folders, replaces the file's content and returns the path as a string, which
// lets a call stand directly inside a JSON initialiser.
std::string write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

json timeline_body(const fs::path& media) {
  json scenes = json::array(), clips = json::array();
  // The 50 media_card scenes (one in six of 300) all point at this one 4 KiB file.
  const std::string card = write(media / "card.mp4", std::string(4096, 'c'));
  for (int s = 0; s < SCENES; ++s) {
    std::string id = "s" + std::to_string(s);
    // Scenes last 5 seconds and lie end to end: the last, s299, starts at 1495 and ends at 1500.
    double start = s * 5.0;
    switch (s % 6) {
      case 0: scenes.push_back({{"type", "talking_head"}, {"id", id}, {"text", "Line " + id}, {"duration", 5}}); break;
      case 1: scenes.push_back({{"type", "screen"}, {"id", id}, {"screenshot", "shot.png"}, {"caption", "C"}, {"duration", 5}}); break;
      case 2:
        scenes.push_back({{"type", "demo"}, {"id", id}, {"duration", 5},
                          {"choreography", json::array({{{"action", "click"}, {"selector", "#" + id}}})}});
        break;
      case 3: scenes.push_back({{"type", "title_card"}, {"id", id}, {"product", "P"}, {"tagline", "T"}, {"duration", 5}}); break;
      case 4: scenes.push_back({{"type", "media_card"}, {"id", id}, {"path", card}, {"duration", 5}}); break;
      default: scenes.push_back({{"type", "blank"}, {"id", id}, {"duration", 5}}); break;
    }
    // Each branch of the switch pushes exactly one scene, so back() is the scene of this pass. A
    // branch that pushed none would overwrite the start of the scene before it.
    scenes.back()["start"] = start;
  }
  const char* kinds[] = {"voiceover", "talking_head_pip", "composition"};
  // The kinds rotate, giving 100 clips of each. Every clip carries both a composition and a text,
  // whatever its kind. Starts are 5 seconds apart and clips last 3, so no two overlap.
  for (int c = 0; c < CLIPS; ++c)
    clips.push_back({{"id", "c" + std::to_string(c)}, {"kind", kinds[c % 3]}, {"composition", "comp-b"},
                     {"text", "Narration " + std::to_string(c)}, {"start", c * 5.0}, {"duration", 3}});
  json tracks = json::array({{{"id", "gen"}, {"source", "generated"}, {"mood", "calm"}, {"start_at", 0}}});
  return {{"scenes", scenes}, {"effects_tracks", clips}, {"audio_tracks", tracks}, {"voice", "ava"},
          {"source", "photo"}, {"captions", true}};
}

// Members are destroyed in reverse order, so the peer goes before the scratch folder, which is
// declared first.
struct Project {
  e2e::TempDir scratch;
  std::unique_ptr<e2e::PeerStandin> peer;
  marketing::MarketingScript script;
  fs::path work;
  // Both variables point into the scratch folder and are set before the first database or project
  // call, so that the benchmark works on its own data.
  Project() {
    ::setenv("QUORVANE_DB_PATH", (scratch.path() / "quorvane.db").c_str(), 1);
    ::setenv("QUORVANE_PROJECTS_DIR", (scratch.path() / "quorvane-projects").c_str(), 1);
    const fs::path media = scratch.path() / "media";
    json catalog = pellowin_core::default_catalog();
    // Real checkpoints lie above the full-digest limit and are digested once;
    // a small file costs the same per poll.
    catalog["voices"] = {{"ava", {{"checkpoint", write(media / "ava.pt", "a")},
                                  {"ref_audio", write(media / "ava.wav", "r")}}}};
    catalog["faces"] = {{"f1", {{"unet", write(media / "f1.pth", "u")}}}};
    catalog["sources"] = {{"photo", {{"path", write(media / "p.png", "p")}, {"type", "photo"}}}};
    catalog["defaults"] = {{"voice", "ava"}, {"face", "f1"}, {"source", "photo"}};
    {
      // The schema is created before the catalogue is saved through the same connection, and the
      // handle is dropped at the end of this block, before the store calls below.
      auto db = server::get_db();
      server::init_db(db);
      pellowin_core::save_catalog(catalog, db);
    }
    // Stored under "comp-b", the id that the clips of the timeline name.
    server::compositions_store::upsert_composition(
        {{"name", "Logo"}, {"duration", 3}, {"background", "#000"}, {"layers", json::array()}}, "comp-b");
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    peer = std::make_unique<e2e::PeerStandin>(options);
    // The address is known once the peer has been constructed, and it is registered before the
    // script is loaded and keys are computed.
    server::connections::set_base_url("pellowin", peer->url());
    server::models::CreateProjectRequest req;
    req.name = "Big";
    auto id = server::projects::create_project(req).meta.id;
    // The timeline's voice "ava" and source "photo" are names saved in the catalogue above, so the
    // two places have to change together.
    server::projects::update_project(id, base::validate<server::models::UpdateProjectRequest>(timeline_body(media)));
    script = marketing::load_project_script(id);
    work = server::projects::_project_dir(id) / "work";
  }
};

void BM_AllKeysWarm(benchmark::State& state) {
  // Static because the library may call this function several times while it sizes the run; the
  // project is built on the first call and reused.
  static Project project;
  keys_test::all_keys(project.script, project.work, project.work.parent_path() / "assets");  // warm the memos
  // Holds the number of keys from the last iteration. Reporting it beside the time shows whether a
  // slower run also computed more keys.
  size_t count = 0;
  for (auto _ : state) {
    auto keys = keys_test::all_keys(project.script, project.work, project.work.parent_path() / "assets");
    count = keys.size();
    benchmark::DoNotOptimize(keys);
  }
  state.counters["keys"] = static_cast<double>(count);
}
BENCHMARK(BM_AllKeysWarm)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("Every cache key and provenance of a 300-scene, 300-clip project with warm memos (file digests, environment signatures, respellings).")

}  // namespace bench_cache_key_builders
