// Commands run side by side from one thread, and ffprobe runs remembered by
// file identity (with fake programs that log what ran and when).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/process_runners.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/tests/media_fixtures.h"

namespace domain::rendering {
namespace {

namespace fs = std::filesystem;
using testing::lines_of;
using testing::most_at_once;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// A shell command that logs "start N" and "end N" to `log` around a sleep,
// prints "out N" and "err N" and exits with `code`.
Argv logged_sleep(const fs::path& log, int n, const std::string& seconds, int code = 0) {
  const std::string i = std::to_string(n);
  return {"sh", "-c",
          "echo start " + i + " >> '" + log.string() + "'; sleep " + seconds + "; echo end " + i + " >> '" +
              log.string() + "'; echo out " + i + "; echo err " + i + " >&2; exit " + std::to_string(code)};
}

TEST(SideBySide, StartsInOrderHandsResultsOverInOrderAndKeepsTheLimit) {
  TempDir dir;
  const fs::path log = dir / "log";
  // Later commands finish sooner, so a result handed over early would show.
  std::vector<Argv> commands;
  for (int i = 0; i < 5; ++i) commands.push_back(logged_sleep(log, i, "0." + std::to_string(5 - i), i == 2 ? 3 : 0));
  std::vector<std::size_t> starts, dones;
  run_side_by_side(
      commands, 2, [&](std::size_t i) { starts.push_back(i); },
      [&](std::size_t i, base::ProcessResult& r) {
        EXPECT_GT(starts.size(), i);  // never handed over before it started
        dones.push_back(i);
        EXPECT_EQ(r.output, "out " + std::to_string(i) + "\n");
        EXPECT_EQ(r.error, "err " + std::to_string(i) + "\n");
        EXPECT_EQ(r.exit_code, i == 2 ? 3 : 0);
      });
  const std::vector<std::size_t> all = {0, 1, 2, 3, 4};
  EXPECT_EQ(starts, all);
  EXPECT_EQ(dones, all);
  EXPECT_EQ(most_at_once(lines_of(read_file(log))), 2);
}

// A slot is refilled as soon as its command ends, not when the oldest does:
// quick commands run one after another beside a slow first one.
TEST(SideBySide, AFreedSlotTakesTheNextCommandWhileTheSlowOneRuns) {
  TempDir dir;
  const fs::path log = dir / "log";
  std::vector<Argv> commands = {logged_sleep(log, 0, "2")};
  for (int i = 1; i <= 3; ++i) commands.push_back(logged_sleep(log, i, "0.1"));
  std::vector<std::size_t> dones;
  run_side_by_side(commands, 2, {}, [&](std::size_t i, base::ProcessResult&) { dones.push_back(i); });
  const auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 8u) << read_file(log);
  EXPECT_EQ(lines.back(), "end 0") << read_file(log);  // every quick one started and ended meanwhile
  EXPECT_EQ(most_at_once(lines), 2) << read_file(log);
  EXPECT_EQ(dones, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(SideBySide, AFailingStepStopsTheRunAndTheCommandsStillRunning) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  const std::vector<Argv> commands = {
      {"sh", "-c", "sleep 0.5; echo broken >&2; exit 3"},
      {"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"},
      {"sh", "-c", "echo never"},
  };
  std::vector<std::size_t> started;
  try {
    run_side_by_side(
        commands, 2, [&](std::size_t i) { started.push_back(i); },
        [&](std::size_t, base::ProcessResult& r) { check_cmd(r, "ffmpeg"); });
    ADD_FAILURE() << "no error";
  } catch (const CommandFailed& e) {
    EXPECT_EQ(std::string(e.what()), "ffmpeg failed (exit 3):\nbroken\n");
  }
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1}));
  const pid_t pid = std::stoi(read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped, not left running
  EXPECT_EQ(errno, ESRCH);
}

// Each command holds a place of its own size: a large one runs alone, and
// the small ones after it run side by side.
TEST(SideBySide, EachCommandHoldsAPlaceOfItsOwnSize) {
  TempDir dir;
  const fs::path log = dir / "log";
  std::vector<Argv> commands;
  for (int i = 0; i < 3; ++i) commands.push_back(logged_sleep(log, i, "0.3"));
  const std::size_t small = encode_memory_budget() / 4;
  run_side_by_side(commands, 3, {}, {}, {encode_memory_budget(), small, small});
  const auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 6u) << read_file(log);
  EXPECT_EQ(lines[0], "start 0") << read_file(log);
  EXPECT_EQ(lines[1], "end 0") << read_file(log);
  EXPECT_EQ(most_at_once(lines), static_cast<int>(std::min<std::size_t>(2, side_by_side_encodes())))
      << read_file(log);
}

// The peak memory of a join piece's encodes (the master's "slow" 4:4:4 and
// the preview's "medium" 4:2:0 of the same frames, one ffmpeg) measured on
// 8 cores, against the estimate: never far below, and a short piece, which
// never fills x264's look-ahead, estimated by the frames it is given.
TEST(EncodeMemory, APieceIsEstimatedByTheFramesItCanHold) {
  struct Case {
    int width, height;
    long frames;
    long long measured_kib;
  };
  const Case cases[] = {
      {1280, 720, 8, 389880},     {1280, 720, 15, 564088},    {1280, 720, 30, 718144},
      {1280, 720, 60, 998560},    {1280, 720, 480, 1053428},  {1920, 1080, 8, 690936},
      {1920, 1080, 15, 1096280},  {1920, 1080, 30, 1503408},  {1920, 1080, 60, 2029944},
      {1920, 1080, 480, 2118972},
  };
  const auto piece = [](int w, int h, std::optional<long> frames) {
    return encode_memory_bytes(w, h, "yuv444p", frames, 8) + encode_memory_bytes(w, h, "yuv420p", frames, 8);
  };
  for (const Case& c : cases) {
    const double ratio = static_cast<double>(piece(c.width, c.height, c.frames)) / (c.measured_kib * 1024.0);
    EXPECT_GE(ratio, 0.85) << c.width << "x" << c.height << ", " << c.frames << " frames";
    EXPECT_LE(ratio, 1.4) << c.width << "x" << c.height << ", " << c.frames << " frames";
  }
  // Two seconds fill the look-ahead: a long piece costs what any encode does.
  EXPECT_EQ(piece(1920, 1080, 600), piece(1920, 1080, std::nullopt));
  // Half-second pieces at 720p fit three in 2 GiB, where long ones fit two.
  constexpr std::size_t two_gib = std::size_t{2} << 30;
  EXPECT_LE(3 * piece(1280, 720, 15), two_gib);
  EXPECT_GT(3 * piece(1280, 720, 600), two_gib);
  // Fewer threads hold fewer frames in flight.
  EXPECT_LT(encode_memory_bytes(1920, 1080, "yuv444p", 30, 2), encode_memory_bytes(1920, 1080, "yuv444p", 30, 8));
}

// A fake ffprobe on PATH that logs each run to `log` and then runs the real one.
class RememberedProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    install("");
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + base::env::get("PATH").value_or("/usr/bin:/bin"));
  }

  // `delay` runs between the two log lines.
  void install(const std::string& delay) {
    write_script(dir_ / "bin", "ffprobe",
                 "echo \"start $*\" >> '" + log().string() + "'\n" + delay + "echo \"end $*\" >> '" +
                     log().string() + "'\nexec /usr/bin/ffprobe \"$@\"\n");
  }

  fs::path log() const { return dir_ / "probes.log"; }
  int runs() const { return static_cast<int>(fs::exists(log()) ? lines_of(read_file(log())).size() / 2 : 0); }

  TempDir dir_;
  std::optional<testing::ScopedOverlay> path_;
};

TEST_F(RememberedProbe, ProbesAFileOnceUntilItIsRewritten) {
  const fs::path clip = testing::make_master(dir_ / "clip.mkv", {.seconds = 1.0});
  EXPECT_NEAR(_duration(clip), 1.0, 0.05);
  EXPECT_NEAR(_duration(clip), 1.0, 0.05);
  EXPECT_NEAR(MediaProbeExecutor().duration(clip).value_or(0), 1.0, 0.05);  // the same probe
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(_has_audio(clip));  // another fact the same run described
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(_video_packets(clip), 30);  // one it did not: a run of its own
  EXPECT_EQ(runs(), 2);

  // The same bytes put back under the same name and times: a new file all the same.
  const fs::path copy = dir_ / "copy.mkv";
  fs::copy_file(clip, copy);
  fs::last_write_time(copy, fs::last_write_time(clip));
  fs::rename(copy, clip);
  EXPECT_NEAR(_duration(clip), 1.0, 0.05);
  EXPECT_EQ(runs(), 3);

  // A missing file is asked again every time.
  EXPECT_THROW(_duration(dir_ / "missing.mkv"), MediaProbeError);
  EXPECT_THROW(_duration(dir_ / "missing.mkv"), MediaProbeError);
  EXPECT_EQ(runs(), 5);

  // An injected runner is never answered from the memo.
  int injected = 0;
  const MediaProbeExecutor fake([&](const Argv&) {
    ++injected;
    return base::ProcessResult{0, false, "2.5\n", ""};
  });
  EXPECT_EQ(fake.duration(clip), 2.5);
  EXPECT_EQ(injected, 1);
}

TEST_F(RememberedProbe, ProbesAheadSideBySideAndTheCallsThenAnswerAtOnce) {
  const std::vector<fs::path> clips = {testing::make_master(dir_ / "a.mkv", {.seconds = 1.0}),
                                       testing::make_master(dir_ / "b.mkv", {.seconds = 2.0}),
                                       testing::make_master(dir_ / "c.mkv", {.seconds = 3.0})};
  install("sleep 1\n");
  probe_ahead(DURATION_PROBE(), {clips[0], clips[1], clips[2], clips[1], dir_ / "missing.mkv"});
  const auto log_lines = lines_of(read_file(log()));
  EXPECT_EQ(log_lines.size(), 6u);  // each file once; the missing one left to its caller
  // As many at once as the cores the process may use allow (two at the least).
  EXPECT_EQ(most_at_once(log_lines), static_cast<int>(std::min<std::size_t>(3, std::max<std::size_t>(2, usable_cores()))));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(_duration(clips[i]), i + 1.0, 0.05);
  EXPECT_EQ(runs(), 3);
}

// The answers of a published artefact's probes are kept beside it and read
// back by any later process while the file is unchanged; a copy published
// from it answers as well, and what the copy learns goes back to it.
TEST_F(RememberedProbe, AnswersAreKeptBesideAPublishedArtefactWhileItIsUnchanged) {
  const fs::path made = testing::make_master(dir_ / "made.mkv", {.seconds = 1.0});
  const fs::path segment = dir_ / "scene" / "segment.mkv";
  publish_claimed(made, segment, dir_ / "scene" / ".cache_key", "k1");
  ASSERT_TRUE(fs::exists(kept_probes_path(segment)));

  EXPECT_NEAR(_duration(segment), 1.0, 0.05);
  EXPECT_EQ(runs(), 1);
  auto record = nlohmann::json::parse(read_file(kept_probes_path(segment)));
  std::string description;
  for (const auto& option : DESCRIPTION_PROBE()) description += (description.empty() ? "" : " ") + option;
  ASSERT_TRUE(record["probes"].contains(description)) << record.dump();

  // What another process finds: an answer this one never asked ffprobe for
  // (the file has audio; the kept answer says none, so it shows where the
  // answer came from).
  record["probes"]["-select_streams a -show_entries stream=index -of csv=p=0"] = {{"output", ""}, {"error", ""}};
  write_file(kept_probes_path(segment), record.dump());
  EXPECT_FALSE(_has_audio(segment));
  EXPECT_EQ(runs(), 1);

  // A copy published from it answers from the same record; its own new
  // answers are kept for the original as well.
  const fs::path delivered = dir_ / "out" / "delivered.mkv";
  publish_copy(segment, delivered);
  EXPECT_NEAR(_duration(delivered), 1.0, 0.05);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(_video_packets(delivered), 30);
  EXPECT_EQ(runs(), 2);
  const auto original = nlohmann::json::parse(read_file(kept_probes_path(segment)));
  EXPECT_TRUE(original["probes"].contains("-select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0"))
      << original.dump();

  // Changed in place (new times), the file is probed again.
  fs::last_write_time(segment, fs::last_write_time(segment) + std::chrono::seconds(5));
  EXPECT_TRUE(_has_audio(segment));
  EXPECT_EQ(runs(), 3);
  // A failed probe is never kept: it may go better next time.
  write_file(dir_ / "broken.tmp", "not media");
  const fs::path broken = dir_ / "broken" / "segment.mkv";
  publish_claimed(dir_ / "broken.tmp", broken, dir_ / "broken" / ".cache_key", "k2");
  EXPECT_THROW(_duration(broken), MediaProbeError);
  EXPECT_EQ(nlohmann::json::parse(read_file(kept_probes_path(broken)))["probes"], nlohmann::json::object());

  // A file nobody published gets no record, whatever is probed.
  const fs::path asset = testing::make_master(dir_ / "asset.mkv", {.seconds = 1.0});
  EXPECT_NEAR(_duration(asset), 1.0, 0.05);
  EXPECT_FALSE(fs::exists(kept_probes_path(asset)));
  publish_copy(asset, dir_ / "asset-copy.mkv");
  EXPECT_FALSE(fs::exists(kept_probes_path(dir_ / "asset-copy.mkv")));
}

// A pass rewrites a temporary copy of an artefact and then promotes it: the
// copy's kept answers go with it, a removed copy takes its record along, and
// the sweep of a killed render's leftovers takes the record of a temporary
// as it takes the temporary.
TEST_F(RememberedProbe, ATemporaryCopysAnswersGoWithItAndLeaveNothingBehind) {
  const fs::path work = dir_ / "work";
  const fs::path master = work / "effects.master.mkv";
  publish_claimed(testing::make_master(dir_ / "made.mkv", {.seconds = 1.0}), master, work / ".effects_cache_key", "k");
  EXPECT_NEAR(_duration(master), 1.0, 0.05);
  const int probed = runs();

  const fs::path working = temporary_sibling(master);
  publish_copy(master, working);
  ASSERT_TRUE(fs::exists(kept_probes_path(working)));
  const fs::path promoted = work / "promoted.master.mkv";
  promote_artifact(working, promoted);
  EXPECT_FALSE(fs::exists(kept_probes_path(working)));
  EXPECT_NEAR(_duration(promoted), 1.0, 0.05);
  EXPECT_EQ(runs(), probed) << "the promoted copy's answers did not come along";

  const fs::path dropped = temporary_sibling(master);
  publish_copy(master, dropped);
  remove_quietly(dropped);
  EXPECT_FALSE(fs::exists(kept_probes_path(dropped)));

  // A render killed with its copy made leaves both; one killed as it
  // removed the copy, the record alone.
  const fs::path killed = temporary_sibling(master), orphan = temporary_sibling(master);
  publish_copy(master, killed);
  publish_copy(master, orphan);
  fs::remove(orphan);
  remove_stale_temporaries(work);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(work)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"effects.master.mkv", ".effects.master.mkv.probes.json", ".effects_cache_key",
                                          "promoted.master.mkv", ".promoted.master.mkv.probes.json"}));
}

// Every fact one description settles reads exactly as the probe's own run
// prints it, whatever the container, the streams and the writer: callers
// parse these texts (a rate compared with "30/1,30/1", "N/A" for a length
// the container does not state, one line per stream).
TEST_F(RememberedProbe, OneRunDescribesAFileAsEachProbesOwnRunWould) {
  const auto own = [](const std::vector<std::string>& options, const fs::path& path) {
    auto argv = base::ffprobe_argv(options, path);
    argv.front() = "/usr/bin/ffprobe";
    return testing::must_run(argv).output;
  };
  const auto make = [&](const std::string& name, std::vector<std::string> args) {
    const fs::path out = dir_ / name;
    args.insert(args.begin(), {"ffmpeg", "-y", "-loglevel", "error"});
    args.push_back(out.string());
    testing::must_run(args);
    return out;
  };
  const std::vector<fs::path> files = {
      testing::make_master(dir_ / "master.mkv", {.seconds = 1.0}),  // no stream lengths stated
      make("aac.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=24:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v",
                       "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"}),
      make("ntsc.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=30000/1001:d=1", "-c:v", "libx264", "-preset",
                        "ultrafast"}),
      make("voice.wav", {"-f", "lavfi", "-i", "sine=d=0.5:r=16000"}),
      make("two-voices.mkv", {"-f", "lavfi", "-i", "testsrc2=s=64x36:d=0.5", "-f", "lavfi", "-i", "sine=r=8000:d=0.5",
                              "-f", "lavfi", "-i", "sine=r=44100:d=0.5", "-map", "0", "-map", "1", "-map", "2", "-ac:2",
                              "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac"}),
      make("still.png", {"-f", "lavfi", "-i", "color=red:s=8x8", "-frames:v", "1"}),
  };
  const std::vector<std::vector<std::string>> settled = {
      DURATION_PROBE(),
      AUDIO_PRESENCE_PROBE(),
      {"-select_streams", "v:0", "-show_entries", "stream=r_frame_rate,avg_frame_rate", "-of", "csv=p=0"},
      {"-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "csv=p=0"},
      {"-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "default=noprint_wrappers=1:nokey=1"},
      {"-select_streams", "v:0", "-show_entries", "stream=width,height,r_frame_rate", "-of", "csv=p=0"},
      {"-select_streams", "a:0", "-show_entries", "stream=sample_rate,channels", "-of", "csv=p=0"},
      {"-select_streams", "a:1", "-show_entries", "stream=channels,sample_rate", "-of", "csv=p=0"},  // asked out of order
      {"-show_entries", "stream=codec_type", "-of", "default=noprint_wrappers=1:nokey=1"},
      {"-select_streams", "a", "-show_entries", "stream=index,duration", "-of", "default=noprint_wrappers=1:nokey=1"},
  };
  for (const auto& file : files) {
    const int before = runs();
    for (const auto& options : settled) {
      std::string asked;
      for (const auto& option : options) asked += option + " ";
      EXPECT_EQ(remembered_probe(options, file).output, own(options, file)) << file.filename() << ": " << asked;
    }
    const auto within = probe_within(settled[3], file, std::chrono::seconds(30));
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(within->output, own(settled[3], file)) << file.filename();
    EXPECT_EQ(runs() - before, 1) << file.filename();
  }

  // A fact the description holds for no audio stream is left to its own run.
  const int before = runs();
  const std::vector<std::string> width_of_sound{"-select_streams", "a", "-show_entries", "stream=width", "-of", "csv=p=0"};
  EXPECT_EQ(remembered_probe(width_of_sound, files[0]).output, own(width_of_sound, files[0]));
  EXPECT_EQ(runs() - before, 1);
}

}  // namespace
}  // namespace domain::rendering
