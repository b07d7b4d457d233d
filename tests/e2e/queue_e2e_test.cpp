// The batch queue through the running engine: a title-card project queued
// over HTTP renders in the engine's own render child (the layer-composition
// stand-in draws the cards), its progress streamed by the status route, its
// attempt and events recorded and its take archived; a second batch runs it
// again and reports the reused scenes with their sizes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "base/sqlite.h"
#include "render_road.h"

namespace {

using namespace e2e::road;

// A check mark in UTF-8 bytes and a space. It opens the log line of a finished entry, as in "✓
// <entry> done".
const std::string DONE = "\xE2\x9C\x93 ";

// Two one-second scenes. Their ids, "title" and "outro", are the node ids the reuse check looks up
// later.
json cards() {
  return json::array(
      {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 1}},
       {{"type", "outro"},
        {"id", "outro"},
        {"product", "Quorvane"},
        {"url", "quorvane.example"},
        {"tagline", "Try it"},
        {"duration", 1}}});
}

// Follows one entry through two batches. The first renders everything and is checked through the
// routes for the log, the archived take, the output file and the events; the second must reuse
// both scenes, and its stored metrics are compared with the cache plan.
TEST(QueueE2e, AQueuedProjectRendersInARenderChildAndIsReusedByTheNextBatch) {
  RoadEngine engine;
  auto created = engine.call("POST", "/api/projects", json{{"name", "Cards"}}.dump());
  ASSERT_LT(created.status, 300) << created.text;
  // The id is accepted at the top level or under "meta", whichever shape the answer has.
  const std::string project =
      created.body.contains("id") ? created.body["id"].get<std::string>() : created.body["meta"]["id"].get<std::string>();
  ASSERT_EQ(engine.call("PUT", "/api/projects/" + project, json{{"scenes", cards()}}.dump()).status, 200);

  auto added = engine.call("POST", "/api/queue", json{{"project_ids", {project}}}.dump());
  ASSERT_EQ(added.status, 201) << added.text;
  const std::string entry = added.body["items"][0]["id"];
  EXPECT_EQ(added.body["items"][0]["label"], "Cards");

  auto started = engine.call("POST", "/api/queue/start");
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body, (json{{"started", true}, {"count", 1}}));
  // Reading the stream to its end is how the test waits for the batch. The checks of status,
  // renders and events below hold only after that.
  const auto stream = engine.stream("/api/queue/status");
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream.back().event, "done");
  EXPECT_EQ(stream.back().data, "batch complete");
  std::string log;
  for (const auto& e : stream)
    if (e.event == "log") log += e.data + "\n";
  ASSERT_NE(log.find(DONE + entry + " done"), std::string::npos) << log << engine.output();

  auto view = engine.call("GET", "/api/queue");
  EXPECT_EQ(view.body["items"][0]["status"], "done");
  EXPECT_EQ(view.body["running"], false);
  auto renders = engine.call("GET", "/api/projects/" + project + "/renders");
  EXPECT_EQ(renders.body.size(), 1u) << renders.text;
  auto status = engine.call("GET", "/api/projects/" + project + "/status");
  EXPECT_EQ(status.body["status"], "done") << status.text;
  ASSERT_TRUE(status.body["output_path"].is_string());
  // Probes the delivered file itself, so a status of "done" without a playable video stream fails
  // here.
  EXPECT_EQ(probe(status.body["output_path"].get<std::string>(), "stream=codec_name", "v:0"), "h264");

  auto events = engine.call("GET", "/api/queue/" + entry + "/events");
  ASSERT_EQ(events.status, 200);
  std::vector<std::string> names;
  for (const auto& e : events.body["events"]) names.push_back(e["event"]);
  // Only the first and last events are pinned by name; what lies between may vary as long as there
  // are at least four in all.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "plan_created");
  EXPECT_EQ(names.back(), "render_completed");

  // The next batch runs the entry again and reuses its scenes.
  ASSERT_EQ(engine.call("POST", "/api/queue/start").status, 200);
  const auto again = engine.stream("/api/queue/status");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().event, "done");
  events = engine.call("GET", "/api/queue/" + entry + "/events");
  // Keyed by node id, so repeated events for a scene collapse into the last one; an event without
  // an id lands under the empty key.
  std::map<std::string, json> reused;
  for (const auto& e : events.body["events"])
    if (e["event"] == "node_reused") reused[e.value("node_id", "")] = e;
  for (const char* scene : {"title", "outro"}) {
    ASSERT_TRUE(reused.count(scene)) << scene << "\n" << events.text;
    EXPECT_EQ(reused[scene]["kind"], "render_node");
    EXPECT_GT(reused[scene].value("bytes", 0), 0) << scene;
  }
  EXPECT_EQ(engine.call("GET", "/api/queue").body["items"][0]["status"], "done");

  // Scenes the plan already counted as cached are not counted again when the
  // child reports them reused.
  const auto plan = engine.call("GET", "/api/projects/" + project + "/cache-plan");
  ASSERT_EQ(plan.status, 200) << plan.text;
  int planned_cached = 0;
  // Adds 1 for each node whose state is "cached" and 0 for the others, because the comparison
  // binds tighter than +=.
  for (const auto& node : plan.body["nodes"]) planned_cached += node.value("state", "") == "cached";
  auto db = base::Connection::open(engine.data() / "q.db");
  // The entry now has an attempt from each batch, and only the newest one reused scenes. The rowid
  // decides when two attempts carry the same start time.
  const auto row = db.query_one(
      "SELECT m.state_counts, m.bytes_reused FROM render_job_metrics m JOIN render_job_attempts a "
      "ON a.id = m.attempt_id WHERE m.job_id = ? ORDER BY a.started_at DESC, a.rowid DESC LIMIT 1",
      {entry});
  ASSERT_TRUE(row);
  const json counts = json::parse(*row->text("state_counts"));
  // Without this, a plan with nothing cached would let the next comparison pass as 0 == 0.
  EXPECT_GT(planned_cached, 0);
  // Equality is the point: with two cached nodes in the plan, counting them again on the child's
  // report would store 4 instead of 2.
  EXPECT_EQ(counts.value("cached", 0), planned_cached) << counts << "\n" << plan.text;
  EXPECT_GT(*row->integer("bytes_reused"), 0);
}

// Music and project share one batch, and the order is proved from the log: generation completes,
// then the music entry is done, then the render entry.
TEST(QueueE2e, AMusicEntryMakesItsTakeBeforeTheProjectRenders) {
  // Constructed before the engine, so it is there when the engine starts and is destroyed after
  // it.
  MusicBundle bundle;
  RoadEngine engine;
  auto track = engine.call("POST", "/api/music",
                           json{{"name", "Bed"}, {"prompt", "calm piano"}, {"duration", 2.0}}.dump());
  ASSERT_EQ(track.status, 201) << track.text;
  const std::string track_id = track.body["id"];
  auto created = engine.call("POST", "/api/projects", json{{"name", "Cards"}}.dump());
  const std::string project =
      created.body.contains("id") ? created.body["id"].get<std::string>() : created.body["meta"]["id"].get<std::string>();
  ASSERT_EQ(engine.call("PUT", "/api/projects/" + project, json{{"scenes", cards()}}.dump()).status, 200);
  // One body adds projects before tracks: two calls put the music first.
  ASSERT_EQ(engine.call("POST", "/api/queue", json{{"track_ids", {track_id}}}.dump()).status, 201);
  ASSERT_EQ(engine.call("POST", "/api/queue", json{{"project_ids", {project}}}.dump()).status, 201);
  ASSERT_EQ(engine.call("POST", "/api/queue/start").status, 200);
  const auto stream = engine.stream("/api/queue/status");
  ASSERT_FALSE(stream.empty());
  std::vector<std::string> log;
  for (const auto& e : stream)
    if (e.event == "log") log.push_back(e.data);
  // Index of the first log line equal to the whole text, or the log's length when there is none. A
  // missing line therefore sorts after every line that was found.
  const auto at = [&](const std::string& text) {
    return std::find(log.begin(), log.end(), text) - log.begin();
  };
  const auto generated = at("Generation complete");
  // An index below the log's length means the line is present. The cast keeps the comparison
  // signed, as the iterator difference is.
  ASSERT_LT(generated, static_cast<long>(log.size())) << engine.output();
  // Plain auto copies the array; a reference into the temporary response would dangle after this
  // statement.
  const auto items = engine.call("GET", "/api/queue").body["items"];
  ASSERT_EQ(items.size(), 2u);
  // Entries come back in the order they were queued, so the music is at 0 and the project at 1.
  const std::string music_entry = items[0]["id"], render_entry = items[1]["id"];
  EXPECT_LT(at(DONE + music_entry + " done"), at(DONE + render_entry + " done"));
  EXPECT_LT(generated, at(DONE + music_entry + " done"));
  // The log comparison alone would accept a missing render line, so both final states are checked
  // as well.
  EXPECT_EQ(items[0]["status"], "done");
  EXPECT_EQ(items[1]["status"], "done");
  EXPECT_EQ(engine.call("GET", "/api/music/" + track_id).body["status"], "ready");
}

TEST(QueueE2e, PipEntriesRenderThroughTheAvatarStandIn) {
  RoadEngine engine;
  ASSERT_EQ(engine.call("PUT", "/api/connections/pellowin/endpoint", json{{"base_url", engine.peer_url()}}.dump()).status,
            200);
  auto created = engine.call("POST", "/api/projects", json{{"name", "Pips"}}.dump());
  const std::string project =
      created.body.contains("id") ? created.body["id"].get<std::string>() : created.body["meta"]["id"].get<std::string>();
  // The clips run from 0.2 to 1.7 s and from 0.5 to 2.0 s: they overlap, and both fit within the
  // two one-second cards.
  const json clips = json::array({{{"id", "pipone"},
                                   {"kind", "talking_head_pip"},
                                   {"start", 0.2},
                                   {"duration", 1.5},
                                   {"text", "Meet the team."}},
                                  {{"id", "piptwo"},
                                   {"kind", "talking_head_pip"},
                                   {"start", 0.5},
                                   {"duration", 1.5},
                                   {"text", "It renders."}}});
  // The presenter's source picture, named by its path.
  const fs::path face = engine.data() / "fixtures" / "face.png";
  // ffmpeg does not create missing folders, so this must come before it writes the picture.
  fs::create_directories(face.parent_path());
  ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=256x256", "-frames:v", "1", face.string()});
  ASSERT_EQ(engine.call("PUT", "/api/projects/" + project,
                        json{{"scenes", cards()},
                             {"effects_tracks", clips},
                             {"voice", "espeak-en"},
                             {"face", "still"},
                             {"source", face.string()}}
                            .dump())
                .status,
            200);
  // The doubled braces make each value a list holding one object. pipone is queued twice, alone
  // and as part of the group.
  auto added = engine.call("POST", "/api/queue",
                           json{{"pip_effects", {{{"project_id", project}, {"effect_id", "pipone"}}}},
                                {"pip_batches", {{{"project_id", project}, {"effect_ids", {"pipone", "piptwo"}}}}}}
                               .dump());
  ASSERT_EQ(added.status, 201) << added.text;
  // The bytes are an em dash in UTF-8. A single clip is labelled by its id and text, a group by
  // the project's name and its number of clips.
  EXPECT_EQ(added.body["items"][0]["label"], "PIP pipone \xE2\x80\x94 Meet the team.");
  EXPECT_EQ(added.body["items"][1]["label"], "Pips \xE2\x80\x94 2 PIPs (render & sync)");
  const std::string pip = added.body["items"][0]["id"], group = added.body["items"][1]["id"];
  ASSERT_EQ(engine.call("POST", "/api/queue/start").status, 200);
  const auto stream = engine.stream("/api/queue/status");
  std::string log;
  for (const auto& e : stream)
    if (e.event == "log") log += e.data + "\n";
  EXPECT_NE(log.find(DONE + pip + " done"), std::string::npos) << log << engine.output();
  // The group prepares its clips in the order listed, and each gets its own numbered line before
  // the group as a whole is done.
  EXPECT_NE(log.find("PIP preparation 1/2: pipone succeeded"), std::string::npos) << log;
  EXPECT_NE(log.find("PIP preparation 2/2: piptwo succeeded"), std::string::npos) << log;
  EXPECT_NE(log.find(DONE + group + " done"), std::string::npos) << log;
  const auto stored = engine.call("GET", "/api/projects/" + project).body;
  // As with the id, the render status may sit under "meta" or at the top level.
  EXPECT_EQ(stored.contains("meta") ? stored["meta"]["render_status"] : stored["render_status"], "done") << stored;
  // Both presenters were spoken and lip-synced by the stand-in.
  std::string asked;
  int speech = 0, lipsync = 0;
  for (const auto& r : engine.peer().requests()) {
    const std::string path = r.value("path", "");
    asked += r.value("method", "") + " " + path + "\n";
    // Every request goes into `asked` for the failure message, but only POSTs count as work
    // requested.
    if (r.value("method", "") != "POST") continue;
    if (path == "/tts/generate") ++speech;
    if (path == "/lipsync/generate") ++lipsync;
  }
  EXPECT_GE(speech, 1) << asked;
  // Lower bounds, not exact counts: two clips need at least two lip-syncs, and pipone belongs to
  // both entries, so more requests are acceptable.
  EXPECT_GE(lipsync, 2) << asked;
}

}  // namespace
