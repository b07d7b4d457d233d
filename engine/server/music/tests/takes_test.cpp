// Music takes: the generation prompt, run_track_generation against the
// stand-in runners (seeds, durations, continuation, cancels, failures), and
// the take routes with their progress stream and stale-job rule.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/env_testing.h"
#include "ml_bundle.h"
#include "served_music.h"
#include "server/music/music_jobs.h"
#include "server/music/music_runs.h"
#include "server/music_store.h"

namespace {

namespace music = server::music;
namespace jobs = server::music::music_jobs;
namespace fs = std::filesystem;
using music_tests::FakeBundle;
using nlohmann::json;
using Argv = std::vector<std::string>;

// Builds one arrangement section. Starts are whole numbers 8 apart, so i = 3 gives "s3" from 24 to
// 32.5, half a second into the next one. 8.5 and 0.25 are exact in binary, which keeps the
// expected prompt text free of rounding digits.
json section(const std::string& name, int i) {
  return {{"name", name + std::to_string(i)}, {"start", i * 8}, {"duration", 8.5}, {"energy", 0.25}, {"density", "low"}};
}

TEST(GenerationPrompt, ModesKeyArrangementAndAvoid) {
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(section("s", i));
  // Expected once after the last section, and only in the rows whose sections reach the prompt. It
  // opens with its own full stop because the section list ends without one.
  const std::string consistency =
      ". Preserve one consistent tempo, key center, drum kit, bass tone, instrument palette, room sound, and mix "
      "balance across all sections. Use gradual transitions, no hard resets, no sudden genre changes, no vocals";
  auto recommended = [](const std::string& p) { return json{{"recommended", {{"prompt", p}}}}; };
  struct Case {
    std::string label;
    json track;
    std::string prompt;
  };
  // The rows cover three choices: whether the track's own prompt, the detected one or both are
  // used, what is appended after it, and what stands in for absent values. "combined" joins the
  // two prompts only when both have text, and "detection" falls back to the track's prompt when
  // the detected one is blank.
  const std::vector<Case> cases = {
      {"key and avoid",
       {{"prompt", " warm synth "}, {"key", "C"}, {"key_mode", "minor"}, {"avoid", "vocals"}},
       "warm synth. In the key of C minor. Avoid: vocals"},
      {"key without mode", {{"prompt", "x"}, {"key", "F#"}}, "x. In the key of F#"},
      {"combined, empty prompt",
       {{"prompt", ""}, {"arrangement", {{"generation_source", "combined"}, {"video_analysis", recommended("tense")}}}},
       "tense"},
      {"combined with both",
       {{"prompt", "calm"}, {"arrangement", {{"generation_source", "combined"}, {"video_analysis", recommended("tense")}}}},
       "calm. Video scoring context: tense"},
      {"detection without a detected prompt",
       {{"prompt", "mine"}, {"arrangement", {{"generation_source", "detection"}, {"video_analysis", recommended(" ")}}}},
       "mine"},
      {"detection", {{"prompt", "mine"}, {"arrangement", {{"generation_source", "detection"}, {"video_analysis", recommended("theirs")}}}},
       "theirs"},
      {"ten sections, eight used",
       {{"prompt", "p"}, {"arrangement", {{"sections", ten}}}},
       "p. Follow this long-form arrangement exactly: s0 from 0s for 8.5s, energy 0.25, low density; "
       "s1 from 8s for 8.5s, energy 0.25, low density; s2 from 16s for 8.5s, energy 0.25, low density; "
       "s3 from 24s for 8.5s, energy 0.25, low density; s4 from 32s for 8.5s, energy 0.25, low density; "
       "s5 from 40s for 8.5s, energy 0.25, low density; s6 from 48s for 8.5s, energy 0.25, low density; "
       "s7 from 56s for 8.5s, energy 0.25, low density" + consistency},
      {"missing section fields",
       {{"prompt", "p"}, {"arrangement", {{"sections", json::array({json::object()})}}}},
       "p. Follow this long-form arrangement exactly: section from 0s for 0s, energy -, medium density" + consistency},
      {"video cues while scoring from the prompt",
       {{"prompt", "p"}, {"arrangement", {{"mode", "video_cues"}, {"sections", ten}}}},
       "p"},
  };
  for (const auto& c : cases) EXPECT_EQ(music::_generation_prompt(c.track), c.prompt) << c.label;
  // A mode means nothing without a key, so an empty key drops both.
  EXPECT_EQ(music::_key_descriptor({{"key", ""}, {"key_mode", "minor"}}), "");
  // Sections that are not an array count as none instead of raising an error.
  EXPECT_TRUE(music::_arrangement_sections({{"arrangement", {{"sections", "x"}}}}).empty());
}

class Takes : public ::testing::Test {
 protected:
  Takes() {
    auto db = server::get_db();
    db.execute("DELETE FROM music_tracks");
  }

  // Writes a track, filling in the prompt and duration only where the test gave none, so a
  // deliberately blank prompt survives. It also resets the job state for the id, because a test
  // may write the same id several times, as the table in SeedsAndDurations does.
  json add_track(const std::string& id, json fields = json::object()) {
    fields["id"] = id;
    if (!fields.contains("prompt")) fields["prompt"] = "calm piano";
    if (!fields.contains("duration")) fields["duration"] = 2.0;
    record.clear_progress(id);
    // Drains every pending cancel for the id; one left over would stop the next take at its first
    // look.
    while (record.consume_cancel(id)) {
    }
    return music::_write(fields);
  }


  FakeBundle bundle;
  jobs::MusicJobs record;
};

TEST_F(Takes, ATakeReportsEachStageAndStoresItsAudio) {
  json before = add_track("t1", {{"seed", 5}});
  const fs::path old = music::_output_path("t1", "draft");
  std::ofstream(old) << "older take";
  // With file_path set to a file that exists, the track already has a take, so the new run has
  // something to keep as a version.
  music::update_track("t1", [&](json& r) { r["file_path"] = old.string(); });

  std::vector<std::string> lines;
  music::run_track_generation(record, "t1", [&](const std::string& m) { lines.push_back(m); });
  EXPECT_EQ(lines, (std::vector<std::string>{"Setting up generation parameters", "Generating 2.0s track via MusicGen",
                                             "Finalizing output", "Generation complete"}));
  json t = music::_read("t1");
  EXPECT_EQ(t["status"], "ready");
  EXPECT_EQ(t["error"], nullptr);
  // The path does not change because the new take is written to the same draft path. What it held
  // before is reachable only through the version entry checked below.
  EXPECT_EQ(t["file_path"], old.string());
  EXPECT_EQ(t["draft_file_path"], old.string());
  EXPECT_EQ(t["mastering_status"], "idle");
  ASSERT_EQ(t["versions"].size(), 1u);
  EXPECT_EQ(t["versions"][0]["source"], "generate");
  // The version keeps seed 5, which belonged to the older take, while the track moves on to the
  // newly rolled seed. Swapping the two would make an old version impossible to reproduce.
  EXPECT_EQ(t["versions"][0]["seed"], 5);
  EXPECT_NE(t["seed"], 5);
  // The stored seed must be the one the runner was given, or locking it later would not repeat
  // this take.
  EXPECT_EQ(bundle.flag("musicgen_runner", "--seed"), std::to_string(t["seed"].get<int64_t>()));
  EXPECT_EQ(bundle.flag("musicgen_runner", "--prompt"), "calm piano");
  EXPECT_EQ(bundle.flag("musicgen_runner", "--model"), "facebook/musicgen-stereo-medium");
  EXPECT_FALSE(record.get_progress("t1"));
}

TEST_F(Takes, SeedsAndDurations) {
  struct Case {
    std::string label;
    json fields;
    std::string runner;        // the runner that made the take, "" for none
    std::string duration_arg;  // its --duration
    std::string error;         // the stored error, "" for a take
  };
  // Both ends of the range and both sides of the one-pass limit are tested: 300 passes and 300.5
  // does not, 25.0 goes to the single-pass runner and 25.5 to continuation. The integer 300 must
  // still reach the runner as "300.0".
  const std::vector<Case> cases = {
      {"300 s is accepted", {{"duration", 300}}, "music_continuation_runner", "300.0", ""},
      {"300.5 s is refused", {{"duration", 300.5}}, "", "", "Duration must be between 1 and 300 seconds"},
      {"0.5 s is refused", {{"duration", 0.5}}, "", "", "Duration must be between 1 and 300 seconds"},
      {"at the threshold: one pass", {{"duration", 25.0}}, "musicgen_runner", "25.0", ""},
      {"above it: continuation", {{"duration", 25.5}}, "music_continuation_runner", "25.5", ""},
      {"guidance 0", {{"guidance_scale", 0}}, "", "", "Guidance scale must be greater than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    add_track("t2", c.fields);
    // Calls pile up in the bundle, so they are cleared for each row; otherwise the count of one
    // below would include earlier rows.
    bundle.clear_calls();
    music::run_track_generation(record, "t2");
    json t = music::_read("t2");
    auto calls = bundle.calls();
    if (c.runner.empty()) {
      // Bad values are refused before any runner is launched.
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(t["status"], "error");
      EXPECT_EQ(t["error"], c.error);
      ASSERT_TRUE(record.get_progress("t2"));  // an early stop leaves its entry
      EXPECT_EQ(record.get_progress("t2")->stage, "error");
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0]["runner"], c.runner);
      EXPECT_EQ(bundle.flag(c.runner, "--duration"), c.duration_arg);
      EXPECT_EQ(t["status"], "ready");
    }
  }

  // A locked seed is used as stored, unlike the unlocked seed 5 in the first test, which was
  // replaced.
  add_track("t3", {{"lock_seed", true}, {"seed", 42}});
  music::run_track_generation(record, "t3");
  EXPECT_EQ(bundle.flag("musicgen_runner", "--seed"), "42");
  EXPECT_EQ(music::_read("t3")["seed"], 42);
  // Locked but with no seed stored: one is rolled, from 1 to 2147483647, and saved so that the
  // next take can repeat it.
  add_track("t4", {{"lock_seed", true}});
  music::run_track_generation(record, "t4");
  const json rolled = music::_read("t4")["seed"];
  ASSERT_TRUE(rolled.is_number_integer());
  EXPECT_GE(rolled.get<int64_t>(), 1);
  EXPECT_LE(rolled.get<int64_t>(), 2147483647);
  EXPECT_EQ(bundle.flag("musicgen_runner", "--seed"), std::to_string(rolled.get<int64_t>()));
}

TEST_F(Takes, FailuresBecomeTheTracksError) {
  // A failing continuation falls back to one pass.
  add_track("c", {{"duration", 40.0}});
  // 40 seconds is over the 25-second limit, so continuation is tried first. Only that runner is
  // told to fail, which leaves the single-pass one free to rescue the take.
  bundle.control("music_continuation_runner", {{"exit", 1}, {"stderr", "oom"}});
  music::run_track_generation(record, "c");
  EXPECT_EQ(music::_read("c")["status"], "ready");
  EXPECT_EQ(bundle.calls("music_continuation_runner").size(), 1u);
  EXPECT_EQ(bundle.calls("musicgen_runner").size(), 1u);

  add_track("f");
  // The runner's stderr becomes the stored error with its trailing newline trimmed.
  bundle.control("musicgen_runner", {{"exit", 1}, {"stderr", "CUDA out of memory\n"}});
  music::run_track_generation(record, "f");
  json t = music::_read("f");
  EXPECT_EQ(t["status"], "error");
  EXPECT_EQ(t["error"], "CUDA out of memory");
  EXPECT_FALSE(record.get_progress("f"));  // the final write clears the entry

  add_track("e", {{"prompt", " "}});
  // Replaces the failing setup from the previous step, so the error checked next can only come
  // from the blank prompt.
  bundle.control("musicgen_runner", {});
  music::run_track_generation(record, "e");
  EXPECT_EQ(music::_read("e")["error"], "Music generation requires a prompt stored on the project or music track");

  // Comes last because no later take in this test could find its environment.
  bundle.remove_env("videopost");
  add_track("n");
  music::run_track_generation(record, "n");
  t = music::_read("n");
  EXPECT_EQ(t["error"], "videopost conda env not found - cannot generate music");
  // The progress entry carries a shorter message than the stored error, and it remains because
  // this is an early stop.
  EXPECT_EQ(record.get_progress("n")->message, "Conda env not found");
}

TEST_F(Takes, CancelsAtTheTwoLooksAndNeverLater) {
  add_track("k", {{"seed", 7}});
  const fs::path draft = music::_output_path("k", "draft");
  std::ofstream(draft) << "audio";
  // The track needs a current take here; without one, the empty version list checked after the
  // first cancel would prove nothing.
  music::update_track("k", [&](json& r) { r["file_path"] = draft.string(); });

  // The first look comes before anything is changed, so the seed and versions stay as they were.
  // It also uses the request up, which is why the next run gets past that look.
  record.request_cancel("k");  // before the worker starts
  music::run_track_generation(record, "k");
  json t = music::_read("k");
  EXPECT_EQ(t["status"], "idle");
  EXPECT_EQ(t["error"], "Cancelled");
  EXPECT_TRUE(t["versions"].empty());
  EXPECT_EQ(t["seed"], 7);
  EXPECT_TRUE(bundle.calls().empty());

  // Between the snapshot and the tool: a new version and a new seed, no tool.
  music::run_track_generation(record, "k", [&](const std::string& m) {
    // The callback runs inside the take, on the same thread. The "Generating" report comes after
    // the snapshot and the seed roll but before the runner starts, so a cancel raised here is
    // caught by the second look.
    if (m.rfind("Generating", 0) == 0) record.request_cancel("k");
  });
  t = music::_read("k");
  EXPECT_EQ(t["status"], "idle");
  EXPECT_EQ(t["error"], "Cancelled");  // left as it was
  EXPECT_EQ(t["versions"].size(), 1u);
  EXPECT_NE(t["seed"], 7);
  EXPECT_TRUE(bundle.calls().empty());
  EXPECT_EQ(record.get_progress("k")->stage, "cancelled");

  // While the tool runs: the take completes and the cancel dies with it.
  bundle.control("musicgen_runner", {{"sleep", 1.0}});
  // The take blocks this thread, so the cancel has to come from another. It is sent after 0.5
  // seconds while the runner sleeps for 1.0; if either time changes, the cancel must still land
  // while the tool is running.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    record.request_cancel("k");
  });
  music::run_track_generation(record, "k");
  canceller.join();
  EXPECT_EQ(music::_read("k")["status"], "ready");
  // A finished take must discard the late request, or it would stop the track's next take.
  EXPECT_FALSE(record.consume_cancel("k"));
}

TEST_F(Takes, ATrackDeletedDuringItsTakeStaysDeleted) {
  add_track("d");
  music::run_track_generation(record, "d", [](const std::string& m) {
    // Removes the row just before the result is stored. The final write must then update nothing
    // rather than insert the track again.
    if (m == "Finalizing output") server::get_db().execute("DELETE FROM music_tracks WHERE id = 'd'");
  });
  EXPECT_FALSE(music::find_track("d"));
  // Progress is cleared even though there is no row left to update.
  EXPECT_FALSE(record.get_progress("d"));
}

TEST_F(Takes, MusicGenerateCommandPrintsEachStageAndFailsOnAnError) {
  add_track("cli");
  // Both streams are shared by all three calls. The final check on err therefore also shows that
  // the failed "boom" run printed nothing there, while out is compared before the later calls can
  // add to it.
  std::ostringstream out, err;
  EXPECT_EQ(music::music_generate_command("cli", out, err), 0);
  EXPECT_EQ(out.str(),
            "Setting up generation parameters\nGenerating 2.0s track via MusicGen\nFinalizing output\n"
            "Generation complete\n");
  bundle.control("musicgen_runner", {{"exit", 1}, {"stderr", "boom"}});
  EXPECT_EQ(music::music_generate_command("cli", out, err), 1);
  EXPECT_EQ(music::music_generate_command("absent", out, err), 1);
  EXPECT_EQ(err.str(), "Music track 'absent' not found\n");
}

class TakeRoutes : public Takes {
 protected:
  music_tests::ServedMusic served;
};

TEST_F(TakeRoutes, GenerateStreamsItsStagesAndRefusesASecondTake) {
  add_track("g");
  // The sleep keeps the first take running long enough for the second request to be refused and
  // for the stream to be opened on a live job.
  bundle.control("musicgen_runner", {{"sleep", 1.2}});
  auto started = served.post("/api/music/g/generate");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, (json{{"status", "generating"}, {"id", "g"}}));
  auto again = served.post("/api/music/g/generate");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["detail"], "Already generating");

  auto events = served.stream("g");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "done");
  EXPECT_EQ(events.back().data, "Generation complete");
  bool saw_generating = false;
  for (const auto& e : events) {
    EXPECT_FALSE(e.has_id);
    if (e.event == "generating") saw_generating = e.data == "Generating 2.0s track via MusicGen";
  }
  EXPECT_TRUE(saw_generating);
  // Waits for the worker itself to finish, so the status read next sees the settled track and not
  // one still being written.
  ASSERT_TRUE(served.jobs().wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(served.get("/api/music/g/status").body["status"], "ready");

  // A finished track's stream ends at once; an errored one tells its error.
  EXPECT_EQ(served.stream("g").back().event, "done");
  music::update_track("g", [](json& r) {
    r["status"] = "error";
    // With no stored error text, the stream has to supply its own, "Generation failed".
    r["error"] = nullptr;
  });
  auto failed = served.stream("g");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].event, "error");
  EXPECT_EQ(failed[0].data, "Generation failed");
  EXPECT_TRUE(served.stream("nope").empty());
}

TEST_F(TakeRoutes, ACancelSentBeforeTheRequestDoesNotStopIt) {
  add_track("s");
  // The cancel arrives while no take is running. Starting through the route discards it, whereas
  // run_track_generation called directly obeys a waiting cancel, as
  // CancelsAtTheTwoLooksAndNeverLater shows.
  EXPECT_EQ(served.post("/api/music/s/cancel").body, (json{{"status", "cancelling"}, {"id", "s"}}));
  // Cancelling an unknown track is still answered with 200, but generating one gives 404.
  EXPECT_EQ(served.post("/api/music/no-such-track/cancel").status, 200);
  EXPECT_EQ(served.post("/api/music/s/generate").status, 202);
  ASSERT_TRUE(served.jobs().wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(music::_read("s")["status"], "ready");
  EXPECT_EQ(served.post("/api/music/missing/generate").status, 404);
}

TEST_F(TakeRoutes, StatusTurnsALostJobIntoAnErrorAfterTenSeconds) {
  const double t0 = 1'900'000'000.0;
  {
    // The fake clock covers only the writes, so both tracks are dated exactly t0. The block then
    // ends, leaving each row below to set its own time.
    base::env::testing::ScopedClock clock([&] { return t0; });
    add_track("gen", {{"status", "generating"}});
    add_track("mas", {{"status", "mastering"}, {"mastering_status", "mastering"}});
  }
  struct Case {
    double after;
    std::string id, status, mastering_status;
  };
  // The 9-second rows come before the 11-second ones, so they read tracks that have not yet been
  // turned into errors. A lost mastering job fails both statuses, while a lost generation leaves
  // mastering_status at "idle".
  for (const Case& c : std::vector<Case>{{9, "gen", "generating", "idle"},
                                         {9, "mas", "mastering", "mastering"},
                                         {11, "gen", "error", "idle"},
                                         {11, "mas", "error", "error"}}) {
    SCOPED_TRACE(c.id + " after " + std::to_string(c.after));
    base::env::testing::ScopedClock clock([&] { return t0 + c.after; });
    auto s = served.get("/api/music/" + c.id + "/status");
    EXPECT_EQ(s.body["status"], c.status);
    EXPECT_EQ(s.body["mastering_status"], c.mastering_status);
    if (c.status == "error") EXPECT_EQ(s.body["error"], "Music job is no longer running. Retry generation.");
    EXPECT_EQ(s.body["quality_report"], json::object());
  }
  // A job this process runs is never stale.
  {
    base::env::testing::ScopedClock clock([&] { return t0; });
    add_track("live", {{"status", "generating"}});
  }
  // A progress entry in the server's own job record is what marks the job as running. That alone
  // keeps the track at "generating" 60 seconds on, far past the ten-second limit.
  served.jobs().set_progress("live", "generating", "x");
  base::env::testing::ScopedClock clock([&] { return t0 + 60; });
  EXPECT_EQ(served.get("/api/music/live/status").body["status"], "generating");
}

}  // namespace
