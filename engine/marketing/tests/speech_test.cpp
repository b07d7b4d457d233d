// Voice resolution, the pronunciation gate, talking-head and voice-over speech
// and the batched lip-sync, against the avatar-engine stand-in (espeak-ng
// speech, ffmpeg lip-sync) over a real database, catalogue and media files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <thread>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "marketing/assets.h"
#include "marketing/avatar_inputs.h"
#include "marketing/cadence.h"
#include "marketing/console.h"
#include "marketing/pronunciation_gate.h"
#include "domain/rendering/artifact_checks.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "marketing/scene_keys.h"
#include "marketing/speech.h"
#include "marketing/speech_batch.h"
#include "marketing/voiceover_executor.h"
#include "peer_standin.h"
#include "pellowin_core/catalog.h"
#include "pipeline_store.h"
#include "server/connections/registry.h"
#include "server/projects.h"
#include "server/render_leases.h"
#include "support.h"

namespace marketing {
namespace {

using namespace pipeline_test;
using ::testing::HasSubstr;
using ::testing::Not;
namespace rk = domain::rendering;
namespace mt = domain::rendering::testing;

// A catalogue with a voice that has reference audio ("ava"), one without
// ("bare"), two faces, a photo and two video sources made by ffmpeg, and the
// avatar stand-in registered as the engine. Shared by the whole suite.
class SpeechEnv {
 public:
  // The function-local static is built on the first call and then kept for the life of the
  // process, so ffmpeg runs and the catalogue is saved once, however many tests follow. It also
  // means state on the peer outlives a test, which is why the fixture's SetUp resets it.
  static SpeechEnv& get() {
    static SpeechEnv env;
    return env;
  }
  fs::path dir;
  std::unique_ptr<e2e::PeerStandin> peer;

 private:
  // The steps depend on each other: the media must exist before the catalogue names it, the
  // database is initialised before the catalogue is saved, and the peer must be running before its
  // URL can be registered as the engine's address.
  SpeechEnv() {
    dir = data_root() / "speech-catalog";
    fs::create_directories(dir);
    mt::must_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=#445566:s=64x64", "-frames:v", "1",
                  (dir / "face.png").string()});
    for (const char* name : {"clip-a.mp4", "clip-b.mp4"})
      mt::must_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=1", "-pix_fmt",
                    "yuv420p", (dir / name).string()});
    // Each model or reference file holds just its own name as text. The tests check which paths
    // are sent and which keys result, so the files need to exist but never hold a real model.
    auto file = [&](const std::string& name) { return write_file(dir / name, name).string(); };
    // Starting from the default catalogue keeps whatever other sections it has; only voices,
    // faces, sources and defaults are replaced below.
    json catalog = pellowin_core::default_catalog();
    catalog["voices"] = {{"ava", {{"checkpoint", file("ava.pt")}, {"ref_audio", file("ava.wav")}}},
                         {"bare", {{"checkpoint", file("bare.pt")}}},
                         {"cal", {{"checkpoint", file("cal.pt")}, {"ref_audio", file("cal.wav")},
                                  {"settings", {{"speed", 1.2}}}}}};
    // f1 has no settings and so shows the values the render falls back on, while f2 overrides two
    // of them. The test with two faces relies on that difference: jaw and 8 for f1, raw and 4 for
    // f2.
    catalog["faces"] = {{"f1", {{"unet", file("f1.pth")}}},
                        {"f2", {{"unet", file("f2.pth")}, {"settings", {{"parsing_mode", "raw"}, {"batch_size", 4}}}}}};
    catalog["sources"] = {{"photo", {{"path", (dir / "face.png").string()}, {"type", "photo"}}},
                          {"video", {{"path", (dir / "clip-a.mp4").string()}, {"type", "video"}}},
                          {"video-b", {{"path", (dir / "clip-b.mp4").string()}, {"type", "video"}}}};
    // The default source is the photo, so a test that needs video lip-sync has to name a video
    // source on the scene, on the script or in the call.
    catalog["defaults"] = {{"voice", "ava"}, {"face", "f1"}, {"source", "photo"}};
    auto db = server::get_db();
    server::init_db(db);
    pellowin_core::save_catalog(catalog, db);
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    peer = std::make_unique<e2e::PeerStandin>(options);
    server::connections::set_base_url("pellowin", peer->url());
  }
};

// Every test gets an empty project folder and a peer that behaves normally again, while the
// catalogue, the database and the peer itself are shared. A test that changes the catalogue must
// put it back.
class Speech : public ::testing::Test {
 protected:
  // Undoes what the previous test left on the shared peer. Each path that some test scripts to
  // fail, stall or write nothing goes back to passing; a new test that scripts another path must
  // add it to this list, or its script leaks into later tests.
  void SetUp() override {
    env = &SpeechEnv::get();
    for (const char* path : {"/catalog", "/tts/generate", "/lipsync/generate", "/lipsync/generate/batch",
                             "/enhance/generate", "/pronunciations/risks-for-voice", "/health"})
      env->peer->script(path, {{"pass", true}});
    // The request log is emptied so counts start at zero, and the pronunciation cache so that no
    // test begins with answers an earlier one obtained.
    env->peer->reset_requests();
    clear_pronunciation_cache();
    // The folder carries the test's name and is deleted first. Segments and key files left by an
    // earlier run would otherwise count as reusable, and tests that expect engine jobs would see
    // none.
    project = data_root() / "speech-projects" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(project);
    work = project / "work";
    fs::create_directories(work);
  }

  // The requests the engine got on `path`, in order.
  std::vector<json> requests_to(const std::string& path) const {
    // A request without a body is read as an empty object, because parsing an empty string would
    // throw. The list is a fresh copy, so a result kept in a variable is not changed by later
    // requests or by reset_requests.
    std::vector<json> out;
    for (const auto& r : env->peer->requests())
      if (r["path"] == path) out.push_back(json::parse(r["body"].get<std::string>().empty() ? "{}" : r["body"].get<std::string>()));
    return out;
  }
  // Counts only the four paths that produce speech or pictures. Warm-up, catalogue, health and
  // pronunciation requests are left out, so zero means that nothing was rendered, not that the
  // engine was never contacted.
  size_t engine_jobs() const {
    return requests_to("/tts/generate").size() + requests_to("/lipsync/generate").size() +
           requests_to("/lipsync/generate/batch").size() + requests_to("/enhance/generate").size();
  }

  SpeechEnv* env = nullptr;
  fs::path project, work;
};

// Leaves source and face unset, so they come from the script, the call or the catalogue's defaults
// unless the test fills them in.
TalkingHeadScene speech_head(const std::string& id, const std::string& text = "Meet the team.") {
  TalkingHeadScene s;
  s.id = id;
  s.text = text;
  return s;
}

EffectClip voiceover(const std::string& id, const std::string& text) {
  EffectClip c;
  c.id = id;
  c.kind = "voiceover";
  c.text = text;
  c.duration = 3;
  return c;
}

// Returns an empty string when the call does not throw, so comparing the result with an expected
// message also fails if the call wrongly succeeds. Only exceptions derived from std::exception are
// caught.
std::string speech_message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// What `call` printed on the render console.
std::string printed(const std::function<void()>& call) {
  ::testing::internal::CaptureStdout();
  // The capture has to be ended on the failure path too: GoogleTest allows one stdout capture at a
  // time, and one left open would abort the next call to this helper. The text printed before the
  // exception is dropped.
  try {
    call();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// Gives the key file's whole text, so a test can compare it directly with a computed cache key.
std::string claim(const fs::path& sidecar) { return mt::read_file(sidecar); }

// A set, because directory iteration has no defined order. Hidden files and subfolders are
// included, so comparing it with an expected set also catches leftovers nobody thought to look
// for.
std::set<std::string> names_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Reads the duration of the first audio stream; std::stod throws if the probe gives no number, so
// an unreadable file fails the test instead of passing as zero seconds.
double seconds_of(const fs::path& wav) { return std::stod(mt::probe(wav, "a:0", "stream=duration")); }

// ---- Voice resolution ---------------------------------------------------------

TEST_F(Speech, VoicesResolveLocallyThenFromTheEngineAndUnknownNamesFail) {
  env->peer->script("/catalog", {{"json",
                                  {{"voices",
                                    {{{"name", "remote-v"},
                                      {"checkpoint", "models/remote.pt"},
                                      {"ref_audio", "refs/remote.wav"},
                                      {"settings", {{"speed", 0.95}}}},
                                     {{"name", "bare"}, {"checkpoint", "x.pt"}, {"ref_audio", ""}}}}}}});
  // A local voice with reference audio never asks the engine.
  EXPECT_EQ(_resolve_voice_for_pellowin_engine("ava (Warm, British female)").name, "ava");
  EXPECT_TRUE(requests_to("/catalog").empty());

  auto remote = _resolve_voice_for_pellowin_engine("remote-v");
  EXPECT_EQ(remote.checkpoint, "models/remote.pt");  // the engine's own to resolve
  EXPECT_EQ(remote.ref_audio, fs::path("refs/remote.wav"));
  EXPECT_EQ(remote.settings.get(), json({{"speed", 0.95}}));
  // Listed by the engine without reference audio: the local entry stands.
  EXPECT_EQ(_resolve_voice_for_pellowin_engine("bare").checkpoint, env->dir / "bare.pt");
  EXPECT_EQ(requests_to("/catalog").size(), 2u);  // fetched afresh each time

  const std::string unknown =
      "Voice 'nobody' is not in the voice catalogue or the avatar engine's voice list.";
  // The name is trimmed and its bracketed suffix dropped before the lookup, so "  nobody  (gone)"
  // is reported as 'nobody', just as "ava (Warm, British female)" became ava above.
  EXPECT_EQ(speech_message_of([] { _resolve_voice_for_pellowin_engine("  nobody  (gone)"); }), unknown);
  // With the engine's list unavailable, a local voice without reference audio still resolves, and
  // an unknown name gives the same message as before rather than a connection error.
  env->peer->script("/catalog", {{"status", 503}, {"json", {{"detail", "down"}}}});
  EXPECT_EQ(_resolve_voice_for_pellowin_engine("bare").checkpoint, env->dir / "bare.pt");
  EXPECT_EQ(speech_message_of([] { _resolve_voice_for_pellowin_engine("nobody"); }), unknown);
  EXPECT_EQ(_resolved_voice_id_or_none(std::nullopt), "ava");
}

// With no voice chosen and no default, the only voice of the local catalogue
// and the avatar engine's list together is used; with two to choose from, or
// a default named, nothing is guessed.
TEST_F(Speech, WithoutADefaultTheOnlyVoiceThereIsIsUsed) {
  auto db = server::get_db();
  const json kept = pellowin_core::load_catalog(db);
  // The other tests' catalogue comes back however this one ends.
  struct PutBack {
    // Holding a reference is enough because kept is declared before put_back and so is destroyed
    // after it. The destructor opens its own database handle and also runs when an assertion or an
    // exception leaves the test early.
    const json& catalog;
    ~PutBack() {
      auto db = server::get_db();
      pellowin_core::save_catalog(catalog, db);
    }
  } put_back{kept};
  json solo = kept;
  // The voice is given no reference audio, and the default is set to null on the next line. Both
  // matter: the fixture's default of ava would otherwise decide the result before the voices are
  // counted.
  solo["voices"] = {{"solo", {{"checkpoint", kept["voices"]["ava"]["checkpoint"]}}}};
  solo["defaults"]["voice"] = nullptr;
  pellowin_core::save_catalog(solo, db);
  const std::string no_default = "No default voice configured in catalog.";
  struct Case {
    const char* what;
    json engine_voices;  // null: the avatar engine does not answer
    std::string voice;   // empty: resolution fails
  };
  // Voices are counted by name over both lists. "solo" locally and "solo" on the engine make one
  // candidate, so it is used; "solo" and "espeak-en" make two, so resolution fails. An engine that
  // does not answer adds no candidates.
  const Case cases[] = {
      {"the engine lists none", json::array(), "solo"},
      {"the engine lists the same one", json::array({{{"name", "solo"}}}), "solo"},
      {"the engine is down", nullptr, "solo"},
      {"the engine lists another", json::array({{{"name", "espeak-en"}}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.engine_voices.is_null())
      env->peer->script("/catalog", {{"status", 503}, {"json", {{"detail", "down"}}}});
    else
      env->peer->script("/catalog", {{"json", {{"voices", c.engine_voices}}}});
    // The same ambiguous state has two outcomes: the resolver throws, while the _or_none variant
    // returns nullopt for callers that can go on without a voice.
    if (c.voice.empty()) {
      EXPECT_EQ(speech_message_of([] { _resolve_voice_for_pellowin_engine(std::nullopt); }), no_default);
      EXPECT_EQ(_resolved_voice_id_or_none(std::nullopt), std::nullopt);
    } else {
      EXPECT_EQ(_resolve_voice_for_pellowin_engine(std::nullopt).name, c.voice);
      // An empty string counts as no choice, just like nullopt.
      EXPECT_EQ(_resolved_voice_id_or_none(""), c.voice);
    }
  }
  // A voice only the avatar engine lists, alone: it is used by its name.
  solo["voices"] = json::object();
  pellowin_core::save_catalog(solo, db);
  env->peer->script("/catalog", {{"json", {{"voices", json::array({{{"name", "espeak-en"}}})}}}});
  EXPECT_EQ(_resolve_voice_for_pellowin_engine(std::nullopt).name, "espeak-en");
}

// ---- Pronunciation gate ---------------------------------------------------------

MarketingScript gated_script() {
  // Five texts with four distinct contents: scenes a and b say the same thing, and "quiet" holds
  // no risky word and so must not appear in the report. The picture-in-picture clip's text sits in
  // its source scene, but it is reported under the clip's id, p1, not under src.
  MarketingScript script;
  script.project = "Gate";
  script.voice = "ava";
  script.scenes = {speech_head("a", "Use the API today"), speech_head("b", "Use the API today"), speech_head("quiet", "Hello there")};
  EffectClip pip;
  pip.id = "p1";
  pip.kind = "talking_head_pip";
  pip.source_scene = speech_head("src", "Ship the SDK and GIF");
  script.effects_tracks = {voiceover("v1", "Call REST now"), pip};
  return script;
}

TEST_F(Speech, GateScansEachTextOnceAndListsLabelsInOrder) {
  env->peer->script("/pronunciations/risks-for-voice", {{"pass", true}, {"risky_words", {"GIF"}}});
  // The labels are sorted as text, which puts pip before scene and voiceover although the scenes
  // come first in the script. The words within a label are not sorted: SDK stays ahead of GIF.
  const std::string risks =
      "Unverified pronunciation risk(s) found:\n"
      "  pip:p1: SDK, GIF\n"
      "  scene:a: API\n"
      "  scene:b: API\n"
      "  voiceover:v1: REST\n";
  const std::string advice =
      "Audit these in the pellowin Pronunciations UI (:1430) before rendering, or disable Strict Pronunciation for "
      "this project to render with best-effort spellings.";
  const std::string message = risks + advice;
  auto script = gated_script();
  const std::string out = printed([&] { _pronunciation_render_gate(script, {"voice", "screen"}); });
  // The warning's lines after its first are indented, what to do among them.
  EXPECT_EQ(out, "⚠️  " + risks + "  " + advice + "\n");
  // Two scenes share text and voice: four distinct texts, four scans.
  EXPECT_EQ(requests_to("/pronunciations/risks-for-voice").size(), 4u);

  script.strict_pronunciation = true;
  // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
  // type. Strict mode throws the same text that was printed as a warning, without the sign and the
  // extra indent.
  EXPECT_THROW(
      {
        try {
          _pronunciation_render_gate(script, {"voice"});
        } catch (const PronunciationRiskError& e) {
          EXPECT_EQ(std::string(e.what()), message);
          throw;
        }
      },
      PronunciationRiskError);

  // Strict mode is still on and the script still has risky words, so not throwing here shows that
  // the gate acts only when the voice stage is among those to run.
  env->peer->reset_requests();
  EXPECT_NO_THROW(_pronunciation_render_gate(script, {"screen", "assemble"}));
  EXPECT_TRUE(requests_to("/pronunciations/risks-for-voice").empty());
  // A scan that fails counts as no risks.
  env->peer->script("/pronunciations/risks-for-voice", {{"status", 500}, {"json", {{"detail", "x"}}}});
  EXPECT_NO_THROW(_pronunciation_render_gate(script, {"voice"}));
}

// ---- Sentence cadence -------------------------------------------------------------

TEST_F(Speech, StitchingKeepsTheFormatAndPutsThePauseBetweenParts) {
  const fs::path a = work / "a.wav", b = work / "b.wav";
  mt::must_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=0.5:r=24000", "-ac", "1", a.string()});
  mt::must_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=0.3:r=24000", "-ac", "1", b.string()});
  // 0.5 s and 0.3 s of sound with a 120 ms pause between them give 0.92 s. There is no pause after
  // the last part, or the result would be 1.04 s. The "out" folder does not exist yet, so the
  // function has to create it.
  concatenate_with_pauses({a, b}, work / "out" / "ab.wav", _SENTENCE_PAUSE_MS);
  EXPECT_NEAR(seconds_of(work / "out" / "ab.wav"), 0.92, 0.002);
  EXPECT_EQ(mt::probe(work / "out" / "ab.wav", "a:0", "stream=sample_rate"), "24000");
  // A single part comes out byte for byte the same, with no pause added and no re-encoding.
  concatenate_with_pauses({a}, work / "one.wav");
  EXPECT_EQ(mt::read_file(work / "one.wav"), mt::read_file(a));
  EXPECT_EQ(speech_message_of([&] { concatenate_with_pauses({}, work / "none.wav"); }), "No audio parts to concatenate");
  EXPECT_THROW(concatenate_with_pauses({a, work / "missing.wav"}, work / "x.wav"), FileNotFoundError);
}

// The speech function is replaced by lambdas here, so the retry rule is tested without the engine:
// a part counts as made when its file has been written, not when the call returns.
TEST_F(Speech, ASentenceTheEngineDoesNotWriteIsTriedOnceMoreThenFails) {
  int calls = 0;
  const fs::path part = work / "p.wav";
  // The first call writes nothing and the second writes four bytes. That is enough to be accepted,
  // so this step checks that output is there, not that it can be played.
  _synthesize_part_or_raise([&](const std::string&, const fs::path& p) {
    if (++calls == 2) std::ofstream(p) << "RIFF";
  }, "Hi.", part, 0);
  EXPECT_EQ(calls, 2);

  calls = 0;
  const std::string message = speech_message_of([&] {
    synthesize_sentences({"One.", "Two."}, work / "two.wav", [&](const std::string& s, const fs::path& p) {
      ++calls;
      if (s == "One.") std::ofstream(p) << "RIFF";
    });
  });
  // "One." succeeds at once and "Two." is tried twice, which makes three calls. Sentences are
  // numbered from zero, so the second is reported as sentence 1 and its file is sent_001.wav.
  // Stitching is never reached, so the fake audio is never decoded.
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(message, HasSubstr("voiceover sentence 1 produced no audio after 2 attempts: the avatar TTS engine "
                                 "returned without writing "));
  EXPECT_THAT(message, HasSubstr("sent_001.wav"));
  // The parts' folder goes with the failure.
  for (const auto& entry : fs::directory_iterator(work)) EXPECT_FALSE(entry.is_directory()) << entry.path();
}

// ---- One talking head at a time ------------------------------------------------

TEST_F(Speech, TwoSentencesAreTwoJobsStitchedWithTheShortPause) {
  // The full stop in "Dr." must not end a sentence: this text has to give two jobs, not three.
  auto scene = speech_head("th", "Dr. Smith arrived. He sat.");
  scene.source = "photo";
  std::string out;
  fs::path segment;
  // The last argument allows reuse: true keeps a segment whose key still matches, false forces a
  // new lip-sync.
  out = printed([&] { segment = render_talking_head(scene, work, "ava", std::nullopt, true); });
  const auto tts = requests_to("/tts/generate");
  ASSERT_EQ(tts.size(), 2u);
  EXPECT_EQ(tts[0]["batch"][0]["text"], "Dr. Smith arrived.");
  EXPECT_EQ(tts[1]["batch"][0]["text"], "He sat.");
  EXPECT_EQ(tts[0]["batch"][0]["voice_id"], "ava");
  EXPECT_EQ(tts[0]["model"], (env->dir / "ava.pt").string());
  // The same sentences spoken alone give the lengths the stitch must add up.
  namespace pc = server::connections::pellowin_client;
  double parts = 0;
  for (const char* sentence : {"Dr. Smith arrived.", "He sat."}) {
    const fs::path p = work / (base::random_hex(6) + ".wav");
    // The length of the speech depends on the text and the settings, so the voice and speed must
    // match those the render uses or the sum below will not fit. The request list was copied into
    // tts before this loop, so these extra jobs do not disturb the count of two.
    pc::synthesize_single({sentence, p.string(), 1.1, 32, "ava", std::nullopt}, {"m", std::nullopt, "cuda"});
    parts += seconds_of(p);
  }
  // The stitched file is as long as the two sentences plus one 120 ms pause; the 10 ms tolerance
  // is far smaller than the pause, so a missing or doubled pause would be caught.
  EXPECT_NEAR(seconds_of(work / "th" / "audio.wav"), parts + 0.120, 0.010);

  const auto lipsync = requests_to("/lipsync/generate");
  ASSERT_EQ(lipsync.size(), 1u);
  // A photo source sends the image path, no face model and no enhancement, even though the
  // catalogue has a default face. The video test below shows the opposite for each of these.
  EXPECT_EQ(lipsync[0]["mode"], "photo");
  EXPECT_EQ(lipsync[0]["image_path"], (env->dir / "face.png").string());
  EXPECT_EQ(lipsync[0]["unet_model"], nullptr);
  EXPECT_EQ(lipsync[0]["enhance_face"], false);
  EXPECT_EQ(segment, work / "th" / "segment.mp4");
  EXPECT_THAT(out, HasSubstr("  speak th (synthesizing…)\n"));
  EXPECT_THAT(out, HasSubstr("  lipsync done th ("));
  // The segment and its speech are claimed by separate key files in the same folder. That is what
  // lets a later render keep the audio while it redoes only the lip-sync.
  EXPECT_TRUE(rk::is_reusable_artifact(segment, work / "th", _talking_head_cache_key(scene, "ava", std::nullopt)));
  EXPECT_EQ(claim(work / "th" / ".audio_cache_key"), _audio_cache_key(scene, "ava"));

  env->peer->reset_requests();
  out = printed([&] { render_talking_head(scene, work, "ava", std::nullopt, true); });
  // Reused as every other scene is: the line and the reuse event.
  EXPECT_EQ(out,
            "  skip (cached) th [tts+lipsync]\n@@render-event@@{\"v\":1,\"event\":\"node_reused\",\"node_id\":\"th\","
            "\"kind\":\"talking_head\",\"reason_code\":\"exact_match\"}\n");
  EXPECT_EQ(engine_jobs(), 0u);
}

// The video source brings in the default face f1. As f1 has no settings of its own, jaw and 8 are
// the values used when a face does not say otherwise.
TEST_F(Speech, AForcedRenderWithUnchangedSpeechRunsOnlyTheLipSync) {
  auto scene = speech_head("th", "Meet the team.");
  scene.source = "video";
  render_talking_head(scene, work, "ava", std::nullopt, true);
  EXPECT_TRUE(fs::exists(work / "th" / "words.json"));
  const auto first = requests_to("/lipsync/generate");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["mode"], "video");
  EXPECT_EQ(first[0]["unet_model"], (env->dir / "f1.pth").string());
  EXPECT_EQ(first[0]["parsing_mode"], "jaw");
  EXPECT_EQ(first[0]["batch_size"], 8);
  EXPECT_EQ(first[0]["enhance_face"], true);

  // A scene rendered by itself writes no master, so one left by a batch would no longer belong to
  // the new segment beside it. The render has to delete it.
  write_file(work / "th" / "segment.master.mkv", "left by an older batch");
  env->peer->reset_requests();
  const std::string out = printed([&] { render_talking_head(scene, work, "ava", std::nullopt, false); });
  EXPECT_THAT(out, HasSubstr("  skip audio (cached) th\n"));
  EXPECT_TRUE(requests_to("/tts/generate").empty());
  EXPECT_EQ(requests_to("/lipsync/generate").size(), 1u);
  EXPECT_FALSE(fs::exists(work / "th" / "segment.master.mkv"));
}

// Speech and lip-sync are claimed one after the other, so a failure in the second step must leave
// the finished audio reusable and no segment behind.
TEST_F(Speech, AnEngineGoneBeforeLipSyncKeepsTheSpeech) {
  auto scene = speech_head("th", "Hello.");
  scene.source = "photo";
  env->peer->script("/lipsync/generate", {{"status", 503}, {"json", {{"detail", "gone"}}}});
  EXPECT_EQ(speech_message_of([&] { render_talking_head(scene, work, "ava", std::nullopt, true); }),
            "talking_head lipsync requires the pellowin plugin service to be running (checked via "
            "pellowin_client.is_available()) — there is no in-process fallback.");
  EXPECT_TRUE(rk::is_reusable_artifact(work / "th" / "audio.wav", work / "th", _audio_cache_key(scene, "ava"),
                                       ".audio_cache_key"));
  EXPECT_FALSE(fs::exists(work / "th" / "segment.mp4"));

  // Here the engine accepts the job and the job then fails, so the message must name the failed
  // job instead of saying that the service is not running.
  env->peer->script("/lipsync/generate", {{"pass", true}, {"fail", "CUDA out of memory"}});
  EXPECT_THAT(speech_message_of([&] { render_talking_head(scene, work, "ava", std::nullopt, true); }),
              HasSubstr("talking_head lipsync failed on the pellowin engine: job "));
}

// ---- Voice-over speech ------------------------------------------------------------

TEST_F(Speech, VoiceOverUnderItsLeaseRewritesALegacyClaimAndForceSpeaksAgain) {
  // The spaces around the text are deliberate: the engine must receive it trimmed. The project id
  // in the call is what makes the render take a lease on this voice-over.
  const auto clip = voiceover("vo", "  Welcome aboard.  ");
  const fs::path audio = render_voiceover_audio(clip, work, "ava", "proj-1");
  EXPECT_EQ(audio, work / "voiceovers" / "vo" / "audio.wav");
  ASSERT_EQ(requests_to("/tts/generate").size(), 1u);
  EXPECT_EQ(requests_to("/tts/generate")[0]["batch"][0]["text"], "Welcome aboard.");
  // Two keys are valid for the same audio: the current one, which is written, and a legacy form,
  // which is still accepted. Finding the legacy key must cost no speech job, but it must be
  // replaced by the current key.
  const auto [key, legacy] = _voiceover_audio_cache_keys(clip, "ava");
  EXPECT_EQ(claim(audio.parent_path() / ".audio_cache_key"), key);

  rk::write_sidecar_key(audio.parent_path() / ".audio_cache_key", legacy);
  env->peer->reset_requests();
  render_voiceover_audio(clip, work, "ava", "proj-1");
  EXPECT_TRUE(requests_to("/tts/generate").empty());
  EXPECT_EQ(claim(audio.parent_path() / ".audio_cache_key"), key);

  // The last argument here means force, so true speaks again. In render_talking_head the last
  // argument works the other way round, and there false is what forces the work.
  render_voiceover_audio(clip, work, "ava", "proj-1", true);
  EXPECT_EQ(requests_to("/tts/generate").size(), 1u);

  // Another process holds the node and the audio is not current.
  rk::write_sidecar_key(audio.parent_path() / ".audio_cache_key", "stale");
  // Taking this lease succeeds only because the renders above released theirs. Nothing here
  // releases it afterwards, so proj-1 stays held for this node; the other tests use project ids of
  // their own.
  ASSERT_TRUE(server::acquire(server::LeaseRequest("proj-1", "voiceover_audio", "vo", "elsewhere")));
  EXPECT_EQ(speech_message_of([&] { render_voiceover_audio(clip, work, "ava", "proj-1"); }),
            "render node lease is already held: voiceover_audio/vo");
}

TEST_F(Speech, VoiceOverBadInputAndSilentEngine) {
  // Text made only of spaces is refused before the engine is contacted at all, not even for its
  // health or catalogue, hence the check on every request and not just on speech jobs.
  EXPECT_EQ(speech_message_of([&] { render_voiceover_audio(voiceover("vo", "   "), work, "ava", "proj-2"); }),
            "voiceover effect vo needs narration text");
  EXPECT_TRUE(env->peer->requests().empty());

  // The job reports success but leaves no file, so the render must check the output itself. This
  // call passes no project id and therefore runs without a lease.
  env->peer->script("/tts/generate", {{"pass", true}, {"write_nothing", true}});
  EXPECT_THAT(speech_message_of([&] { render_voiceover_audio(voiceover("vo", "Hi."), work, "ava"); }),
              HasSubstr("voiceover sentence 0 produced no audio after 2 attempts"));
  for (const auto& entry : fs::directory_iterator(work / "voiceovers" / "vo"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".audio.wav.tmp-")) << entry.path();

  // The executor's own wait: an engine that never comes up.
  PellowinVoiceoverExecutor absent(VoiceoverClient{[] { return false; }, {}});
  EXPECT_THROW(absent.synthesize("Hi.", work / "x.wav", "c", std::nullopt, 1.0, 32, "cpu", 120),
               PellowinVoiceoverUnavailableError);
}

// ---- Batched speech and lip-sync ----------------------------------------------------

MarketingScript heads_script(std::vector<TalkingHeadScene> scenes) {
  // Sets the script's source to video, which overrides the catalogue's photo default for every
  // scene that names no source of its own.
  MarketingScript script;
  script.project = "Batch";
  script.voice = "ava";
  script.source = "video";
  for (auto& s : scenes) script.scenes.push_back(s);
  return script;
}

// Batching pays only with several scenes, so a lone miss is left out and the returned set is
// empty, which tells the caller that the scene still has to be rendered. The engine is
// nevertheless asked to warm up.
TEST_F(Speech, OneMissIsLeftToTheSceneLoopUnlessAPipIsBeingPrepared) {
  auto script = heads_script({speech_head("solo")});
  const auto verified = talking_head_prepass(script, work, true, {}, "proj-3");
  EXPECT_TRUE(verified.empty());
  EXPECT_EQ(requests_to("/avatars/warm").size(), 1u);
  EXPECT_EQ(engine_jobs(), 0u);

  EffectClip pip;
  pip.id = "p1";
  pip.kind = "talking_head_pip";
  pip.source_scene = speech_head("pip-src", "From the corner.");
  script.effects_tracks = {pip};
  // The call is given the id of the clip, p1, but returns the id of the clip's source scene,
  // pip-src, which is also the name of the folder the segment lands in. Here a single miss is
  // enough to run a batch.
  EXPECT_EQ(talking_head_prepass(script, work, true, {"p1"}, "proj-3"), (std::set<std::string>{"pip-src"}));
  EXPECT_EQ(requests_to("/lipsync/generate/batch").size(), 1u);
  EXPECT_TRUE(fs::exists(work / "pip-src" / "segment.master.mkv"));
  EXPECT_FALSE(fs::exists(work / "solo"));  // the scenes wait while PIP clips are prepared
}

// Needs no fixture, as nothing is sent: each case throws one of the client's exceptions inside the
// wrapper and checks the wording the user sees. A timeout and a failed job keep their own detail;
// an unreachable service has its detail, such as the HTTP 502, replaced by fixed advice.
TEST(PellowinCall, ClientFailuresBecomeTheRendersErrors) {
  namespace pc = server::connections::pellowin_client;
  struct Case {
    std::function<void()> fail;
    std::string message;
  } cases[] = {
      {[] { throw pc::PellowinServiceTimeout("job at /tts/jobs/j1 exceeded 10800s deadline"); },
       "talking_head lipsync timed out: job at /tts/jobs/j1 exceeded 10800s deadline"},
      {[] { throw pc::PellowinJobFailed("j2", "no face found"); },
       "talking_head lipsync failed on the pellowin engine: job j2 failed: no face found"},
      {[] { throw pc::PellowinServiceUnreachable("HTTP 502: bad gateway"); },
       "talking_head lipsync requires the pellowin plugin service to be running (checked via "
       "pellowin_client.is_available()) — there is no in-process fallback."},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_message_of([&] { _pellowin_call("talking_head lipsync", c.fail); }), c.message);
  // Anything else is not the engine's to explain.
  EXPECT_THROW(_pellowin_call("x", [] { throw pc::PellowinProtocolError("not JSON"); }), pc::PellowinProtocolError);
  EXPECT_EQ(_pellowin_call("x", [] { return 7; }), 7);
}

// Follows a whole batch: one speech job with three texts, lip-sync in chunks of at most two scenes
// (2 + 1), then one enhancement job for all three. The second half checks reuse of the finished
// batch and then a batch that fails.
TEST_F(Speech, ThreeMissesOfOneVoiceAndFaceShareOneSpeechJobAndTwoLipSyncChunks) {
  auto script = heads_script({speech_head("s1", "First scene."), speech_head("s2", "Second scene."), speech_head("s3", "Third scene.")});
  std::set<std::string> verified;
  const std::string out = printed([&] { verified = talking_head_prepass(script, work, true, {}, "proj-4"); });
  EXPECT_EQ(verified, (std::set<std::string>{"s1", "s2", "s3"}));
  const auto warm = requests_to("/avatars/warm");
  ASSERT_EQ(warm.size(), 2u);
  EXPECT_EQ(warm[0], json({{"voice", "ava"}, {"face", "f1"}}));
  ASSERT_EQ(requests_to("/tts/generate").size(), 1u);
  EXPECT_EQ(requests_to("/tts/generate")[0]["batch"].size(), 3u);
  const auto chunks = requests_to("/lipsync/generate/batch");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]["jobs"].size(), 2u);
  EXPECT_EQ(chunks[0]["unet_model"], (env->dir / "f1.pth").string());
  EXPECT_EQ(chunks[0]["parsing_mode"], "jaw");
  EXPECT_THAT(out, HasSubstr("  speak s1 (no audio file)\n"));
  EXPECT_THAT(out, HasSubstr("  tts batch 3 scene(s)…\n"));
  EXPECT_THAT(out, HasSubstr("  lipsync batch 2 scene(s) (1/2)…\n  lipsync batch 1 scene(s) (2/2)…\n"));
  EXPECT_THAT(out, HasSubstr("  enhance 3 scene(s) — loading GFPGAN model…\n"));
  EXPECT_EQ(requests_to("/enhance/generate").size(), 1u);
  // Each scene must end up with a segment under its full key, a master whose audio is lossless
  // FLAC and a key for the enhancement step. The enhanced master is only an intermediate file and
  // must be gone.
  for (const auto& record : script.scenes) {
    const auto& scene = std::get<TalkingHeadScene>(record);
    const fs::path dir = work / scene.id;
    EXPECT_TRUE(rk::is_reusable_artifact(dir / "segment.mp4", dir, _talking_head_cache_key(scene, "ava", "video")));
    EXPECT_EQ(mt::probe(dir / "segment.master.mkv", "a:0", "stream=codec_name"), "flac");
    EXPECT_TRUE(fs::exists(dir / ".enhance_cache_key"));
    EXPECT_FALSE(fs::exists(dir / "segment.master.enhanced.mkv"));
  }

  // Forced, with every segment complete under its key: the batch is reused.
  env->peer->reset_requests();
  // False asks for a forced render, yet the three scenes are still returned as verified, so the
  // caller does not render them again one by one.
  verified = talking_head_prepass(script, work, false, {}, "proj-4");
  EXPECT_EQ(verified.size(), 3u);
  EXPECT_EQ(engine_jobs(), 0u);

  // Without a lease the batch runs again; a lip-sync job that ends "done"
  // without writing fails the batch, and no segment takes the new key.
  env->peer->script("/lipsync/generate/batch", {{"pass", true}, {"write_nothing", true}});
  std::vector<TalkingHeadMiss> misses;
  // "k" matches no real key, so both scenes count as misses. Their texts are set back to the
  // original ones below, so the speech already on disk is still current and only the lip-sync runs
  // again.
  for (const char* id : {"s1", "s2"}) misses.push_back({speech_head(id, ""), "k"});
  misses[0].scene.text = "First scene.";
  misses[1].scene.text = "Second scene.";
  std::string failure;
  // The inner helper turns the exception into text, so the outer one returns normally with the
  // console output. Nested the other way round, the output would be lost when the call throws.
  const std::string again =
      printed([&] { failure = speech_message_of([&] { _batch_render_talking_heads(misses, work, "ava", "video"); }); });
  EXPECT_THAT(again, HasSubstr("  skip audio (cached) s1\n"));
  EXPECT_EQ(failure,
            "batched talking_head lipsync failed on the pellowin engine: no usable segment.mp4 for scene 's1' "
            "(output is missing or empty)");
  // Output is checked before enhancement starts, so a failed lip-sync must not cost an enhancement
  // job.
  EXPECT_EQ(requests_to("/enhance/generate").size(), 0u);
  // The old segments must survive the failure with their old keys, which shows that new output
  // replaces them only once it has been checked. The exact list of names also shows that the batch
  // leaves no words.json, unlike the rendering of a single scene.
  for (const auto& record : script.scenes) {
    const auto& scene = std::get<TalkingHeadScene>(record);
    const fs::path dir = work / scene.id;
    EXPECT_TRUE(rk::is_reusable_artifact(dir / "segment.mp4", dir, _talking_head_cache_key(scene, "ava", "video")));
    EXPECT_EQ(names_of(dir), (std::set<std::string>{".audio.wav.probes.json", ".audio_cache_key", ".cache_key",
                                                    ".enhance_cache_key", ".segment.mp4.probes.json", "audio.wav",
                                                    "segment.master.mkv", "segment.mp4"}))
        << "no temporary stays behind";
  }
}

// A lip-sync request carries one face model with its settings, so b, with another face, cannot
// share a's request. c has the same face as a but another video, and it is kept apart too, giving
// three requests of one job each.
TEST_F(Speech, MissesOfTwoFacesOrTwoSourcesRunAsSeparateBatches) {
  auto a = speech_head("a", "One."), b = speech_head("b", "Two."), c = speech_head("c", "Three.");
  b.face = "f2";
  c.source = "video-b";
  // The keys are computed after the face and source are changed; taken earlier, they would
  // describe other renders, and the check at the end would be comparing the wrong keys.
  std::vector<TalkingHeadMiss> misses{{a, _talking_head_cache_key(a, "ava", "video")},
                                      {b, _talking_head_cache_key(b, "ava", "video")},
                                      {c, _talking_head_cache_key(c, "ava", "video")}};
  _batch_render_talking_heads(misses, work, "ava", "video", "proj-5");
  const auto chunks = requests_to("/lipsync/generate/batch");
  ASSERT_EQ(chunks.size(), 3u);
  std::map<std::string, std::string> source_of;
  // The scene is recognised by the folder its output goes to, since the request is matched to a
  // scene through nothing else here. The checks on chunks[1] further down do depend on order: they
  // expect the batches to run in the order in which the misses first need them.
  for (const auto& chunk : chunks) {
    ASSERT_EQ(chunk["jobs"].size(), 1u);
    source_of[fs::path(chunk["jobs"][0]["output_path"].get<std::string>()).parent_path().filename()] =
        chunk["jobs"][0]["video_path"];
  }
  EXPECT_EQ(source_of["a"], (env->dir / "clip-a.mp4").string());
  EXPECT_EQ(source_of["b"], (env->dir / "clip-a.mp4").string());
  EXPECT_EQ(source_of["c"], (env->dir / "clip-b.mp4").string());
  EXPECT_EQ(chunks[1]["parsing_mode"], "raw");  // the face's own settings win
  EXPECT_EQ(chunks[1]["batch_size"], 4);
  for (const auto& m : misses) EXPECT_TRUE(rk::is_reusable_artifact(work / m.scene.id / "segment.mp4", work / m.scene.id, m.key));
}

TEST_F(Speech, ThreeSentencesBecomePartsStitchedAndRemoved) {
  const fs::path out = work / "th" / "audio.wav";
  fs::create_directories(out.parent_path());
  // The two jobs differ in checkpoint and voice, so they cannot share a request. Within the first
  // job the three sentences travel together as separate items, each written to a numbered file
  // next to the final audio.
  BatchSpeechJob job{"One here. Two here. Three here.", out, "m.pt", std::nullopt, 1.1, 32, "cuda", "ava"};
  BatchSpeechJob other{"Alone.", work / "o" / "audio.wav", "other.pt", std::nullopt, 1.1, 32, "cuda", "bob"};
  fs::create_directories(work / "o");
  _run_batched_tts({job, other}, project);
  const auto tts = requests_to("/tts/generate");
  ASSERT_EQ(tts.size(), 2u);  // one per voice model
  ASSERT_EQ(tts[0]["batch"].size(), 3u);
  EXPECT_EQ(tts[0]["batch"][2]["output_path"], (work / "th" / "_sent_002.wav").string());
  EXPECT_EQ(tts[1]["batch"][0]["voice_id"], "bob");
  // Three sentences have two pauses between them, 2 x 0.12 = 0.24 s, so anything longer must
  // contain speech as well as silence.
  EXPECT_GT(seconds_of(out), 0.24);
  for (const char* part : {"_sent_000.wav", "_sent_001.wav", "_sent_002.wav"})
    EXPECT_FALSE(fs::exists(work / "th" / part));
}


// ---- Through the render command line ------------------------------------------------

struct RenderRun {
  // Stays at -1 if the program does not exit in time, which no test takes for success.
  int code = -1;
  std::string output;
};

// Runs the real program as a child process, so the render shares only the data folder and the peer
// with the test. If it is still running after five minutes the check here fails, and the -1 it
// returns makes the caller's check of the exit code fail too.
RenderRun speech_render(const std::string& project_id, const std::vector<std::string>& extra) {
  const fs::path assets = data_root() / "speech-assets";
  fs::create_directories(assets);
  std::vector<std::string> argv{e2e::bin("quorvane-engine"), "--quorvane-marketing", "marketing", "render",
                                "--project-id", project_id, "-a", assets.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  e2e::Program engine(argv, e2e::engine_env(data_root()));
  auto code = engine.wait_exit(std::chrono::minutes(5));
  EXPECT_TRUE(code.has_value()) << engine.output();
  return {code.value_or(-1), engine.output()};
}

// A render killed while the engine writes its batched lip-sync, then the
// edit undone: whatever a claim names is a whole segment.
TEST_F(Speech, ARenderKilledDuringABatchedLipSyncLeavesNoClaimOnAPartialSegment) {
  const json first = R"([{"type": "talking_head", "id": "h1", "text": "Welcome to the tour."},
                         {"type": "talking_head", "id": "h2", "text": "Here is the dashboard."}])"_json;
  // Only the texts change. The ids stay the same, so the edited render works in the very folders
  // that hold the finished segments of the first one, which is where a partial file could do harm.
  json edited = first;
  edited[0]["text"] = "Welcome to the new tour.";
  edited[1]["text"] = "Here is the new dashboard.";
  const auto id = make_project({{"scenes", first}, {"voice", "ava"}, {"source", "video"}});
  const fs::path project_work = server::projects::_project_dir(id) / "work";
  const std::vector<std::string> voice_stage{"--stages", "voice", "--work-dir", project_work.string()};
  // A complete first render is needed so that valid segments and claims exist before the
  // interrupted one starts.
  ASSERT_EQ(speech_render(id, voice_stage).code, 0);

  write_column(id, "scenes", edited);
  // The engine writes incomplete files and then keeps the job running for 20 seconds, which leaves
  // plenty of time for the kill to land while the output is partial.
  env->peer->script("/lipsync/generate/batch", {{"pass", true}, {"write_partial", true}, {"run_seconds", 20}});
  env->peer->reset_requests();
  {
    // The command is built here again because speech_render waits for the program to exit, and
    // this one has to be killed while it runs. The assets folder already exists from the first
    // render.
    std::vector<std::string> argv{e2e::bin("quorvane-engine"), "--quorvane-marketing", "marketing", "render",
                                  "--project-id", id, "-a", (data_root() / "speech-assets").string()};
    argv.insert(argv.end(), voice_stage.begin(), voice_stage.end());
    e2e::Program engine(argv, e2e::engine_env(data_root()));
    // Waits up to 30 seconds (3000 x 10 ms) for the lip-sync request to arrive, so the kill is
    // tied to the stage reached and not to a guess at how long the start-up and the speech take.
    for (int i = 0; i < 3000 && requests_to("/lipsync/generate/batch").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(requests_to("/lipsync/generate/batch").empty()) << engine.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the engine has cut its files
    // SIGKILL cannot be caught, so the render gets no chance to clean up, and what remains on disk
    // depends only on the order in which it wrote its files. The whole process group is killed, so
    // its helper processes do not go on writing.
    engine.child().kill_group(SIGKILL);
    engine.wait_exit(std::chrono::seconds(30));
  }
  for (const char* scene : {"h1", "h2"}) {
    const fs::path dir = project_work / scene;
    // Having no claim is acceptable, as the scene would simply be rendered again. What must not
    // happen is a claim beside a file that fails validation, because later renders would reuse it.
    if (fs::exists(dir / ".cache_key"))
      EXPECT_TRUE(rk::validate_media_artifact(dir / "segment.mp4", true).first) << scene << " claims a partial file";
  }

  // Undone: the old segments are whole and still theirs; nothing is sent.
  write_column(id, "scenes", first);
  // Replaces the partial, 20-second script. If the render below did send a batch, it would
  // succeed, and the check for an empty request list would then report it plainly.
  env->peer->script("/lipsync/generate/batch", {{"pass", true}});
  env->peer->reset_requests();
  const RenderRun undone = speech_render(id, voice_stage);
  ASSERT_EQ(undone.code, 0) << undone.output;
  EXPECT_THAT(undone.output, HasSubstr("  skip (cached) h1 [tts+lipsync]"));
  EXPECT_THAT(undone.output, HasSubstr("  skip (cached) h2 [tts+lipsync]"));
  EXPECT_TRUE(requests_to("/lipsync/generate/batch").empty());
}

// Runs the voice stage, a single voice-over and the strict gate through the command line, to show
// that the stages work when the settings come from the project's stored columns and not from
// objects built in the test.
TEST_F(Speech, RenderChildSpeaksTalkingHeadsAndVoiceOvers) {
  const json scenes = R"([{"type": "talking_head", "id": "h1", "text": "Welcome to the tour."},
                          {"type": "talking_head", "id": "h2", "text": "Here is the dashboard."}])"_json;
  const auto id = make_project({{"scenes", scenes}, {"voice", "ava"}, {"source", "photo"}});
  write_column(id, "effects_tracks", R"([{"id": "vo", "kind": "voiceover", "text": "Thanks for watching.",
                                          "start": 0, "duration": 2}])"_json);
  const fs::path project_work = server::projects::_project_dir(id) / "work";

  RenderRun run = speech_render(id, {"--stages", "voice", "--work-dir", project_work.string()});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("  tts batch 2 scene(s)…"));
  EXPECT_THAT(run.output, HasSubstr("  lipsync h1\n"));
  // The project is new, so a reuse line for h2 can only mean that its segment was made earlier in
  // this same run and that the scene loop then found it current.
  EXPECT_THAT(run.output, HasSubstr("  skip (cached) h2 [tts+lipsync]"));
  EXPECT_TRUE(fs::exists(project_work / "h1" / "segment.mp4"));

  // Limits the run to the named voice-over. Its audio goes under voiceovers/vo in the same work
  // folder, apart from the scene folders.
  run = speech_render(id, {"--only-voiceovers", "vo", "--work-dir", project_work.string()});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("start vo\n  done vo\n"));
  EXPECT_GT(seconds_of(project_work / "voiceovers" / "vo" / "audio.wav"), 0.5);

  // A strict project with a risky word stops before any work.
  const auto strict = make_project({{"scenes", R"([{"type": "talking_head", "id": "h3", "text": "Try the API."}])"_json},
                                    {"voice", "ava"}, {"strict_pronunciation", true}});
  // Uses the first project's work folder on purpose: it already exists, so a missing h3 folder
  // shows that the gate stopped the render before the scene was started, not merely that the work
  // folder was never created.
  run = speech_render(strict, {"--stages", "voice", "--work-dir", project_work.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.output, HasSubstr("Error: Unverified pronunciation risk(s) found:\n  scene:h3: API\n"));
  EXPECT_FALSE(fs::exists(project_work / "h3"));
}

}  // namespace
}  // namespace marketing
