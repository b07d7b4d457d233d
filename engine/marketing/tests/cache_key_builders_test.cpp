// The key builders of scenes, speech, music, effects, assembly and the
// whole-project passes, over a real engine database, catalogue and files, with
// the avatar-engine stand-in answering pronunciations.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "marketing/assembly_keys.h"
#include "marketing/assets.h"
#include "marketing/avatar_inputs.h"
#include "marketing/effect_keys.h"
#include "marketing/effects_composite.h"
#include "domain/rendering/cache_keys.h"
#include "marketing/scene_keys.h"
#include "peer_standin.h"
#include "pellowin_core/catalog.h"
#include "pipeline_store.h"
#include "server/connections/registry.h"
#include "server/projects.h"

namespace marketing {
namespace {

using namespace pipeline_test;
namespace rk = domain::rendering;

// One catalogue of two voices, two faces, a photo and a video source, with
// real files, and the avatar stand-in as the engine. Shared by every test.
class KeysEnv {
 public:
  // The static local is built at the first call and kept until the program ends, so the catalogue
  // and the peer are set up once. A test that changes shared state, such as a scripted peer
  // answer, has to put it back.
  static KeysEnv& get() {
    static KeysEnv env;
    return env;
  }
  fs::path dir;
  // Owned here because the registered base URL points at this peer: it has to stay up for as long
  // as tests build keys.
  std::unique_ptr<e2e::PeerStandin> peer;

 private:
  KeysEnv() {
    dir = data_root() / "keys-catalog";
    auto file = [&](const std::string& name, const std::string& content) {
      return write_file(dir / name, content).string();
    };
    // Starting from the default catalogue keeps the entries that are not replaced below.
    json catalog = pellowin_core::default_catalog();
    // Only "cal" carries its own speech settings. That contrast lets a test tell a voice's speed
    // of 1.2 from the general setting, which "ava" falls back to.
    catalog["voices"] = {{"ava", {{"checkpoint", file("ava.pt", "ava")}, {"ref_audio", file("ava.wav", "ra")}}},
                         {"ben", {{"checkpoint", file("ben.pt", "ben")}, {"ref_audio", file("ben.wav", "rb")}}},
                         {"cal", {{"checkpoint", file("cal.pt", "cal")}, {"ref_audio", file("cal.wav", "rc")},
                                  {"settings", {{"speed", 1.2}, {"nfe_steps", 16}}}}}};
    catalog["faces"] = {{"f1", {{"unet", file("f1.pth", "u1")}}},
                        {"f2", {{"unet", file("f2.pth", "u2")}, {"settings", {{"parsing_mode", "raw"}}}}}};
    catalog["sources"] = {{"photo", {{"path", file("p.png", "png")}, {"type", "photo"}}},
                          {"video", {{"path", file("v.mp4", "mp4")}, {"type", "video"}}}};
    // These defaults decide what a scene without its own choice gets: face f1 and source photo, as
    // the effective-input test expects.
    catalog["defaults"] = {{"voice", "ava"}, {"face", "f1"}, {"source", "photo"}};
    auto db = server::get_db();
    // The database has to be initialised before the catalogue can be saved into it.
    server::init_db(db);
    pellowin_core::save_catalog(catalog, db);
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    peer = std::make_unique<e2e::PeerStandin>(options);
    server::connections::set_base_url("pellowin", peer->url());
  }
};

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    env = &KeysEnv::get();
    // The pronunciation cache outlives a single test, so a respelling left by an earlier one could
    // otherwise answer here.
    clear_pronunciation_cache();
    // The folder is named after the running test, so tests do not see each other's files. It is
    // wiped first because a leftover artifact or sidecar from an earlier run could make something
    // look current.
    work = data_root() / "keys-work" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(work);
    fs::create_directories(work);
  }
  KeysEnv* env = nullptr;
  fs::path work;
};

TalkingHeadScene head(const std::string& text = "Meet the team") {
  // Voice, face and speed stay unset, so the values come from the project arguments, the catalogue
  // or the settings until a test sets them.
  TalkingHeadScene s;
  s.id = "th";
  s.text = text;
  return s;
}

std::string message_of(const std::function<void()>& call) {
  // Returns an empty text when nothing is thrown, so comparing with an expected message also fails
  // if the call unexpectedly succeeds.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- Speech and talking heads ------------------------------------------------

TEST_F(Keys, FaceAndSourceChangeOnlyTheTalkingHeadKeyWhileSpeechFieldsChangeBoth) {
  const auto base = head();
  // The base uses a video source because the face counts only there; with a photo the "face" row
  // below would leave the key unchanged.
  const auto th0 = _talking_head_cache_key(base, "ava", "video");
  const auto au0 = _audio_cache_key(base, "ava");
  struct Row {
    const char* what;
    // An edit gets the scene, the project voice and the project source by reference, so one table
    // covers changes at the scene and at the project level.
    std::function<void(TalkingHeadScene&, std::optional<std::string>&, std::optional<std::string>&)> edit;
    bool audio_changes;
  };
  const std::vector<Row> rows = {
      {"face", [](auto& s, auto&, auto&) { s.face = "f2"; }, false},
      {"project source", [](auto&, auto&, auto& src) { src = "photo"; }, false},
      {"text", [](auto& s, auto&, auto&) { s.text = "Meet the crew"; }, true},
      {"voice", [](auto& s, auto&, auto&) { s.voice = "ben"; }, true},
      {"project voice", [](auto&, auto& v, auto&) { v = "ben"; }, true},
      {"speed", [](auto& s, auto&, auto&) { s.speed = 0.9; }, true},
  };
  for (const auto& row : rows) {
    // Scene, voice and source are rebuilt for every row, so a difference comes from that row's
    // edit alone and edits do not pile up.
    auto scene = base;
    std::optional<std::string> voice = "ava", source = "video";
    row.edit(scene, voice, source);
    EXPECT_NE(_talking_head_cache_key(scene, voice, source), th0) << row.what;
    // Comparing the inequality with the flag checks both directions: a new face must leave the
    // speech key alone, and a new text must change it.
    EXPECT_EQ(_audio_cache_key(scene, voice) != au0, row.audio_changes) << row.what;
  }
}

TEST_F(Keys, APhotoSourceKeysNoFace) {
  // Lip-sync runs only over a video source; a photo is animated without it.
  auto scene = head();
  const auto f1 = _talking_head_cache_key(scene, "ava", "photo");
  scene.face = "f2";
  EXPECT_EQ(_talking_head_cache_key(scene, "ava", "photo"), f1);
}

TEST_F(Keys, SpeechTextIsRespelledForTheVoiceSoADictionaryEditInvalidatesBoth) {
  auto scene = head("Quorvane makes GIF videos");
  // The expected text is the respelled one, so the key signs what is actually spoken and not what
  // was typed.
  EXPECT_EQ(_audio_cache_inputs(scene, "ava")["text"], "Kwor-vane makes jif videos");
  const auto au = _audio_cache_key(scene, "ava");
  const auto th = _talking_head_cache_key(scene, "ava", "photo");
  // Within the cache's lifetime the engine is asked once per text and voice.
  env->peer->reset_requests();
  for (int i = 0; i < 3; ++i) _audio_cache_key(scene, "ava");
  EXPECT_EQ(env->peer->requests().size(), 0u);

  // The new answer shows only after the cache is cleared; until then the earlier respelling would
  // still be used. Scene and voice stay as they were, so the changed keys can come only from the
  // pronunciation.
  env->peer->script("/pronunciations/apply", {{"json", {{"text", "Kwor-vayne makes jif videos"}}}});
  clear_pronunciation_cache();
  EXPECT_NE(_audio_cache_key(scene, "ava"), au);
  EXPECT_NE(_talking_head_cache_key(scene, "ava", "photo"), th);
  env->peer->script("/pronunciations/apply", {{"pass", true}});
  clear_pronunciation_cache();
  EXPECT_EQ(_audio_cache_key(scene, "ava"), au);
}

TEST_F(Keys, VoiceOverSpeechIsTheTrimmedClipSpokenAndAnOlderAudioClaimStillMatches) {
  EffectClip clip;
  clip.id = "vo";
  clip.kind = "voiceover";
  clip.text = "  Hello there \n";
  // Two keys come back: the current one and the form that matches a talking head's speech key for
  // the same words. Blanks around the text are cut first, so "  Hello there \n" and "Hello there"
  // agree.
  auto [key, legacy] = _voiceover_audio_cache_keys(clip, "ava");
  EXPECT_NE(key, legacy);
  EXPECT_EQ(legacy, _audio_cache_key(head("Hello there"), "ava"));
  // The clip's own voice takes precedence over the project's "ava", so the key changes although
  // the argument does not.
  clip.voice = "ben";
  EXPECT_NE(_voiceover_audio_cache_key(clip, "ava"), key);

  // An older claim over complete speech and carrier: the clip is current.
  clip.voice.reset();
  clip.duration = 2.5;
  const fs::path dir = work / "voiceovers" / "vo";
  // The speech file is written before the carrier key is built, because that key takes the file as
  // an input.
  write_file(dir / "audio.wav", "speech");
  write_file(dir / "transparent.mov", "carrier");
  rk::write_sidecar_key(dir / ".audio_cache_key", legacy);
  // The carrier is tied to the frame size. Claimed for 1920x1080, it passes that query and fails
  // for 1080x1920, although the speech claim is still good.
  rk::write_sidecar_key(dir / ".carrier_cache_key", _voiceover_carrier_cache_key(clip, dir / "audio.wav", "1920x1080"));
  EXPECT_TRUE(_effect_artifact_is_current_for_composite(clip, work, "1920x1080", std::nullopt, "ava", std::nullopt));
  EXPECT_FALSE(_effect_artifact_is_current_for_composite(clip, work, "1080x1920", std::nullopt, "ava", std::nullopt));
  // A claim equal to neither the current nor the older key makes the clip stale, even with both
  // files present and the carrier claim intact.
  rk::write_sidecar_key(dir / ".audio_cache_key", "other");
  EXPECT_FALSE(_effect_artifact_is_current_for_composite(clip, work, "1920x1080", std::nullopt, "ava", std::nullopt));
}

TEST_F(Keys, VoiceSelectionsAreNormalisedAndSpeechSettingsTakenInOrder) {
  // A description in brackets after the name is dropped together with the blanks around it, so "
  // voice-a  (x)" becomes "voice-a". When nothing would remain, as with "(x)", the text is kept
  // whole. An empty selection stays empty and an absent one stays absent.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> selections = {
      {"voice-a", "voice-a"},
      {"  voice-a  (x)", "voice-a"},
      {"narrator-02 (Warm, British female) \u2014 locked for spring", "narrator-02"},
      {"(x)", "(x)"},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [in, out] : selections) EXPECT_EQ(_normalize_voice_selection(in), out) << in.value_or("<none>");

  auto scene = head();
  EXPECT_EQ(_resolve_voice_for_pellowin_engine("ben (Warm)").name, "ben");
  // "ava" has no settings of its own and the scene sets no speed, so speed, step count and device
  // all fall through to the stored settings.
  auto project = _resolve_effective_avatar_inputs(scene, "ava", std::nullopt);
  EXPECT_DOUBLE_EQ(project.tts_speed, 1.1);  // the settings' speed
  EXPECT_EQ(project.tts_nfe, 32);
  EXPECT_EQ(project.tts_device, "cuda");
  // Face and source are worked out only when the last argument asks for the visual inputs, as the
  // call further down does; speech alone leaves the face out.
  EXPECT_FALSE(project.face.has_value());
  auto voiced = _resolve_effective_avatar_inputs(scene, "cal", std::nullopt);
  EXPECT_DOUBLE_EQ(voiced.tts_speed, 1.2);  // the voice's own speed
  EXPECT_EQ(voiced.tts_nfe, 16);
  // The scene's speed is the strongest: 0.9 here beats the voice's 1.2, which in turn beat the
  // settings' 1.1.
  scene.speed = 0.9;
  EXPECT_DOUBLE_EQ(_resolve_effective_avatar_inputs(scene, "cal", std::nullopt).tts_speed, 0.9);
  auto visual = _resolve_effective_avatar_inputs(scene, "cal", std::nullopt, true);
  // Neither the scene nor the project names a face or source, so the catalogue's defaults fill
  // both.
  EXPECT_EQ(visual.face->name, "f1");
  EXPECT_EQ(visual.source->name, "photo");
}

// ---- Scene keys --------------------------------------------------------------

DemoScene demo() {
  DemoScene d;
  // The choreography is an inline array, which the key builder requires; the caption, lower third
  // and exit frame are left at their defaults.
  d.id = "de";
  d.choreography = json::array({{{"action", "click"}, {"selector", "#go"}}});
  d.base_url = "http://127.0.0.1:3000";
  return d;
}

TEST_F(Keys, DemoKeyEntriesWrittenOnlyAwayFromTheirDefaults) {
  const auto base = _demo_cache_key(demo());
  auto zero = demo();
  // An explicit 0 must give the same key as a field left alone, so a scene that merely spells out
  // the default is not rendered again.
  zero.caption_start_frame = 0;
  EXPECT_EQ(_demo_cache_key(zero), base);
  auto twelve = demo();
  twelve.caption_start_frame = 12;
  EXPECT_NE(_demo_cache_key(twelve), base);
  // An exit frame counts only with a lower third.
  auto exit = demo();
  exit.lower_third_exit_frame = 40;
  EXPECT_EQ(_demo_cache_key(exit), base);
  exit.lower_third = LowerThird{"Ann"};
  // The copy keeps the lower third and drops only the exit frame, so the inequality below is due
  // to that frame and not to the lower third itself.
  auto with_lt = exit;
  with_lt.lower_third_exit_frame.reset();
  EXPECT_NE(_demo_cache_key(exit), _demo_cache_key(with_lt));
  // The caption accent and the resolution feed the render's props.
  EXPECT_EQ(_demo_cache_key(demo(), "#22d3ee", "1920x1080"), base);
  EXPECT_NE(_demo_cache_key(demo(), "#ff0000"), base);
  EXPECT_NE(_demo_cache_key(demo(), "#22d3ee", "1080x1920"), base);
}

TEST_F(Keys, DemoKeyFailsForFileBackedChoreographyAndFollowsItsCaptureDocument) {
  auto file_backed = demo();
  // A JSON text in place of the array marks the choreography as a file reference, which the key
  // builder refuses instead of signing the name.
  file_backed.choreography = json("choreo.json");
  EXPECT_EQ(message_of([&] { _demo_cache_key(file_backed); }),
            "Demo scene 'de' must store choreography inline in SQL; file-backed choreography is migration-only");

  auto db = server::get_db();
  // Two documents are stored so that an edit to the one the scene does not use can be told from an
  // edit to the one it does.
  db.execute("INSERT OR REPLACE INTO capture_documents (id, name, content, updated_at) VALUES (?,?,?,?)",
             {"doc_1", "d", "<p>a</p>", "t1"});
  db.execute("INSERT OR REPLACE INTO capture_documents (id, name, content, updated_at) VALUES (?,?,?,?)",
             {"doc_2", "d", "<p>x</p>", "t1"});
  auto scene = demo();
  // With the scene's own address cleared, the one inside the choreography object applies. Its
  // "?tab=2" is not part of the document name: the lookup must find doc_1.
  scene.base_url.reset();
  scene.choreography = json{{"base_url", "sql://capture-document/doc_1?tab=2"}, {"steps", json::array()}};
  const auto k = _demo_cache_key(scene);
  // Both updates leave updated_at at "t1", so the key has to follow the content of the document
  // and not its timestamp.
  db.execute("UPDATE capture_documents SET content=? WHERE id=?", {"<p>y</p>", "doc_2"});
  EXPECT_EQ(_demo_cache_key(scene), k);
  db.execute("UPDATE capture_documents SET content=? WHERE id=?", {"<p>b</p>", "doc_1"});
  EXPECT_NE(_demo_cache_key(scene), k);

  // The scene's address takes precedence over the one in the choreography: the error names
  // "missing", although doc_1 is still referenced there and exists.
  scene.base_url = "sql://capture-document/missing";
  EXPECT_EQ(message_of([&] { _demo_cache_key(scene); }), "No SQL capture document named 'missing'");
}

TEST_F(Keys, MediaCardAndClipKeysAreReadableTextsOfTheirSource) {
  MediaCardScene card;
  card.id = "mc";
  // With neither an asset id nor a path there is nothing to sign, so building the key fails
  // instead of giving one key to every empty card.
  EXPECT_EQ(message_of([&] { _media_card_cache_key(card, work); }),
            "media_card scene 'mc' has no media selected (neither asset_id nor path is set)");
  card.path = write_file(work / "intro.mp4", "v1").string();
  const auto text = _media_card_cache_key(card, work);
  // A search limited to position 0 is a starts-with test. Only the prefix is compared because what
  // follows describes the source file.
  EXPECT_EQ(text.rfind("{\"kind\": \"media_card\", \"v\": 2, \"src\": [", 0), 0u) << text;
  auto faded = card;
  // Changes one thing the card's key signs. The label and audio changed further down are not
  // signed, so editing those keeps the existing card.
  faded.fade_in = 0.5;
  EXPECT_NE(_media_card_cache_key(faded, work), text);
  auto relabelled = card;
  relabelled.label = "outro";
  relabelled.audio = "voice.wav";
  EXPECT_EQ(_media_card_cache_key(relabelled, work), text);

  ClipScene clip;
  clip.id = "k";
  clip.path = card.path;
  EXPECT_EQ(_clip_cache_key(clip, work).rfind("{\"kind\": \"clip\", \"v\": 2, \"src\": [", 0), 0u);
}

TEST_F(Keys, SceneRoutingCustomScenesCannotTellOtherRecordsFail) {
  MarketingScript script;
  script.output_resolution = "1920x1080";
  // An empty result means that no key can be given for a custom scene. That differs from the
  // failure for a chapter marker, which is not accepted as a scene at all.
  EXPECT_FALSE(_compute_cache_key_for_scene(CustomScene{"cu", "comp"}, script, work, work).has_value());
  BlankScene blank{"bl"};
  // Routing must pass the script's resolution on and otherwise give exactly the key of the direct
  // builder.
  EXPECT_EQ(_compute_cache_key_for_scene(blank, script, work, work), _blank_scene_cache_key(blank, "1920x1080"));
  EXPECT_EQ(message_of([&] { _compute_cache_key_for_scene(ChapterMarker{"ch"}, script, work, work); }),
            "Unknown scene type: ChapterMarker");

  CustomScene custom{"cu", "comp"};
  // Without a composition row the signature is an explicit null; the entry is still there.
  auto none = _custom_scene_provenance(custom, "1920x1080", std::nullopt);
  EXPECT_TRUE(none["composition_sig"].is_null());
  auto a = _custom_scene_provenance(custom, "1920x1080", json{{"name", "A"}, {"layers", json::array()}});
  // The same entries as in the first row, in another order, must give the same provenance; only a
  // changed value, the name "B", may alter it.
  auto b = _custom_scene_provenance(custom, "1920x1080", json{{"layers", json::array()}, {"name", "A"}});
  auto c = _custom_scene_provenance(custom, "1920x1080", json{{"layers", json::array()}, {"name", "B"}});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// ---- Music -------------------------------------------------------------------

TEST_F(Keys, MusicKeyNamesTheTakeLengthOnlyAwayFromEighteenSecondsAndTheSeedOnlyOnARoll) {
  AudioTrack track;
  track.id = "bed";
  track.mood = "calm";
  track.source = "generated";
  // Works on a copy of the track, so one call's end time does not carry over into the next.
  auto key_for = [&](double end, std::optional<int> seed = std::nullopt) {
    auto t = track;
    t.end_at = end;
    return _music_track_cache_key(t, {}, {}, seed);
  };
  // The expected key is built by hand from its entries, which pins the exact set: no duration and
  // no seed for an ordinary take.
  const auto ordinary = rk::_scene_cache_key(
      {{"kind", "music_track"}, {"id", "bed"}, {"mood", "calm"}, {"model", "facebook/musicgen-small"}});
  EXPECT_EQ(key_for(18.0), ordinary);
  // A small deviation counts as the ordinary length: 18.03 seconds adds no duration entry, while
  // 18.06 does and is written as 18.06.
  EXPECT_EQ(key_for(18.03), ordinary);
  EXPECT_EQ(key_for(18.06), rk::_scene_cache_key({{"kind", "music_track"},
                                                  {"id", "bed"},
                                                  {"mood", "calm"},
                                                  {"model", "facebook/musicgen-small"},
                                                  {"duration", 18.06}}));
  EXPECT_NE(key_for(18.0, 7), ordinary);

  // The window is cut to the timeline's end.
  EffectClip clip;
  // The only thing on this timeline ends at 0 + 10 seconds, so a track reaching to 30 gets a
  // window of 10.
  clip.id = "e";
  clip.start = 0;
  clip.duration = 10;
  auto t = track;
  t.end_at = 30;
  EXPECT_DOUBLE_EQ(_music_track_duration(t, {}, {clip}), 10.0);

  // Set back to the ordinary length before the status check; with no take on disk yet the track
  // counts as stale.
  t.end_at = 18.0;
  EXPECT_EQ(_music_track_status(t, work, {}, {}), "stale");
  // File and sidecar names are built from the track's id, "bed". The claim must be the key of the
  // track as it now stands for the take to count as cached.
  write_file(work / "music_bed.wav", "take");
  rk::write_sidecar_key(work / ".music_bed_cache_key", _music_track_cache_key(t, {}, {}));
  EXPECT_EQ(_music_track_status(t, work, {}, {}), "cached");
  EXPECT_DOUBLE_EQ(_continuation_threshold(), 25.0);
}

// ---- Passes and assembly -------------------------------------------------------

TEST_F(Keys, PassesSignTheirUpstreamByContent) {
  // The first two files hold the same bytes in different folders, and the third differs in one
  // letter while keeping name and length. Neither path nor size can therefore explain the results
  // below.
  const fs::path a = write_file(work / "a" / "master.mkv", "bytes");
  const fs::path b = write_file(work / "b" / "master.mkv", "bytes");
  const fs::path c = write_file(work / "c" / "master.mkv", "bytez");
  CaptionLook look;
  look.resolution = "1920x1080";
  // Wraps the four builders as functions of the upstream path alone, their other arguments fixed,
  // so the same two checks run over all of them.
  std::vector<std::function<std::string(const fs::path&)>> passes = {
      [&](const fs::path& p) { return _caption_master_cache_key(p, json::array(), std::nullopt, look); },
      [](const fs::path& p) { return _post_master_cache_key(p, 1.0, std::nullopt, "1920x1080", {}); },
      [](const fs::path& p) { return _final_mastering_cache_key(p, {{"loudness_i", -14}}); },
      [](const fs::path& p) { return _preview_cache_key(p, "1920x1080"); },
  };
  for (size_t i = 0; i < passes.size(); ++i) {
    EXPECT_EQ(passes[i](a), passes[i](b)) << i;
    EXPECT_NE(passes[i](a), passes[i](c)) << i;
  }
}

TEST_F(Keys, CaptionPositionNumbersAreKeyedToThreeDecimals) {
  const fs::path m = write_file(work / "m.mkv", "m");
  // The arguments reach the fraction and the keyword separately: the first two checks vary only
  // the number, the last only the keyword with no number set.
  auto key = [&](std::optional<double> fraction, const std::string& keyword = "bottom") {
    CaptionLook look;
    look.resolution = "1920x1080";
    look.position.keyword = keyword;
    look.position.fraction = fraction;
    return _caption_master_cache_key(m, json::array(), std::nullopt, look);
  };
  // 0.12345 is rounded to 0.123 before it is signed, so the two share a key, while 0.124 stays
  // distinct.
  EXPECT_EQ(key(0.12345), key(0.123));
  EXPECT_NE(key(0.12345), key(0.124));
  EXPECT_NE(key(std::nullopt, "top"), key(std::nullopt));
}

TEST_F(Keys, TranscriptSignsTheAuthoredTextAndPostSignsItsCapability) {
  json narration = json::array({{{"text", "Hi"}, {"start", 0}, {"duration", 1.5}, {"voice", "ava"}}});
  // The voice is left out and the start is written 0.0 instead of 0. Equal keys show that the
  // voice is not signed and that integers and decimals of the same value are treated alike, though
  // their JSON text differs.
  json same = json::array({{{"text", "Hi"}, {"start", 0.0}, {"duration", 1.5}}});
  EXPECT_EQ(_transcript_cache_key(narration, "t"), _transcript_cache_key(same, "t"));
  EXPECT_NE(_transcript_cache_key(narration, "t"), _transcript_cache_key(narration, "u"));
  const fs::path m = write_file(work / "m.mkv", "m");
  // Only the first capability flag differs between the two calls, with the same file, speed and
  // rate.
  EXPECT_NE(_post_master_cache_key(m, 2.0, 60, "1920x1080", {true, true}),
            _post_master_cache_key(m, 2.0, 60, "1920x1080", {false, true}));
  // With the third argument absent, the second has no influence: 1.0 and 0.5 give the same key.
  EXPECT_EQ(_post_master_cache_key(m, 1.0, std::nullopt, "p", {}), _post_master_cache_key(m, 0.5, std::nullopt, "p", {}));
}

TEST_F(Keys, AssemblyInputsResolveBoundariesAndKeepTrimsAndSpansOnlyWhenAnyIsSet) {
  AssemblyArgs args;
  args.segments = {write_file(work / "s1.mp4", "1"), write_file(work / "s2.mp4", "2"), write_file(work / "s3.mp4", "3")};
  args.segment_types = {"title_card", "screen", "outro"};
  args.pip_hide = {std::nullopt, std::vector<Span>{{1, 2}}, std::nullopt};
  // Three segments have two boundaries. A transition belongs to the segment it leaves, and an
  // entry in transition_ins to the segment it enters.
  args.transitions = {"fade", "wipeleft", std::nullopt};
  args.transition_ins = {std::nullopt, std::nullopt, "cut"};
  // The first value is the gap before the first segment and becomes lead_gap, 0.5; the rest, 0.0
  // and 1.0, are the gaps at the two boundaries.
  args.gaps = {0.5, 0.0, 1.0};
  args.trims = {{0, 0}, {0, 0}, {0, 0}};
  args.gap_fades_out = {"wipeleft", "fade", std::nullopt};
  args.gap_fades_in = {std::nullopt, "slideup", "dissolve"};
  auto in = _assembly_inputs(args);
  // Pins the number of entries, because one added or dropped changes the key of every assembly
  // that carries it.
  EXPECT_EQ(in.size(), 22u);
  // Joined in pieces, laid by their frames, the sound on them, each segment
  // on the frames the timeline's seconds give it.
  EXPECT_EQ(in["join"], "frame-times-v1");
  EXPECT_EQ(in["sound"], "on-the-frames-v1");
  EXPECT_EQ(in["frames"], "timeline-seconds-v1");
  // The fades are burned into the assembly; a gap fade plays, and is signed,
  // only beside a real gap.
  EXPECT_EQ(in["edge_fades"], json({{"gap_fades", {nullptr, {"fade", "dissolve"}}}, {"renderer", "in-join-v1"}}));
  // The first boundary has no incoming choice, so the outgoing "fade" stands. At the second, the
  // third segment's "cut" wins over the outgoing "wipeleft".
  EXPECT_EQ(in["transition_overrides"], json({"fade", "cut"}));
  EXPECT_EQ(in["gaps"], json({0.0, 1.0}));
  EXPECT_EQ(in["lead_gap"], 0.5);
  // Trims that are all zero are signed as null, the same as having none.
  EXPECT_TRUE(in["trims"].is_null());
  // Segments that play as rendered keep the key they had.
  args.spans = {0.0, 0.0, 0.0};
  EXPECT_EQ(_assembly_inputs(args), in);
  // One non-zero span is enough to write the whole list, zeros included, so a value keeps its
  // position and thereby its segment.
  args.spans = {0.0, 0.8, 0.0};
  EXPECT_EQ(_assembly_inputs(args)["spans"], json({0.0, 0.8, 0.0}));
  // Spans are cleared so that only the trims differ from the first inputs.
  args.spans.clear();
  args.trims[2].second = 0.5;
  EXPECT_EQ(_assembly_inputs(args)["trims"], json({{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.5}}));

  // A single segment has no boundary, so there is nothing to join and no transition or gap to
  // sign; the one gap left is the lead gap.
  args.segments.resize(1);
  args.transitions.resize(1);
  args.transition_ins.resize(1);
  args.gaps.resize(1);
  auto one = _assembly_inputs(args);
  EXPECT_FALSE(one.contains("join"));
  EXPECT_TRUE(one["transition_overrides"].is_null());
  EXPECT_TRUE(one["gaps"].is_null());
  EXPECT_NE(_assembly_cache_key(one), _assembly_cache_key(in));
  EXPECT_FALSE(in.contains("pip_card"));
  // A talking head folded into the one visual after it is joined in one
  // encode, as a card; one more talking head before it makes two inputs.
  args.segments = {write_file(work / "s1.mp4", "1"), write_file(work / "s2.mp4", "2")};
  args.segment_types = {"talking_head", "screen"};
  EXPECT_FALSE(_assembly_inputs(args).contains("join"));
  EXPECT_EQ(_assembly_inputs(args)["pip_card"], "whole-visual-v1");
  args.segments.push_back(write_file(work / "s3.mp4", "3"));
  // The second talking head folds into the screen after it, while the first stays an input of its
  // own. That leaves two inputs, and the piecewise join is back.
  args.segment_types = {"talking_head", "talking_head", "screen"};
  EXPECT_EQ(_assembly_inputs(args)["join"], "frame-times-v1");
  // The segments still make two inputs here; only the transition length of zero takes the join
  // entry away.
  args.transition_duration = 0.0;
  EXPECT_FALSE(_assembly_inputs(args).contains("join"));
  // With no visual after any of the talking heads there is nothing to fold into, so no card is
  // signed.
  args.segment_types = {"talking_head", "talking_head", "talking_head"};
  EXPECT_FALSE(_assembly_inputs(args).contains("pip_card"));
}

// ---- Effects -------------------------------------------------------------------

EffectClip effect(const std::string& id, const std::string& kind) {
  EffectClip e;
  e.id = id;
  e.kind = kind;
  // Tests rely on this length: the composition overlay's 3 seconds become 90 frames. The start is
  // left at its default.
  e.duration = 3;
  return e;
}

TEST_F(Keys, AScreenKeySignsExactlyTheFileItsRendererReads) {
  const fs::path assets = work / "assets";
  // A namesake beside the assets folder's root must not stand in for the picture.
  write_file(assets / "ui.png", "a namesake");
  const fs::path elsewhere = work / "elsewhere" / "ui.png";
  // A relative reference keeps its subfolder under the assets folder, and an absolute one is used
  // as it stands. A lookup by bare file name would pick the namesake in the first case.
  const std::vector<std::pair<std::string, fs::path>> cases = {{"shots/ui.png", assets / "shots" / "ui.png"},
                                                               {elsewhere.string(), elsewhere}};
  for (const auto& [stored, file] : cases) {
    ScreenScene scene;
    scene.id = "s";
    scene.duration = 2;
    scene.screenshot = stored;
    write_file(file, "first picture");
    // Source and key are checked together: the first value of the pair is the file whose new
    // content must then change the key.
    EXPECT_EQ(_screen_source(scene, assets).first, file);
    const auto before = _screen_cache_key(scene, assets);
    write_file(file, "the second picture");
    EXPECT_NE(_screen_cache_key(scene, assets), before) << scene.screenshot;
  }
}

TEST_F(Keys, CompositeFollowsEachEffectsArtifactNotOnlyItsClip) {
  auto comp = effect("c1", "composition");
  comp.composition = "comp-1";
  write_file(work / "effect_c1_raw.mp4", "first");
  // The recorded key stays "k1" through the whole test and the clip is not edited, so a changed
  // composite key can come only from the content of the artifact.
  rk::write_sidecar_key(work / "effect_c1.cache_key", "k1");
  // Without a ".mov" the ".mp4" is the artifact.
  EXPECT_EQ(_effect_dependency_cache_identity(comp, work).path, work / "effect_c1_raw.mp4");
  const auto before = _effects_composite_cache_key({comp}, work, "asm", std::nullopt);
  write_file(work / "effect_c1_raw.mp4", "second");  // a preparation pass rendered it again
  EXPECT_NE(_effects_composite_cache_key({comp}, work, "asm", std::nullopt), before);

  auto hold = comp;
  // A hold of zero is left out of the signed effect, so it reads the same as no hold. A real one
  // is rounded to three decimals, 1.23456 becoming 1.235.
  hold.tail_hold_seconds = 0.0;
  auto in = _effects_composite_inputs({hold}, work, "asm", std::nullopt);
  EXPECT_FALSE(in["effects"][0].contains("tail_hold_seconds"));
  hold.tail_hold_seconds = 1.23456;
  EXPECT_EQ(_effects_composite_inputs({hold}, work, "asm", std::nullopt)["effects"][0]["tail_hold_seconds"], 1.235);
  EXPECT_EQ(in["renderer"], "effects-comp-v3");
  EXPECT_EQ(in["music_volume_db"], -22);
}

TEST_F(Keys, HyperframesIdentityNeverFailsAndCarriesTheRenderState) {
  auto hf = effect("h1", "hyperframes");
  hf.composition = "hf-1";
  // No lookup is set at first, and the identity must still come back, without a path. The clip
  // then counts as not current instead of raising an error.
  EffectLookups lookups;
  EXPECT_FALSE(_effect_dependency_cache_identity(hf, work, lookups).path.has_value());
  EXPECT_FALSE(_effect_artifact_is_current_for_composite(hf, work, "1920x1080", std::nullopt, "ava", std::nullopt,
                                                         lookups));
  const fs::path render = write_file(work / "hf-1.mp4", "render");
  lookups.resolve_hyperframes_render = [&](const std::string&) { return std::optional<fs::path>(render); };
  lookups.hyperframes_history_id = [](const std::string&) { return json("h-7"); };
  auto ref = _effect_dependency_cache_identity(hf, work, lookups);
  EXPECT_EQ(ref.path, render);
  // Only the history lookup is set, so the update time appears as an explicit null next to "h-7"
  // in the producer key.
  EXPECT_EQ(ref.producer_key, R"({"composition_updated_at": null, "history_id": "h-7"})");
  EXPECT_TRUE(_effect_artifact_is_current_for_composite(hf, work, "1920x1080", std::nullopt, "ava", std::nullopt,
                                                        lookups));
  // The return type is spelled out because the body only throws and would otherwise be deduced as
  // void. A failing lookup costs the producer key and not the whole identity.
  lookups.hyperframes_history_id = [](const std::string&) -> json { throw std::runtime_error("down"); };
  EXPECT_FALSE(_effect_dependency_cache_identity(hf, work, lookups).producer_key.has_value());
}

TEST_F(Keys, PipIsCurrentWhenTheSharedRecordedNamesAgree) {
  auto project = make_project();
  auto pip = effect("p1", "talking_head_pip");
  pip.text = "Hi";
  pip.avatar_mode = "keyed";
  write_file(work / "effect_p1_pip.mp4", "card");
  // The clip is captured by reference, so the later change of pip_size is seen by the next call.
  auto current = [&](const std::optional<std::string>& pid) {
    return _effect_artifact_is_current_for_composite(pip, work, "1920x1080", pid, "ava", std::nullopt);
  };
  EXPECT_FALSE(current(std::nullopt));  // no claim
  rk::write_sidecar_key(work / "effect_p1_pip.cache_key", "real-key");
  // Without a project id there is no record to compare with, so the file and a claim beside it are
  // enough. With an id the same files fail until provenance has been recorded.
  EXPECT_TRUE(current(std::nullopt));
  EXPECT_FALSE(current(project));  // nothing recorded

  const auto claim = (work / "effect_p1_pip.cache_key").string();
  json older = _pip_effect_provenance(pip, "1920x1080");
  EXPECT_EQ(older["matte_model_version"], "rvm_mobilenetv3-v1");
  // Removing an entry imitates a record made with fewer names. The comparison covers only names
  // present on both sides, so it still agrees.
  older.erase("resolution");
  server::projects::record_render_provenance(project, "p1", "talking_head_pip", claim, "real-key", older);
  EXPECT_TRUE(current(project));
  // The size is among the recorded names, so the disagreement makes the clip stale even though
  // file, claim and recorded key are unchanged.
  pip.pip_size = 0.3;
  EXPECT_FALSE(current(project));
}

TEST_F(Keys, CompositionOverlayKeysItsRowAndPlacement) {
  auto clip = effect("c", "composition");
  json row = {{"id", "comp-1"}, {"name", "Logo"}, {"layers", json::array()}};
  auto props = _composition_effect_props(clip, row);
  // The clip's 3 seconds at 30 frames a second give 90.
  EXPECT_EQ(props["durationInFrames"], 90);
  EXPECT_EQ(props["name"], "Logo");
  const auto k = _composition_effect_cache_key(clip, row);
  json renamed = row;
  renamed["name"] = "Logo 2";
  EXPECT_NE(_composition_effect_cache_key(clip, renamed), k);
  auto moved = clip;
  moved.offset_x = 0.1;
  EXPECT_NE(_composition_effect_cache_key(moved, row), k);
  auto later = clip;
  later.start = 9;  // the composite places it; the overlay is the same
  EXPECT_EQ(_composition_effect_cache_key(later, row), k);
}

TEST_F(Keys, MaterializedCompositionMediaPointsAtTimedCopiesOfLibraryFiles) {
  const fs::path stored = write_file(work / "library" / "up" / "logo.png", "png");
  // Ages the source by five hours, so the time check below cannot pass merely because the copy was
  // made a moment ago.
  fs::last_write_time(stored, fs::last_write_time(stored) - std::chrono::hours(5));
  auto db = server::get_db();
  db.execute(
      "INSERT OR REPLACE INTO media_assets (id, name, media_type, mime_type, stored_filename, stored_path, "
      "size_bytes, content_hash, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?)",
      {"a1", "Logo", "image", "image/png", "uploads/logo.png", stored.string(), 3, "h1", "t", "t"});
  // The three layers cover the cases: an image with an asset id gets a new src, an image with only
  // a src keeps it, and a text layer is left alone even though it carries an asset id.
  json row = {{"layers",
               {{{"type", "image"}, {"asset_id", "a1"}},
                {{"type", "image"}, {"src", "legacy.png"}},
                {{"type", "text"}, {"asset_id", "a1"}}}}};
  const fs::path pub = work / "public";
  auto [props, assets] = _materialize_composition_media(row, pub);
  // The public name joins the asset's id to the file's own name, so library files with the same
  // name under different ids do not collide.
  EXPECT_EQ(props["layers"][0]["src"], "media/a1-logo.png");
  EXPECT_EQ(props["layers"][1]["src"], "legacy.png");
  EXPECT_FALSE(props["layers"][2].contains("src"));
  // This check stops the test on failure, because the next line reads the first entry. The one
  // entry also shows that the text layer's asset id was not collected.
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0], MaterializedAsset("a1", "h1"));
  EXPECT_EQ(fs::last_write_time(pub / "media" / "a1-logo.png"), fs::last_write_time(stored));
  EXPECT_FALSE(row["layers"][0].contains("src"));  // the row itself is untouched

  // An id without a library row is an error, not a layer left without a source.
  json missing = {{"layers", {{{"type", "image"}, {"asset_id", "gone"}}}}};
  EXPECT_EQ(message_of([&] { _materialize_composition_media(missing, pub); }), "Media library asset not found: gone");
}

}  // namespace
}  // namespace marketing
