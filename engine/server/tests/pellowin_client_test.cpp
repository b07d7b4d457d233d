// The avatar-engine client against the stand-in avatar engine (real
// espeak-ng and ffmpeg) on free loopback ports.
#include "server/connections/pellowin_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "peer_standin.h"
#include "server/connections/pellowin_client_testing.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "server/text_policy_cache.h"
#include "support.h"
#include "peer_test_support.h"
#include "temp_db.h"
#include "tessarine_shared/tests/test_support.h"

namespace {

namespace pc = server::connections::pellowin_client;
namespace fs = std::filesystem;
using e2e::PeerStandin;
using nlohmann::json;

// The call happens during static initialisation, so it precedes the first test and the first use
// of server::get_db() in the fixture. The variable exists just to trigger it.
[[maybe_unused]] const bool pellowin_client_temp_db = server_tests::use_temp_db();

using server_tests::outcome_of;
using server_tests::requests_to;
using server_tests::ScopedEnv;

// Polls and waits sleep `step` seconds of real time instead of their interval.
struct QuickPolls {
  // The clock still reports real seconds, so the client's deadlines keep their real length. The
  // sleep function ignores the interval it is given and waits `step`, 0.02 s by default, so a job
  // is polled about fifty times a second.
  explicit QuickPolls(double step = 0.02)
      : clock([] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
              [step](double) { std::this_thread::sleep_for(std::chrono::duration<double>(step)); }) {}
  // The replacement lasts as long as this member, so a test keeps its QuickPolls object alive
  // until its last client call has ended.
  pc::testing::ScopedClock clock;
};

// A clock that only moves when slept on; `on_sleep` sees the time after it.
struct PellowinClientFakeClock {
  // The lambdas capture `this`, so the object has to stay where it was built; its atomic members
  // already rule out copying and moving. `on_sleep` runs inside the client's wait, which lets a
  // test stop or start an engine between two polls at an exact fake time.
  explicit PellowinClientFakeClock(std::function<void(double now)> on_sleep = {})
      : clock([this] { return now.load(); },
              [this, on_sleep](double seconds) {
                now = now + seconds;
                ++sleeps;
                // The default is an empty std::function, and calling that would throw
                // std::bad_function_call.
                if (on_sleep) on_sleep(now);
              }) {}
  // Both counters are declared before `clock`, so they exist before the lambdas can be called and
  // are destroyed after the clock has been taken away. Fake time starts at 1000, so a test that
  // means "ten seconds later" compares with 1010.
  std::atomic<double> now{1000.0};
  std::atomic<int> sleeps{0};
  pc::testing::ScopedClock clock;
};

PeerStandin pellowin_client_avatar_standin(const json& script = json::object()) {
  e2e::PeerStandinOptions options;
  options.role = "avatar";
  options.script = script;
  return PeerStandin(options);
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Asks ffprobe for the bare number, which std::stod reads despite the newline after it. A file
// that cannot be probed gives -1, so the caller's EXPECT_NEAR fails with a number and no exception
// from std::stod ends the test.
double probe_seconds(const fs::path& file) {
  auto r = base::run_process({.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                       "default=noprint_wrappers=1:nokey=1", file.string()},
                              .merge_stderr = false});
  return r.exit_code == 0 ? std::stod(r.output) : -1;
}

// Gives one line per stream in the file's order, such as "video\naudio\n". The exit code is not
// looked at: a failed probe shows up as a text that differs from the expected one.
std::string probe_codecs(const fs::path& file) {
  auto r = base::run_process({.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                       "default=noprint_wrappers=1:nokey=1", file.string()},
                              .merge_stderr = false});
  return r.output;
}

// Makes a small media file from one of ffmpeg's synthetic sources. The extra arguments go between
// the input and the output, where ffmpeg applies them to the output. The function returns void
// because ASSERT_EQ needs that; a failure leaves this helper but not the calling test.
void lavfi(const std::string& source, const fs::path& out, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(out.string());
  ASSERT_EQ(base::run_process({.argv = argv}).exit_code, 0) << source;
}

class PellowinClient : public ::testing::Test {
 protected:
  // Several tests first check what happens with no registry row, so a row from an earlier test
  // must not survive.
  void SetUp() override { server::get_db().execute("DELETE FROM connection_registry"); }
  // The refreshed policy's rules would rewrite what later tests save.
  void TearDown() override { server::get_db().execute("DELETE FROM text_policy_cache"); }
  void point_at(const PeerStandin& peer) { server::connections::set_base_url("pellowin", peer.url()); }
  // The file goes into the test's own directory under a default name that the first test checks in
  // the result.
  pc::SpeechJob speech(const std::string& text, const std::string& name = "voice.wav") {
    return {.text = text, .output_path = (dir.path() / name).string(), .speed = 1.0, .nfe_steps = 16};
  }

  // With an empty service token in dev mode the client sends no authorization header. The token
  // test overrides both variables for each of its cases.
  ScopedEnv service_token{"PELLOWIN_SERVICE_TOKEN", ""};
  ScopedEnv mode{"TESSARINE_MODE", "dev"};
  e2e::TempDir dir;
  const pc::SpeechModel model{.model = "espeak", .ref_audio = std::nullopt, .device = "cpu"};
};

TEST_F(PellowinClient, JobsEndAsTheirStateSays) {
  const std::string poll = "/tts/jobs/job-x";
  const json job_x = {{"pass", true}, {"job_id", "job-x"}};
  // The first argument is taken by value, so merging into it leaves the shared job_x as it was for
  // the other cases.
  auto with = [](json a, const json& b) {
    a.update(b);
    return a;
  };
  struct Case {
    const char* what;
    json submit;  // script of /tts/generate (null: the stand-in's own)
    json polls;   // script of the poll path (null: the stand-in's own)
    std::string outcome;
    // Zero means that no poll at all may be sent. Other values are lower bounds, since a job that
    // is still running may be polled more often.
    int min_polls;
  };
  // A list of polls is answered in turn. Four error statuses and then a good answer make five
  // polls, one failure short of the five in a row that end a call. "queued" and null are not final
  // states, so the client asks on. An empty failure detail drops the colon from the message. The
  // 300 accented letters must be cut to 200 characters, which is 400 bytes; a cut at 200 bytes
  // would leave 100.
  std::vector<Case> cases = {
      {"final at submit", with(job_x, {{"final_at_submit", true}}), nullptr, "", 0},
      {"four failed polls", job_x,
       json::array({{{"status", 503}}, {{"status", 500}}, {{"status", 502}}, {{"status", 404}}, {{"pass", true}}}), "",
       5},
      {"unknown statuses polled on", job_x,
       json::array({{{"json", {{"status", "queued"}}}}, {{"json", {{"status", nullptr}}}}, {{"pass", true}}}), "", 3},
      {"failed with a detail", with(job_x, {{"fail", "GPU out of memory"}}), nullptr,
       "PellowinJobFailed: job job-x failed: GPU out of memory", 1},
      {"failed without a detail", with(job_x, {{"fail", ""}}), nullptr, "PellowinJobFailed: job job-x failed", 1},
      {"503 at submit",
       {{"status", 503}, {"body", std::string(500, 'e')}},
       nullptr,
       "PellowinServiceUnreachable: HTTP 503: " + std::string(200, 'e'),
       0},
      {"503 at submit, cut at a character", {{"status", 503}, {"body", repeat("\u00e9", 300)}}, nullptr,
       "PellowinServiceUnreachable: HTTP 503: " + repeat("\u00e9", 200), 0},
      {"submit not JSON",
       {{"body", "<html>busy</html>"}},
       nullptr,
       "PellowinProtocolError: the answer of /tts/generate is not JSON",
       0},
      {"submit without job_id",
       {{"json", {{"queued", true}}}},
       nullptr,
       "PellowinProtocolError: the answer of /tts/generate has no \"job_id\"",
       0},
      {"submit a list",
       {{"json", json::array({"job-x"})}},
       nullptr,
       "PellowinProtocolError: the answer of /tts/generate has no \"job_id\"",
       0},
      {"poll without status",
       job_x,
       {{"json", {{"job_id", "job-x"}}}},
       "PellowinProtocolError: the answer of /tts/jobs/job-x has no \"status\"",
       1},
      {"job id ..",
       {{"pass", true}, {"job_id", ".."}},
       nullptr,
       "PellowinProtocolError: job id '..' is not one path segment",
       0},
      {"empty job id",
       {{"json", {{"job_id", ""}}}},
       nullptr,
       "PellowinProtocolError: job id '' is not one path segment",
       0},
  };
  QuickPolls quick;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json script = json::object();
    if (!c.submit.is_null()) script["/tts/generate"] = c.submit;
    if (!c.polls.is_null()) script[poll] = c.polls;
    auto peer = pellowin_client_avatar_standin(script);
    point_at(peer);
    // It stays empty when the call throws, so a case with an expected error never reads a result.
    std::optional<json> result;
    EXPECT_EQ(outcome_of([&] { result = pc::synthesize_single(speech("Hello there."), model); }), c.outcome);
    if (c.outcome.empty()) {
      ASSERT_TRUE(result);
      EXPECT_EQ((*result)["output_path"], (dir.path() / "voice.wav").string());
      EXPECT_GT((*result)["duration_sec"].get<double>(), 0.3);
    }
    auto polls = requests_to(peer, "GET", poll);
    EXPECT_GE(polls.size(), static_cast<size_t>(c.min_polls));
    if (c.min_polls == 0) EXPECT_TRUE(polls.empty());
    // Here ".." arrives as a job id from the engine's own answer. It must be refused before a poll
    // is built from it, because in a path it would point one level up.
    for (const auto& r : peer.requests()) EXPECT_NE(r["path"], "/tts/jobs/..");
  }
}

// A slash left as it is would split the id into two segments, and a question mark would start a
// query. Such an id is accepted and encoded, unlike ".." or the empty one, which are refused.
TEST_F(PellowinClient, AnIdIsOneEncodedPathSegment) {
  QuickPolls quick;
  auto peer = pellowin_client_avatar_standin({{"/tts/generate", {{"pass", true}, {"job_id", "a/b?c"}}}});
  point_at(peer);
  ASSERT_TRUE(pc::synthesize_single(speech("Encoded."), model));
  auto polls = requests_to(peer, "GET", "/tts/jobs/a/b?c");  // as the stand-in decoded it
  ASSERT_FALSE(polls.empty());
  // The target is the path as it was sent, before decoding: "/" became %2F and "?" became %3F.
  EXPECT_EQ(polls[0]["target"], "/tts/jobs/a%2Fb%3Fc");
}

TEST_F(PellowinClient, TheFifthFailedPollInARowEndsTheCall) {
  // The stalled poll in the second part is cut off after one real second. The fake clocks below
  // cannot do that, as they move only when the client sleeps.
  pc::testing::ScopedTimeLimit time_limit(1);
  // Refused: the engine goes away after the first poll.
  {
    // The job runs for 60 seconds, so the first poll finds it unfinished and the call has to go on
    // polling.
    auto peer = pellowin_client_avatar_standin({{"/tts/generate", {{"pass", true}, {"job_id", "j"}, {"run_seconds", 60}}}});
    point_at(peer);
    // The engine is stopped during the first wait, between the good first poll and the second. The
    // callback runs again on the later waits, when the engine is already gone.
    PellowinClientFakeClock clock([&peer](double) { peer.stop(); });
    std::string outcome = outcome_of([&] { pc::synthesize_single(speech("Gone."), model); });
    EXPECT_EQ(outcome.rfind("PellowinServiceUnreachable: ", 0), 0u) << outcome;
    EXPECT_EQ(clock.sleeps, 5);  // one good poll, then five failures with four waits between
  }
  // A stall after four error statuses: the last failure decides the type.
  {
    // There is no good poll here. Four error statuses and the stall make five failures with a wait
    // between neighbours, so four sleeps in all. Error statuses alone would end as
    // PellowinServiceUnreachable; the stall at the end turns the outcome into a time-out.
    auto peer = pellowin_client_avatar_standin(
        {{"/tts/generate", {{"pass", true}, {"job_id", "j"}, {"run_seconds", 60}}},
         {"/tts/jobs/j",
          json::array(
              {{{"status", 500}}, {{"status", 500}}, {{"status", 500}}, {{"status", 500}}, {{"stall", true}}})}});
    point_at(peer);
    PellowinClientFakeClock clock;
    std::string outcome = outcome_of([&] { pc::synthesize_single(speech("Stalled."), model); });
    EXPECT_EQ(outcome.rfind("PellowinServiceTimeout: ", 0), 0u) << outcome;
    EXPECT_EQ(clock.sleeps, 4);
  }
}

TEST_F(PellowinClient, AJobThatNeverEndsMeetsTheDeadline) {
  // The job lasts 600 real seconds, far longer than the test, so it is the client's deadline that
  // ends the call.
  auto peer = pellowin_client_avatar_standin({{"/tts/generate", {{"pass", true}, {"job_id", "slow"}, {"run_seconds", 600}}}});
  point_at(peer);
  // Every wait jumps an hour: polls at 0, 1, 2 and 3 hours, then the deadline.
  double now = 0;
  // The lambdas refer to `now`, which is declared first and so outlives the clock. The deadline of
  // 10800 s is three of these one-hour waits, and the poll at exactly 10800 is still sent.
  pc::testing::ScopedClock hours([&now] { return now; }, [&now](double) { now += 3600; });
  EXPECT_EQ(outcome_of([&] { pc::synthesize_single(speech("Forever."), model, dir.path()); }),
            "PellowinServiceTimeout: job at /tts/jobs/slow exceeded 10800s deadline");
  EXPECT_EQ(requests_to(peer, "GET", "/tts/jobs/slow").size(), 4u);
  // The third argument made the client list the job in this directory. The entry is taken out
  // again although the call ended with an error.
  EXPECT_EQ(base::read_text(dir.path() / ".active_tts_jobs"), "[]");
}

// Each call is compared with the exact JSON it must put on the wire, which pins the defaults and,
// for optional values, the difference between a key sent as null and a key left out.
TEST_F(PellowinClient, RequestBodiesFollowTheWire) {
  struct Case {
    const char* what;
    std::string path;
    std::function<void()> call;
    json body;
  };
  const std::string out = (dir.path() / "o.mp4").string();
  // Without a value, ref_audio, video_path, image_path and unet_model are sent as null, while
  // target_duration, trim_audio_silence and the enhancer's model are left out. The parsing_mode
  // default also differs: "single" for one lip-sync and "jaw" for a batch.
  std::vector<Case> cases = {
      {"speech without target",
       "/tts/generate",
       [&] { pc::synthesize_single({.text = "Hi", .output_path = "/o.wav", .speed = 1.25, .nfe_steps = 32}, model); },
       {{"batch", {{{"text", "Hi"}, {"output_path", "/o.wav"}, {"speed", 1.25}, {"nfe_steps", 32}, {"voice_id", ""}}}},
        {"model", "espeak"},
        {"ref_audio", nullptr},
        {"device", "cpu"}}},
      {"speech with target and reference",
       "/tts/generate",
       [&] {
         // No speed is given here, and the body must still carry the default of 1.0.
         pc::synthesize_batch(
             {{.text = "Hi", .output_path = "/o.wav", .nfe_steps = 8, .voice_id = "v1", .target_duration = 2.5}},
             {.model = "f5", .ref_audio = "/ref.wav", .device = "cuda"});
       },
       {{"batch",
         {{{"text", "Hi"},
           {"output_path", "/o.wav"},
           {"speed", 1.0},
           {"nfe_steps", 8},
           {"voice_id", "v1"},
           {"target_duration", 2.5}}}},
        {"model", "f5"},
        {"ref_audio", "/ref.wav"},
        {"device", "cuda"}}},
      {"lipsync with nothing optional",
       "/lipsync/generate",
       [&] { pc::lipsync({.mode = "image", .audio_path = "/a.wav", .output_path = out}); },
       {{"mode", "image"},
        {"audio_path", "/a.wav"},
        {"output_path", out},
        {"video_path", nullptr},
        {"image_path", nullptr},
        {"unet_model", nullptr},
        {"parsing_mode", "single"},
        {"batch_size", 8},
        {"enhance_face", false}}},
      {"lipsync trimming silence",
       "/lipsync/generate",
       [&] {
         // trim_audio_silence appears in the body because it is set to false; the case before
         // leaves it unset and expects no such key.
         pc::lipsync({.mode = "video",
                      .audio_path = "/a.wav",
                      .output_path = out,
                      .video_path = "/v.mp4",
                      .unet_model = "u",
                      .enhance_face = true,
                      .trim_audio_silence = false});
       },
       {{"mode", "video"},
        {"audio_path", "/a.wav"},
        {"output_path", out},
        {"video_path", "/v.mp4"},
        {"image_path", nullptr},
        {"unet_model", "u"},
        {"parsing_mode", "single"},
        {"batch_size", 8},
        {"enhance_face", true},
        {"trim_audio_silence", false}}},
      {"lipsync batch",
       "/lipsync/generate/batch",
       [&] {
         // The fields are given by position: video, audio, output and master output. Swapping two
         // of them would still compile, since they are all paths, but the body would no longer
         // match.
         pc::lipsync_batch({{"/v.mp4", "/a.wav", "/o.mp4", "/m.mkv"}});
       },
       {{"jobs",
         {{{"video_path", "/v.mp4"},
           {"audio_path", "/a.wav"},
           {"output_path", "/o.mp4"},
           {"master_output_path", "/m.mkv"}}}},
        {"unet_model", nullptr},
        {"parsing_mode", "jaw"},
        {"batch_size", 8},
        {"bbox_shift", 0}}},
      {"enhance without model",
       "/enhance/generate",
       [&] {
         // Just the file pair is passed, so the strength of 0.5 and batch size of 4 in the
         // expected body are the client's defaults. The next case sends an empty job list and
         // expects the request to go out all the same.
         pc::enhance_batch({{"/i.mp4", "/e.mp4"}});
       },
       {{"jobs", {{{"input_path", "/i.mp4"}, {"output_path", "/e.mp4"}}}}, {"strength", 0.5}, {"batch_size", 4}}},
      {"enhance with model",
       "/enhance/generate",
       [&] { pc::enhance_batch({}, 0.8, 2, "gfpgan"); },
       {{"jobs", json::array()}, {"strength", 0.8}, {"batch_size", 2}, {"model", "gfpgan"}}},
  };
  // Every submit answers its final state at once, so nothing is made.
  json done = {{"json", {{"job_id", "j"}, {"status", "done"}}}};
  // The answers hold a job id and a final status but no result, and the calls must still return
  // without an error.
  auto peer = pellowin_client_avatar_standin({{"/tts/generate", done},
                              {"/lipsync/generate", done},
                              {"/lipsync/generate/batch", done},
                              {"/enhance/generate", done}});
  point_at(peer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.reset_requests();
    EXPECT_EQ(outcome_of(c.call), "");
    auto sent = requests_to(peer, "POST", c.path);
    ASSERT_EQ(sent.size(), 1u);
    // The comparison on parsed JSON ignores key order, yet a missing key is not equal to one that
    // is null.
    EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), c.body);
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(peer.requests().size(), 1u);  // no poll after a final submit answer
  }
}

// Follows one voice file through the engine: speech makes the wav, the wav drives a lip-sync on a
// still image and a batch on a clip, and the clip is then enhanced. Each step needs the file of an
// earlier one, so the order is fixed.
TEST_F(PellowinClient, SpeechAndLipSyncMakeRealMedia) {
  QuickPolls quick;
  auto peer = pellowin_client_avatar_standin();
  point_at(peer);
  auto spoken = pc::synthesize_single(speech("Quorvane makes short product videos."), model);
  ASSERT_TRUE(spoken);
  fs::path wav = (*spoken)["output_path"].get<std::string>();
  double wav_seconds = (*spoken)["duration_sec"];
  // The length is read from the file itself, which shows that the reported duration belongs to
  // what was written.
  EXPECT_NEAR(probe_seconds(wav), wav_seconds, 0.01);
  EXPECT_EQ((*spoken)["words"].size(), 5u);
  EXPECT_EQ((*spoken)["words"][0]["word"], "Quorvane");

  fs::path face = dir.path() / "face.png";
  // One frame is enough for a face image; the source would otherwise go on without end.
  lavfi("color=c=tan:s=96x96", face, {"-frames:v", "1"});
  auto synced = pc::lipsync({.mode = "image",
                             .audio_path = wav.string(),
                             .output_path = (dir.path() / "talk.mp4").string(),
                             .image_path = face.string()});
  ASSERT_TRUE(synced);
  EXPECT_NEAR(probe_seconds(dir.path() / "talk.mp4"), (*synced)["duration_sec"].get<double>(), 0.01);
  // The talking video must last about as long as the speech. The margin is 0.1 s here, against
  // 0.01 s between a file and its own reported duration.
  EXPECT_NEAR((*synced)["duration_sec"].get<double>(), wav_seconds, 0.1);
  EXPECT_EQ(probe_codecs(dir.path() / "talk.mp4"), "video\naudio\n");
  // The lip-sync request names just the wav, yet its result carries the word list of the speech it
  // came from.
  EXPECT_EQ((*synced)["words"], (*spoken)["words"]);

  fs::path clip = dir.path() / "clip.mp4";
  lavfi("testsrc=s=96x96:d=1", clip);
  // Nothing in the test creates the "masters" directory, so the check below also shows that a
  // missing directory is no obstacle.
  auto batch = pc::lipsync_batch(
      {{clip.string(), wav.string(), (dir.path() / "b.mp4").string(), (dir.path() / "masters" / "b.mp4").string()}});
  ASSERT_TRUE(batch && batch->size() == 1);
  EXPECT_NEAR(probe_seconds(dir.path() / "b.mp4"), (*batch)[0]["duration_sec"].get<double>(), 0.01);
  EXPECT_TRUE(fs::exists(dir.path() / "masters" / "b.mp4"));

  pc::enhance_batch({{clip.string(), (dir.path() / "enhanced.mp4").string()}});
  EXPECT_EQ(fs::file_size(dir.path() / "enhanced.mp4"), fs::file_size(clip));

  // A lip-sync without any face fails on the engine, with its detail.
  std::string outcome =
      outcome_of([&] { pc::lipsync({.mode = "image", .audio_path = wav.string(), .output_path = "/x"}); });
  // The rest of the job id is chosen by the engine, so the start of the message and its detail are
  // checked separately.
  EXPECT_EQ(outcome.rfind("PellowinJobFailed: job lipsync-", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(": a face image or video is required"), std::string::npos) << outcome;
}

// The job runs for one second in the engine while this thread watches the project's file. That
// gives a window in which the id must be listed, and after which it must be gone.
TEST_F(PellowinClient, ActiveSpeechJobsAreListedWhileTheyRun) {
  QuickPolls quick;
  auto peer = pellowin_client_avatar_standin({{"/tts/generate", {{"pass", true}, {"job_id", "tts-7"}, {"run_seconds", 1.0}}}});
  point_at(peer);
  fs::path project = dir.path() / "project";  // made by the first write
  // The call needs its own thread because it blocks until the job ends. It uses locals of the test
  // by reference, and the future is declared after them: its destructor waits for the thread
  // before they are destroyed.
  auto job = std::async(std::launch::async, [&] { return pc::synthesize_single(speech("Listed."), model, project); });
  bool seen = false;
  // Up to 200 looks with 10 ms between them give about two seconds, twice the length of the job.
  // The loop ends at the first match.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = pc::read_active_tts_jobs(project) == std::set<std::string>{"tts-7"};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  // get() waits for the call to return, so the file is read below after the client has removed its
  // entry.
  EXPECT_TRUE(job.get());
  EXPECT_EQ(base::read_text(project / ".active_tts_jobs"), "[]");
  for (const auto& entry : fs::directory_iterator(project))
    EXPECT_EQ(entry.path().filename(), ".active_tts_jobs");  // no temporary file left
}

TEST_F(PellowinClient, ActiveJobsFileReadsAsNoneWhenUnusable) {
  fs::path project = dir.path() / "p";
  EXPECT_TRUE(pc::read_active_tts_jobs(project).empty());
  // In order: an empty file, broken JSON, an object, a bare string, and a list with no string in
  // it. None of them may throw, and neither may the missing file above.
  for (const char* text : {"", "not json", "{\"a\": 1}", "\"x\"", "[1, null]"}) {
    base::atomic_write(project / ".active_tts_jobs", text);
    EXPECT_TRUE(pc::read_active_tts_jobs(project).empty()) << text;
  }
  // In a mixed list the strings are kept and the number is skipped. The result is a set, so the
  // order in the file is lost: "b" then "a" reads as {"a", "b"}.
  base::atomic_write(project / ".active_tts_jobs", R"(["b", 3, "a"])");
  EXPECT_EQ(pc::read_active_tts_jobs(project), (std::set<std::string>{"a", "b"}));
}

// The first half cancels a running job from a second thread; the second half makes cancelling fail
// in three ways and expects nothing but warnings.
TEST_F(PellowinClient, CancellationStopsListedJobsAndNeverThrows) {
  QuickPolls quick;
  auto peer = pellowin_client_avatar_standin({{"/tts/generate", {{"pass", true}, {"job_id", "a/b"}, {"run_seconds", 30}}}});
  point_at(peer);
  fs::path project = dir.path() / "project";
  auto job = std::async(std::launch::async,
                        [&] { return outcome_of([&] { pc::synthesize_single(speech("Stop me."), model, project); }); });
  // Waits up to three seconds, 300 times 10 ms, for the job to be listed. Cancelling works from
  // that list, so a call made too early would find nothing to stop.
  for (int i = 0; i < 300 && pc::read_active_tts_jobs(project).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pc::cancel_project_tts_jobs(project);
  // The cancel request does not end the waiting call directly. The call learns of it from its next
  // poll, which reports the job as failed with the detail "cancelled".
  EXPECT_EQ(job.get(), "PellowinJobFailed: job a/b failed: cancelled");
  auto cancels = requests_to(peer, "POST", "/tts/jobs/a/b/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["target"], "/tts/jobs/a%2Fb/cancel");

  // The engine down, an id that is no path segment, then no registry row:
  // warnings only, and the file stays as it was.
  test_support::CapturedLog log;
  // Two ids in this order show that a failure on the first does not keep the client from trying
  // the second.
  base::atomic_write(project / ".active_tts_jobs", R"(["..", "x"])");
  peer.stop();
  pc::cancel_project_tts_jobs(project);
  // Without a registry row the whole operation fails once, before a single id is tried. That is
  // why the second call adds one warning and the first one two.
  server::connections::clear_base_url("pellowin");
  pc::cancel_project_tts_jobs(project);
  auto lines = log.of("server.connections.pellowin_client");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "WARNING cancel of tts job .. failed: job id '..' is not one path segment");
  EXPECT_EQ(lines[1].rfind("WARNING cancel of tts job x failed: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "WARNING cancel_project_tts_jobs failed for " + project.string() +
                          ": No connection registry entry for 'pellowin'");
  // Cancelling leaves the list alone, even for the id it refused; the entries are taken out by the
  // call that added them, as the earlier tests show.
  EXPECT_EQ(base::read_text(project / ".active_tts_jobs"), R"(["..", "x"])");
}

// The address is changed while the program runs, and the next call must already go to the new
// engine. A client that kept its first base URL would send the health probe to the old one.
TEST_F(PellowinClient, EveryCallReadsTheRegistryAnew) {
  auto first = pellowin_client_avatar_standin();
  auto second = pellowin_client_avatar_standin();
  point_at(first);
  EXPECT_EQ(pc::get_catalog()["defaults"]["voice"], "espeak-en");
  // The slash at the end must not end up in the path, since the request is looked up as "/health".
  server::connections::set_base_url("pellowin", second.url() + "/");
  EXPECT_TRUE(pc::is_available());
  EXPECT_EQ(requests_to(first, "GET", "/catalog").size(), 1u);
  EXPECT_TRUE(requests_to(first, "GET", "/health").empty());
  EXPECT_EQ(requests_to(second, "GET", "/health").size(), 1u);
}

TEST_F(PellowinClient, CompatibilityReadsTheMajorVersion) {
  struct Case {
    json manifest;  // script of /plugin/manifest
    bool compatible;
  };
  // The text before the first dot, without the spaces around it, is read as a number: 1.7 and " 1
  // .4" give 1, "-1" gives -1 and is refused. What gives no number at all, such as "v2", null, an
  // error status or a list, counts as compatible.
  std::vector<Case> cases = {
      {{{"json", {{"apiVersion", "1.0"}}}}, true},
      {{{"json", {{"apiVersion", "1"}}}}, true},
      {{{"json", {{"apiVersion", 1.7}}}}, true},
      {{{"json", {{"apiVersion", " 1 .4"}}}}, true},
      {{{"json", {{"apiVersion", "v2"}}}}, true},
      {{{"json", {{"apiVersion", nullptr}}}}, true},
      {{{"json", json::object()}}, true},
      {{{"body", "not json"}}, true},
      {{{"status", 500}}, true},
      {{{"json", json::array({"2.0"})}}, true},
      {{{"json", {{"apiVersion", "2.1"}}}}, false},
      {{{"json", {{"apiVersion", "0.9"}}}}, false},
      {{{"json", {{"apiVersion", 2}}}}, false},
      {{{"json", {{"apiVersion", "-1"}}}}, false},
  };
  auto peer = pellowin_client_avatar_standin();
  point_at(peer);
  for (const auto& c : cases) {
    peer.script("/plugin/manifest", c.manifest);
    EXPECT_EQ(pc::check_compatibility(), c.compatible) << c.manifest.dump();
  }
  peer.script("/plugin/manifest", {{"pass", true}});
  EXPECT_EQ((*pc::get_manifest())["pluginId"], "pellowin");
  server::connections::clear_base_url("pellowin");
  EXPECT_TRUE(pc::check_compatibility());  // absent is not incompatible
  EXPECT_FALSE(pc::get_manifest());
}

// Fake time makes the waits instant, so the test can check the exact moments at which the client
// probes.
TEST_F(PellowinClient, WaitingFindsAnEngineThatComesUpLater) {
  int port = e2e::free_port();
  server::connections::set_base_url("pellowin", "http://127.0.0.1:" + std::to_string(port));
  std::unique_ptr<PeerStandin> late;
  PellowinClientFakeClock clock([&](double now) {
    // The waits end at 1003, 1006, 1009 and 1012. The last is the first to pass 1010, so the
    // engine starts then and the fifth probe finds it. The check on `late` keeps a later wait from
    // starting a second one on the same port.
    if (now >= 1010.0 && !late) {
      e2e::PeerStandinOptions options;
      options.role = "avatar";
      options.port = port;
      late = std::make_unique<PeerStandin>(options);
    }
  });
  EXPECT_TRUE(pc::wait_until_available());
  EXPECT_EQ(clock.sleeps, 4);  // probes at 0, 3, 6, 9 and 12 seconds
  late->stop();
  // The restart at 0 also keeps fake time below 1010 for the second half, so the callback does not
  // bring the engine back.
  clock.now = 0;
  clock.sleeps = 0;
  // With a limit of 10 and an interval of 3 the waits are 3, 3, 3 and 1, which makes four sleeps.
  EXPECT_FALSE(pc::wait_until_available(10.0, 3.0));
  EXPECT_EQ(clock.now.load(), 10.0);  // the last wait cut to the deadline
  EXPECT_EQ(clock.sleeps, 4);
}

TEST_F(PellowinClient, BearerTokenFollowsTheRules) {
  auto peer = pellowin_client_avatar_standin();
  point_at(peer);
  // The endpoint file is written below this directory, so the client must look for it here and not
  // in the real user profile.
  ScopedEnv appdata("LOCALAPPDATA", dir.path().string());
  fs::path endpoint_file = dir.path() / "Tessarine" / "pellowin-endpoint.json";
  struct Case {
    const char* what;
    std::string mode;
    std::string service_token;
    std::optional<std::string> file_base_url;  // nullopt: no endpoint file
    // With no value the header must be missing altogether; an empty one would fail the check too.
    std::optional<std::string> bearer;
  };
  // The service token comes first, in both modes, and is trimmed; one that is just spaces counts
  // as none. The endpoint file counts in installed mode alone, and when its base URL is that of
  // the registered engine, with or without a slash at the end.
  std::vector<Case> cases = {
      {"service token, trimmed", "dev", "  svc-token \n", std::nullopt, "Bearer svc-token"},
      {"service token wins over the file", "installed", "svc-token", peer.url(), "Bearer svc-token"},
      {"endpoint file for this base URL", "installed", "", peer.url() + "/", "Bearer file-token"},
      {"endpoint file for another listener", "installed", "", "http://127.0.0.1:9", std::nullopt},
      {"endpoint file outside installed mode", "dev", "", peer.url(), std::nullopt},
      {"blank service token, no file", "installed", "   ", std::nullopt, std::nullopt},
  };
  // The log is captured over all cases, so the loop at the end can search every line for both
  // tokens.
  test_support::CapturedLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv mode_now("TESSARINE_MODE", c.mode);
    ScopedEnv token_now("PELLOWIN_SERVICE_TOKEN", c.service_token);
    // The file of the case before would otherwise still be there for a case that expects none.
    // Removing a file that does not exist is no error for fs::remove.
    fs::remove(endpoint_file);
    if (c.file_base_url) peer.publish(endpoint_file, {{"token", "file-token"}, {"baseUrl", *c.file_base_url}});
    peer.reset_requests();
    // One call that succeeds and one that fails are made on purpose: both requests must carry the
    // same headers, and the failure makes the client log a warning that could give a token away.
    pc::get_catalog();
    peer.script("/text-policy", {{"status", 500}, {"body", "no"}});
    EXPECT_FALSE(pc::fetch_text_policy());
    for (const auto& r : peer.requests()) {
      EXPECT_EQ(r["headers"]["x-plugin-api-version"], "1");
      if (c.bearer) {
        EXPECT_EQ(r["headers"].value("authorization", ""), *c.bearer);
      } else {
        EXPECT_FALSE(r["headers"].contains("authorization"));
      }
    }
  }
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("svc-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("file-token"), std::string::npos) << line;
  }
}

// These calls serve optional steps, so whatever goes wrong they return a neutral value: the text
// unchanged, an empty list or nothing. Each failure is scripted in turn, and both the value and
// the log are checked.
TEST_F(PellowinClient, BestEffortCallsGiveTheirFallbackWithOneWarning) {
  // The scripted delays of 12 and 4 seconds are longer than this limit, which makes both slow
  // cases end as time-outs.
  pc::testing::ScopedTimeLimit time_limit(1);
  auto peer = pellowin_client_avatar_standin();
  point_at(peer);
  const std::string pass_fail = "pronunciation pass failed (";
  const std::string pass_tail = ") — rendering the script as written";
  const std::string risk_fail = "pronunciation risk scan failed (";
  const std::string risk_tail = ") — pre-render gate skipped for this text";
  const std::string policy_fail = "text policy fetch failed (";
  const std::string policy_tail = ") — keeping the cached ruleset";
  struct Case {
    const char* what;
    std::string path;
    json script;
    std::function<bool()> gave_fallback;
    // The text is compared as a prefix. For the time-outs it stops where the transport's own
    // wording begins; in the other cases it is the full line.
    std::string warning;  // "" when none is logged
  };
  // An answer with the wrong shape is a protocol error and an error status makes the service
  // unreachable, but the caller gets the same fallback for both. The health probes log nothing, as
  // a missing engine is an ordinary answer for them.
  std::vector<Case> cases = {
      // libcurl averages the speed over its last seconds, so the few bytes
      // of a request body keep a stall alive for about five seconds more.
      {"slow pronunciation pass",
       "/pronunciations/apply",
       {{"delay_seconds", 12}},
       [] { return pc::apply_pronunciations("GIF it") == "GIF it"; },
       "WARNING " + pass_fail + "PellowinServiceTimeout: "},
      {"slow text policy",
       "/text-policy",
       {{"delay_seconds", 4}},
       [] { return !pc::fetch_text_policy(); },
       "WARNING " + policy_fail + "PellowinServiceTimeout: "},
      {"pass without text",
       "/pronunciations/apply",
       {{"json", {{"txt", "x"}}}},
       [] { return pc::apply_pronunciations("GIF it") == "GIF it"; },
       "WARNING " + pass_fail + "PellowinProtocolError: malformed /pronunciations/apply response" + pass_tail},
      {"pass answering a list",
       "/pronunciations/apply",
       {{"json", json::array({"x"})}},
       [] { return pc::apply_pronunciations("GIF") == "GIF"; },
       "WARNING " + pass_fail + "PellowinProtocolError: malformed /pronunciations/apply response" + pass_tail},
      {"risk scan error status",
       "/pronunciations/risks-for-voice",
       {{"status", 503}, {"body", "busy"}},
       [] { return pc::pronunciation_risks_for_voice("NASA") == json::array(); },
       "WARNING " + risk_fail + "PellowinServiceUnreachable: HTTP 503: busy" + risk_tail},
      {"policy without rules",
       "/text-policy",
       {{"json", {{"version", "7"}}}},
       [] { return !pc::fetch_text_policy(); },
       "WARNING " + policy_fail + "PellowinProtocolError: malformed /text-policy response" + policy_tail},
      {"policy not JSON",
       "/text-policy",
       {{"body", "<html>"}},
       [] { return !pc::fetch_text_policy(); },
       "WARNING " + policy_fail + "PellowinProtocolError: the answer of /text-policy is not JSON" + policy_tail},
      {"health without capabilities",
       "/health",
       {{"json", {{"ok", true}}}},
       [] { return pc::get_capabilities().empty() && !pc::warm_avatar("v", "f"); },
       ""},
      {"health answering a list",
       "/health",
       {{"json", json::array({"avatar_warm"})}},
       [] { return pc::get_capabilities().empty(); },
       ""},
      {"health failing", "/health", {{"status", 500}}, [] { return !pc::is_available(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.script(c.path, c.script);
    peer.reset_requests();
    // Created anew in each round, so the count of one line belongs to this case alone.
    test_support::CapturedLog log;
    EXPECT_TRUE(c.gave_fallback());
    auto lines = log.of("server.connections.pellowin_client");
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.warning, 0), 0u) << lines[0];
    }
    // Warming depends on a capability that the health answer must list. In the case without
    // capabilities warm_avatar therefore returns false and sends no request.
    EXPECT_TRUE(requests_to(peer, "POST", "/avatars/warm").empty());
    peer.script(c.path, {{"pass", true}});
  }

  // Before any registry row exists every one of them falls back.
  server::connections::clear_base_url("pellowin");
  test_support::CapturedLog log;
  // Seven calls are made but three warnings are expected: the manifest, health, capability and
  // warm-up calls stay silent. The list is compared as a whole, so the warnings must also come in
  // the order of the calls.
  EXPECT_FALSE(pc::get_manifest());
  EXPECT_FALSE(pc::is_available());
  EXPECT_TRUE(pc::get_capabilities().empty());
  EXPECT_FALSE(pc::warm_avatar("v", "f"));
  EXPECT_EQ(pc::apply_pronunciations("GIF"), "GIF");
  EXPECT_EQ(pc::pronunciation_risks_for_voice("NASA"), json::array());
  EXPECT_FALSE(pc::fetch_text_policy());
  const std::string missing = "PellowinServiceUnreachable: No connection registry entry for 'pellowin'";
  EXPECT_EQ(log.of("server.connections.pellowin_client"),
            (std::vector<std::string>{"WARNING " + pass_fail + missing + pass_tail,
                                      "WARNING " + risk_fail + missing + risk_tail,
                                      "WARNING " + policy_fail + missing + policy_tail}));
}

TEST_F(PellowinClient, BestEffortCallsAnswerFromTheEngine) {
  auto peer = pellowin_client_avatar_standin();
  point_at(peer);
  EXPECT_TRUE(pc::is_available());
  EXPECT_TRUE(pc::get_capabilities().count("avatar_warm"));
  // A missing face is sent as null and not left out, as the body below shows. The capability
  // checked on the line before is what lets this request go out.
  EXPECT_TRUE(pc::warm_avatar("espeak-en", std::nullopt));
  auto warm = requests_to(peer, "POST", "/avatars/warm");
  ASSERT_EQ(warm.size(), 1u);
  EXPECT_EQ(json::parse(warm[0]["body"].get<std::string>()), (json{{"voice", "espeak-en"}, {"face", nullptr}}));

  // The changed text shows that the engine's answer is used; the fallback would have returned the
  // sentence as written.
  EXPECT_EQ(pc::apply_pronunciations("Quorvane in a GIF."), "Kwor-vane in a jif.");
  auto applied = requests_to(peer, "POST", "/pronunciations/apply");
  // No voice was given, so voice_id goes out as null.
  EXPECT_EQ(json::parse(applied[0]["body"].get<std::string>()),
            (json{{"text", "Quorvane in a GIF."}, {"voice_id", nullptr}}));
  EXPECT_EQ(pc::pronunciation_risks_for_voice("Ask NASA about Quorvane", "espeak-en"),
            (json{{{"word", "NASA"}, {"reason", "no_dictionary_entry"}},
                  {{"word", "Quorvane"}, {"reason", "unverified_for_voice"}}}));
  auto policy = pc::fetch_text_policy();
  ASSERT_TRUE(policy);
  EXPECT_EQ((*policy)["version"], "standin-1");
  EXPECT_EQ((*policy)["rules"].size(), 2u);
}

// In contrast to the best-effort calls, these throw. The error type tells an engine that cannot
// serve the request from one whose answer cannot be used.
TEST_F(PellowinClient, StrictCallsRaiseTheFamily) {
  auto peer = pellowin_client_avatar_standin();
  point_at(peer);
  EXPECT_EQ(pc::list_voices()[0]["name"], "espeak-en");
  EXPECT_EQ(pc::get_catalog()["faces"][0]["unet"], "standin-unet");
  auto entries = pc::get_calibration();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].voice_id, "espeak-en");
  // Exact equality is fine here, as the same decimal text gives the same double on both sides.
  EXPECT_EQ(entries[0].seconds_per_char, 0.068);
  // An entry without a measured speed is valid: it gives no value, and 0 samples, instead of an
  // error.
  EXPECT_EQ(entries[1].seconds_per_char, std::nullopt);
  EXPECT_EQ(entries[1].char_sample_count, 0);

  fs::path video = dir.path() / "a b?.mp4";
  // The length is needed because the data starts with a zero byte, where a plain C string would
  // end. It is two control bytes plus the five letters of "video", 7 in all.
  base::atomic_write(video, std::string("\0\1video", 7));
  EXPECT_EQ(pc::download_video(video.string()), std::string("\0\1video", 7));
  peer.reset_requests();
  // An empty path is refused inside the client, with the general error type and before a request
  // is made. A path to a missing file is sent and comes back as a 404.
  EXPECT_EQ(outcome_of([] { pc::download_video(""); }),
            "PellowinServiceError: Pellowin service returned no video path");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(outcome_of([&] { pc::download_video((dir.path() / "none.mp4").string()); }),
            R"(PellowinServiceUnreachable: HTTP 404: {"detail":"no such video"})");

  struct Case {
    std::string path;
    json script;
    std::function<void()> call;
    std::string outcome;
  };
  std::vector<Case> cases = {
      {"/catalog",
       {{"json", json::array()}},
       [] { pc::get_catalog(); },
       "PellowinProtocolError: malformed /catalog response"},
      {"/tts/calibration",
       {{"json", {{"voice_id", "x"}}}},
       [] { pc::get_calibration(); },
       "PellowinProtocolError: malformed /tts/calibration response"},
      {"/voices",
       {{"body", "<html>"}},
       [] { pc::list_voices(); },
       "PellowinProtocolError: the answer of /voices is not JSON"},
      {"/catalog",
       {{"status", 503}, {"body", "restarting"}},
       [] { pc::get_catalog(); },
       "PellowinServiceUnreachable: HTTP 503: restarting"},
  };
  for (const auto& c : cases) {
    peer.script(c.path, c.script);
    EXPECT_EQ(outcome_of(c.call), c.outcome);
    // Two cases use "/catalog", and the calls after the loop need normal answers again.
    peer.script(c.path, {{"pass", true}});
  }
  // This is a list, as expected, but its entry has no more than a voice id. The message then goes
  // on after "response" with the reason, whose wording is left out of the comparison.
  peer.script("/tts/calibration", {{"json", json::array({{{"voice_id", "x"}}})}});
  std::string invalid = outcome_of([] { pc::get_calibration(); });
  EXPECT_EQ(invalid.rfind("PellowinProtocolError: malformed /tts/calibration response: ", 0), 0u) << invalid;

  server::connections::clear_base_url("pellowin");
  EXPECT_EQ(outcome_of([] { pc::get_catalog(); }),
            "PellowinServiceUnreachable: No connection registry entry for 'pellowin'");
  peer.stop();
}

// Follows the cache through four refreshes: with no engine registered, with a good answer, with a
// malformed one and with the engine stopped. Just the second may write to it.
TEST_F(PellowinClient, StartUpRefreshesTheTextPolicyCache) {
  server::get_db().execute("DELETE FROM text_policy_cache");
  // server::refresh_text_policy_cache is handed the fetch as a function, so the cache code does
  // not call the client by name. The lambda reduces the result to whether a policy was obtained.
  auto refresh = [] { return server::refresh_text_policy_cache([] { return pc::fetch_text_policy(); }).has_value(); };
  EXPECT_FALSE(refresh());  // no registry row yet: advisory
  EXPECT_FALSE(server::policy_available());

  auto peer = pellowin_client_avatar_standin();
  point_at(peer);
  EXPECT_TRUE(refresh());
  auto rules = server::load_cached_text_policy();
  ASSERT_TRUE(rules);
  EXPECT_EQ((*rules)[0]["id"], "trademark-sign");

  // This answer has a version but no rules. If it were stored, the cached version would read "2"
  // and the rules would be lost.
  peer.script("/text-policy", {{"json", {{"version", "2"}}}});
  EXPECT_FALSE(refresh());
  peer.stop();
  EXPECT_FALSE(refresh());
  // Both failed refreshes must leave the rules and the version of the good one in place, so an
  // engine that is down at start-up does not cost the user the policy.
  EXPECT_EQ(server::load_cached_text_policy(), rules);
  EXPECT_EQ(server::get_db().query_one("SELECT version FROM text_policy_cache WHERE id = 1")->text("version"),
            "standin-1");
}

}  // namespace
