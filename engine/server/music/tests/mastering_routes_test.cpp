// The master and analyze routes on real audio: the stored outcome of a
// master, its refusals and failures, a long master never taken for a lost
// job, and the analysis's measurement targets and boundary scores.
#include <gtest/gtest.h>

#include <fstream>

#include "base/env_testing.h"
#include "base/process.h"
#include "ml_bundle.h"
#include "served_music.h"
#include "server/music/music_jobs.h"
#include "server/music_store.h"

namespace {

namespace music = server::music;
namespace fs = std::filesystem;
using nlohmann::json;

// Runs the master and analyze routes with ffmpeg on one noise file, which is made once for the
// suite and only read by the tests. Each test starts with an empty track table, writes its tracks
// with add_track, posts to the server and compares the answer with the stored record. Files in the
// music directory are not removed between tests.
class MasteringRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    music_tests::use_engine_db();
    base::ProcessSpec spec;
    spec.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "anoisesrc=color=pink:d=6:a=0.1",
                 "-ac", "2", noise().string()};
    ASSERT_EQ(base::run_process(spec).exit_code, 0);
  }
  static fs::path noise() { return music::_ensure_dir() / "master-source-noise.wav"; }

  MasteringRoutes() { server::get_db().execute("DELETE FROM music_tracks"); }

  json add_track(const std::string& id, json fields) {
    fields["id"] = id;
    return music::_write(fields);
  }

  music_tests::ServedMusic served;
};

TEST_F(MasteringRoutes, AMasterStartsFromTheDraftAndStoresItsReport) {
  add_track("m", {{"draft_file_path", noise().string()}, {"quality_report", {{"mix", {{"x", 1}}}}}});
  auto answer = served.post("/api/music/m/master", {{"target", "social"}});
  ASSERT_EQ(answer.status, 202) << answer.body;
  const std::string master = music::_output_path("m", "master").string();
  // The answer is 202 but already says mastered, and the record is read straight after it, so the
  // work must be finished before the route answers.
  EXPECT_EQ(answer.body, (json{{"status", "mastered"}, {"id", "m"}, {"file_path", master}}));
  json t = music::_read("m");
  EXPECT_EQ(t["status"], "mastered");
  EXPECT_EQ(t["mastering_status"], "mastered");
  // file_path moves to the master while draft_file_path keeps the source, and mastering a second
  // time depends on the two staying apart.
  EXPECT_EQ(t["file_path"], master);
  EXPECT_EQ(t["mastered_file_path"], master);
  EXPECT_EQ(t["draft_file_path"], noise().string());
  EXPECT_EQ(t["mastering_settings"], (json{{"target", "social"}}));
  EXPECT_EQ(t["analysis_status"], "ready");
  EXPECT_FALSE(t["quality_report"].contains("mix"));  // a master replaces the whole report
  EXPECT_EQ(t["quality_report"]["sample_rate"], 48000);
  // The target name social stands for -14 LUFS, and narration below for -23; the check allows 1 LU
  // either way.
  EXPECT_NEAR(t["quality_report"]["loudness"]["integrated_lufs"].get<double>(), -14.0, 1.0);
  EXPECT_EQ(t["versions"].back()["source"], "pre_master");

  // Mastering again starts from the draft, not from the previous master.
  ASSERT_EQ(served.post("/api/music/m/master", {{"target", "narration"}}).status, 202);
  t = music::_read("m");
  EXPECT_NEAR(t["quality_report"]["loudness"]["integrated_lufs"].get<double>(), -23.0, 1.0);
}

TEST_F(MasteringRoutes, RefusalsAndAFailingFfmpeg) {
  add_track("none", {{"status", "ready"}});
  auto answer = served.post("/api/music/none/master");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body["detail"], "No generated draft file to master");
  EXPECT_EQ(music::_read("none")["mastering_status"], "error");
  EXPECT_EQ(served.post("/api/music/gone/master").status, 404);

  add_track("bad", {{"draft_file_path", noise().string()}, {"status", "ready"}});
  // Neither a string that begins with a number nor a boolean is converted. Each body has one key,
  // so begin() gives the name expected in the message.
  for (const json& body : {json{{"loudness_i", "-18,amovie=x"}}, json{{"true_peak", true}}}) {
    answer = served.post("/api/music/bad/master", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body["detail"], body.begin().key() + " must be a number");
  }
  // Bad settings are refused before they reach the track, so it stays ready, unlike the failed run
  // below, which stores an error.
  const json untouched = music::_read("bad");
  EXPECT_EQ(untouched["status"], "ready");
  EXPECT_EQ(untouched["mastering_settings"], json::object());

  // The file exists, so the request passes the check for a draft and fails later, in ffmpeg.
  const fs::path not_audio = music::_ensure_dir() / "not-audio.wav";
  std::ofstream(not_audio) << "not audio at all";
  add_track("fail", {{"draft_file_path", not_audio.string()}});
  answer = served.post("/api/music/fail/master");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body["detail"].get<std::string>().rfind("Mastering failed: ", 0), 0u) << answer.body;
  const json t = music::_read("fail");
  EXPECT_EQ(t["status"], "error");
  EXPECT_EQ(t["mastering_status"], "error");
  EXPECT_EQ(t["error"], answer.body["detail"]);
  // The draft path survives the failure, so the master can be tried again, and no output file is
  // left behind.
  EXPECT_EQ(t["draft_file_path"], not_audio.string());
  EXPECT_EQ(t["mastered_file_path"], nullptr);
  EXPECT_FALSE(fs::exists(music::_output_path("fail", "master")));
}

TEST_F(MasteringRoutes, ABusyMasterIsNeverTakenForALostJob) {
  const double t0 = 1'900'000'000.0;
  {
    // This clock ends with its block, so the track is written at t0 and polled 11 s later.
    base::env::testing::ScopedClock clock([&] { return t0; });
    add_track("slow", {{"status", "mastering"}, {"mastering_status", "mastering"}});
  }
  base::env::testing::ScopedClock clock([&] { return t0 + 11; });
  {
    // While this object lives the track counts as being worked on, and its age does not matter.
    // Once the block ends, the same poll at the same time gives an error.
    music::music_jobs::BusyTrack busy(served.jobs(), "slow");
    auto s = served.get("/api/music/slow/status");
    EXPECT_EQ(s.body["status"], "mastering");
    EXPECT_EQ(s.body["mastering_status"], "mastering");
  }
  EXPECT_EQ(served.get("/api/music/slow/status").body["status"], "error");
}

TEST_F(MasteringRoutes, AnalysisMeasuresTheActiveAudio) {
  // The first section ends at 4 and the second starts at 4.5, which gives the 0.50 s in the
  // warning; the energy step of 1 adds none.
  const json sections = json::array({{{"name", "intro"}, {"start", 0}, {"duration", 4}, {"energy", 2}},
                                      {{"name", "build"}, {"start", 4.5}, {"duration", 4}, {"energy", 3}}});
  add_track("a", {{"file_path", noise().string()},
                  {"mastering_settings", {{"loudness_i", -14}, {"true_peak", -1}}},
                  {"arrangement", {{"sections", sections}}}});
  auto answer = served.post("/api/music/a/analyze");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json report = answer.body["quality_report"];
  EXPECT_EQ(report["loudness"]["target_lufs"], -14);
  EXPECT_EQ(report["loudness"]["target_true_peak_db"], -1);
  ASSERT_EQ(report["boundary_scores"].size(), 1u);
  EXPECT_EQ(report["boundary_scores"][0]["warnings"], json::array({"Timing gap of 0.50s before build."}));
  const json t = music::_read("a");
  EXPECT_EQ(t["analysis_status"], "ready");
  EXPECT_EQ(t["quality_report"], report);

  // A body wins over the stored settings; a stored target name alone is not resolved.
  answer = served.post("/api/music/a/analyze", {{"loudness_i", -20}});
  EXPECT_EQ(answer.body["quality_report"]["loudness"]["target_lufs"], -20);
  // The stored true peak was -1, yet the result is the default -3: a body replaces the stored
  // settings as a whole and is not merged with them.
  EXPECT_EQ(answer.body["quality_report"]["loudness"]["target_true_peak_db"], -3);
  music::update_track("a", [](json& r) { r["mastering_settings"] = {{"target", "social"}}; });
  answer = served.post("/api/music/a/analyze");
  // Mastering turns social into -14, but the analysis does not look the name up and falls back to
  // -18.
  EXPECT_EQ(answer.body["quality_report"]["loudness"]["target_lufs"], -18);
  EXPECT_EQ(served.post("/api/music/a/analyze", {{"true_peak", "x"}}).body["detail"], "true_peak must be a number");

  add_track("empty", json::object());
  answer = served.post("/api/music/empty/analyze");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body["detail"], "No generated audio file to analyze");
  EXPECT_EQ(music::_read("empty")["quality_report"]["warnings"], json::array({"No generated audio file to analyze."}));
  EXPECT_EQ(music::_read("empty")["analysis_status"], "error");

  // A path is set but no file is there, so this gets past the check that refused the empty track
  // and ends in a 500 with the path as its detail.
  const std::string gone = (music::_ensure_dir() / "gone.wav").string();
  add_track("gone", {{"file_path", gone}});
  answer = served.post("/api/music/gone/analyze");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body["detail"], gone);
  const json g = music::_read("gone");
  EXPECT_EQ(g["analysis_status"], "error");
  EXPECT_EQ(g["error"], gone);
  EXPECT_EQ(g["quality_report"]["path"], gone);
}

}  // namespace
