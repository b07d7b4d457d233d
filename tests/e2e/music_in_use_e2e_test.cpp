// Music that projects still use, through the running engine: every project
// whose bed names a library track holds it, link or not (a duplicate, a
// template and an import carry the bed without a link); "Delete everywhere"
// takes the bed out of each of them; and a render whose bed names a track
// that is gone says so, by the track, in its status and its log.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "render_road.h"

namespace music_in_use {

using nlohmann::json;
using e2e::road::accepted;
using e2e::road::Answer;
using e2e::road::RoadEngine;

const json kOneScene =
    json::array({{{"type", "title_card"}, {"id", "t"}, {"product", "Q"}, {"tagline", "One"}, {"duration", 1}}});

// A new project named `name` saved with `change`; its id.
std::string project_with(const RoadEngine& engine, const std::string& name, const json& change) {
  const std::string id = e2e::road::project_id_of(
      accepted(engine.call("POST", "/api/projects", json{{"name", name}}.dump()), "create"));
  accepted(engine.call("PUT", "/api/projects/" + id, change.dump()), "save");
  return id;
}

json bed_on(const std::string& track) { return json::array({{{"id", "bed"}, {"music_track_id", track}}}); }

std::string new_track(const RoadEngine& engine, const std::string& name) {
  return accepted(engine.call("POST", "/api/music", json{{"name", name}}.dump()), "track").body["id"];
}

std::vector<std::string> ids_of(const json& projects) {
  std::vector<std::string> out;
  for (const auto& p : projects) out.push_back(p.value("id", ""));
  return out;
}

TEST(MusicInUse, EveryProjectWhoseBedNamesTheTrackHoldsItAndDeleteEverywhereClearsThem) {
  RoadEngine engine;
  const std::string track = new_track(engine, "Theme");
  // The page's "Use as a music bed": the bed, then the link.
  const std::string original = project_with(engine, "Launch", {{"scenes", kOneScene}, {"audio_tracks", bed_on(track)}});
  accepted(engine.call("POST", "/api/music/" + track + "/projects/" + original), "link");

  const std::string duplicate = e2e::road::project_id_of(accepted(
      engine.call("POST", "/api/projects/" + original + "/duplicate", json{{"name", "Launch copy"}}.dump()),
      "duplicate"));
  const std::string templated = e2e::road::project_id_of(accepted(
      engine.call("POST", "/api/projects/" + original + "/save-as-template", json{{"name", "Launch template"}}.dump()),
      "template"));
  const std::string archive =
      accepted(engine.call("POST", "/api/backups/project/" + original + "/export"), "export").body["path"];
  const std::string imported =
      accepted(engine.call("POST", "/api/backups/project/import", json{{"source", archive}}.dump()), "import")
          .body["project_id"];
  // A bed saved without the link, and a project whose music bed field names the track.
  const std::string unlinked = project_with(engine, "Bed only", {{"audio_tracks", bed_on(track)}});
  const std::string named = project_with(engine, "Named bed", {{"music", track}});

  auto refused = engine.call("DELETE", "/api/music/" + track);
  ASSERT_EQ(refused.status, 409) << refused.text;
  const json listed = refused.body["detail"]["linked_projects"];
  // The linked project first, then the others.
  const std::vector<std::string> ids = ids_of(listed);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), original);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{original, duplicate, templated, imported, unlinked, named}))
      << listed.dump();
  EXPECT_EQ(ids.size(), 6u) << listed.dump();
  EXPECT_EQ(ids_of(engine.call("GET", "/api/music/" + track + "/projects").body), ids_of(listed));

  // "Delete everywhere" as the page does it: each listed project lets the
  // track go, then the track is deleted.
  for (const auto& id : ids_of(listed))
    EXPECT_EQ(engine.call("DELETE", "/api/music/" + track + "/projects/" + id).status, 204) << id;
  EXPECT_EQ(engine.call("DELETE", "/api/music/" + track + "?force=true").status, 204);
  for (const auto& id : ids_of(listed)) {
    const json project = engine.call("GET", "/api/projects/" + id).body;
    EXPECT_EQ(project["audio_tracks"], json::array()) << id;
    EXPECT_TRUE(project["music"].is_null()) << id << ": " << project["music"];
  }
}

TEST(MusicInUse, ATrackUsedOnlyByABedWithoutALinkIsNotDeleted) {
  RoadEngine engine;
  const std::string track = new_track(engine, "Loose");
  const std::string project = project_with(engine, "Loose bed", {{"audio_tracks", bed_on(track)}});
  auto refused = engine.call("DELETE", "/api/music/" + track);
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(ids_of(refused.body["detail"]["linked_projects"]), std::vector<std::string>{project});
  EXPECT_EQ(engine.call("GET", "/api/music/" + track).status, 200);
}

// A forced delete leaves the copy's bed naming a track that is gone: its
// render finishes without the music and says which track it missed, while
// it runs and once it is done.
TEST(MusicInUse, ARenderWhoseBedNamesAMissingTrackSaysSo) {
  RoadEngine engine;
  const std::string track = new_track(engine, "Gone");
  const std::string original = project_with(engine, "Launch", {{"scenes", kOneScene}, {"audio_tracks", bed_on(track)}});
  const std::string copy = e2e::road::project_id_of(accepted(
      engine.call("POST", "/api/projects/" + original + "/duplicate", json{{"name", "Copy"}}.dump()), "duplicate"));
  accepted(engine.call("PUT", "/api/projects/" + copy, json{{"music", "missing-bed.wav"}}.dump()), "music");
  ASSERT_EQ(engine.call("DELETE", "/api/music/" + track + "?force=true").status, 204);

  const auto events = engine.stream("/api/projects/" + copy + "/render");
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().event, "done") << e2e::road::console_of(events);
  const std::vector<std::string> said = {
      "Audio track 'bed' is left out of the video: its music library track '" + track + "' is missing",
      "Music bed 'missing-bed.wav' is left out of the video: the music folder has no file of that name"};
  const std::string console = e2e::road::console_of(events);
  const Answer status = engine.call("GET", "/api/projects/" + copy + "/status");
  ASSERT_EQ(status.status, 200) << status.text;
  EXPECT_EQ(status.body["status"], "done");
  const std::string lines = status.body["progress_lines"].dump();
  const std::string log = base::read_text(engine.data() / "quorvane-projects" / copy / "render.log").value_or("");
  for (const auto& words : said) {
    EXPECT_NE(console.find(words), std::string::npos) << words << "\n" << console;
    EXPECT_NE(lines.find(words), std::string::npos) << words << "\n" << lines;
    EXPECT_NE(log.find(words), std::string::npos) << words << "\n" << log;
  }
}

}  // namespace music_in_use
