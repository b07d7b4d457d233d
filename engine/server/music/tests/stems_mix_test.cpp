// Composition lanes: the mixdown's filter texts, the lane routes against the
// stand-in MusicGen runner (takes, alternates, seeds, batches) and real mixes
// measured by ffmpeg.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/process.h"
#include "ml_bundle.h"
#include "served_music.h"
#include "api/music_stems.h"
#include "server/music/music_dsp.h"
#include "server/music/music_errors.h"
#include "server/music_mastering/music_mastering.h"
#include "server/music_store.h"
#include "tessarine_shared/http_error.h"

namespace {

namespace music = server::music;
namespace fs = std::filesystem;
using music_tests::FakeBundle;
using nlohmann::json;

// The output includes stderr, which the loudness test relies on because ffmpeg prints its ebur128
// summary there. A failing tool is reported but doesn't stop the test, as a function with a return
// value can't use ASSERT.
std::string run_tool(const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.argv = argv;
  const auto result = base::run_process(spec);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

// A library file of the lavfi `source`, stereo.
std::string lavfi_file(const std::string& name, const std::string& source) {
  const fs::path path = music::_ensure_dir() / name;
  // -y overwrites a file left by an earlier test, as this fixture doesn't clear the music folder.
  // -ac 2 makes even a mono source such as `sine` stereo.
  run_tool({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", source, "-ac", "2", path.string()});
  return path.string();
}

// A library file of `seconds` of a sine at `frequency`, stereo 44.1 kHz.
std::string tone_file(const std::string& name, double seconds, int frequency = 440) {
  // std::to_string writes a double with six decimals, so 1.5 reaches ffmpeg as duration=1.500000.
  return lavfi_file(name, "sine=frequency=" + std::to_string(frequency) +
                              ":sample_rate=44100:duration=" + std::to_string(seconds));
}

// ffprobe is told to print the bare number without key or section. std::stod throws if the output
// doesn't start with a number, which fails the test.
double probe_seconds(const std::string& file) {
  return std::stod(run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                             "default=nw=1:nk=1", file}));
}

// Compares whole filter strings, so a change in rounding or in a default shows up here before it
// changes a mix.
TEST(MixFilters, ExactTexts) {
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
  };
  // The ramp is linear in dB and turned into a factor for each frame. Over 8 s, from -30 to -10,
  // t=4 gives -20 dB, a factor of 0.1. The "--30.0" in the expected text is a subtraction of a
  // negative start.
  const json ramp = {{"volume_automation", {{"start_db", -30}, {"end_db", -10}}}};
  // A length of 0 would divide by zero in the ramp, so the static level is used, -18 dB for a lane
  // without one. Bands below 0.01 dB are dropped: 0.005 and -0.009 go, 0.01 stays. Pan is clamped
  // to -1..1 and follows a quarter circle: -0.5 is an angle of pi/8, with cosine 0.9239 for the
  // left and sine 0.3827 for the right.
  const std::vector<Case> cases = {
      {"static level", music::_volume_filter(json::object(), 8), "volume=-18.000dB"},
      {"level of the lane", music::_volume_filter({{"volume_db", -6.5}}, 8), "volume=-6.500dB"},
      {"automation over 8 s", music::_volume_filter(ramp, 8),
       "volume=volume='pow(10,(-30.0+(-10.0--30.0)*(t/8.000000))/20)':eval=frame"},
      {"automation without length", music::_volume_filter(ramp, 0), "volume=-18.000dB"},
      {"automation end from the level", music::_volume_filter({{"volume_db", -12}, {"volume_automation", {{"start_db", -20.25}}}}, 2.5),
       "volume=volume='pow(10,(-20.25+(-12.0--20.25)*(t/2.500000))/20)':eval=frame"},
      {"eq: tiny gain skipped, q 0 is 1",
       music::_eq_filter_chain(json::array({{{"freq", 100}, {"gain_db", 0.005}}, {{"freq", 250}, {"gain_db", -3}, {"q", 0}}})),
       "equalizer=f=250.0:t=q:w=1.00:g=-3.00"},
      {"eq defaults and two bands",
       music::_eq_filter_chain(json::array({{{"gain_db", 2}}, {{"freq", 8000.25}, {"gain_db", 0.01}, {"q", 0.707}}})),
       "equalizer=f=1000.0:t=q:w=1.00:g=2.00,equalizer=f=8000.2:t=q:w=0.71:g=0.01"},
      {"eq: nothing left", music::_eq_filter_chain(json::array({{{"gain_db", -0.009}}})), ""},
      {"pan 2 is full right", music::_pan_filter(2), "pan=stereo|c0=0.0000*c0|c1=1.0000*c1"},
      {"pan -1", music::_pan_filter(-1), "pan=stereo|c0=1.0000*c0|c1=0.0000*c1"},
      {"pan -0.5", music::_pan_filter(-0.5), "pan=stereo|c0=0.9239*c0|c1=0.3827*c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.label;
}

// Puts the lane rules together in one graph, using values that need clamping or a default.
TEST(MixFilters, OneGraphOfThreeLanes) {
  const json track = {{"duration", 10}, {"mastering_settings", {{"target", "social"}, {"loudness_i", -16}, {"true_peak", "-1.5"}}}};
  // In the first lane, a fade of 8 s is cut to 6, half of the 12 s length, and a pan of 0 adds no
  // filter. The second starts at 1.2345 s, delayed by 1234 whole milliseconds, and its fade-out
  // begins at 2 - 0.5 = 1.5 s. The third has its start raised to 0, takes the track's 10 s for its
  // length of 0, and has its 20 s fade cut to 5.
  const std::vector<json> lanes = {
      {{"duration", 12}, {"fade_in", 8}, {"fade_out", 0}, {"pan", 0}},
      {{"start", 1.2345}, {"duration", 2}, {"volume_db", -6}, {"pan", -0.5}, {"fade_out", 0.5},
       {"eq", json::array({{{"freq", 250}, {"gain_db", -3}, {"q", 0}}})}},
      {{"start", -3}, {"duration", 0}, {"fade_in", 1}, {"fade_out", 20}},
  };
  // The true peak is stored as the text "-1.5" and still accepted, since it reads as a number.
  // normalize=0 keeps amix from scaling the lanes down by their count, leaving the level to
  // loudnorm.
  EXPECT_EQ(music::mix_filter_graph(track, lanes),
            "[0:a]aformat=channel_layouts=stereo,atrim=0:12.000,asetpts=PTS-STARTPTS,volume=-18.000dB,"
            "afade=t=in:st=0:d=6.000,adelay=0|0[a0];"
            "[1:a]aformat=channel_layouts=stereo,atrim=0:2.000,asetpts=PTS-STARTPTS,volume=-6.000dB,"
            "equalizer=f=250.0:t=q:w=1.00:g=-3.00,pan=stereo|c0=0.9239*c0|c1=0.3827*c1,"
            "afade=t=out:st=1.500:d=0.500,adelay=1234|1234[a1];"
            "[2:a]aformat=channel_layouts=stereo,atrim=0:10.000,asetpts=PTS-STARTPTS,volume=-18.000dB,"
            "afade=t=in:st=0:d=1.000,afade=t=out:st=5.000:d=5.000,adelay=0|0[a2];"
            "[a0][a1][a2]amix=inputs=3:duration=longest:normalize=0,loudnorm=I=-16:TP=-1.5:LRA=11,"
            "aformat=channel_layouts=stereo[out]");
  // Stored loudness reaches the graph only as a number.
  for (const json& bad : {json("-18,amovie=x"), json(true), json::array()}) {
    // A comma starts a new filter in ffmpeg's syntax, so the first text would change the graph if
    // it were pasted in. The boolean and the array are refused in the same way.
    try {
      music::mix_filter_graph({{"mastering_settings", {{"loudness_i", bad}}}}, lanes);
      // Reached when nothing was thrown; without it, an accepted value would pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const music::MusicError& e) {
      EXPECT_EQ(e.kind(), music::MusicError::Kind::Refused);
      EXPECT_STREQ(e.what(), "loudness_i must be a number");
    }
  }
}

// Adds each code point times its position, counted from 1, to the seed, modulo 2147483647. "ab" on
// seed 10 gives 10 + 97 + 196 = 303, and 2147483646 + 97 wraps to 96. A negative seed wraps
// upwards, so -5 becomes 2147483642. Without a seed there is no result.
TEST(StableSeed, SumsWeightedCodePoints) {
  EXPECT_EQ(api::music::_stable_seed(std::nullopt, "a:b"), std::nullopt);
  EXPECT_EQ(api::music::_stable_seed(0, "a"), 97);
  EXPECT_EQ(api::music::_stable_seed(10, "ab"), 10 + 97 + 2 * 98);
  EXPECT_EQ(api::music::_stable_seed(2147483646, "a"), 96);
  EXPECT_EQ(api::music::_stable_seed(-5, ""), 2147483642);
  EXPECT_EQ(api::music::_stable_seed(0, "é"), 233);  // one code point, not two bytes
}

// Clears the track table but not the music folder. Files last from test to test, so the tests here
// use track ids and file names of their own.
class Stems : public ::testing::Test {
 protected:
  Stems() { server::get_db().execute("DELETE FROM music_tracks"); }

  // Adds no default duration, so a test that depends on the track's length has to give one.
  json add_track(const std::string& id, json fields) {
    fields["id"] = id;
    if (!fields.contains("prompt")) fields["prompt"] = "night drive";
    return music::_write(fields);
  }
  // The 2 s default fills in an absent duration. An explicit null stays null, which is how tests
  // ask for a lane that takes the track's length.
  static json lane(const std::string& id, json fields = json::object()) {
    fields["id"] = id;
    if (!fields.contains("duration")) fields["duration"] = 2;
    return fields;
  }
  // Reads the track from the store again, so the checks see what was saved and not what a route
  // answered. An unknown lane gives null.
  json stored_lane(const std::string& track, const std::string& id) {
    const json record = music::_read(track);
    for (const auto& l : record["stems"])
      if (l["id"] == id) return l;
    return nullptr;
  }

  // Must come before `served`: it sets the environment variables the routes depend on, and it is
  // destroyed after the server.
  FakeBundle bundle;
  music_tests::ServedMusic served;
};

TEST_F(Stems, SoloAndMuteChooseTheMixedLanes) {
  const std::string a = tone_file("solo-a.wav", 1), b = tone_file("solo-b.wav", 1);
  // Returns the chosen ids in mix order, so the expectations below also cover the order of the
  // lanes.
  auto ids = [&](const json& lanes) {
    std::vector<std::string> out;
    for (const auto& l : music::mix_lanes({{"stems", lanes}})) out.push_back(l["id"]);
    return out;
  };
  using V = std::vector<std::string>;
  // One soloed lane silences the rest, even though all four have audio.
  EXPECT_EQ(ids({lane("1", {{"file_path", a}}), lane("2", {{"file_path", b}, {"solo", true}}),
                 lane("3", {{"file_path", a}}), lane("4", {{"file_path", b}})}),
            V{"2"});
  // Mute beats solo, and a muted solo doesn't silence the others, so lane 1 is still mixed.
  EXPECT_EQ(ids({lane("1", {{"file_path", a}}), lane("2", {{"file_path", b}, {"solo", true}, {"mute", true}}),
                 lane("3", {{"file_path", a}, {"mute", true}})}),
            V{"1"});
  // A lane needs a file that exists inside the library: the first path is outside it and the
  // second is gone.
  EXPECT_EQ(ids({lane("1", {{"file_path", "/etc/hostname"}}), lane("2", {{"file_path", a + ".gone"}}),
                 lane("3", {{"file_path", b}})}),
            V{"3"});
  // The count includes muted lanes because it measures what has been rendered, not what is heard.
  // Lane 2 has no file and isn't counted.
  EXPECT_EQ(music::rendered_stem_count({{"stems", {lane("1", {{"file_path", a}, {"mute", true}}), lane("2")}}}), 1);
}

// Mixes real tones and measures the result, covering what the text comparison of the graph can't
// show.
TEST_F(Stems, AMixPlacesTrimsAndNormalisesItsLanes) {
  // The files last 9 s and their lanes 8, so a mix of 8 s proves that the lanes are trimmed.
  const std::string long_a = tone_file("mix-a.wav", 9, 220), long_b = tone_file("mix-b.wav", 9, 660);
  const std::string short_c = tone_file("mix-c.wav", 5, 1000);
  const std::string draft = tone_file("mix-draft.wav", 1);
  add_track("m", {{"asset_type", "composition"},
                  {"file_path", draft},
                  {"stems", {lane("a", {{"file_path", long_a}, {"duration", 8}, {"volume_db", -6}}),
                             lane("b", {{"file_path", long_b}, {"duration", 8}, {"pan", 0.5}, {"fade_in", 1}}),
                             lane("mute", {{"file_path", short_c}, {"mute", true}})}}});
  auto answer = served.post("/api/music/m/mix");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string mix = music::_output_path("m", "mix").string();
  EXPECT_EQ(answer.body["file_path"], mix);
  // Three, although two lanes are heard: the muted one has audio and is counted.
  EXPECT_EQ(answer.body["quality_report"]["mix"]["rendered_stem_count"], 3);
  const json t = music::_read("m");
  EXPECT_EQ(t["file_path"], mix);
  // The mix becomes the draft as well, and the mastering state is reset, since a master of the
  // earlier audio would no longer match.
  EXPECT_EQ(t["draft_file_path"], mix);
  EXPECT_EQ(t["mastered_file_path"], nullptr);
  EXPECT_EQ(t["mastering_status"], "idle");
  // The file the track had before is kept as a version, so the mix can be undone.
  EXPECT_EQ(t["versions"].back()["source"], "pre_mix");
  EXPECT_NEAR(probe_seconds(mix), 8.0, 0.01);
  const std::string meter = run_tool({"ffmpeg", "-hide_banner", "-nostats", "-i", mix, "-af", "ebur128", "-f", "null", "-"});
  std::smatch i;
  // ebur128 also prints running values while it reads, so the search starts at the last
  // "Summary:", where I: is the figure for the whole file. Without a summary, substr throws and
  // the test fails.
  const std::string summary = meter.substr(meter.rfind("Summary:"));
  ASSERT_TRUE(std::regex_search(summary, i, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)")));
  EXPECT_NEAR(std::stod(i[1]), -18.0, 1.0);

  // A lane at 1.2345 s lasting 2 s ends the mix at 3.234 s.
  add_track("late", {{"stems", {lane("x", {{"file_path", short_c}, {"start", 1.2345}, {"duration", 2}})}}});
  ASSERT_EQ(served.post("/api/music/late/mix").status, 200);
  // The tolerance of 2 ms leaves room for rounding to whole samples but not for a wrong delay or
  // an untrimmed 5 s file.
  EXPECT_NEAR(probe_seconds(music::_output_path("late", "mix").string()), 3.234, 0.002);
}

// Uses material that is hard to normalise and checks the result with the measuring function that
// mastering uses.
TEST_F(Stems, AMixMeetsItsLoudnessAndTruePeakAt48k) {
  // Pink noise with a short sine lane: one normalising pass lands near
  // -20 LUFS. A drum loop (a decaying kick and a noise hat) puts its peaks
  // far above its loudness.
  const std::string pink = lavfi_file("pink.wav", "anoisesrc=color=pink:d=8:r=44100:a=0.3");
  // The file lasts 1.5 s and its lane 2 s, so this also covers a lane that outlasts its audio.
  const std::string sine = tone_file("short-sine.wav", 1.5, 880);
  const std::string hits = lavfi_file("hits.wav",
                                      "aevalsrc='0.6*sin(2*PI*55*t)*exp(-8*mod(t,0.5))+0.5*(random(0)-0.5)*"
                                      "exp(-40*mod(t+0.25,0.5))+0.02*sin(2*PI*440*t)':s=44100:d=8");
  struct Case {
    std::string id;
    json settings;
    double loudness, true_peak;
    json stems;
  };
  // The first case has no settings and must land on the defaults, -18 LUFS and -3 dB. The second
  // asks for -14 and -1, which shows that the track's own values are used.
  const Case cases[] = {
      {"noise", json::object(), -18.0, -3.0,
       {lane("pink", {{"file_path", pink}, {"duration", 8}}), lane("sine", {{"file_path", sine}, {"start", 2}})}},
      {"hits", {{"loudness_i", -14}, {"true_peak", -1}}, -14.0, -1.0,
       {lane("hits", {{"file_path", hits}, {"duration", 8}, {"volume_db", 0}})}},
  };
  for (const auto& c : cases) {
    add_track(c.id, {{"stems", c.stems}, {"mastering_settings", c.settings}});
    ASSERT_EQ(served.post("/api/music/" + c.id + "/mix").status, 200) << c.id;
    const fs::path mix = music::_output_path(c.id, "mix");
    const auto reading = server::music_mastering::measure_loudness(mix);
    // Both readings are optional and have to be present before they are dereferenced.
    ASSERT_TRUE(reading.integrated && reading.true_peak) << c.id;
    EXPECT_NEAR(*reading.integrated, c.loudness, 0.5) << c.id;
    // The true peak is a ceiling, so any lower value passes, while the loudness has to be close on
    // both sides.
    EXPECT_LE(*reading.true_peak, c.true_peak) << c.id;
    EXPECT_EQ(run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate", "-of", "default=nw=1:nk=1",
                        mix.string()}),
              "48000\n")
        << c.id;
  }
}

TEST_F(Stems, AMixWithoutRenderedLanesIsRefusedButKeepsItsVersion) {
  const std::string draft = tone_file("refused-draft.wav", 1);
  // One lane was never rendered and the other has lost its file, so neither can be mixed.
  add_track("r", {{"file_path", draft}, {"stems", {lane("a"), lane("b", {{"file_path", draft + ".gone"}})}}});
  auto answer = served.post("/api/music/r/mix");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body["detail"], "No rendered stem files to mix");
  const json t = music::_read("r");
  // The version is taken before the lanes are checked, so a refused mix still adds one while the
  // track's file stays as it was.
  ASSERT_EQ(t["versions"].size(), 1u);
  EXPECT_EQ(t["versions"][0]["source"], "pre_mix");
  EXPECT_EQ(t["file_path"], draft);
  EXPECT_EQ(served.post("/api/music/nope/mix").status, 404);
}

// Follows one lane through a new take and back to the old one, checking what the runner was asked
// for on the way.
TEST_F(Stems, ATakeReplacesTheLaneAndKeepsTheOldOneAsAnAlternate) {
  add_track("s", {{"seed", 1234}, {"genre", "synthwave"}, {"bpm", 96}, {"key", "A"}, {"key_mode", "minor"},
                  {"avoid", "vocals"}, {"duration", 30},
                  {"stems", {lane("pads", {{"type", "pads"}, {"duration", nullptr}}), lane("other")}}});
  const std::string old_file = tone_file("old-take.wav", 1);
  // Index 0 is the pads lane. Its file has no take id, like audio that didn't come from a
  // generated take.
  music::update_track("s", [&](json& r) { r["stems"][0]["file_path"] = old_file; });

  auto answer = served.post("/api/music/s/stems/pads/generate");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json pads = answer.body["stem"];
  EXPECT_EQ(pads["status"], "ready");
  const std::string take = pads["take_id"];
  // The path is built from the track, lane and take ids, so a new take doesn't overwrite an
  // earlier one.
  EXPECT_EQ(pads["file_path"], music::_stem_output_path("s", "pads", take).string());
  EXPECT_TRUE(fs::exists(pads["file_path"].get<std::string>()));
  // The replaced audio had no take id or date, so it is listed as "prev" with an empty created_at.
  EXPECT_EQ(pads["alternates"], json::array({{{"id", "prev"}, {"file_path", old_file}, {"created_at", ""}}}));
  EXPECT_EQ(answer.body["stems"].size(), 2u);
  // The lane's duration is null, so the track's 30 s is used.
  EXPECT_EQ(bundle.flag("musicgen_runner", "--duration"), "30.0");
  // The seed is derived from the track's seed, the lane and the take id, so a new take of the same
  // lane sounds different but can be repeated from stored values.
  EXPECT_EQ(bundle.flag("musicgen_runner", "--seed"), std::to_string(*api::music::_stable_seed(1234, "pads:" + take)));
  EXPECT_EQ(bundle.flag("musicgen_runner", "--prompt"),
            "night drive. Isolated pads stem for a larger composition, synthwave at 96 bpm, in the key of A minor, "
            "clean production, no vocals. Keep timing stable and leave headroom for mixing. Avoid: vocals");

  // Choosing the old take back puts the current one at the end of the list.
  auto chosen = served.post("/api/music/s/stems/pads/alternates/prev/select");
  ASSERT_EQ(chosen.status, 200);
  EXPECT_EQ(chosen.body["file_path"], old_file);
  EXPECT_EQ(chosen.body["take_id"], "prev");
  // Selecting swaps the two: "prev" leaves the list and the current take enters it, so the list
  // still holds one entry.
  ASSERT_EQ(chosen.body["alternates"].size(), 1u);
  EXPECT_EQ(chosen.body["alternates"][0]["id"], take);
  EXPECT_EQ(served.post("/api/music/s/stems/pads/alternates/zzz/select").body["detail"], "Alternate not found");
  EXPECT_EQ(served.post("/api/music/s/stems/none/alternates/prev/select").body["detail"], "Stem not found");
}

// Five takes are saved as alternates on an empty lane, one more than the list holds.
TEST_F(Stems, AlternatesKeepTheLastFour) {
  add_track("alt", {{"stems", {lane("lead")}}});
  std::vector<std::string> takes;
  for (int i = 0; i < 5; ++i) {
    auto answer = served.post("/api/music/alt/stems/lead/generate", {{"save_as_alternate", true}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The newest alternate is at the end of the list, so back() is the take just made.
    takes.push_back(answer.body["stem"]["alternates"].back()["id"]);
  }
  const json l = stored_lane("alt", "lead");
  // The first take became the lane's audio without a take id.
  EXPECT_FALSE(l.contains("take_id"));
  // A lane without audio adopts the first take even when it was meant as an alternate, and later
  // ones leave it in place.
  EXPECT_EQ(l["file_path"], music::_stem_output_path("alt", "lead", takes[0]).string());
  ASSERT_EQ(l["alternates"].size(), 4u);
  // The oldest entry was dropped, leaving takes[1] to takes[4] in the order they were made.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(l["alternates"][i]["id"], takes[i + 1]);
  EXPECT_TRUE(fs::exists(music::_stem_output_path("alt", "lead", takes[0])));  // dropped entries keep their files
}

TEST_F(Stems, LaneRefusalsAndFailures) {
  // The track has an invalid guidance scale but a good lane. Asking for the unknown lane "x" still
  // gives 404, so the lane is looked up before the settings are checked.
  add_track("f", {{"guidance_scale", 0}, {"stems", {lane("a")}}});
  struct Case {
    std::string track, stem;
    int status;
    std::string detail;
  };
  // 301 is just over the upper limit of 300 seconds.
  add_track("d", {{"stems", {lane("long", {{"duration", 301}})}}});
  for (const auto& c : std::vector<Case>{{"f", "x", 404, "Stem not found"},
                                         {"f", "a", 400, "Guidance scale must be greater than 0"},
                                         {"d", "long", 400, "Stem duration must be between 1 and 300 seconds"},
                                         {"nope", "a", 404, "Music track 'nope' not found"}}) {
    auto answer = served.post("/api/music/" + c.track + "/stems/" + c.stem + "/generate");
    EXPECT_EQ(answer.status, c.status) << c.stem;
    EXPECT_EQ(answer.body["detail"], c.detail);
  }
  // All four requests were refused before the runner was started.
  EXPECT_TRUE(bundle.calls("musicgen_runner").empty());

  add_track("g", {{"stems", {lane("a")}}});
  bundle.control("musicgen_runner", {{"exit", 1}, {"stderr", "CUDA out of memory\n"}});
  auto answer = served.post("/api/music/g/stems/a/generate");
  EXPECT_EQ(answer.status, 500);
  // The line break at the end of the runner's stderr is trimmed from the message.
  EXPECT_EQ(answer.body["detail"], "CUDA out of memory");
  // The failure is stored on the lane and on the track as well as answered, so it can still be
  // seen after a reload.
  EXPECT_EQ(stored_lane("g", "a")["error"], "CUDA out of memory");
  EXPECT_EQ(stored_lane("g", "a")["status"], "error");
  EXPECT_EQ(music::_read("g")["error"], "CUDA out of memory");

  // The runner is still set to fail with the CUDA message, so this answer shows that the
  // environment is checked first.
  bundle.remove_env("videopost");
  EXPECT_EQ(served.post("/api/music/g/stems/a/generate").body["detail"],
            "videopost conda env not found - cannot generate music");
}

TEST_F(Stems, BatchRendersMissingLanesAndMixes) {
  const std::string done = tone_file("done.wav", 2);
  // Lane b has audio and must be skipped. Lane c has a null duration and should take the track's 3
  // s.
  add_track("b", {{"duration", 3}, {"stems", {lane("a"), lane("b", {{"file_path", done}}), lane("c", {{"duration", nullptr}})}}});
  EXPECT_EQ(served.post("/api/music/b/stems/generate", {{"mode", "some"}}).body["detail"], "mode must be 'missing' or 'all'");
  // No mode is given, and just the two lanes without audio are rendered, so "missing" is the
  // default.
  auto answer = served.post("/api/music/b/stems/generate", {{"mix_after", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["status"], "ready");
  ASSERT_EQ(answer.body["rendered"].size(), 2u);
  EXPECT_EQ(answer.body["rendered"][0]["id"], "a");
  EXPECT_EQ(answer.body["errors"], json::array());
  const std::string mix = music::_output_path("b", "mix").string();
  EXPECT_EQ(answer.body["file_path"], mix);
  // Names the batch as the origin of the mix in the quality report.
  EXPECT_EQ(answer.body["quality_report"]["mix"]["source"], "batch_stem_render");
  EXPECT_EQ(answer.body["quality_report"]["stem_render"]["requested"], 2);
  EXPECT_EQ(answer.body["quality_report"]["stem_render"]["rendered"], 2);
  EXPECT_EQ(music::_read("b")["file_path"], mix);
  EXPECT_EQ(bundle.flag("musicgen_runner", "--duration"), "3.0");  // the track's length for a lane without one

  // The first batch gave the remaining lanes their audio, so now all three are skipped and nothing
  // is rendered.
  answer = served.post("/api/music/b/stems/generate");
  EXPECT_EQ(answer.body["rendered"], json::array());
  EXPECT_EQ(answer.body["skipped"], 3);
}

TEST_F(Stems, ABatchWithFailuresDoesNotMix) {
  // One good lane and one on each side of the limits: 400 s is too long and 0.5 s too short.
  add_track("bf", {{"stems", {lane("ok"), lane("long", {{"duration", 400}}), lane("short", {{"duration", 0.5}})}}});
  auto answer = served.post("/api/music/bf/stems/generate", {{"mode", "all"}, {"mix_after", true}});
  // The request itself succeeds with 200. The failures are found in the status and in the list of
  // errors, one for each lane.
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["status"], "error");
  // The good lane is rendered and kept even though the others failed.
  EXPECT_EQ(answer.body["rendered"].size(), 1u);
  EXPECT_EQ(answer.body["errors"],
            json::array({{{"id", "long"}, {"error", "Stem duration must be between 1 and 300 seconds"}},
                         {{"id", "short"}, {"error", "Stem duration must be between 1 and 300 seconds"}}}));
  EXPECT_EQ(answer.body["file_path"], nullptr);
  const json t = music::_read("bf");
  EXPECT_EQ(t["error"], "2 stem render errors");
  // mix_after was set, but a mix without the failed lanes would be incomplete, so none is made: no
  // report, no file and no file_path.
  EXPECT_FALSE(t["quality_report"].contains("mix"));
  EXPECT_FALSE(fs::exists(music::_output_path("bf", "mix")));
}

TEST_F(Stems, WarpMarkersRetimeTheMixOnlyWhenTheyWarp) {
  const std::string a = tone_file("warp-a.wav", 2);
  // The first set stretches 2 s of audio to 2.5 s. The second maps each point to itself, so
  // retiming would change nothing and the runner isn't called.
  const json warping = json::array({{{"source", 0}, {"timeline", 0}}, {{"source", 2}, {"timeline", 2.5}}});
  const json still = json::array({{{"source", 0}, {"timeline", 0}}, {{"source", 2}, {"timeline", 2}}});
  for (const auto& [markers, runs] : {std::pair{warping, 1u}, std::pair{still, 0u}}) {
    // Both passes use the same bundle, so the list of calls is emptied to count the runs of each
    // pass alone.
    bundle.clear_calls();
    add_track("w", {{"warp_markers", markers}, {"stems", {lane("a", {{"file_path", a}})}}});
    ASSERT_EQ(served.post("/api/music/w/mix").status, 200);
    EXPECT_EQ(bundle.calls("warp_render_runner").size(), runs) << markers;
    EXPECT_TRUE(fs::exists(music::_output_path("w", "mix")));
    // The retimed audio goes through a temporary file beside the mix, which must not be left
    // behind.
    EXPECT_FALSE(fs::exists(music::_ensure_dir() / "w-mix.warp.wav"));
  }
  // A failing retiming keeps the mix as mixed.
  bundle.control("warp_render_runner", {{"exit", 1}, {"no_output", true}});
  bundle.clear_calls();
  add_track("w2", {{"warp_markers", warping}, {"stems", {lane("a", {{"file_path", a}})}}});
  EXPECT_EQ(served.post("/api/music/w2/mix").status, 200);
  // The runner was called once and failed, so the mix checked below is there in spite of a real
  // attempt and not because retiming was skipped.
  EXPECT_EQ(bundle.calls("warp_render_runner").size(), 1u);
  EXPECT_TRUE(fs::exists(music::_output_path("w2", "mix")));
}

}  // namespace
