// Output checks: real ffmpeg over a small lavfi render with a silent hole, a
// silent tail, a black opening and a white flash; the parsers over the odd
// logs ffmpeg can print; the cached report; caption sync against the
// recogniser stand-in.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "marketing/captions/tests/recogniser_standin.h"
#include "marketing/output_checks.h"
#include "domain/rendering/executors.h"
#include "domain/rendering/tests/media_fixtures.h"

namespace marketing {
namespace {

using nlohmann::json;
using domain::rendering::Argv;
using domain::rendering::testing::must_run;
using domain::rendering::testing::read_file;
using domain::rendering::testing::ScopedOverlay;
using domain::rendering::testing::TempDir;
using domain::rendering::testing::write_file;
using ::testing::HasSubstr;

// An 8 s 320x240 render: picture black 0-3 s, test pattern, white 5.0-5.1 s,
// test pattern; tone with a silent hole 2-4 s and a silent tail from 6 s.
fs::path make_render(const fs::path& out) {
  // The pictures are joined in input order, 3 + 2 + 0.1 + 2.9 = 8 s, which puts the white at 5.0
  // s; 0.1 s at 30 frames a second is three frames. Input 4 is the tone, muted while the enable
  // expression holds. The quotes keep the expression's commas from being read as filter
  // separators.
  must_run({"ffmpeg", "-y", "-loglevel", "error",
            "-f", "lavfi", "-i", "color=black:s=320x240:r=30:d=3",
            "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=2",
            "-f", "lavfi", "-i", "color=white:s=320x240:r=30:d=0.1",
            "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=2.9",
            "-f", "lavfi", "-i", "sine=f=440:r=48000:d=8",
            "-filter_complex",
            "[0][1][2][3]concat=n=4:v=1:a=0[v];[4]volume=enable='between(t,2,4)+gte(t,6)':volume=0[a]",
            "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
            "-c:a", "aac", out.string()});
  return out;
}

// Every test gets its own folder and a fresh render, so none depends on what another left behind.
class RenderedOutput : public ::testing::Test {
 protected:
  // Must stay declared before render_: members are initialised in this order, and the render is
  // written into this folder.
  TempDir dir_;
  fs::path render_ = make_render(dir_ / "final.mp4");
};

// Checks the stored duration as well as both ends, since it is a field of its own that could
// disagree with them.
void expect_span(const json& entry, double start, double end, double tolerance = 0.05) {
  EXPECT_NEAR(entry.at("start").get<double>(), start, tolerance) << entry;
  EXPECT_NEAR(entry.at("end").get<double>(), end, tolerance) << entry;
  EXPECT_NEAR(entry.at("duration").get<double>(), end - start, tolerance) << entry;
}

TEST_F(RenderedOutput, SilenceFindsTheHoleButNotTheTail) {
  const json silences = check_output_silence(render_);
  // The sound is also silent from 6 s to the end, but a silence that runs to the end of the output
  // is not reported.
  ASSERT_EQ(silences.size(), 1u) << silences;
  expect_span(silences[0], 2.0, 4.0);
}

TEST_F(RenderedOutput, BlackStretchIsReportedOnlyBeyondTheAuthoredAllowance) {
  const json without_cards = check_output_black_frames(render_);
  ASSERT_EQ(without_cards.size(), 1u) << without_cards;
  expect_span(without_cards[0], 0.0, 3.0);
  // The 3 s stretch is reported when it is longer than the allowance: 4.0 covers it, 2.5 does not.
  EXPECT_EQ(check_output_black_frames(render_, 4.0), json::array()) << "a 4 s title card allows it";
  EXPECT_EQ(check_output_black_frames(render_, 2.5).size(), 1u);
}

TEST_F(RenderedOutput, WhiteFlashOfThreeFramesIsFound) {
  const json flashes = detect_white_flash_spans(render_);
  ASSERT_EQ(flashes.size(), 1u) << flashes;
  // The tolerance is a little more than one frame, 1/30 s or about 0.033.
  expect_span(flashes[0], 5.0, 5.1, 0.04);
}

TEST_F(RenderedOutput, LoudnessIsMeasuredAndComparedWithTheTarget) {
  // A tolerance of 0.0 makes any difference from the target a finding, which is how the test gets
  // at the measured value.
  const json far = check_output_loudness(render_, -16.0, 0.0);
  ASSERT_EQ(far.size(), 1u) << far;
  const double measured = far[0].at("integrated_lufs").get<double>();
  // The bounds are wide because the exact loudness depends on the encoder; the test needs a
  // plausible value below the target.
  EXPECT_LT(measured, -16.0);
  EXPECT_GT(measured, -40.0);
  EXPECT_DOUBLE_EQ(far[0].at("target_lufs").get<double>(), -16.0);
  // The delta is measured minus target, so an output that is too quiet has a negative one.
  EXPECT_DOUBLE_EQ(far[0].at("delta_db").get<double>(), measured + 16.0);
  // With the measured value as the target the difference is about zero, well inside 0.5, and
  // nothing is reported.
  EXPECT_EQ(check_output_loudness(render_, measured, 0.5), json::array());
}

// One audio pass answers both audio checks as their own runs do.
TEST_F(RenderedOutput, OneAudioPassGivesWhatBothAudioChecksFind) {
  // A single log holds the output of both filters, and each parser must pick out its own part.
  const std::string log = run_audio_measures(render_);
  EXPECT_EQ(parse_silencedetect_stderr(log), check_output_silence(render_));
  const json alone = check_output_loudness(render_, -16.0, 0.0);
  const json together = loudness_findings(log, -16.0, 0.0);
  ASSERT_EQ(together.size(), 1u) << log;
  ASSERT_EQ(alone.size(), 1u);
  // The two loudness values come from separate ffmpeg runs, so they are compared with some room,
  // while the silences must be equal.
  EXPECT_NEAR(together[0].at("integrated_lufs").get<double>(), alone[0].at("integrated_lufs").get<double>(), 0.05);
}

// ---- The runs and parsers, over logs ffmpeg could print ---------------------

// A runner that records the command and answers with `error_output`.
struct FakeFfmpeg {
  std::string error_output;
  int exit_code = 0;
  std::vector<Argv> calls;
  // The returned function holds a pointer to this object, so the fake has to outlive every check
  // that uses the runner.
  domain::rendering::CaptureRunner runner() {
    return [this](const Argv& argv) {
      calls.push_back(argv);
      return base::ProcessResult{exit_code, false, "", error_output};
    };
  }
};

TEST(OutputCheckRuns, FfmpegGetsExactlyTheseArguments) {
  TempDir dir;
  const fs::path out = dir / "out.mp4";
  // The checks refuse an output that does not exist before they start ffmpeg, so a file is needed
  // even though the fake never reads it.
  write_file(out, "x");
  FakeFfmpeg ffmpeg;
  // The fake answers with an empty log and exit code 0, which each check takes as nothing found.
  // What matters here is the recorded command, so the results are dropped.
  check_output_silence(out, -50.0, 1.0, ffmpeg.runner());
  check_output_loudness(out, -16.0, 2.0, ffmpeg.runner());
  check_output_black_frames(out, 0.0, 1.0, ffmpeg.runner());
  detect_white_flash_spans(out, 0.05, 0.98, 0.1, ffmpeg.runner());
  run_audio_measures(out, -50.0, 1.0, ffmpeg.runner());
  const std::string p = out.string();
  // Audio checks leave the picture undecoded ("-vn"), picture checks the
  // sound ("-an").
  EXPECT_EQ(ffmpeg.calls,
            (std::vector<Argv>{
                {"ffmpeg", "-i", p, "-vn", "-af", "silencedetect=noise=-50.0dB:d=1.0", "-f", "null", "-"},
                {"ffmpeg", "-hide_banner", "-nostats", "-i", p, "-vn", "-af", "loudnorm=print_format=json", "-f",
                 "null", "-"},
                {"ffmpeg", "-i", p, "-an", "-vf", "blackdetect=d=1.0:pic_th=0.98:pix_th=0.1", "-f", "null", "-"},
                {"ffmpeg", "-i", p, "-an", "-vf", "negate,blackdetect=d=0.05:pic_th=0.98:pix_th=0.1", "-f", "null",
                 "-"},
                {"ffmpeg", "-hide_banner", "-nostats", "-i", p, "-vn", "-af",
                 "silencedetect=noise=-50.0dB:d=1.0,loudnorm=print_format=json", "-f", "null", "-"},
            }));
}

TEST(OutputCheckRuns, AFileFfmpegCannotReadIsAnErrorNotACleanResult) {
  TempDir dir;
  const fs::path out = dir / "out.mp4";
  write_file(out, "not media");
  FakeFfmpeg ffmpeg{"out.mp4: Invalid data found when processing input\n", 1};
  // A plain EXPECT_THROW could not look at the message, which must carry both the exit code and
  // ffmpeg's own words.
  try {
    check_output_silence(out, -50.0, 1.0, ffmpeg.runner());
    FAIL() << "no error";
  } catch (const OutputCheckError& e) {
    EXPECT_THAT(e.what(), HasSubstr("exit 1"));
    EXPECT_THAT(e.what(), HasSubstr("Invalid data found"));
  }
  EXPECT_THROW(detect_white_flash_spans(out, 0.05, 0.98, 0.1, ffmpeg.runner()), OutputCheckError);
}

TEST(OutputCheckParsers, SilencedetectPairsByPositionAndDropsSilencesThatRunToTheEnd) {
  // Each wanted entry is start, end and duration, in that order.
  struct Case {
    std::string name;
    std::string log;
    std::vector<std::array<double, 3>> want;
  };
  // Gives a total length of 10 s, against which the parser can tell a silence that reaches the
  // end.
  const std::string header = "Input #0, mov,mp4\n  Duration: 00:00:10.00, start: 0.000000, bitrate: 5 kb/s\n";
  // A silence counts as a tail when it has no end or ends with the input. In the second case 7.5
  // to 10 meets the header's 10.00 and is dropped. Without a header the last progress time
  // decides: 00:01:05.50 is 65.5 s, so the silence from 3 to 65.5 is the tail, while the earlier
  // time of 4 s does not count.
  const std::vector<Case> cases = {
      {"hole and unended start",
       header + "[silencedetect @ 0x1] silence_start: 1.5\n[silencedetect @ 0x1] silence_end: 3 | "
                "silence_duration: 1.5\n[silencedetect @ 0x1] silence_start: 8.2\n",
       {{1.5, 3.0, 1.5}}},
      {"an end closed at the end of the input",
       header + "silence_start: 2\nsilence_end: 4.5 | silence_duration: 2.5\nsilence_start: 7.5\n"
                "size=N/A time=00:00:10.00 bitrate=N/A\nsilence_end: 10 | silence_duration: 2.5\n",
       {{2.0, 4.5, 2.5}}},
      {"no duration header: the last progress time is the end",
       "silence_start: 1\nsilence_end: 2 | silence_duration: 1\ntime=00:00:04.00 x\nsilence_start: 3\n"
       "size=N/A time=00:01:05.50 bitrate=N/A\nsilence_end: 65.5 | silence_duration: 62.5\n",
       {{1.0, 2.0, 1.0}}},
      {"a start slightly before zero still pairs", header + "silence_start: -0.0213\nsilence_end: 1.2 | "
                                                            "silence_duration: 1.2213\n",
       {{-0.0213, 1.2, 1.2213}}},
      {"garbage numbers are no entries", header + "silence_start: .\nsilence_end: 1.2.3 | silence_duration: x\n", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    const json got = parse_silencedetect_stderr(c.log);
    // Stops the test on a wrong count, as the loop below indexes both lists together.
    ASSERT_EQ(got.size(), c.want.size()) << c.name << ": " << got;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i]["start"].get<double>(), c.want[i][0]) << c.name;
      EXPECT_DOUBLE_EQ(got[i]["end"].get<double>(), c.want[i][1]) << c.name;
      EXPECT_DOUBLE_EQ(got[i]["duration"].get<double>(), c.want[i][2]) << c.name;
    }
  }
}

TEST(OutputCheckParsers, BlackdetectEntriesLongerThanTheAllowance) {
  TempDir dir;
  write_file(dir / "out.mp4", "x");
  // The second entry sits behind progress text on the same line and must still be found. The third
  // has an end that is not a number and must be skipped without spoiling the others.
  FakeFfmpeg ffmpeg{
      "[blackdetect @ 0x5] black_start:0 black_end:3 black_duration:3\n"
      "frame=  1 fps=0.0 q=-0.0 size=N/A time=00:00:00.27 [blackdetect @ 0x5] black_start:10.5 black_end:14.5 "
      "black_duration:4\n"
      "[blackdetect @ 0x5] black_start:20 black_end:junk black_duration:1\n"};
  const json all = check_output_black_frames(dir / "out.mp4", 0.0, 1.0, ffmpeg.runner());
  ASSERT_EQ(all.size(), 2u) << all;
  EXPECT_EQ(all[1], json({{"start", 10.5}, {"end", 14.5}, {"duration", 4.0}}));
  // The comparison is strict: the first stretch lasts exactly the allowed 3 s and is left out, the
  // second lasts 4 s and stays.
  const json beyond_cards = check_output_black_frames(dir / "out.mp4", 3.0, 1.0, ffmpeg.runner());
  ASSERT_EQ(beyond_cards.size(), 1u);
  EXPECT_DOUBLE_EQ(beyond_cards[0]["start"].get<double>(), 10.5);
}

// The value is pasted in as raw JSON, so callers bring their own quotes: "\"-15.1\"" makes a text,
// "-20.5" a bare number.
std::string loudnorm_log(const std::string& input_i) {
  return "[Parsed_loudnorm_0 @ 0x1] \n{\n\t\"input_i\" : " + input_i +
         ",\n\t\"input_tp\" : \"-1.00\",\n\t\"normalization_type\" : \"dynamic\"\n}\n";
}

TEST(OutputCheckParsers, LoudnessTakesTheLastSummaryAndOnlyAFiniteNumber) {
  TempDir dir;
  const fs::path out = dir / "out.mp4";
  write_file(out, "x");
  struct Case {
    std::string name;
    std::string log;
    // No value means that the check must report nothing.
    std::optional<double> delta;
  };
  // The target is -16.0 and the tolerance 2.0. So -13.5 gives 2.5 and is reported, while -18.0
  // gives exactly -2.0 and is not. With two summaries the last one gives -12.0 + 16.0 = 4.0, where
  // the first would give -14. Braces that hold no usable summary are passed over, and a value that
  // is not finite yields no finding.
  const std::vector<Case> cases = {
      {"within tolerance", loudnorm_log("\"-15.1\""), std::nullopt},
      {"beyond tolerance", loudnorm_log("\"-13.5\""), 2.5},
      {"too quiet", loudnorm_log("\"-19.00\""), -3.0},
      {"exactly at tolerance", loudnorm_log("\"-18.0\""), std::nullopt},
      {"a number rather than text", loudnorm_log("-20.5"), -4.5},
      {"an earlier block without input_i",
       "Metadata: { title }\n{ \"other\": 1 }\n" + loudnorm_log("\"-10.0\""), 6.0},
      {"a later block that is not JSON", loudnorm_log("\"-10.0\"") + "trailing {not json}\n", 6.0},
      {"two summaries: the last counts", loudnorm_log("\"-30\"") + loudnorm_log("\"-12.0\""), 4.0},
      {"-inf", loudnorm_log("\"-inf\""), std::nullopt},
      {"inf", loudnorm_log("\"inf\""), std::nullopt},
      {"nan", loudnorm_log("\"nan\""), std::nullopt},
      {"empty", loudnorm_log("\"\""), std::nullopt},
      {"not a number", loudnorm_log("\"loud\""), std::nullopt},
      {"no summary", "{ \"input_tp\": \"-1\" }", std::nullopt},
      {"unclosed brace", "{ \"input_i\": \"-30\"", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Sets the log alone; the exit code keeps its default of 0, so the run counts as successful.
    FakeFfmpeg ffmpeg{c.log};
    const json got = check_output_loudness(out, -16.0, 2.0, ffmpeg.runner());
    if (!c.delta) {
      EXPECT_EQ(got, json::array()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_NEAR(got[0]["delta_db"].get<double>(), *c.delta, 1e-9) << c.name;
    EXPECT_NEAR(got[0]["integrated_lufs"].get<double>(), -16.0 + *c.delta, 1e-9) << c.name;
    EXPECT_DOUBLE_EQ(got[0]["target_lufs"].get<double>(), -16.0) << c.name;
  }
}

// ---- The cached report --------------------------------------------------------

const QcRules kRules = {{"silence", "v1"}, {"loudness", "v1"}};

TEST(QcReportKey, SignsTheFileBytesOrItsMissingPath) {
  TempDir dir;
  const fs::path out = dir / "out.mp4";
  write_file(out, "output bytes");
  // The key is compact JSON with sorted names, so the order in which the rules were listed cannot
  // change it. It depends on the bytes of the output and not on its path.
  EXPECT_EQ(qc_report_key(out, kRules), "{\"kind\":\"qc-report\",\"rules\":{\"loudness\":\"v1\",\"silence\":\"v1\"},"
                                        "\"terminal\":\"" + base::sha256_hex("output bytes") + "\"}");
  // A missing output has no bytes to sign, so its path is hashed behind "missing:". Two missing
  // outputs therefore have different keys.
  EXPECT_THAT(qc_report_key(dir / "gone.mp4", kRules),
              HasSubstr(base::sha256_hex("missing:" + (dir / "gone.mp4").string())));
  EXPECT_THAT(qc_report_key(dir.path(), kRules), HasSubstr(base::sha256_hex("missing:" + dir.path().string())))
      << "a folder is not a file";
}

// Counts how often a check really runs, which shows whether a report came from the cache. The
// function from check() points back to this object, so the object must outlive it.
struct CountingCheck {
  int runs = 0;
  json result;
  QcCheck check() {
    return [this] {
      ++runs;
      return result;
    };
  }
};

TEST(CachedQcReport, ReusesAMatchingReportAndRerunsWhenBytesOrRulesChange) {
  TempDir dir;
  const fs::path out = dir / "out.mp4";
  const fs::path cache = dir / "work" / "qc-report.json";
  write_file(out, "output bytes");
  CountingCheck silence{0, json::array({{{"start", 1.0}, {"end", 3.0}, {"duration", 2.0}}})};

  // The cache's folder does not exist yet. The call must create it, or the second call would find
  // no report and run the check again.
  const json first = cached_qc_report(out, cache, kRules, {{"silence", silence.check()}});
  EXPECT_EQ(first["status"], "findings");
  EXPECT_EQ(cached_qc_report(out, cache, kRules, {{"silence", silence.check()}}), first);
  EXPECT_EQ(silence.runs, 1) << "a cached report runs no check";

  // The new content has the same length, so comparing file sizes would miss the change.
  write_file(out, "output bytez");
  cached_qc_report(out, cache, kRules, {{"silence", silence.check()}});
  EXPECT_EQ(silence.runs, 2) << "one changed byte";

  // The output stays as it is; raising a rule's version is what makes old reports stale when a
  // check changes.
  QcRules newer = kRules;
  newer["silence"] = "v2";
  cached_qc_report(out, cache, newer, {{"silence", silence.check()}});
  EXPECT_EQ(silence.runs, 3) << "one changed rule version";
}

// Two completions of one output that overlap: the checks run once and both
// get the same report.
TEST(CachedQcReport, OverlappingCallsForOneOutputRunTheChecksOnce) {
  TempDir dir;
  const fs::path out = dir / "out.mp4";
  const fs::path cache = dir / "work" / "qc-report.json";
  write_file(out, "output bytes");
  // Atomic because the check may run on a thread other than the test's own.
  std::atomic<int> runs{0};
  const QcChecks checks = {{"silence", [&] {
                              ++runs;
                              // Keeps the first run going long enough for the second call to
                              // arrive while it is still busy.
                              std::this_thread::sleep_for(std::chrono::milliseconds(300));
                              return json::array();
                            }}};
  json first, second;
  std::thread other([&] { first = cached_qc_report(out, cache, kRules, checks); });
  second = cached_qc_report(out, cache, kRules, checks);
  // The other thread writes `first`, so it must be joined before the value is read.
  other.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first["status"], "passed");
}

// The checks are whole passes over the output: they run side by side, so
// each one sees the others start before it ends, and the report holds every
// outcome under its own name.
TEST(CachedQcReport, ChecksRunSideBySide) {
  TempDir dir;
  const fs::path out = dir / "out.mp4";
  write_file(out, "output bytes");
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  // Waits (at most 10 s) until all three checks have started.
  auto meets_the_others = [&] {
    std::unique_lock hold(lock);
    ++started;
    changed.notify_all();
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return started == 3; });
  };
  // Each check shows a different outcome when it has met the others: a finding, an error and an
  // empty result. If they ran in turn, silence would come back empty and black_frames would report
  // "alone".
  const QcChecks checks = {
      {"silence", [&] { return meets_the_others() ? json::array({1}) : json::array(); }},
      {"loudness",
       [&]() -> json {
         if (meets_the_others()) throw OutputCheckError("no audio");
         return json::array();
       }},
      {"black_frames", [&] { return meets_the_others() ? json::array() : json::array({"alone"}); }}};
  const json report = cached_qc_report(out, dir / "qc-report.json", kRules, checks);
  // A check that found nothing is listed neither here nor under not_checked, so black_frames is
  // absent from both.
  EXPECT_EQ(report["findings"], (json{{"silence", {1}}})) << report.dump();
  EXPECT_EQ(report["not_checked"], (json{{"loudness", "no audio"}})) << report.dump();
  EXPECT_EQ(report["status"], "findings");
}

TEST(CachedQcReport, AnUnusableCacheFileIsIgnoredAndRewritten) {
  TempDir dir;
  const fs::path out = dir / "out.mp4";
  write_file(out, "output bytes");
  // The right key is used in the two cases with a bad status, so that the status alone is the
  // reason to reject the file.
  const std::string key = qc_report_key(out, kRules);
  // Each content fails at a different point: parsing, the top-level type, the status or the key.
  // None may raise an error; each must lead to a fresh run.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"key\": "},
      {"not an object", "[1, 2]"},
      {"unknown status", json({{"key", key}, {"status", "ok"}, {"findings", {}}, {"not_checked", {}}}).dump()},
      {"status not text", json({{"key", key}, {"status", 1}}).dump()},
      {"another key", json({{"key", "old"}, {"status", "passed"}}).dump()},
      {"no key", json({{"status", "passed"}}).dump()},
  };
  for (const auto& [name, content] : cases) {
    const fs::path cache = dir / "qc-report.json";
    write_file(cache, content);
    CountingCheck clean{0, json::array()};
    const json report = cached_qc_report(out, cache, kRules, {{"silence", clean.check()}});
    EXPECT_EQ(clean.runs, 1) << name;
    EXPECT_EQ(report["status"], "passed") << name;
    // The bad content must be replaced by the new report, or the checks would run again on each
    // later call.
    EXPECT_EQ(json::parse(read_file(cache)), report) << name;
  }
}

TEST(CachedQcReport, FindingsOutrankErrorsAndTheFileHasSortedKeys) {
  TempDir dir;
  const fs::path out = dir / "out.mp4";
  write_file(out, "output bytes");
  const fs::path cache = dir / "qc-report.json";
  // An error without a message. The report then gives its type name, so the reason under
  // not_checked is not left blank.
  struct Nameless : base::Error {
    Nameless() : base::Error("") {}
    const char* type_name() const noexcept override { return "Nameless"; }
  };
  // The checks are not in alphabetical order, so the sorted names in the file below cannot come
  // from this list's order.
  const QcChecks checks = {
      {"silence", [] { return json::array({{{"start", 1.0}, {"end", 2.5}, {"duration", 1.5}}}); }},
      {"loudness", []() -> json { throw OutputCheckError("ffmpeg could not read it"); }},
      {"black_frames", []() -> json { throw Nameless(); }},
      {"caption_sync", [] { return json::array(); }},
  };
  const json report = cached_qc_report(out, cache, kRules, checks);
  const std::string key = qc_report_key(out, kRules);
  // The key is itself JSON text, so dump() is needed to quote and escape it as a string inside the
  // report. Unlike the key, the file has a blank after each comma and colon.
  EXPECT_EQ(read_file(cache),
            "{\"findings\": {\"silence\": [{\"duration\": 1.5, \"end\": 2.5, \"start\": 1.0}]}, \"key\": " +
                json(key).dump() +
                ", \"not_checked\": {\"black_frames\": \"Nameless\", \"loudness\": \"ffmpeg could not read it\"}, "
                "\"status\": \"findings\"}");
  EXPECT_EQ(report, json::parse(read_file(cache)));

  // Only the failing loudness check runs here. With no findings, an error decides the status:
  // findings come first, then not_checked, and passed is left for a run with neither.
  const json only_errors = cached_qc_report(dir / "other.mp4", dir / "other.json", kRules, {checks[1]});
  EXPECT_EQ(only_errors["status"], "not_checked");
  EXPECT_EQ(only_errors["findings"], json::object());
}

// Every real check over `output`, as the render's finalisation names them.
QcChecks real_checks(const fs::path& output) {
  // The captures copy the path, so the checks stay valid after the argument this function refers
  // to is gone.
  return {{"silence", [=] { return check_output_silence(output); }},
          {"loudness", [=] { return check_output_loudness(output); }},
          {"black_frames", [=] { return check_output_black_frames(output); }}};
}

TEST(CachedQcReport, AChecklessRunNeverPasses) {
  TempDir dir;
  const QcRules rules = {{"silence", "v1"}, {"loudness", "v1"}, {"black_frames", "v1"}};
  const fs::path missing = dir / "renders" / "final.mp4";
  // The missing output is not thrown at the caller: each check's error becomes its entry under
  // not_checked, and the status can never be "passed".
  const json gone = cached_qc_report(missing, dir / "missing.json", rules, real_checks(missing));
  EXPECT_EQ(gone["status"], "not_checked");
  EXPECT_EQ(gone["not_checked"],
            json({{"silence", "output not found: " + missing.string()},
                  {"loudness", "output not found: " + missing.string()},
                  {"black_frames", "output not found: " + missing.string()}}));

  const fs::path present = dir / "present.mp4";
  write_file(present, "x");
  // The folder does not exist, so no program can be found through PATH. The output does exist,
  // which takes the checks past the test for a missing file and lets them fail at starting ffmpeg.
  ScopedOverlay no_ffmpeg("PATH", (dir / "empty-bin").string());
  const json unrun = cached_qc_report(present, dir / "no-ffmpeg.json", rules, real_checks(present));
  EXPECT_EQ(unrun["status"], "not_checked");
  for (const auto& name : {"silence", "loudness", "black_frames"})
    EXPECT_EQ(unrun["not_checked"][name], "program not found: ffmpeg") << name;
  // Called directly, a check lets the error through; it is the report that turns errors into text.
  // The overlay is still in force here.
  EXPECT_THROW(detect_white_flash_spans(present), base::ProcessError);
}

// ---- Black stretches measured ahead ---------------------------------------------

// The parts of a preview as the render has them: a 3.5 s picture, black
// from 1.0 to 2.5 s, encoded with B-frames as the assembly's preview picture
// is, and a lossless master whose sound runs a little longer.
struct PreviewParts {
  fs::path picture, master;
};

PreviewParts make_preview_parts(const fs::path& dir) {
  const PreviewParts parts{dir / "assembled.preview.mp4", dir / "master.mkv"};
  // The medium preset is what brings in B-frames; ultrafast, used for the render above, leaves
  // them out. The parts last 1 + 1.5 + 1 = 3.5 s, with the black in the middle.
  must_run({"ffmpeg", "-y", "-loglevel", "error",
            "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=1",
            "-f", "lavfi", "-i", "color=black:s=320x240:r=30:d=1.5",
            "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=1",
            "-filter_complex", "[0][1][2]concat=n=3:v=1:a=0[v]", "-map", "[v]",
            "-c:v", "libx264", "-crf", "18", "-preset", "medium", "-pix_fmt", "yuv420p",
            "-movflags", "+faststart", parts.picture.string()});
  // At 3.6 s the sound outlasts the 3.5 s picture, so the length of the output need not equal that
  // of the measured picture.
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:r=24000:d=3.6", "-ac", "2",
            "-c:a", "flac", parts.master.string()});
  return parts;
}

// Measured on the picture while the preview's sound is encoded, the stretches
// are exactly those the detector finds in the delivered file, and they are
// handed to no other bytes.
TEST(BlackStretchesAhead, WhatItHandsOverIsWhatTheOutputShowsAndOnlyForItsBytes) {
  TempDir dir;
  const auto parts = make_preview_parts(dir.path());
  const fs::path work = dir / "work", output = dir / "out.mp4";
  fs::create_directories(work);
  // Construction starts the detector on the picture, so it runs while the preview is made below.
  BlackStretchesAhead ahead(parts.picture);
  domain::rendering::FFmpegAssemblyExecutor().render_preview_from(parts.picture, parts.master, output);
  // Must follow the render: the record is tied to the bytes of the finished output, which do not
  // exist earlier.
  ahead.record_for(output, work);

  const auto handed = recorded_black_stretches(output, work);
  ASSERT_TRUE(handed);
  // A fresh detection on the delivered file is the reference, and the handed list must equal it
  // exactly, without a tolerance.
  EXPECT_EQ(*handed, parse_blackdetect_stderr(run_blackdetect(output, 1.0, 0.98, 0.1)));
  ASSERT_EQ(handed->size(), 1u) << *handed;
  expect_span(handed->at(0), 1.0, 2.5);

  // A copy with one more byte is a different output, so the record must not be offered for it,
  // although it lies in the same work folder.
  write_file(dir / "other.mp4", read_file(output) + "x");
  EXPECT_FALSE(recorded_black_stretches(dir / "other.mp4", work)) << "one byte more";
  EXPECT_FALSE(recorded_black_stretches(dir / "gone.mp4", work));
  // The record belongs to the work folder it was written to; the right output with another folder
  // finds nothing.
  EXPECT_FALSE(recorded_black_stretches(output, dir / "elsewhere"));
}

// A detector that could not read the picture hands over nothing, never an
// empty list that would read as "no black": the checks detect for
// themselves.
TEST(BlackStretchesAhead, AFailedDetectorHandsNothingOver) {
  TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const fs::path output = write_file(dir / "out.mp4", "delivered bytes");
  BlackStretchesAhead ahead(write_file(dir / "picture.mp4", "not media"));
  // The detector's failure must not surface as an exception here, since the render itself has
  // succeeded.
  ahead.record_for(output, work);
  EXPECT_FALSE(recorded_black_stretches(output, work));
  // Checks the file as well: a record that was written but refused on reading would pass the line
  // above.
  EXPECT_FALSE(fs::exists(work / "black-stretches.json"));
}

// A render that fails while the detector still runs ends it at once rather
// than wait for a whole decode.
TEST(BlackStretchesAhead, AnAbandonedDetectorIsEndedAtOnce) {
  TempDir dir;
  // Stands in for ffmpeg: it notes its process id and then idles for 300 × 0.1 = 30 s, far beyond
  // the 10 s allowed below. The short sleeps mean that ending the shell leaves at most a brief
  // child behind.
  domain::rendering::testing::write_script(dir / "bin", "ffmpeg", "echo $$ > '" + (dir / "pid").string() + "'\ni=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
  ScopedOverlay tool("HYPERFRAMES_FFMPEG_PATH", (dir / "bin" / "ffmpeg").string());
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  {
    BlackStretchesAhead ahead(write_file(dir / "picture.mp4", "picture"));
    while (pid == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pid = static_cast<pid_t>(std::atoi(read_file(dir / "pid").c_str()));
    }
    ASSERT_GT(pid, 0) << "the detector never started";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Signal 0 delivers nothing and just tests whether the process exists. An ended process that
  // nobody has waited for still exists, so this also requires the destructor to collect it.
  EXPECT_NE(::kill(pid, 0), 0) << "the detector still runs";
}

// ---- Caption sync -----------------------------------------------------------

using captions::NarrationSegment;
using captions::testing::HeardWord;
using captions::testing::recognition_result;
using captions::testing::RecogniserStandin;

// The authored words of `narration`, heard `shift(seg)` seconds late.
std::string heard(const std::vector<NarrationSegment>& narration, const std::function<double(int)>& shift,
                  std::size_t drop_last = 0) {
  std::vector<HeardWord> words;
  // The shift is chosen by segment, so every word of a segment drifts by the same amount and the
  // mean drift equals the shift.
  for (const auto& w : captions::authored_words(narration)) words.emplace_back(w.word, w.start + shift(w.seg));
  // drop_last must not exceed the number of words, because the unsigned subtraction would wrap
  // round to a huge size.
  words.resize(words.size() - drop_last);
  return recognition_result({words});
}

TEST(CaptionSync, ReportsSegmentsWhoseMeanDriftExceedsTheTolerance) {
  TempDir dir;
  write_file(dir / "final.mp4", "x");
  const std::vector<NarrationSegment> narration = {
      {"Welcome to the product tour.", 0.0, 3.0},
      {"   ", 3.0, 1.0},  // no words, still segment 1
      {"Here is the dashboard today.", 4.0, 3.0},
      {"And the settings.", 8.0, 2.0},
  };
  RecogniserStandin recogniser;
  // Against the default tolerance of 0.5 s, only the 0.8 s of segment 2 is too much. Segment 3 is
  // early by 0.3 s, so its bias is negative but within bounds.
  recogniser.answer(heard(narration, [](int seg) { return seg == 2 ? 0.8 : seg == 3 ? -0.3 : 0.1; }));
  const json found = check_caption_sync(dir / "final.mp4", narration);
  ASSERT_EQ(found.size(), 1u) << found;
  // The index counts the blank segment too, so it refers to the list the caller passed in and not
  // to the segments that have words.
  EXPECT_EQ(found[0]["segment_index"], 2);
  EXPECT_DOUBLE_EQ(found[0]["segment_start_s"].get<double>(), 4.0);
  EXPECT_NEAR(found[0]["bias_s"].get<double>(), 0.8, 1e-9);
  EXPECT_DOUBLE_EQ(found[0]["tolerance_s"].get<double>(), 0.5);
  EXPECT_EQ(found[0]["word_count"], 5);
  EXPECT_NEAR(found[0]["max_abs_drift_s"].get<double>(), 0.8, 1e-9);
  // The caller chose nothing, so the third argument of the recogniser's command must be the
  // default "base".
  EXPECT_EQ(recogniser.runs().at(0).at(2), "base");

  EXPECT_EQ(check_caption_sync(dir / "final.mp4", narration, 1.0), json::array()) << "a wider tolerance";
}

TEST(CaptionSync, WordCountMismatchOrNoRecognitionGivesNothing) {
  TempDir dir;
  write_file(dir / "final.mp4", "x");
  const std::vector<NarrationSegment> narration = {
      {"one two three four five six seven eight nine ten", 0.0, 5.0},
      {"eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty", 5.0, 5.0},
  };
  // Confirms the ten and ten words that the 19 and 20 below rely on.
  ASSERT_EQ(captions::authored_words(narration).size(), 20u);
  {
    RecogniserStandin recogniser;
    // All words are 2 s late, which would be reported, but with one word missing they cannot be
    // paired one to one, so the check gives no finding at all.
    recogniser.answer(heard(narration, [](int) { return 2.0; }, 1));
    EXPECT_EQ(check_caption_sync(dir / "final.mp4", narration), json::array()) << "20 authored, 19 heard";
    recogniser.answer(heard(narration, [](int) { return 2.0; }));
    // The same 2 s drift with every word present exceeds 0.5 s in both segments. This shows that
    // the empty result above came from the count and not from the drift.
    EXPECT_EQ(check_caption_sync(dir / "final.mp4", narration).size(), 2u) << "the same drift with 20 heard";
  }
  // No recogniser is provided, and the empty PATH keeps one installed on the machine from being
  // found. Caption sync then gives an empty list instead of an error.
  RecogniserStandin absent(false);
  ScopedOverlay path("PATH", (dir / "empty-bin").string());
  EXPECT_EQ(check_caption_sync(dir / "final.mp4", narration), json::array());
}

}  // namespace
}  // namespace marketing
