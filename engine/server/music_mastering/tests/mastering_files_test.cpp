// Mastering and analysis on real files made by ffmpeg, checked against
// ffmpeg's own EBU R128 meter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "domain/rendering/media_probe.h"
#include "server/music_mastering/music_mastering.h"
#include "support/temp_dir.h"

namespace server::music_mastering {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The analysis with the engine's own probe.
json analyze(const fs::path& path, const json& settings) {
  return _analyze_audio(path, settings, domain::rendering::probe_format_and_streams);
}

// A non-zero exit is recorded as a failure but does not stop the test, so the output still comes
// back to the caller. That output has to include what ffmpeg prints on standard error, since the
// ebur128 helper reads its meter summary from it.
std::string run(const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.argv = argv;
  const auto result = base::run_process(spec);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

// Integrated loudness and true peak as ebur128 measures them.
struct Meter {
  double integrated;
  // In dBTP, although the meter's summary prints the figure with the unit dBFS.
  double true_peak;
};
Meter ebur128(const fs::path& file) {
  // No "-loglevel error" here: the filter prints its summary at the info level, and that flag
  // would silence it. The null muxer makes ffmpeg decode the whole file without writing one.
  const std::string out =
      run({"ffmpeg", "-hide_banner", "-nostats", "-i", file.string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
  // The filter also logs running values with the same "I:" label while it decodes, so the search
  // starts at the closing summary, whose figures cover the whole file.
  const std::string summary = out.substr(out.rfind("Summary:"));
  std::smatch i, tp;
  EXPECT_TRUE(std::regex_search(summary, i, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)")));
  // The pattern needs digits, so the "-inf" peak of a silent file does not match. The tests
  // therefore call this helper on files with sound and check silence through measure_loudness.
  EXPECT_TRUE(std::regex_search(summary, tp, std::regex(R"(Peak:\s+(-?[0-9.]+) dBFS)")));
  return {std::stod(i[1]), std::stod(tp[1])};
}

// The whole output is parsed as JSON, hence "-v error": banner text mixed into it would break the
// parse. ffprobe gives sample_rate as a string and channels as a number, which is why the tests
// compare with "48000" but with 2.
json probe_stream(const fs::path& file) {
  return json::parse(run({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", file.string()}))
      ["streams"][0];
}

// The sources' length: well past the meter's gating and the normaliser's
// three-second window, and short, since every master and meter decodes it
// whole.
constexpr int kSourceSeconds = 4;
const std::string kSourceLength = std::to_string(kSourceSeconds);

// The source files are generated once and shared by the tests, so a test must not change them: one
// that rewrites a file in place works on a copy, and results go under names of the test's own.
class MasteringFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come first, because pink(), quiet() and the other path helpers read dir_.
    dir_ = new qtest::TempDir();
    // Pink noise at two levels, so the master has to move it both ways.
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
         "anoisesrc=color=pink:d=" + kSourceLength + ":r=44100:a=0.3", "-ac", "2", pink().string()});
    // Amplitude 0.02 against 0.3 is a factor of 15, about 23.5 dB below the pink source.
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
         "anoisesrc=color=pink:d=" + kSourceLength + ":r=44100:a=0.02", "-ac", "2", quiet().string()});
    // anullsrc has no end of its own; "-t 3" is what stops the recording.
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "3",
         silence().string()});
    // A quiet hum struck every half second by a 4 ms burst near full scale:
    // its peaks stand far above its loudness.
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
         "aevalsrc='0.05*sin(2*PI*220*t)+if(lt(mod(t,0.5),0.004),0.95*sin(2*PI*3000*t),0)':s=44100:d=" + kSourceLength,
         "-ac", "2",
         transients().string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path pink() { return dir_->path() / "pink.wav"; }
  static fs::path quiet() { return dir_->path() / "quiet.wav"; }
  static fs::path silence() { return dir_->path() / "silence.wav"; }
  // The bursts fill 0.004 s of each 0.5 s, under one percent of the time, so they set the peak
  // while adding little to the loudness. Raising this file to a target is therefore mostly work
  // for the limiter.
  static fs::path transients() { return dir_->path() / "transients.wav"; }
  // Static because googletest builds a new fixture object for each test, while the sources have to
  // outlive them all.
  static qtest::TempDir* dir_;
};
qtest::TempDir* MasteringFiles::dir_ = nullptr;

TEST_F(MasteringFiles, EachTargetReachesItsLoudnessAndHoldsItsTruePeakAt48kStereo) {
  for (const auto& [name, target] : DELIVERY_LOUDNESS_TARGETS()) {
    for (const fs::path& source : {pink(), quiet(), transients()}) {
      // The "masters" folder is not made here, so the master has to create it. Target and source
      // both go into the name, as in "social-pink.wav", to keep the results apart.
      const fs::path out = dir_->path() / "masters" / (name + "-" + source.stem().string() + ".wav");
      const MasterOutcome outcome = _master_audio(source, out, json{{"target", name}});
      ASSERT_TRUE(outcome.mastered) << outcome.error;
      const Meter meter = ebur128(out);
      EXPECT_NEAR(meter.integrated, target.loudness_i, 0.5) << name << " from " << source;
      // No slack, unlike the loudness: the ceiling is a hard limit, while loudness may miss by
      // DELIVERY_LOUDNESS_TOLERANCE.
      EXPECT_LE(meter.true_peak, target.true_peak) << name << " from " << source;
      const json stream = probe_stream(out);
      EXPECT_EQ(stream["sample_rate"], "48000");
      EXPECT_EQ(stream["channels"], 2);
    }
  }
  // Only the masters themselves: no first pass or correction left beside them.
  for (const auto& entry : fs::directory_iterator(dir_->path() / "masters")) {
    const std::string name = entry.path().filename().string();
    // A finished master such as "social-pink.wav" has a single dot, so the first and last dot
    // coincide. A leftover with a further dot in its name gives two different positions.
    EXPECT_EQ(name.find('.'), name.rfind('.')) << "a working file was left: " << name;
  }
}

TEST_F(MasteringFiles, ATargetTheCeilingForbidsStillHoldsTheCeiling) {
  // Bursts 4 ms long: no limiter can bring them to -10 LUFS under -1 dBTP.
  const fs::path file = dir_->path() / "unreachable.wav";
  // hold_delivery_numbers renders in place, and the burst file is shared with other tests.
  fs::copy_file(transients(), file, fs::copy_options::overwrite_existing);
  // Sample rate and codec keep their defaults, so the 44.1 kHz source must come out at 48 kHz.
  // With no reading passed in, the file is measured first.
  const LoudnessReading reading = hold_delivery_numbers(file, {-10.0, -1.0});
  const Meter meter = ebur128(file);
  EXPECT_LE(meter.true_peak, -1.0);
  // Exact equality shows that the returned reading describes the file as finally left, not an
  // earlier pass.
  EXPECT_EQ(reading.true_peak, meter.true_peak);
  // The target is out of reach, but the result must still have moved towards it.
  EXPECT_GT(meter.integrated, ebur128(transients()).integrated);
  EXPECT_EQ(probe_stream(file)["sample_rate"], "48000");
}

TEST_F(MasteringFiles, TheMeterReadsWhatEbur128Prints) {
  for (const fs::path& file : {pink(), transients()}) {
    const LoudnessReading reading = measure_loudness(file);
    const Meter meter = ebur128(file);
    ASSERT_TRUE(reading.integrated && reading.true_peak) << file;
    // Both sides come from the same meter's printed decimals, so they must agree without a
    // tolerance.
    EXPECT_DOUBLE_EQ(*reading.integrated, meter.integrated) << file;
    EXPECT_DOUBLE_EQ(*reading.true_peak, meter.true_peak) << file;
  }
  const LoudnessReading silent = measure_loudness(silence());
  EXPECT_FALSE(silent.integrated);
  EXPECT_FALSE(silent.true_peak);
  // A missing file gives an empty reading here, whereas _analyze_audio throws for one.
  const LoudnessReading nothing = measure_loudness(dir_->path() / "gone.wav");
  EXPECT_FALSE(nothing.integrated);
}

TEST_F(MasteringFiles, AFailedMasterLeavesTheDestinationAlone) {
  const fs::path not_audio = dir_->path() / "notes.wav";
  // The temporary stream closes at the end of this statement, so the text is on disk before ffmpeg
  // opens the file.
  std::ofstream(not_audio) << "not audio";
  const fs::path out = dir_->path() / "failed" / "master.wav";
  MasterOutcome outcome = _master_audio(not_audio, out, json::object());
  EXPECT_FALSE(outcome.mastered);
  EXPECT_FALSE(outcome.error.empty());
  EXPECT_FALSE(fs::exists(out));
  // The folder exists although the master failed, and being empty shows that the temporary file
  // was removed.
  EXPECT_TRUE(fs::is_empty(out.parent_path()));

  // An earlier master stays when the next one fails.
  ASSERT_TRUE(_master_audio(pink(), out, json::object()).mastered);
  const auto size = fs::file_size(out);
  EXPECT_FALSE(_master_audio(not_audio, out, json::object()).mastered);
  EXPECT_EQ(fs::file_size(out), size);
}

// Both runs work in the same folder at once, so a shared temporary name would let one overwrite or
// move the other's file. Either may finish last, so the test checks that the result is a whole 48
// kHz file and not which source it came from.
TEST_F(MasteringFiles, TwoMastersOfOneDestinationSideBySideBothFinish) {
  const fs::path out = dir_->path() / "twice" / "master.wav";
  MasterOutcome loud, soft;
  std::thread first([&] { loud = _master_audio(pink(), out, json::object()); });
  std::thread second([&] { soft = _master_audio(quiet(), out, json::object()); });
  first.join();
  second.join();
  EXPECT_TRUE(loud.mastered) << loud.error;
  EXPECT_TRUE(soft.mastered) << soft.error;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out.parent_path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"master.wav"});
  EXPECT_EQ(probe_stream(out).value("sample_rate", ""), "48000");
}

TEST_F(MasteringFiles, SettingsThatAreNoNumbersNeverReachFfmpeg) {
  const fs::path out = dir_->path() / "refused.wav";
  // One field per object, so begin().key() below names the one at fault. The comma in the first
  // would start a second filter if it reached the graph text.
  const json refused[] = {{{"loudness_i", "-18,amovie=x"}}, {{"true_peak", true}}, {{"lra", json::array()}},
                          {{"stereo_width", "inf"}}};
  for (const auto& settings : refused) {
    try {
      _master_audio(pink(), out, settings);
      // Reached when nothing was thrown; an exception of another type escapes the handler and
      // fails the test too.
      ADD_FAILURE() << settings;
    } catch (const MasteringSettingsError& e) {
      EXPECT_EQ(std::string(e.what()), settings.begin().key() + " must be a number");
    }
  }
  EXPECT_FALSE(fs::exists(out));
  // Blanks around a numeric text are accepted.
  EXPECT_EQ(setting_number(json{{"loudness_i", " -14.5 "}}, "loudness_i"), -14.5);
  EXPECT_EQ(setting_number(json{{"loudness_i", nullptr}}, "loudness_i"), std::nullopt);
}

TEST_F(MasteringFiles, AnalysisAgreesWithEbur128) {
  for (const fs::path& file : {pink(), quiet()}) {
    const json report = analyze(file, json::object());
    const Meter meter = ebur128(file);
    // The report's figures come from loudnorm and the check's from ebur128, two separate
    // measurements, so a small difference is allowed.
    EXPECT_NEAR(report["loudness"]["integrated_lufs"].get<double>(), meter.integrated, 0.2) << file;
    EXPECT_NEAR(report["loudness"]["true_peak_db"].get<double>(), meter.true_peak, 0.3) << file;
    EXPECT_EQ(report["loudness"]["target_lufs"], -18);
    EXPECT_EQ(report["loudness"]["target_true_peak_db"], -3);
    EXPECT_EQ(report["sample_rate"], 44100);
    EXPECT_EQ(report["channels"], 2);
    EXPECT_EQ(report["codec"], "pcm_s16le");
    EXPECT_TRUE(report["bit_rate"].is_number_integer());
    EXPECT_NEAR(report["duration"].get<double>(), kSourceSeconds, 0.01);
    EXPECT_EQ(report["file_name"], file.filename().string());
    EXPECT_EQ(report["size_bytes"], fs::file_size(file));
  }
  // Measurement targets come from the settings, numeric texts as reals.
  const json report = analyze(pink(), json{{"target", "social"}, {"true_peak", "-1.5"}});
  // JSON equality treats -18 and -18.0 alike; comparing the dump also pins the printed form.
  // Naming a target leaves the default of -18 in place, and the text "-1.5" comes out as a number
  // without quotes.
  EXPECT_EQ(report["loudness"]["target_lufs"].dump(), "-18");
  EXPECT_EQ(report["loudness"]["target_true_peak_db"].dump(), "-1.5");
}

TEST_F(MasteringFiles, SilenceMeasuresAsNullAndMissingFilesFail) {
  const json report = analyze(silence(), json::object());
  EXPECT_TRUE(report["loudness"]["integrated_lufs"].is_null());
  // A null loudness counts as unknown, so it triggers no warning.
  EXPECT_EQ(report["warnings"], json::array({"No obvious technical issues found."}));
  try {
    analyze(dir_->path() / "gone.wav", json::object());
    ADD_FAILURE();
  } catch (const AudioFileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), (dir_->path() / "gone.wav").string());
  }
}

TEST(QualityWarnings, StrictBoundsInTheirOrder) {
  const std::string clip = "Peak is close to clipping; master with more headroom.";
  const std::string loud = "Very loud for video use; consider a narration or cinematic master.";
  const std::string longer = "Track exceeds the 5 minute generation target.";
  // The first row sits on the limits: -0.5 dB and -13 LUFS do not warn, while -0.4 and -12.9 do. A
  // duration of 300.5 s passes and 301 s warns. The last row breaks all three and fixes the order
  // of the messages.
  struct Case {
    double peak, lufs, duration;
    std::vector<std::string> expected;
  } cases[] = {
      {-0.5, -13.0, 300.5, {"No obvious technical issues found."}},
      {-0.4, -13.0, 300.5, {clip}},
      {-1.0, -12.9, 60.0, {loud}},
      {-1.0, -20.0, 301.0, {longer}},
      {0.2, -9.0, 400.0, {clip, loud, longer}},
  };
  for (const auto& c : cases) {
    const json report = {{"duration", c.duration},
                         {"loudness", {{"true_peak_db", c.peak}, {"integrated_lufs", c.lufs}}}};
    EXPECT_EQ(quality_warnings(report), json(c.expected)) << c.peak << " " << c.lufs << " " << c.duration;
  }
  // A null value and an absent true_peak_db are both passed over.
  EXPECT_EQ(quality_warnings(json{{"duration", nullptr}, {"loudness", {{"integrated_lufs", nullptr}}}}),
            json::array({"No obvious technical issues found."}));
}

TEST(LoudnormJson, TheLastBlockWithAMeasurementWins) {
  // In the first case the third block decodes but holds no measurement, so the second wins, being
  // later than the first. In the second case "{broken" never closes and the earlier block stands.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"(x {"input_i" : "-20.0"} noise {"input_i" : "-14.5", "input_tp" : "-1.2"} {"other": 1} tail)",
       R"({"input_i":"-14.5","input_tp":"-1.2"})"},
      {R"({"output_i": "-16"} {broken)", R"({"output_i":"-16"})"},
      {"no braces here", "{}"},
      {R"({"a": 1} {not json})", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(_extract_loudnorm_json(c.text), json::parse(c.expected)) << c.text;
}

TEST(ToFloat, NumbersAndNumericTextsOnly) {
  EXPECT_EQ(_to_float(json("-23.4")), -23.4);
  EXPECT_EQ(_to_float(json(-7)), -7.0);
  // The boolean is refused rather than read as 1, and the infinities are refused although they
  // parse as reals.
  for (const json& none : {json(nullptr), json(""), json("-inf"), json("inf"), json("loud"), json(true)})
    EXPECT_EQ(_to_float(none), std::nullopt) << none;
}

}  // namespace
}  // namespace server::music_mastering
