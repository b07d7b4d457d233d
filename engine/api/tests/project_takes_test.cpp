// The take and audio-track routes of a project, in process against a store
// database on disk, with real ffmpeg media: ProRes 4444 with alpha and H.264
// lavfi fixtures, takes recorded through the take histories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "server/queue_runtime.h"
#include "app_call.h"
#include "base/process.h"
#include "server/db.h"
#include "server/projects.h"
#include "api/projects.h"
#include "server/take_histories.h"
#include "server/tests/store_fixture.h"
#include "server/tests/temp_db.h"
#include "tessarine_shared/http_app.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace projects = server::projects;

// Initialised at namespace scope for the side effect of the call, which is made before the tests
// here run. Nothing reads the value, hence the attribute.
[[maybe_unused]] const bool project_takes_temp_db = server_tests::use_temp_db();

// Appends the caller's arguments to a fixed ffmpeg prefix and requires exit code 0, showing the
// captured output on failure. It returns void because ASSERT_EQ needs that, and a failed assertion
// leaves this function only, not its caller.
void project_takes_ffmpeg(std::vector<std::string> args) {
  base::ProcessSpec spec;
  // "-y" overwrites a fixture already on disk instead of prompting, and the error log level keeps
  // the captured output down to what explains a failure.
  spec.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto result = base::run_process(spec);
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

// Fixtures made once per process: an alpha ProRes card, an H.264 clip of 2 s
// and a Matroska master with FLAC audio.
struct Media {
  // wav is a one-second tone that stands in for speech. The other media run 1 s (alpha) and 2 s
  // (h264, master), so a reported duration tells which file was used.
  fs::path alpha, h264, master, wav;
};
// The function-local static runs the lambda on the first call only, so the ffmpeg work is paid for
// once and later tests get the same paths. Tests that need a file in a project's work directory
// copy it there.
const Media& media() {
  static const Media made = [] {
    Media m;
    fs::path dir = store_test::data_root() / "take-fixtures";
    fs::create_directories(dir);
    m.alpha = dir / "card.mov";
    m.h264 = dir / "clip.mp4";
    m.master = dir / "clip.master.mkv";
    m.wav = dir / "speech.wav";
    // Half-transparent red, 10 frames at 10 fps. The yuva444p10le format is requested both in the
    // filter and for the encoder so that the alpha plane survives into the ProRes file.
    project_takes_ffmpeg({"-f", "lavfi", "-i", "color=c=red@0.5:s=64x36:r=10:d=1,format=yuva444p10le", "-c:v", "prores_ks",
            "-profile:v", "4444", "-pix_fmt", "yuva444p10le", m.alpha.string()});
    // Picture and tone are both 2 s long; the trim tests below do their sums against that length.
    project_takes_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=10:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=8000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
            "aac", m.h264.string()});
    // Transcoded from the H.264 clip, so it must come after it. It carries the same 2 s of picture
    // and sound in lossless codecs.
    project_takes_ffmpeg({"-i", m.h264.string(), "-c:v", "ffv1", "-c:a", "flac", m.master.string()});
    project_takes_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=220:sample_rate=8000:duration=1", m.wav.string()});
    return m;
  }();
  return made;
}

// Gives each test a new project and an app with the project routes mounted under /api. Tests mix
// three ways in: requests through the app, direct calls to the projects functions, and raw SQL for
// states that are easier to write than to reach.
class ProjectTakes : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    app_.include_router(api::projects_router(queue_), "/api");
    server::models::CreateProjectRequest req;
    req.name = "Takes";
    project_ = projects::create_project(req).meta.id;
    // The work directory is made here because tests copy rendered files straight into it, and
    // fs::copy_file does not create parent directories.
    work_ = projects::_project_dir(project_) / "work";
    fs::create_directories(work_);
  }
  // The path is relative to the project, so an empty one addresses the project itself, as the last
  // test does with GET and PUT.
  api_tests::JsonAnswer call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return api_tests::call_app(app_, method, "/api/projects/" + project_ + path, body);
  }
  // The file a file route answers with, or an empty path.
  std::pair<int, fs::path> file(const std::string& path) {
    // Goes to app_.handle directly because the interesting part is the path of the file attached
    // to the response, not a JSON body.
    tessarine_shared::Request r;
    r.method = "GET";
    tessarine_shared::set_target(r, "/api/projects/" + project_ + path);
    auto res = app_.handle(r);
    return {res.status, res.file ? res.file->path : fs::path()};
  }
  // Writes one JSON column straight into the project row, going round the normal save and leaving
  // updated_at alone. The column name is spliced into the SQL since identifiers cannot be bound,
  // so pass only literal column names; the value is bound.
  void store(const char* column, const json& value) {
    server::_get_conn().execute(std::string("UPDATE projects SET ") + column + " = ? WHERE id = ?",
                                {value.dump(), project_});
  }
  // Compared before and after a request to tell whether it saved the project. The row must exist,
  // as the query result is dereferenced unchecked.
  std::string updated_at() {
    return *server::_get_conn().query_one("SELECT updated_at FROM projects WHERE id = ?", {project_})->text("updated_at");
  }

  // Declared before app_, whose router is built from it: members are destroyed in reverse order,
  // so the queue outlives the app.
  server::queue_runtime::QueueRuntime queue_;
  tessarine_shared::HttpApp app_{"test", "0"};
  std::string project_;
  fs::path work_;
};

TEST_F(ProjectTakes, EffectPreviewsFlattenAlphaAndStayCachedUntilTheirSourcesChange) {
  EXPECT_EQ(call("GET", "/effects/fx/segment").body["detail"], "Rendered effect artifact not found");
  // Both candidates are present at once. The winner shows in source_path, in the alpha flag and in
  // the duration, about 1 s for the card against 2 s for the clip.
  fs::copy_file(media().alpha, work_ / "effect_fx_pip.mov");
  fs::copy_file(media().h264, work_ / "effect_fx.mov");  // the PIP artifact comes first
  auto first = call("GET", "/effects/fx/segment");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["source_path"], (work_ / "effect_fx_pip.mov").string());
  EXPECT_EQ(first.body["flattened_alpha"], true);
  EXPECT_EQ(first.body["master_available"], false);
  EXPECT_NEAR(first.body["duration"].get<double>(), 1.0, 0.15);
  fs::path preview = first.body["path"].get<std::string>();
  EXPECT_EQ(preview, work_ / "effect_fx_preview.mp4");
  auto built = fs::last_write_time(preview);

  EXPECT_EQ(call("GET", "/effects/fx/segment").status, 200);
  EXPECT_EQ(fs::last_write_time(preview), built);  // unchanged sources: nothing rebuilt

  // An audio.wav in the effect's own directory counts as a source of the preview. Its time is set
  // 5 s past the preview's, so it is clearly newer whatever the resolution of file times.
  fs::create_directories(work_ / "fx");
  fs::copy_file(media().wav, work_ / "fx" / "audio.wav");
  fs::last_write_time(work_ / "fx" / "audio.wav", built + std::chrono::seconds(5));
  EXPECT_EQ(call("GET", "/effects/fx/segment").status, 200);
  EXPECT_NE(fs::last_write_time(preview), built);  // newer speech: a new preview

  // A second effect id keeps this case apart from the cached preview above. The H.264 source has
  // no alpha to flatten, and the .master.mkv beside it makes the master available.
  fs::copy_file(media().h264, work_ / "effect_plain.mp4");
  fs::copy_file(media().master, work_ / "effect_plain.master.mkv");
  auto plain = call("GET", "/effects/plain/segment");
  EXPECT_EQ(plain.body["flattened_alpha"], false);
  EXPECT_EQ(plain.body["master_available"], true);
  // No temporaries are left beside the previews.
  for (const auto& entry : fs::directory_iterator(work_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(ProjectTakes, SceneTakesPlayTheIntervalTheTimelinePlays) {
  // The last two arguments are the lengths cut from the start and the end of the 2 s clip. 0.5 +
  // 1.25 leaves 0.25 s to play, while 1.0 + 1.0 leaves nothing, which the video route answers with
  // 422.
  auto whole = projects::record_scene_render(project_, "s1", media().h264);
  auto trimmed = projects::record_scene_render(project_, "s1", media().h264, std::nullopt, "render", std::nullopt,
                                               0.5, 1.25);
  auto eaten = projects::record_scene_render(project_, "s1", media().h264, std::nullopt, "render", std::nullopt,
                                             1.0, 1.0);
  ASSERT_TRUE(whole && trimmed && eaten);
  const std::string base = "/scenes/s1/history/";

  // With no trims there is nothing to cut, so the take's recorded file is served as it is.
  auto [status, served] = file(base + (*whole)["id"].get<std::string>() + "/video");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(served, fs::path((*whole)["file_path"].get<std::string>()));

  std::string id = (*trimmed)["id"];
  auto cut = file(base + id + "/video");
  EXPECT_EQ(cut.first, 200);
  // The cut's name holds the take id and both trims to three decimals, so a different interval
  // gets a different file.
  EXPECT_EQ(cut.second.filename(), id + ".trim-0.500-1.250.mp4");
  auto built = fs::last_write_time(cut.second);
  EXPECT_EQ(file(base + id + "/video").second, cut.second);
  EXPECT_EQ(fs::last_write_time(cut.second), built);  // built once

  EXPECT_EQ(call("GET", base + (*eaten)["id"].get<std::string>() + "/video").status, 422);

  // A legacy take without trims uses the scene's current ones.
  server::_get_conn().execute("UPDATE scene_render_history SET trim_in = NULL, trim_out = NULL WHERE id = ?",
                              {(*whole)["id"].get<std::string>()});
  // The scene sets only trim_in. The absent trim_out counts as zero, which gives the 0.250-0.000
  // in the expected name.
  store("scenes", json::array({{{"id", "s1"}, {"type", "blank"}, {"duration", 2.0}, {"trim_in", 0.25}}}));
  auto legacy = file(base + (*whole)["id"].get<std::string>() + "/video");
  EXPECT_EQ(legacy.second.filename(), (*whole)["id"].get<std::string>() + ".trim-0.250-0.000.mp4");

  EXPECT_EQ(call("GET", base + "ffffffff/video").body["detail"], "This take's file is missing");
  EXPECT_EQ(call("PATCH", base + "ffffffff", {{"label", "x"}}).body["detail"], "History entry not found");
  // An empty label clears the field: it comes back as null, not as an empty string.
  EXPECT_EQ(call("PATCH", base + id, {{"label", ""}}).body["label"], nullptr);
  // Deleting an unknown take answers 204 just like a real deletion, so repeating a delete is
  // harmless.
  EXPECT_EQ(call("DELETE", base + "ffffffff").status, 204);
  EXPECT_EQ(call("DELETE", base + id).status, 204);
  // The cached cut goes together with its take.
  EXPECT_FALSE(fs::exists(cut.second));
}

TEST_F(ProjectTakes, PipTakesRestoreAddAndServeMasters) {
  // The stored duration of 3.0 differs from the take's, so the first restore has something to
  // change.
  store("effects_tracks", json::array({{{"id", "pip_intro"}, {"kind", "talking_head_pip"}, {"start", 1.0},
                                        {"duration", 3.0}}}));
  projects::PipTakeFiles files;
  files.audio = media().wav;
  files.master = media().master;
  auto take = projects::record_pip_render(project_, "pip_intro", media().h264, files);
  ASSERT_TRUE(take);
  std::string id = (*take)["id"];
  // Four decimals show the rounding: 4.1234 in the history becomes 4.123 on the restored effect.
  server::_get_conn().execute("UPDATE pip_render_history SET duration_sec = 4.1234 WHERE id = ?", {id});
  const std::string base = "/effects/pip_intro/history/" + id;

  auto restored = call("POST", base + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body["effects_tracks"][0]["duration"], 4.123);
  EXPECT_EQ(restored.body["effects_tracks"][0]["duration_source"], "actual");
  EXPECT_TRUE(fs::exists(work_ / "effect_pip_intro_pip.mp4"));
  std::string saved_at = updated_at();
  EXPECT_EQ(call("POST", base + "/restore").status, 200);
  EXPECT_EQ(updated_at(), saved_at);  // nothing to change: no save

  // Each add appends a copy and leaves the original in place, so two adds make three effects. The
  // second copy's id would repeat the first's, so it gains "-2"; both keep the original start of
  // 1.0.
  auto added = call("POST", base + "/add");
  auto again = call("POST", base + "/add");
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_EQ(again.body["effects_tracks"].size(), 3u);
  EXPECT_EQ(again.body["effects_tracks"][1]["id"], "pip_intro-take-" + id);
  EXPECT_EQ(again.body["effects_tracks"][2]["id"], "pip_intro-take-" + id + "-2");
  EXPECT_EQ(again.body["effects_tracks"][2]["start"], 1.0);
  // The take's speech is copied into a directory named after the new effect's id.
  EXPECT_TRUE(fs::exists(work_ / ("pip_intro-take-" + id) / "audio.wav"));

  auto preview = call("GET", base + "/preview");
  EXPECT_EQ(preview.body["flattened_alpha"], false);
  EXPECT_EQ(preview.body["master_available"], false);
  EXPECT_EQ(fs::path(preview.body["path"].get<std::string>()).filename(), id + "_preview.mp4");

  auto take_flac = call("GET", base + "/master-audio");
  ASSERT_EQ(take_flac.status, 200) << take_flac.body;
  EXPECT_EQ(take_flac.body["master_available"], false);
  // 2 s is the length of the master's FLAC track; the take's separate speech file lasts only 1 s.
  EXPECT_NEAR(take_flac.body["duration"].get<double>(), 2.0, 0.1);
  EXPECT_EQ(file(base + "/master").first, 200);
  EXPECT_EQ(file(base + "/master-audio/download").second.extension(), ".flac");

  // The effect's own master is looked up apart from those of its takes, so restoring a take that
  // has one does not satisfy these routes. Placing segment.master.mkv in the effect's directory
  // does for the audio route.
  EXPECT_EQ(call("GET", "/effects/pip_intro/master").body["detail"], "This effect has no lossless master");
  EXPECT_EQ(call("GET", "/effects/pip_intro/master-audio").body["detail"], "This effect has no lossless master audio");
  fs::create_directories(work_ / "pip_intro");
  fs::copy_file(media().master, work_ / "pip_intro" / "segment.master.mkv");
  EXPECT_EQ(call("GET", "/effects/pip_intro/master-audio").body["master_available"], true);

  EXPECT_EQ(call("POST", "/effects/pip_intro/history/ffffffff/add").body["detail"],
            "History entry not found, or its file is missing");
  // The take id is real here, but the effect it is asked for does not exist.
  EXPECT_EQ(call("POST", "/effects/nosuch/history/" + id + "/add").status, 404);
  EXPECT_EQ(call("GET", "/effects/pip_intro/history/ffffffff/master").body["detail"], "History entry not found");
}

TEST_F(ProjectTakes, AudioTrackPatchesCheckTheirValues) {
  // source_duration is what the trim cases are measured against: 6 + 4 uses up all 10 s and is
  // refused, while 1 + 2 leaves 7 s and is accepted.
  json track = {{"id", "bed"}, {"source", "music/bed.wav"}, {"start_at", 2.0}, {"source_duration", 10.0}};
  store("audio_tracks", json::array({track}));
  struct Case {
    const char* route;
    json body;
    int status;
    const char* detail_part;  // in the 400 detail, or the stored check below
  };
  // The rows run in order against the same track, so accepted values build up and later rows
  // overwrite earlier ones. The checks after the loop expect the last accepted value of each
  // field.
  const std::vector<Case> cases = {
      {"volume", {{"volume_db", 3.5}}, 422, ""},
      {"volume", {{"volume_db", -12}}, 200, ""},
      {"fade", {{"fade_in", 0}, {"fade_out", 0}}, 200, ""},
      {"fade", {{"fade_in", 0}, {"fade_out", -1}}, 400, "Fade lengths must be non-negative"},
      {"trim", {{"trim_in", -1}, {"trim_out", 0}}, 400, "trim_in must be non-negative"},
      {"trim", {{"trim_in", 0}, {"trim_out", -1}}, 400, "trim_out must be non-negative"},
      {"trim", {{"trim_in", 6}, {"trim_out", 4}}, 400, "trim_in and trim_out must leave part of the source"},
      {"trim", {{"trim_in", 1}, {"trim_out", 2}}, 200, ""},
      {"anchor", {{"anchor_kind", "marker"}, {"anchor_id", "s1"}}, 400, "Marker audio anchors require an anchor_marker"},
      {"anchor", {{"anchor_kind", "timeline"}, {"anchor_offset", nullptr}}, 200, ""},
      {"ducking", {{"duck_under_voice", true}, {"ducking", "medium"}}, 400, "ducking"},
      {"ducking", {{"duck_under_voice", false}, {"ducking", "off"}}, 200, ""},
      {"transition", {{"transition_in", "swoosh"}, {"transition_out", "cut"}}, 200, ""},
      {"source", {{"source", nullptr}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = call("PATCH", std::string("/audio-tracks/bed/") + c.route, c.body);
    EXPECT_EQ(answer.status, c.status) << c.route << " " << c.body << " " << answer.body;
    // Only 400 answers have their detail text searched; a 422 is checked by status alone.
    if (c.status == 400)
      EXPECT_NE(answer.body["detail"].get<std::string>().find(c.detail_part), std::string::npos) << answer.body;
  }
  // Loaded afresh from the store, so this proves the patches were saved and not merely echoed in
  // the answers.
  auto stored = projects::load_project(project_).audio_tracks.at(0);
  EXPECT_EQ(stored.volume_db, -12);
  EXPECT_EQ(stored.trim_in, 1.0);
  EXPECT_EQ(stored.anchor_offset, 2.0);  // a timeline anchor's offset is its start
  EXPECT_EQ(stored.ducking, "off");
  EXPECT_FALSE(stored.duck_under_voice);
  EXPECT_EQ(stored.transition_in, "swoosh");
  EXPECT_FALSE(stored.source);
  EXPECT_EQ(call("PATCH", "/audio-tracks/nosuch/volume", {{"volume_db", 1}}).body["detail"], "Audio track not found");
}

TEST_F(ProjectTakes, AudioTakesArePinnedAddedPublishedAndDeleted) {
  // The group has exactly two members, so deleting one track later leaves it with a single member.
  store("audio_tracks", json::array({{{"id", "bed"}, {"start_at", 1.5}}, {{"id", "voice"}}}));
  store("groups", json::array({{{"id", "g"}, {"member_ids", {"bed", "voice"}}}}));
  EXPECT_EQ(call("GET", "/audio-tracks/bed/segment").body["detail"], "Rendered audio track not found");
  fs::copy_file(media().wav, work_ / "music_bed.wav");
  EXPECT_EQ(call("GET", "/audio-tracks/bed/segment").body["path"], (work_ / "music_bed.wav").string());

  auto take = projects::record_audio_render(project_, "bed", media().wav, "render", std::nullopt, 1.0);
  std::string id = (*take)["id"];
  const std::string base = "/audio-tracks/bed/history/" + id;
  EXPECT_EQ(call("GET", "/audio-tracks/bed/history").body.size(), 1u);

  auto pinned = call("POST", base + "/restore");
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  // Restoring an audio take points the track's source at the take's own file.
  EXPECT_EQ(pinned.body["audio_tracks"][0]["source"], (*take)["file_path"]);
  call("POST", base + "/add");
  auto second = call("POST", base + "/add");
  ASSERT_EQ(second.status, 200) << second.body;
  // The project began with two tracks, so the added copies sit at indexes 2 and 3. Each starts at
  // the original's 1.5 and lasts the take's 1.0, hence an end of 2.5.
  EXPECT_EQ(second.body["audio_tracks"][2]["id"], "bed-take-" + id);
  EXPECT_EQ(second.body["audio_tracks"][3]["id"], "bed-take-" + id + "-2");
  EXPECT_EQ(second.body["audio_tracks"][3]["end_at"], 2.5);

  auto published = call("POST", base + "/publish?scope=shared");
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(published.body["ok"], true);
  EXPECT_EQ(published.body["scope"], "shared");
  // The history row stays while its audio is gone, so add and publish must notice the missing
  // file. Publishing has to be tried before this point.
  fs::remove((*take)["file_path"].get<std::string>());
  EXPECT_EQ(call("POST", base + "/publish").body["detail"], "Nothing to publish — the take's audio is missing");
  EXPECT_EQ(call("POST", base + "/add").body["detail"], "History entry not found, or its file is missing");
  EXPECT_EQ(call("POST", "/audio-tracks/bed/history/ffffffff/restore").body["detail"], "History entry not found");

  // Deleting a grouped track dissolves the group it leaves too small; the
  // project still saves back whole.
  EXPECT_EQ(call("DELETE", "/audio-tracks/voice").status, 204);
  // The whole answer is sent back unchanged, which would fail if the deletion had left the project
  // in a state that its own save refuses.
  auto project = call("GET", "");
  EXPECT_TRUE(project.body["groups"].empty());
  EXPECT_EQ(call("PUT", "", project.body).status, 200);
  // The entry can still be deleted although its audio file was removed above.
  EXPECT_EQ(call("DELETE", base).status, 204);
  EXPECT_TRUE(call("GET", "/audio-tracks/bed/history").body.empty());
}

}  // namespace
