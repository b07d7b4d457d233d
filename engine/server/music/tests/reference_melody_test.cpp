// Reference tracks and melody tools over the served music router, against
// the stand-in runners and real ffmpeg.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "ml_bundle.h"
#include "served_music.h"
#include "api/music_melody.h"
#include "api/music_reference.h"
#include "server/music/tool_adapters.h"
#include "server/music_mastering/music_mastering.h"
#include "server/music_store.h"

namespace {

namespace music = server::music;
namespace fs = std::filesystem;
using music_tests::FakeBundle;
using nlohmann::json;
using Argv = std::vector<std::string>;

// A file that can't be read comes back as "", so two missing files would compare equal; where a
// test compares two files on disk, it first checks that one exists.
std::string reference_melody_slurp(const fs::path& path) { return base::read_text(path).value_or(""); }

// The bytes of a sine WAV made by ffmpeg.
std::string wav_bytes(const std::string& seconds, const std::string& volume = "1") {
  // The WAV is read into the returned string before this folder goes out of scope, so callers hold
  // plain bytes and no path.
  e2e::TempDir dir;
  const fs::path path = dir.path() / "a.wav";
  // The source is 8 kHz, so "1.5" seconds comes to 12000 samples. `seconds` and `volume` go to
  // ffmpeg as text, and the default volume of "1" leaves the level as it is.
  auto r = base::run_process({.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "sine=frequency=300:sample_rate=8000", "-t", seconds, "-af",
                                       "volume=" + volume, path.string()}},
                             std::chrono::seconds(60));
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  // After a failure the caller still gets whatever could be read.
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return reference_melody_slurp(path);
}

class ReferenceAndMelody : public ::testing::Test {
 protected:
  // The body runs after the members are built. By then FakeBundle has set the data folder and
  // initialised the database that these two lines clear.
  ReferenceAndMelody() {
    server::get_db().execute("DELETE FROM music_tracks");
    fs::remove_all(music::MUSIC_DIR());
  }

  // Fills in a prompt and a 2.0 s duration where the caller gave none. That 2.0 differs from the
  // 1.5 s upload and the 1.0 s reference, so a test can tell which length a route used.
  json add_track(const std::string& id, json fields = json::object()) {
    fields["id"] = id;
    if (!fields.contains("prompt")) fields["prompt"] = "warm synth";
    if (!fields.contains("duration")) fields["duration"] = 2.0;
    return music::_write(fields);
  }

  // A library file with some audio.
  fs::path library_wav(const std::string& name, const std::string& seconds = "1") {
    // _ensure_dir rather than MUSIC_DIR, since the fixture's constructor has just removed the
    // folder.
    const fs::path path = music::_ensure_dir() / name;
    // The unnamed stream closes at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << wav_bytes(seconds);
    return path;
  }


  // Declared before `served`, so the environment variables are set before the router starts and
  // last until the server has been destroyed.
  FakeBundle bundle;
  music_tests::ServedMusic served;
  const std::string song = wav_bytes("1.5");
};

// Runs the same upload through four setups and checks which audio the analysis chose, then checks
// that an analysis with no findings leaves the track's values alone.
TEST_F(ReferenceAndMelody, AnalysisHearsAudibleVocalsAndFallsBackToTheWholeSong) {
  struct Case {
    std::string label;
    double vocals_db;
    std::vector<std::string> missing_envs;
    std::string source;
    size_t notes;
  };
  // The two levels lie on either side of the audibility limit: -20 dB counts as singing, -77 dB as
  // silence. Missing separation or tagging degrades the answer instead of failing the request, so
  // these cases expect status 200 too.
  const std::vector<Case> cases = {
      {"sung, vocals at -20 dB", -20, {}, "vocals", 3},
      {"instrumental, vocals at -77 dB", -77, {}, "full_mix", 0},
      {"no separation", -20, {"stemsep"}, "full_mix", 0},
      {"no tagging", -20, {"genretag"}, "vocals", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Writes the track afresh for each case, so "synthwave" or 96 bpm from the previous pass can't
    // satisfy the checks. The old melody_render_path is planted to show that a new analysis drops
    // it.
    add_track("r", {{"genre", "folk"}, {"mood", "quiet"}, {"bpm", 70},
                    {"reference_analysis", {{"melody_render_path", "/old.wav"}}}});
    for (const auto& env : c.missing_envs) bundle.remove_env(env);
    bundle.control("stem_separation_runner", {{"vocals_db", c.vocals_db}});
    auto answer = served.upload("/api/music/r/reference", song);
    // Put back before the ASSERT, so the next case starts with every environment present.
    for (const auto& env : c.missing_envs) bundle.add_env(env);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json a = answer.body["analysis"];
    const json track = answer.body["track"];
    // The answer and the track carry the same analysis, so a client need not fetch the track
    // again.
    EXPECT_EQ(track["reference_analysis"], a);
    EXPECT_EQ(a["source"], c.source);
    EXPECT_EQ(a["detected_notes"].size(), c.notes);
    // A stored render belongs to the melody of the earlier reference, so it must not survive a new
    // one.
    EXPECT_FALSE(a.contains("melody_render_path"));
    const fs::path saved = music::MUSIC_DIR() / "r-reference-source.audio";
    EXPECT_EQ(a["audio_path"], saved.string());
    // Compared byte for byte: the upload is kept as sent, without conversion, which is why its
    // name ends in .audio and not in a format.
    EXPECT_EQ(reference_melody_slurp(saved), song);
    // Key and tempo are expected in all four cases, with or without separation and tagging. The 70
    // bpm written above must give way to 96.
    EXPECT_EQ(track["key"], "A");
    EXPECT_EQ(track["key_mode"], "minor");
    EXPECT_EQ(track["bpm"], 96);
    if (c.source == "vocals") {
      EXPECT_DOUBLE_EQ(a["duration"].get<double>(), 1.0);  // the stem's length, not the song's
      EXPECT_TRUE(a["vocals_audio_path"].get<std::string>().ends_with("/vocals.wav"));
      // With audible vocals the melody guide is a file of its own. In the fallback below, the
      // saved upload itself serves as the melody audio.
      EXPECT_EQ(a["melody_audio_path"], (music::MUSIC_DIR() / "r-melody-guide.wav").string());
      EXPECT_TRUE(fs::exists(a["melody_audio_path"].get<std::string>()));
    } else {
      EXPECT_DOUBLE_EQ(a["duration"].get<double>(), 1.5);
      EXPECT_EQ(a["vocals_audio_path"], nullptr);
      EXPECT_EQ(a["melody_audio_path"], saved.string());
    }
    // Without the tagger the track keeps its own "folk" and "quiet", and the analysis records the
    // tagger's empty result instead of leaving the field out.
    const bool tagged = c.missing_envs != std::vector<std::string>{"genretag"};
    EXPECT_EQ(track["genre"], tagged ? "synthwave" : "folk");
    EXPECT_EQ(track["mood"], tagged ? "uplifting" : "quiet");
    if (!tagged) EXPECT_EQ(a["genre_tagging"], music::genre_tagging::EMPTY_RESULT());
  }

  // An analysis without a key or tempo leaves them.
  bundle.control("reference_analysis_runner", {{"result", {{"key", nullptr}, {"bpm", 0}, {"duration", 1}}}});
  // A null key and a tempo of 0 mean that nothing was detected. The A and 96 expected next were
  // left by the last case of the loop.
  auto kept = served.upload("/api/music/r/reference", song);
  EXPECT_EQ(kept.body["track"]["key"], "A");
  EXPECT_EQ(kept.body["track"]["bpm"], 96);
}

// Sends requests that are wrong in one or more ways, so the answer shows which check comes first.
TEST_F(ReferenceAndMelody, RouteChecksInTheirOrder) {
  add_track("r");
  // The form has a file but no "audio" field, which is a malformed request (422). An "audio" field
  // with no bytes gets the route's own 400.
  EXPECT_EQ(served.upload("/api/music/r/reference", song, "other").status, 422);
  auto empty = served.upload("/api/music/r/reference", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["detail"], "Empty audio upload");
  // The empty upload is refused before anything is saved.
  EXPECT_FALSE(fs::exists(music::MUSIC_DIR() / "r-reference-source.audio"));
  EXPECT_EQ(served.upload("/api/music/gone/reference", song).body["detail"], "Music track 'gone' not found");
  // Both the track and the audio are wrong here, and the answer is about the audio: the bytes are
  // checked before the track is looked up.
  EXPECT_EQ(served.upload("/api/music/gone/import-stems", "").body["detail"], "Empty audio upload");

  bundle.remove_env("stemsep");
  // Both routes deliver stems, so a missing separator is a 503 here, whereas /reference carries on
  // with the full mix.
  for (const char* path : {"/api/music/r/reference/stems-preview", "/api/music/r/import-stems"}) {
    auto a = served.upload(path, song);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["detail"], "Stem separation requires the 'stemsep' conda env (demucs)");
  }
  bundle.add_env("stemsep");
  // The environment exists but its runner fails: that is a 500, with the runner's stderr as the
  // detail.
  bundle.control("stem_separation_runner", {{"exit", 1}, {"stderr", "demucs crashed"}});
  auto failed = served.upload("/api/music/r/reference/stems-preview", song);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["detail"], "demucs crashed");
  bundle.control("stem_separation_runner", {});

  // Separation works again at this point, so the 503 comes from the analysis environment, which
  // /reference can't do without.
  bundle.remove_env("videopost");
  auto no_env = served.upload("/api/music/r/reference", song);
  EXPECT_EQ(no_env.status, 503);
  EXPECT_EQ(no_env.body["detail"], "Reference analysis requires the 'videopost' conda env (librosa)");
  bundle.add_env("videopost");
}

// Follows one track through preview, commit and import. The steps build on each other: the commit
// needs the preview's id, and the import must keep the lane the track already had.
TEST_F(ReferenceAndMelody, PreviewCommitAndImport) {
  add_track("p", {{"stems", json::array({{{"id", "own"}, {"type", "pad"}}})}});
  auto preview = served.upload("/api/music/p/reference/stems-preview", song);
  ASSERT_EQ(preview.status, 200);
  const std::string id = preview.body["preview_id"];
  // The id becomes part of a folder name, so its shape is pinned to eight lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}")));
  ASSERT_EQ(preview.body["stems"].size(), 4u);
  EXPECT_TRUE(fs::is_directory(music::MUSIC_DIR() / ("p-refpreview-" + id)));

  struct Case {
    json body;
    int status;
    std::string detail;
  };
  // An absent and an empty id get the same answer. "../../x" would lead out of the music folder if
  // joined to a path, and it is refused just like a well-formed id that doesn't exist. Unknown
  // names and the number 3 in `include` match nothing, and leaving `include` out selects no stems
  // rather than all of them.
  const std::vector<Case> refused = {
      {json::object(), 400, "preview_id is required"},
      {{{"preview_id", ""}}, 400, "preview_id is required"},
      {{{"preview_id", "../../x"}, {"include", {"vocals"}}}, 400, "Unknown preview_id: ../../x"},
      {{{"preview_id", "0000abcd"}, {"include", {"vocals"}}}, 400, "Unknown preview_id: 0000abcd"},
      {{{"preview_id", id}, {"include", {"piano", "voice", 3}}}, 400,
       "No matching stem files found for the given include list"},
      {{{"preview_id", id}}, 400, "No matching stem files found for the given include list"},
  };
  // None of these refusals may use up the preview, since the commit below relies on the same id.
  for (const auto& c : refused) {
    auto a = served.post("/api/music/p/reference/stems-commit", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["detail"], c.detail) << c.body;
  }
  EXPECT_EQ(served.post("/api/music/gone/reference/stems-commit", {{"preview_id", id}}).status, 404);

  auto committed = served.post("/api/music/p/reference/stems-commit", {{"preview_id", id}, {"include", {"vocals"}}});
  ASSERT_EQ(committed.status, 200) << committed.body;
  const fs::path mix = music::MUSIC_DIR() / "p-refmix.wav";
  EXPECT_TRUE(fs::exists(mix));
  // The mix of the chosen stems becomes the track's reference, byte for byte. The existence check
  // above keeps two unreadable files from passing as equal.
  EXPECT_EQ(reference_melody_slurp(music::MUSIC_DIR() / "p-reference-source.audio"), reference_melody_slurp(mix));
  EXPECT_EQ(committed.body["analysis"]["audio_path"], (music::MUSIC_DIR() / "p-reference-source.audio").string());

  auto imported = served.upload("/api/music/p/import-stems", song);
  ASSERT_EQ(imported.status, 200);
  ASSERT_EQ(imported.body["imported"].size(), 4u);
  const json lanes = imported.body["stems"];
  // The four imported lanes are added after the one the track already had, giving five.
  ASSERT_EQ(lanes.size(), 5u);
  EXPECT_EQ(lanes[0]["id"], "own");
  EXPECT_EQ(lanes[1]["name"], "Imported drums");
  EXPECT_EQ(lanes[1]["volume_db"], -12);
  // This matches the 2.0 s that add_track gives the track, not the 1.5 s of the upload.
  EXPECT_EQ(lanes[1]["duration"], 2.0);
  EXPECT_TRUE(std::regex_match(lanes[1]["id"].get<std::string>(), std::regex("imported_drums_[0-9a-f]{8}")));
  EXPECT_TRUE(fs::exists(lanes[4]["file_path"].get<std::string>()));
  // The stored lanes equal those in the answer, ids included.
  EXPECT_EQ(music::_read("p")["stems"], lanes);
}

// The cases fit a split at pitch 60: all notes below it give low-to-mid, all from 60 up give
// mid-to-high, and a range across it gives mid. An average would not fit, as 55 and 64 average
// 59.5 and read "mid" while a single 59.9 reads "low-to-mid". Notes without a pitch, or no notes,
// give "".
TEST(MelodyRegister, WordsFollowThePitchRange) {
  auto notes = [](std::vector<double> pitches) {
    json out = json::array();
    for (double p : pitches) out.push_back({{"pitch", p}});
    return out;
  };
  EXPECT_EQ(api::music::_melody_pitch_range_descriptor(notes({48, 52, 57})), "low-to-mid register");
  EXPECT_EQ(api::music::_melody_pitch_range_descriptor(notes({60, 64, 72})), "mid-to-high register");
  EXPECT_EQ(api::music::_melody_pitch_range_descriptor(notes({55, 64})), "mid register");
  EXPECT_EQ(api::music::_melody_pitch_range_descriptor(notes({59.9})), "low-to-mid register");
  EXPECT_EQ(api::music::_melody_pitch_range_descriptor(json::array({{{"start", 0}}})), "");
  EXPECT_EQ(api::music::_melody_pitch_range_descriptor(json::array()), "");
}

// Adds tracks that already have a finished analysis, so the melody routes can be tested without an
// upload first.
class MelodyTools : public ReferenceAndMelody {
 protected:
  // A track whose reference detected notes in audible vocals.
  json add_reference_track(const std::string& id, json fields = json::object()) {
    // Both pitches lie below 60, which is where the "low-to-mid register" in the backing prompt
    // comes from. One note carries an extra "conf" field, which must not reach an instrument
    // track.
    const json notes = json::array({{{"pitch", 48}, {"start", 0.0}, {"duration", 0.5}, {"velocity", 100}, {"conf", 1}},
                                    {{"pitch", 57}, {"start", 0.5}, {"duration", 0.5}, {"velocity", 90}}});
    // Replaces any analysis the caller passed. The three paths name real files inside the library,
    // because the routes ignore audio outside it.
    fields["reference_analysis"] = {{"detected_notes", notes},
                                    {"duration", 1.0},
                                    {"audio_path", library_wav(id + "-reference-source.audio").string()},
                                    {"vocals_audio_path", library_wav(id + "-vocals.wav").string()},
                                    {"melody_audio_path", library_wav(id + "-melody-guide.wav").string()}};
    return add_track(id, fields);
  }
};

// Turns notes into instrument tracks from three sources, then checks the failures. The failures
// come last because they alter the runner and remove its environment.
TEST_F(MelodyTools, NoteTracksFromTheReferenceAStemAndARecording) {
  auto none = served.post("/api/music/x/generate-melody-track");
  EXPECT_EQ(none.status, 404);
  add_track("x");
  auto no_notes = served.post("/api/music/x/generate-melody-track");
  EXPECT_EQ(no_notes.status, 400);
  EXPECT_EQ(no_notes.body["detail"], "No detected notes available — upload a reference via /reference first");

  // s1 has no name, so its track is named after the type. s2 has a name, which takes precedence.
  // s3 points outside the library and counts as a stem without audio.
  add_reference_track("m", {{"stems", json::array({{{"id", "s1"}, {"type", "bass"}, {"file_path", library_wav("m-stem.wav").string()}},
                                                   {{"id", "s2"}, {"type", "lead"}, {"name", "Hook"}, {"file_path", library_wav("m-stem2.wav").string()}},
                                                   {{"id", "s3"}, {"type", "pad"}, {"file_path", "/etc/passwd"}}})}});
  auto made = served.post("/api/music/m/generate-melody-track?instrument=dexed");
  ASSERT_EQ(made.status, 200);
  const json t = made.body["instrument_track"];
  EXPECT_EQ(t["instrument"], "dexed");
  EXPECT_EQ(t["name"], "Melody (from reference)");
  EXPECT_EQ(t["volume_db"], -6);
  ASSERT_EQ(t["notes"].size(), 2u);
  // Notes are cut down to the fields an instrument track uses and given ids of their own.
  EXPECT_FALSE(t["notes"][0].contains("conf"));
  EXPECT_TRUE(std::regex_match(t["notes"][0]["id"].get<std::string>(), std::regex("n_[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(t["id"].get<std::string>(), std::regex("melody_[0-9a-f]{8}")));

  auto from_stem = served.post("/api/music/m/stems/s1/extract-midi");
  ASSERT_EQ(from_stem.status, 200) << from_stem.body;
  EXPECT_EQ(from_stem.body["instrument_track"]["name"], "bass (extracted)");
  EXPECT_EQ(from_stem.body["instrument_track"]["instrument"], "piano");
  // The extracted track joins the melody track made above rather than replacing it.
  EXPECT_EQ(from_stem.body["instrument_tracks"].size(), 2u);
  EXPECT_EQ(served.post("/api/music/m/stems/s2/extract-midi").body["instrument_track"]["name"], "Hook (extracted)");
  EXPECT_EQ(served.post("/api/music/m/stems/zz/extract-midi").body["detail"], "Stem not found");
  EXPECT_EQ(served.post("/api/music/m/stems/s3/extract-midi").body["detail"],
            "Stem has no rendered audio to extract MIDI from");

  // This route works on the upload alone, without a track, and reports the 1.5 s of the recording.
  auto notes = served.upload("/api/music/voice-to-instrument", song);
  ASSERT_EQ(notes.status, 200);
  EXPECT_EQ(notes.body["duration"], 1.5);
  EXPECT_EQ(served.upload("/api/music/voice-to-instrument", "").body["detail"], "Empty audio upload");
  bundle.control("pitch_to_midi_runner", {{"exit", 1}, {"stderr", "no pitch"}});
  auto failed = served.upload("/api/music/voice-to-instrument", song);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["detail"], "no pitch");
  // The runner is still set to fail with "no pitch", yet the answers name the environment, so that
  // check comes before the runner is started.
  bundle.remove_env("videopost");
  EXPECT_EQ(served.upload("/api/music/voice-to-instrument", song).body["detail"],
            "Voice-to-instrument requires the 'videopost' conda env (librosa)");
  EXPECT_EQ(served.post("/api/music/m/stems/s1/extract-midi").body["detail"],
            "MIDI extraction requires the 'videopost' conda env (librosa)");
}

// Renders the melody, then removes the possible originals for the similarity score one by one to
// show the order in which they are tried.
TEST_F(MelodyTools, RenderAndSimilarity) {
  add_reference_track("m");
  auto rendered = served.post("/api/music/m/render-melody-audio");
  ASSERT_EQ(rendered.status, 200) << rendered.body;
  const std::string path = (music::MUSIC_DIR() / "m-melody-render.wav").string();
  EXPECT_EQ(rendered.body, (json{{"track_id", "m"}, {"melody_render_path", path}}));
  EXPECT_EQ(music::_read("m")["reference_analysis"]["melody_render_path"], path);
  EXPECT_EQ(bundle.flag("instrument_render_runner", "--instrument"), "piano");
  // The length comes from the reference's 1.0 s, not from the track's 2.0 s.
  EXPECT_EQ(bundle.flag("instrument_render_runner", "--duration"), "1.0");

  auto no_audio = served.get("/api/music/m/melody-similarity");
  EXPECT_EQ(no_audio.status, 400);
  EXPECT_EQ(no_audio.body["detail"], "Track has no generated audio yet");
  // Similarity compares the reference with the track's generated audio, so the track needs a file
  // before a score is possible.
  music::update_track("m", [&](json& r) { r["file_path"] = library_wav("m-draft.wav").string(); });
  auto score = served.get("/api/music/m/melody-similarity");
  EXPECT_EQ(score.body, (json{{"similarity", 0.73}}));
  // The separated vocals are preferred as the original. Once they are erased below, the saved
  // upload takes their place.
  EXPECT_EQ(bundle.flag("melody_similarity_runner", "--original"), (music::MUSIC_DIR() / "m-vocals.wav").string());
  music::update_track("m", [&](json& r) { r["reference_analysis"].erase("vocals_audio_path"); });
  served.get("/api/music/m/melody-similarity");
  EXPECT_EQ(bundle.flag("melody_similarity_runner", "--original"),
            (music::MUSIC_DIR() / "m-reference-source.audio").string());
  // A path outside the library counts as no audio, and with the vocals gone too there is nothing
  // left to compare with.
  music::update_track("m", [&](json& r) { r["reference_analysis"]["audio_path"] = "/etc/hostname"; });
  EXPECT_EQ(served.get("/api/music/m/melody-similarity").body["detail"],
            "No reference audio available — upload one via /reference first");

  bundle.remove_env("synthrender");
  auto no_env = served.post("/api/music/m/render-melody-audio?instrument=dexed");
  EXPECT_EQ(no_env.status, 503);
  EXPECT_EQ(no_env.body["detail"], "Instrument rendering requires the 'synthrender' conda env");
}

// Checks what MusicGen is given when a melody guides the take, first with a full reference and
// then with just an upload.
TEST_F(MelodyTools, MelodyConditionedTake) {
  add_reference_track("g", {{"lock_seed", true}, {"seed", 42}, {"file_path", library_wav("g-draft.wav").string()}});
  ASSERT_EQ(served.post("/api/music/g/generate-melody").status, 202);
  // The route answers 202 before the work is done, so the track and the runner's arguments can be
  // read once the jobs are idle.
  ASSERT_TRUE(served.jobs().wait_idle(std::chrono::seconds(30)));
  json t = music::_read("g");
  EXPECT_EQ(t["status"], "ready");
  // With lock_seed set, the stored seed goes to the runner unchanged and stays on the track.
  EXPECT_EQ(t["seed"], 42);
  EXPECT_EQ(bundle.flag("musicgen_runner", "--seed"), "42");
  EXPECT_EQ(bundle.flag("musicgen_runner", "--melody-audio"), (music::MUSIC_DIR() / "g-melody-guide.wav").string());
  EXPECT_EQ(bundle.flag("musicgen_runner", "--model"), "facebook/musicgen-stereo-melody");
  EXPECT_EQ(bundle.flag("musicgen_runner", "--prompt"),
            "warm synth. Instrumental only, no vocals, no singing, no humming, no lyrics, no human voice");
  ASSERT_EQ(t["versions"].size(), 1u);  // the replaced draft is kept
  EXPECT_EQ(t["versions"][0]["source"], "generate");

  // Only the saved upload: that is the melody.
  add_track("u", {{"reference_analysis", {{"audio_path", library_wav("u-reference-source.audio").string()}}}});
  ASSERT_EQ(served.post("/api/music/u/generate-melody").status, 202);
  ASSERT_TRUE(served.jobs().wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(bundle.flag("musicgen_runner", "--melody-audio"), (music::MUSIC_DIR() / "u-reference-source.audio").string());
  // No seed was given here, so one is chosen and recorded, which lets the take be repeated.
  EXPECT_NE(music::_read("u")["seed"], nullptr);

  add_track("none");
  auto refused = served.post("/api/music/none/generate-melody");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "No reference audio available — upload one via /reference first");
  // The refusal comes before a job is queued, so the track's status hasn't moved.
  EXPECT_EQ(music::_read("none")["status"], "idle");
}

TEST(MelodyMix, MeetsItsLoudnessAndTruePeakAt48k) {
  e2e::TempDir dir;
  auto make = [&](const std::string& name, const std::string& source) {
    const fs::path path = dir.path() / name;
    auto r = base::run_process({.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, path.string()}},
                               std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return path;
  };
  // A plucked melody (a note struck every half second) over a soft noise bed.
  const fs::path melody =
      make("melody.wav", "aevalsrc='0.9*sin(2*PI*660*t)*exp(-12*mod(t,0.5))+0.01*sin(2*PI*330*t)':s=44100:d=6");
  const fs::path backing = make("backing.wav", "anoisesrc=color=brown:d=6:r=32000:a=0.05");
  const fs::path mix = dir.path() / "draft.wav";
  // The inputs have different rates, 44.1 and 32 kHz, so the 48 kHz checked at the end has to be
  // set by the mix itself.
  api::music::_mix_melody_and_backing(melody, backing, mix);
  const auto reading = server::music_mastering::measure_loudness(mix);
  // Both readings are optional and must be present before they are dereferenced below.
  ASSERT_TRUE(reading.integrated && reading.true_peak);
  EXPECT_NEAR(*reading.integrated, -18.0, 0.5);
  EXPECT_LE(*reading.true_peak, -3.0);
  // stderr is kept apart so that a warning from ffprobe can't get into the exact text compared
  // below.
  auto probe = base::run_process({.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels",
                                           "-of", "default=nw=1:nk=1", mix.string()},
                                  .merge_stderr = false});
  EXPECT_EQ(probe.output, "48000\n2\n");
}

// Covers the whole job of rendering the melody, generating a backing and mixing them, then its
// failures, which reach the track because the request was already answered.
TEST_F(MelodyTools, MelodyOverABackingTrack) {
  add_reference_track("b", {{"status", "generating"}});
  auto busy = served.post("/api/music/b/generate-melody-mix");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["detail"], "Already generating");

  // A track that is being mastered may start a melody mix, while one that is generating is
  // refused.
  music::update_track("b", [](json& r) { r["status"] = "mastering"; });
  ASSERT_EQ(served.post("/api/music/b/generate-melody-mix?instrument=guitar").status, 202);
  ASSERT_TRUE(served.jobs().wait_idle(std::chrono::seconds(60)));
  json t = music::_read("b");
  ASSERT_EQ(t["status"], "ready") << t["error"];
  const fs::path draft = music::MUSIC_DIR() / "b-draft.wav";
  EXPECT_EQ(t["file_path"], draft.string());
  EXPECT_TRUE(fs::exists(draft));
  EXPECT_EQ(t["reference_analysis"]["melody_render_path"], (music::MUSIC_DIR() / "b-melody-render.wav").string());
  EXPECT_EQ(bundle.flag("instrument_render_runner", "--instrument"), "guitar");
  // The backing gets a file of its own. The draft is written from the finished mix.
  EXPECT_EQ(bundle.flag("musicgen_runner", "--output"), (music::MUSIC_DIR() / "b-backing.wav").string());
  EXPECT_EQ(bundle.flag("musicgen_runner", "--prompt"),
            "warm synth. Instrumental backing track, no lead melody or vocals, leave space in the low-to-mid "
            "register for a separate melody line");
  // The backing is as long as the 1.0 s reference, so it matches the rendered melody and not the
  // track's 2.0 s.
  EXPECT_EQ(bundle.flag("musicgen_runner", "--duration"), "1.0");

  // A backing runner that writes nothing: the track's error, the draft untouched.
  const std::string before = reference_melody_slurp(draft);
  // The backing left by the first run would otherwise pass for the output of a runner that wrote
  // nothing.
  fs::remove(music::MUSIC_DIR() / "b-backing.wav");
  bundle.control("musicgen_runner", {{"no_output", true}});
  ASSERT_EQ(served.post("/api/music/b/generate-melody-mix").status, 202);
  ASSERT_TRUE(served.jobs().wait_idle(std::chrono::seconds(60)));
  t = music::_read("b");
  EXPECT_EQ(t["status"], "error");
  EXPECT_EQ(t["error"], "musicgen_runner exited 0 and did not write " + (music::MUSIC_DIR() / "b-backing.wav").string());
  EXPECT_EQ(reference_melody_slurp(draft), before);

  add_track("e");
  EXPECT_EQ(served.post("/api/music/e/generate-melody-mix").body["detail"],
            "No detected notes available — upload a reference via /reference first");
  bundle.remove_env("synthrender");
  add_reference_track("s");
  // Unlike /render-melody-audio, which answers 503, this route accepts the request and puts the
  // missing environment on the track. MusicGen is still set to write nothing, yet the error names
  // the synth.
  ASSERT_EQ(served.post("/api/music/s/generate-melody-mix").status, 202);
  ASSERT_TRUE(served.jobs().wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(music::_read("s")["error"], "synthrender conda env not found - cannot render melody instrument");
}

}  // namespace
