// The music stage: take lengths, the estimate line, long takes with fake
// collaborators, the bed in this process, and renders of the built engine on
// the fake runner bundle (standins/ml_runner.py as every environment's
// interpreter) with real ffmpeg and the project database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "marketing/console.h"
#include "marketing/music_stage.h"
#include "domain/rendering/artifact_checks.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "marketing/scene_keys.h"
#include "pellowin_core/settings.h"
#include "pipeline_store.h"
#include "server/db.h"
#include "server/music/music_gen.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "server/take_histories.h"
#include "support.h"
#include "support/build_paths.h"

namespace marketing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pipeline_test::make_project;
using pipeline_test::write_column;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads in binary so two takes can be compared byte for byte. A file that can't be opened gives an
// empty string, not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stored music tunables for one test; the defaults come back after it.
class MusicSettingsOverride {
 public:
  // Only the named keys under "music" change; the rest of the settings stay as stored. The values
  // go through the database, not a variable, so a render started as a child process meets them
  // too.
  explicit MusicSettingsOverride(const json& values) {
    pipeline_test::data_root();
    auto db = server::get_db();
    auto document = pellowin_core::load_settings(db);
    // Copied before the loop below edits the document, so it still holds the values to put back.
    before_ = document;
    for (auto& [name, value] : values.items()) document["music"][name] = value;
    pellowin_core::save_settings(db, document);
  }
  // Writes the whole earlier document back, which also undoes any other settings change saved
  // while this object was alive.
  ~MusicSettingsOverride() {
    auto db = server::get_db();
    pellowin_core::save_settings(db, before_);
  }

 private:
  // The full settings document as it was loaded, not just the overridden keys.
  nlohmann::ordered_json before_;
};

// ---- Lengths ---------------------------------------------------------------------

TEST(MusicTakeLength, WindowsAgainstTheTimeline) {
  pipeline_test::data_root();
  // One blank scene, so the timeline is 30 s long wherever this list is used.
  const std::vector<SceneRecord> thirty{BlankScene{.id = "b", .duration = 30}};
  // Starts exactly where the scenes stop and runs to 30 + 10 = 40 s, so it shows that an effect
  // clip can stretch the timeline past its last scene.
  EffectClip late;
  late.id = "late";
  late.start = 30;
  late.duration = 10;
  struct Case {
    const char* name;
    double start;
    // Without a value the track has no end of its own and runs to the end of the timeline.
    std::optional<double> end;
    std::vector<SceneRecord> scenes;
    std::vector<EffectClip> effects;
    double seconds;
  };
  // An end past the timeline is cut back to it, so 45 becomes 30. An end before the start is
  // ignored: 10 to 5 gives 30 - 10 = 20. A start past the timeline leaves nothing to measure
  // against, so 35 with no end falls back to the default 18, while 35 to 40 keeps its own 5 s
  // uncut.
  const std::vector<Case> cases{
      {"0 to 12 s on a 30 s timeline", 0, 12.0, thirty, {}, 12},
      {"no end", 0, std::nullopt, thirty, {}, 30},
      {"nothing at all", 0, std::nullopt, {}, {}, 18},
      {"an end past the timeline", 0, 45.0, thirty, {}, 30},
      {"a clip ending at 40 s", 0, std::nullopt, thirty, {late}, 40},
      {"a start past the end, no end", 35, std::nullopt, thirty, {}, 18},
      {"a start past the end, with an end", 35, 40.0, thirty, {}, 5},
      {"an end before the start", 10, 5.0, thirty, {}, 20},
  };
  for (const auto& c : cases) {
    AudioTrack track{.id = "t", .source = "generated", .mood = "calm", .start_at = c.start, .end_at = c.end};
    EXPECT_DOUBLE_EQ(_music_track_duration(track, c.scenes, c.effects), c.seconds) << c.name;
  }
  // Made only after the table has run, because two of its cases expect the stored default of 18 s.
  // With no scenes and no clips, the length below can come from nowhere but this setting.
  MusicSettingsOverride shorter(json{{"default_take_seconds", 7.5}});
  AudioTrack bare{.id = "t", .source = "generated", .mood = "calm"};
  EXPECT_DOUBLE_EQ(_music_track_duration(bare, {}, {}), 7.5) << "a changed default";
}

// ---- The estimate line ---------------------------------------------------------------

TEST(MusicEstimate, LineCountsLongTakesAtTheContinuationRate) {
  // Six ones in place of the defaults. The same 4 s take then reads ~1 min instead of ~3, which
  // shows the minutes are worked out from the settings passed in.
  pellowin_core::MusicSettings ones{1, 1, 1, 1, 1, 1};
  // A false track flag stands for the bed. The last field, the seed, is left out because the
  // estimate is about lengths.
  auto take = [](double seconds, bool track = true) {
    return MusicBatchRequest{"/w/x.wav", "calm", seconds, track, std::nullopt};
  };
  struct Case {
    const char* name;
    std::vector<MusicBatchRequest> requests;
    pellowin_core::MusicSettings settings;
    std::string line;
  };
  // Half minutes round to the even number, so 10.5 prints as 10 where rounding up would print 11.
  // The bed counts as a track in the line, and its seconds are added in: 18 + 40 = 58.
  const std::vector<Case> cases{
      {"4 s", {take(4)}, {}, "  music generating 1 track(s), 4s of audio (MusicGen, ~3 min)…"},
      {"30 s over the threshold, 10.5 to even", {take(30)}, {},
       "  music generating 1 track(s), 30s of audio (MusicGen, ~10 min)…"},
      {"an 18 s bed with a 40 s track", {take(18, false), take(40)}, {},
       "  music generating 2 track(s), 58s of audio (MusicGen, ~20 min)…"},
      {"tunables of 1", {take(4)}, ones, "  music generating 1 track(s), 4s of audio (MusicGen, ~1 min)…"},
  };
  // The threshold is an argument of its own, so it is taken from the same settings here to keep
  // the two in step.
  for (const auto& c : cases)
    EXPECT_EQ(_console_text(music_estimate_line(c.requests, c.settings.continuation_threshold_seconds, c.settings),
                            false),
              c.line)
        << c.name;
}

// ---- Long takes with fake collaborators -----------------------------------------------

struct ContinuationCall {
  // Kept as text so a recorded call owns its path after the executor's request is gone.
  std::string output;
  // Empty when the executor passed no seed, which the test must tell apart from a seed that was
  // passed.
  std::optional<int64_t> seed;
};

// Runs once for each value of the console flag, since the flag decides whether the line carries
// the extra clause about drifting.
TEST(LongTakes, UnavailableContinuationLeavesEveryRequestWithTheRightLine) {
  for (bool console : {true, false}) {
    std::vector<std::string> lines;
    // Set by the fake generator, so it proves that a false answer from the availability check
    // stops the executor before it tries a take.
    bool asked = false;
    // The arguments are the threshold in seconds, the availability check and the function that
    // makes one long take.
    GeneratedAudioBatchExecutor executor(25.0, [] { return false; },
                                         [&](const fs::path&, const std::string&, double, std::optional<int64_t>) {
                                           asked = true;
                                           return std::optional<fs::path>();
                                         });
    // Against the threshold of 25, the 60 s take is long and the 4 s one is not. Both must remain
    // in the list, or nothing would generate them later.
    std::vector<MusicBatchRequest> requests{{"/w/a.wav", "calm", 60, true, 1}, {"/w/b.wav", "calm", 4, true, 2}};
    // The call edits the request list in place: takes it makes are removed and returned by output
    // path, and what remains is left for the batch runner. The callback copies each line because a
    // string_view does not own its text.
    const auto made = executor.prepare_long_takes(requests, [&](std::string_view l) { lines.emplace_back(l); }, console);
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_FALSE(asked);
    const std::string base = "  long-form continuation unavailable (musiccont env) — falling back to chunked generation";
    EXPECT_EQ(lines, std::vector<std::string>{console ? base + ", which may drift between sections" : base});
  }
}

// Each file name picks one outcome: made, thrown, absent or not tried. The checks then follow what
// is returned, what remains in the list, what is reported and which seeds were handed on.
TEST(LongTakes, FailedAndAbsentTakesStayAndSeedsGoOnlyWithFourItems) {
  std::vector<ContinuationCall> calls;
  GeneratedAudioBatchExecutor executor(
      25.0, [] { return true; },
      [&](const fs::path& output, const std::string&, double, std::optional<int64_t> seed) -> std::optional<fs::path> {
        // Recorded before the branches below, so attempts that throw or return nothing are counted
        // as well.
        calls.push_back({output.string(), seed});
        if (output.filename() == "raises.wav")
          throw server::music::music_continuation::MusicContinuationError("out of memory");
        // An absent take is not an error: it stays in the list, but no line is reported for it.
        if (output.filename() == "absent.wav") return std::nullopt;
        return output;
      });
  // Four of the five are longer than 25 s. short.wav is exactly 25 and is not tried, so the
  // threshold itself still counts as short.
  std::vector<MusicBatchRequest> requests{{"/w/bed.wav", "calm", 30, false, 9},
                                          {"/w/raises.wav", "calm", 40, true, std::nullopt},
                                          {"/w/short.wav", "calm", 25, true, 3},
                                          {"/w/absent.wav", "calm", 26, true, 4},
                                          {"/w/seeded.wav", "calm", 50, true, 5}};
  std::vector<std::string> lines;
  const auto made = executor.prepare_long_takes(requests, [&](std::string_view l) { lines.emplace_back(l); }, true);
  EXPECT_EQ(made, (std::set<std::string>{"/w/bed.wav", "/w/seeded.wav"}));
  std::vector<std::string> left;
  for (const auto& r : requests) left.push_back(r.output.string());
  // What remains keeps its order, with the failed, the short and the absent take side by side once
  // the made ones are gone.
  EXPECT_EQ(left, (std::vector<std::string>{"/w/raises.wav", "/w/short.wav", "/w/absent.wav"}));
  EXPECT_EQ(lines, std::vector<std::string>{"  continuation failed for raises.wav: out of memory"});
  ASSERT_EQ(calls.size(), 4u) << "the take at the threshold is not long";
  // The bed was requested with seed 9 and still goes without one; what sets it apart from
  // absent.wav and seeded.wav, whose seeds are passed on, is its false track flag. raises.wav had
  // no seed to give.
  EXPECT_EQ(calls[0].seed, std::nullopt) << "three items carry no seed";
  EXPECT_EQ(calls[1].seed, std::nullopt);
  EXPECT_EQ(calls[2].seed, std::optional<int64_t>(4));
  EXPECT_EQ(calls[3].seed, std::optional<int64_t>(5));

  // Another error is not continuation's to report.
  GeneratedAudioBatchExecutor broken(
      25.0, [] { return true; },
      [](const fs::path&, const std::string&, double, std::optional<int64_t>) -> std::optional<fs::path> {
        // Not a MusicContinuationError, so it must reach the caller instead of becoming a
        // "continuation failed" line.
        throw std::runtime_error("disk full");
      });
  std::vector<MusicBatchRequest> one{{"/w/a.wav", "calm", 40, true, 1}};
  EXPECT_THROW(broken.prepare_long_takes(one, {}, false), std::runtime_error);
}

// ---- The fake runner bundle ---------------------------------------------------------------

// Every machine-learning environment's interpreter is the stand-in runner.
class RunnerBundle {
 public:
  // Both environments exist from the start; a test that needs continuation to be unavailable
  // removes "musiccont" itself.
  RunnerBundle() {
    for (const char* env : {"videopost", "musiccont"}) add_env(env);
  }
  const fs::path& root() const { return dir_.path(); }
  // Creating a link that already exists throws, so an environment has to be removed before it can
  // be added again.
  void add_env(const std::string& env) {
    const fs::path python = root() / "envs" / env / "bin" / "python";
    fs::create_directories(python.parent_path());
    fs::create_symlink(fs::path(Q_SOURCE_DIR) / "standins" / "ml_runner.py", python);
  }
  // Deletes the link and its folders but not the script it points to, since remove_all does not
  // follow symbolic links.
  void remove_env(const std::string& env) { fs::remove_all(root() / "envs" / env); }
  // Replaces the runner's whole control file, so settings from an earlier call do not carry over.
  // An empty object puts the runner back to its normal behaviour.
  void control(const std::string& runner, const json& settings) {
    base::atomic_write(root() / "control" / (runner + ".json"), settings.dump());
  }
  // The log holds one JSON object per line and is read afresh on each call, so a test can poll it
  // while a render is running. Before any runner has written to it, the result is an empty list.
  std::vector<json> calls(const std::string& runner) const {
    std::vector<json> out;
    std::ifstream in(root() / "calls.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto call = json::parse(line); call["runner"] == runner) out.push_back(call);
    return out;
  }
  // The batch items of the runner's `index`th batch call.
  json batch(std::size_t index) const {
    // Counts only musicgen_runner calls, so continuation calls in between don't shift the index.
    // An index past the last call throws from at() and fails the test.
    auto all = calls("musicgen_runner");
    std::vector<std::string> argv = all.at(index)["argv"];
    // Stops one short of the end so that the value after "--batch" is sure to exist.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--batch") return json::parse(argv[i + 1]);
    // Null has size 0, so a call without "--batch" fails the callers' size checks.
    return json();
  }

 private:
  e2e::TempDir dir_;
};

// The final output a batch item stands for: runners write temporary siblings
// (".music_t1.tmp-<hex>.wav" for "music_t1.wav").
std::string final_name(const json& item) {
  const std::string name = fs::path(item["output"].get<std::string>()).filename().string();
  // For ".music_t1.tmp-ab.wav" the mark is at 9, so the 8 characters after the leading dot give
  // "music_t1", and the extension ".wav" is put back. A name without both the dot and the mark is
  // returned as it is.
  const auto mark = name.find(".tmp-");
  if (name.front() != '.' || mark == std::string::npos) return name;
  return name.substr(1, mark - 1) + fs::path(name).extension().string();
}

struct MusicStageOutcome {
  // Stays -1 when the engine did not exit in time, so it can't be mistaken for a success.
  int code = -1;
  std::string output;
};

std::vector<std::string> render_argv(const std::string& project_id, const std::vector<std::string>& extra) {
  // Static, so the folder is created by the first render and shared by the later ones in this
  // process.
  static const fs::path assets = [] {
    fs::path d = pipeline_test::data_root() / "assets";
    fs::create_directories(d);
    return d;
  }();
  std::vector<std::string> argv{e2e::bin("quorvane-engine"), "--quorvane-marketing", "marketing", "render",
                                "--project-id", project_id, "-a", assets.string(), "--resolution", "160x90"};
  // Extra options go last, after the fixed arguments that every render shares.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Started as the engine starts its render children: the engine, not the
// child, archives and snapshots the result.
std::map<std::string, std::string> render_env(const RunnerBundle& bundle) {
  // QUORVANE_ML_DIR is what leads the engine to this test's bundle, so its runner calls land in
  // that bundle's log.
  return e2e::engine_env(pipeline_test::data_root(), {{"QUORVANE_RENDER_MANAGED", "1"},
                                                      {"QUORVANE_REMOTION_CLI", pipeline_test::kRemotionStandin},
                                                      {"QUORVANE_ML_DIR", bundle.root().string()},
                                                      {"PELLOWIN_VOICE_PYTHON", ""}});
}

// Runs one render to its end and gathers its output. Only a timeout is a failure here; the exit
// code is left to the caller, because one test expects a render to end with 1.
MusicStageOutcome music_stage_render(const RunnerBundle& bundle, const std::string& project_id, const std::vector<std::string>& extra = {}) {
  e2e::Program engine(render_argv(project_id, extra), render_env(bundle));
  auto code = engine.wait_exit(std::chrono::minutes(5));
  EXPECT_TRUE(code.has_value()) << engine.output();
  return {code.value_or(-1), engine.output()};
}

// The project's own work folder, which outlasts a single render. That is what lets a later render
// find the takes and claims of an earlier one.
fs::path work_of(const std::string& project_id) { return server::projects::_project_dir(project_id) / "work"; }

// The id is set after the fields are copied, so it wins over an "id" among them.
json track(const std::string& id, const json& fields) {
  json t = fields;
  t["id"] = id;
  return t;
}

// Makes the timeline 1 s long, so a generated track with no window asks for 1 s of audio, the
// length the estimate line prints.
const json kOneSecond = R"([{"type": "blank", "id": "pause", "duration": 1}])"_json;

// Lists unfinished siblings left beside the takes. It looks only at the top level of the folder,
// which must exist.
std::vector<fs::path> temporaries(const fs::path& work) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(work))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(entry.path());
  return found;
}

// Gives null when the track has no stored row.
json provenance_of(const std::string& project_id, const std::string& track_id) {
  auto db = server::get_db();
  auto row = db.query_one("SELECT provenance FROM generated_audio_provenance WHERE project_id = ? AND track_id = ?",
                          {project_id, track_id});
  return row ? json::parse(*row->text("provenance")) : json();
}

// Reuse rests on two files side by side, the take and its claim in .music_t1_cache_key. The first
// render must leave both, and the second must find them and start no runner.
TEST(MusicRenders, ATakeIsMadeOnceThenReused) {
  RunnerBundle bundle;
  const auto id = make_project(
      {{"scenes", kOneSecond}, {"audio_tracks", json::array({track("t1", {{"source", "generated"}, {"mood", "calm"}})})}});
  const fs::path work = work_of(id);

  const MusicStageOutcome first = music_stage_render(bundle, id);
  ASSERT_EQ(first.code, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("  music generating 1 track(s), 1s of audio (MusicGen, ~2 min)…\n"));
  ASSERT_EQ(bundle.calls("musicgen_runner").size(), 1u);
  const json items = bundle.batch(0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].contains("seed")) << "a take of a full render has no seed";
  EXPECT_TRUE(fs::exists(work / "music_t1.wav"));
  EXPECT_TRUE(fs::exists(work / ".music_t1_cache_key"));
  // value() throws on null, so this line also proves that a row was written.
  EXPECT_EQ(provenance_of(id, "t1").value("prompt", ""), "calm");
  EXPECT_TRUE(provenance_of(id, "t1")["seed"].is_null());
  EXPECT_THAT(first.output, HasSubstr("  done t1\n")) << "the take went into the assembly";
  EXPECT_TRUE(temporaries(work).empty());

  const MusicStageOutcome second = music_stage_render(bundle, id);
  ASSERT_EQ(second.code, 0) << second.output;
  EXPECT_THAT(second.output, HasSubstr("  skip track music (cached) t1\n"));
  EXPECT_THAT(second.output, Not(HasSubstr("music generating")));
  // The log covers both renders, so a count still at 1 means the second made nothing.
  EXPECT_EQ(bundle.calls("musicgen_runner").size(), 1u);
}

// Takes one track through a failed batch, a forced failure, a working run and a fallback to the
// library, comparing the take, its claim and its provenance with what the first render left.
TEST(MusicRenders, AFailedBatchKeepsTheOldTakeAndClaimAndLeavesTheTrackOut) {
  RunnerBundle bundle;
  const auto id = make_project(
      {{"scenes", kOneSecond}, {"audio_tracks", json::array({track("t1", {{"source", "generated"}, {"mood", "calm"}})})}});
  const fs::path work = work_of(id);
  ASSERT_EQ(music_stage_render(bundle, id).code, 0);
  const std::string take = read_all(work / "music_t1.wav");
  const std::string claim = read_all(work / ".music_t1_cache_key");
  const json provenance = provenance_of(id, "t1");

  // A new mood with a runner that fails: the old take is not the new mood's.
  server::projects::update_project(id, base::validate<server::models::UpdateProjectRequest>(json{
                                           {"audio_tracks", json::array({track("t1", {{"source", "generated"},
                                                                                      {"mood", "stormy"}})})}}));
  // The two failures differ: with "no_output" the runner writes nothing, while "exit" alone lets
  // it write its file before failing.
  bundle.control("musicgen_runner", {{"exit", 1}, {"no_output", true}});
  const MusicStageOutcome failed = music_stage_render(bundle, id);
  // A failed take does not fail the render; it only leaves the track out.
  ASSERT_EQ(failed.code, 0) << failed.output;
  EXPECT_THAT(failed.output, HasSubstr("  music generating 1 track(s)"));
  // The calm take is still on disk, but its claim is not for "stormy", so using it would put the
  // wrong music into the video.
  EXPECT_THAT(failed.output, Not(HasSubstr("  done t1\n")));
  EXPECT_EQ(read_all(work / "music_t1.wav"), take);
  EXPECT_EQ(read_all(work / ".music_t1_cache_key"), claim);
  EXPECT_EQ(provenance_of(id, "t1"), provenance);

  // A forced run whose runner writes and then fails changes nothing either.
  bundle.control("musicgen_runner", {{"exit", 1}});
  const MusicStageOutcome forced = music_stage_render(bundle, id, {"--force"});
  ASSERT_EQ(forced.code, 0) << forced.output;
  EXPECT_EQ(read_all(work / "music_t1.wav"), take);
  EXPECT_EQ(read_all(work / ".music_t1_cache_key"), claim);
  // The forced runner did write a file, so its temporary must have been cleared away and not moved
  // over the old take.
  EXPECT_TRUE(temporaries(work).empty());

  bundle.control("musicgen_runner", json::object());
  const MusicStageOutcome working = music_stage_render(bundle, id);
  ASSERT_EQ(working.code, 0) << working.output;
  EXPECT_THAT(working.output, HasSubstr("  done t1\n"));
  // The claim follows the mood, so a stormy take can't carry the calm one's key.
  EXPECT_NE(read_all(work / ".music_t1_cache_key"), claim);
  EXPECT_EQ(provenance_of(id, "t1").value("prompt", ""), "stormy");

  // Once a take is in the library, a failing runner leaves the track on it.
  ASSERT_TRUE(server::music::publish_project_audio_render(id, "t1", work / "music_t1.wav", "stormy"));
  // Another mood again, so the stormy claim no longer matches. The render has to try a new take,
  // fail, and fall back on the published one.
  server::projects::update_project(id, base::validate<server::models::UpdateProjectRequest>(json{
                                           {"audio_tracks", json::array({track("t1", {{"source", "generated"},
                                                                                      {"mood", "misty"}})})}}));
  bundle.control("musicgen_runner", {{"exit", 1}, {"no_output", true}});
  const MusicStageOutcome fallback = music_stage_render(bundle, id);
  ASSERT_EQ(fallback.code, 0) << fallback.output;
  EXPECT_THAT(fallback.output, HasSubstr("  using existing audio t1 (not regenerated)\n"));
  EXPECT_THAT(fallback.output, HasSubstr("  done t1\n"));
}

TEST(MusicRenders, OnlyAudioRollsEverySelectedTrackWithAFreshSeed) {
  RunnerBundle bundle;
  const auto id = make_project({{"audio_tracks", json::array({track("t1", {{"mood", "calm"}}),
                                                              track("t2", {{"mood", "bright"}}),
                                                              track("t3", {{"mood", "dark"}}),
                                                              track("t4", json::object())})}});
  const fs::path work = work_of(id);
  // Selected out of order on purpose: the lines checked below come in the project's track order,
  // t1 to t4.
  const MusicStageOutcome first = music_stage_render(bundle, id, {"--only-audio", "t3,t2,t1,t4"});
  ASSERT_EQ(first.code, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("start t1\n  done t1\nstart t2\n  done t2\nstart t3\n  done t3\nstart t4\n"
                                      "  no prompt t4 — set a mood/prompt on the track to render new takes of it\n"));
  EXPECT_FALSE(fs::exists(work / "manifest.json")) << "the render ends with the takes";
  const json items = bundle.batch(0);
  // Four tracks are selected but only three have a mood, so t4 gets its "no prompt" line and never
  // enters the batch.
  ASSERT_EQ(items.size(), 3u);
  std::map<std::string, int64_t> seeds;
  for (const auto& item : items) {
    ASSERT_TRUE(item.contains("seed")) << item;
    const int64_t seed = item["seed"];
    // The bounds are those of a non-negative signed 32-bit integer, 0 to 2^31 - 1.
    EXPECT_GE(seed, 0);
    EXPECT_LE(seed, 2147483647);
    // Keyed by the final name because the runner was given temporary paths, while the checks below
    // start from the track id.
    seeds[final_name(item)] = seed;
  }
  for (const char* t : {"t1", "t2", "t3"}) {
    const std::string file = std::string("music_") + t + ".wav";
    EXPECT_TRUE(fs::exists(work / file)) << t;
    EXPECT_TRUE(fs::exists(work / (std::string(".music_") + t + "_cache_key"))) << t;
    const json provenance = provenance_of(id, t);
    // The stored seed must be the one the runner received, or the record could not be used to
    // trace the take.
    EXPECT_EQ(provenance["seed"], seeds[file]) << t;
    EXPECT_EQ(provenance["model"], server::music::DEFAULT_MUSICGEN_MODEL);
    // The same 18 s fallback as in the lengths test, for a track with no end and nothing to
    // measure it against.
    EXPECT_EQ(provenance["duration"], 18.0);
  }
  EXPECT_EQ(provenance_of(id, "t2")["prompt"], "bright");

  const MusicStageOutcome second = music_stage_render(bundle, id, {"--only-audio", "t1"});
  ASSERT_EQ(second.code, 0) << second.output;
  ASSERT_EQ(bundle.calls("musicgen_runner").size(), 2u) << "a selected take is made again though it is cached";
  // The new roll must differ from the first in its seed, since the prompt and the length are
  // unchanged.
  EXPECT_NE(bundle.batch(1)[0]["seed"], seeds["music_t1.wav"]);

  // A failed roll keeps the last take, its claim and its provenance.
  const std::string claim = read_all(work / ".music_t1_cache_key");
  const json provenance = provenance_of(id, "t1");
  bundle.control("musicgen_runner", {{"exit", 1}, {"no_output", true}});
  const MusicStageOutcome failed = music_stage_render(bundle, id, {"--only-audio", "t1"});
  // As in a full render, a failed roll is reported as skipped and the exit code stays 0.
  ASSERT_EQ(failed.code, 0) << failed.output;
  EXPECT_THAT(failed.output, HasSubstr("start t1\n  audio skipped t1\n"));
  EXPECT_EQ(read_all(work / ".music_t1_cache_key"), claim);
  EXPECT_EQ(provenance_of(id, "t1"), provenance);
  bundle.control("musicgen_runner", json::object());

  // A blank mood on a take that must be made fails before any runner starts.
  const auto blank = make_project({{"audio_tracks", json::array({track("g", {{"source", "generated"}})})}});
  const MusicStageOutcome refused = music_stage_render(bundle, blank, {"--only-audio", "g"});
  // Unlike t4 above, this track has the source "generated", so its missing mood ends the render
  // with an error instead of a skip line.
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.output,
              HasSubstr("Error: Music generation requires a prompt stored on the project or music track"));
  // The three calls are the first roll, the second and the failed one; the refused render added
  // none.
  EXPECT_EQ(bundle.calls("musicgen_runner").size(), 3u);
}

TEST(MusicRenders, LongTakesGoThroughContinuationWhenItIsThere) {
  RunnerBundle bundle;
  // Puts the 1 s take over the threshold, so it counts as long without a long render.
  MusicSettingsOverride low(json{{"continuation_threshold_seconds", 0.5}});
  const auto id = make_project(
      {{"scenes", kOneSecond}, {"audio_tracks", json::array({track("t1", {{"source", "generated"}, {"mood", "calm"}})})}});
  const fs::path work = work_of(id);

  // Without this environment the long take falls back to the batch runner, which is why the calls
  // are counted under musicgen_runner until it is added again.
  bundle.remove_env("musiccont");
  const MusicStageOutcome drifted = music_stage_render(bundle, id);
  ASSERT_EQ(drifted.code, 0) << drifted.output;
  EXPECT_THAT(drifted.output, HasSubstr("  long-form continuation unavailable (musiccont env) — falling back to "
                                        "chunked generation, which may drift between sections\n"));
  EXPECT_THAT(drifted.output, HasSubstr("  done t1\n")) << "a drifted take is still used";
  // A claim here would make later renders reuse the drifted take even once continuation is
  // available.
  EXPECT_FALSE(fs::exists(work / ".music_t1_cache_key")) << "a drifted take is never claimed";
  const MusicStageOutcome again = music_stage_render(bundle, id);
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(bundle.calls("musicgen_runner").size(), 2u) << "the next render makes it again";

  bundle.add_env("musiccont");
  const MusicStageOutcome continued = music_stage_render(bundle, id);
  ASSERT_EQ(continued.code, 0) << continued.output;
  // The count is still 2 from the two drifted renders; the continued take was taken out of the
  // batch, and no empty batch was started.
  EXPECT_EQ(bundle.calls("musicgen_runner").size(), 2u) << "no batch process for a continued take";
  EXPECT_EQ(bundle.calls("music_continuation_runner").size(), 1u);
  EXPECT_TRUE(fs::exists(work / ".music_t1_cache_key"));
  // A continued take is claimed like an ordinary one, so this render starts neither runner.
  const MusicStageOutcome reused = music_stage_render(bundle, id);
  ASSERT_EQ(reused.code, 0) << reused.output;
  EXPECT_THAT(reused.output, HasSubstr("  skip track music (cached) t1\n"));
  EXPECT_EQ(bundle.calls("music_continuation_runner").size(), 1u);
}

// A take replaced by one that is not claimed (it drifted) takes its old
// claim with it: undoing the edit must not reuse the new file for the old key.
TEST(MusicRenders, AReplacedTakeKeepsNoClaimOfTheTakeBefore) {
  RunnerBundle bundle;
  bundle.remove_env("musiccont");
  // Lies between the two windows used below: 4 s is an ordinary take, and 6 s is a long one that
  // can only drift here.
  MusicSettingsOverride low(json{{"continuation_threshold_seconds", 5.0}});
  // Longer than both windows, so neither is cut back by the timeline.
  const json ten = R"([{"type": "blank", "id": "pause", "duration": 10}])"_json;
  auto window = [](double end) {
    return json::array({track("t1", {{"source", "generated"}, {"mood", "calm"}, {"start_at", 0}, {"end_at", end}})});
  };
  const auto id = make_project({{"scenes", ten}, {"audio_tracks", window(4)}});
  const fs::path work = work_of(id);
  const MusicStageOutcome four = music_stage_render(bundle, id);
  ASSERT_EQ(four.code, 0) << four.output;
  ASSERT_TRUE(fs::exists(work / ".music_t1_cache_key"));

  write_column(id, "audio_tracks", window(6));  // over the threshold: made, used, never claimed
  const MusicStageOutcome six = music_stage_render(bundle, id);
  ASSERT_EQ(six.code, 0) << six.output;
  EXPECT_THAT(six.output, HasSubstr("  done t1\n"));
  // The old claim still fits a 4 s window, but the file is now 6 s long. Were it kept, the next
  // render would reuse the wrong audio.
  EXPECT_FALSE(fs::exists(work / ".music_t1_cache_key"));

  write_column(id, "audio_tracks", window(4));
  const MusicStageOutcome undone = music_stage_render(bundle, id);
  ASSERT_EQ(undone.code, 0) << undone.output;
  EXPECT_THAT(undone.output, Not(HasSubstr("skip track music (cached) t1")));
  EXPECT_THAT(undone.output, HasSubstr("  music generating 1 track(s), 4s of audio"));
  // Measures the file itself: had the 6 s take been reused, this would read about 6 and not 4.
  EXPECT_NEAR(std::stod(domain::rendering::testing::probe(work / "music_t1.wav", "a:0", "stream=duration")), 4.0, 0.1);
}

TEST(MusicRenders, ARenderKilledDuringATakeLeavesNoClaimOnAPartialFile) {
  RunnerBundle bundle;
  auto mood = [](const char* m) { return json::array({track("t1", {{"source", "generated"}, {"mood", m}})}); };
  const auto id = make_project({{"scenes", kOneSecond}, {"audio_tracks", mood("calm")}});
  const fs::path work = work_of(id);
  ASSERT_EQ(music_stage_render(bundle, id).code, 0);
  // The claim of the calm take, which must outlive the killed attempt at a stormy one.
  const std::string claim = read_all(work / ".music_t1_cache_key");

  write_column(id, "audio_tracks", mood("stormy"));
  // The runner writes a cut file and then sleeps for 20 s, which leaves time to kill the render
  // while the take is unfinished.
  bundle.control("musicgen_runner", {{"partial", true}, {"sleep", 20}});
  {
    e2e::Program engine(render_argv(id, {}), render_env(bundle));
    // Waits up to 3000 x 10 ms = 30 s for the second logged call; the first belongs to the calm
    // render above.
    for (int i = 0; i < 3000 && bundle.calls("musicgen_runner").size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(bundle.calls("musicgen_runner").size(), 2u) << engine.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the runner has cut its file
    // Kills the whole group so the sleeping runner goes down with the engine. SIGKILL can't be
    // caught, so no cleanup code gets to run and the files stay as they were at that moment.
    engine.child().kill_group(SIGKILL);
    // Waits until the engine is gone before its files are examined.
    engine.wait_exit(std::chrono::seconds(30));
  }
  // The old take stands whole under its own claim.
  EXPECT_TRUE(domain::rendering::validate_audio_artifact(work / "music_t1.wav").first);
  EXPECT_EQ(read_all(work / ".music_t1_cache_key"), claim);

  // Undone, the old take is reused as it is.
  bundle.control("musicgen_runner", json::object());
  // Back to the mood the surviving claim was made for, so the key matches again.
  write_column(id, "audio_tracks", mood("calm"));
  const MusicStageOutcome undone = music_stage_render(bundle, id);
  ASSERT_EQ(undone.code, 0) << undone.output;
  EXPECT_THAT(undone.output, HasSubstr("  skip track music (cached) t1\n"));
  // Still the calm call and the killed one, so the undone render started no runner.
  EXPECT_EQ(bundle.calls("musicgen_runner").size(), 2u);
}

// Two renders of one project never make its music at once: the second
// waits for the first to end.
TEST(MusicRenders, AnOverlappingRenderWaitsForTheFirst) {
  RunnerBundle bundle;
  const auto id = make_project({{"audio_tracks", json::array({track("t1", {{"source", "generated"}, {"mood", "calm"}})})}});
  // Keeps a render in its music stage for 4 s, long enough for the two to overlap.
  bundle.control("musicgen_runner", {{"sleep", 4}});
  e2e::Program one(render_argv(id, {}), render_env(bundle));
  // A head start for the first render, well inside the 4 s its runner sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  e2e::Program two(render_argv(id, {}), render_env(bundle));
  ASSERT_EQ(one.wait_exit(std::chrono::minutes(2)), 0) << one.output();
  ASSERT_EQ(two.wait_exit(std::chrono::minutes(2)), 0) << two.output();
  // Joined because the check is that one of the two waited, whichever of them got in first.
  const std::string both = one.output() + two.output();
  EXPECT_THAT(both, HasSubstr("Another render of this project is running \xE2\x80\x94 waiting for it to finish"));
  EXPECT_THAT(both, Not(HasSubstr("render node lease is already held")));
}

// ---- The bed, in this process (stored projects never ask for one) ---------------------------

class MusicBed : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline_test::data_root();
    // The stage runs inside the test process here, so the bundle is set as an overlay instead of
    // being passed in a child's environment.
    base::env::set_overlay("QUORVANE_ML_DIR", bundle.root().string());
    base::env::set_overlay("PELLOWIN_VOICE_PYTHON", "");
    project_id = make_project();
    // A folder of the test's own, apart from the project's work folder that the engine renders
    // use.
    work = pipeline_test::data_root() / "runs" / ("bed-" + project_id);
    fs::create_directories(work);
    // Asks for the bed, in addition to the generated track added below.
    model.generate_music = true;
    // The spaces around the word are there to be trimmed; the batch must carry just "warm".
    model.music_mood = "  warm  ";
    model.scenes = {BlankScene{.id = "b", .duration = 1},
                    TitleCardScene{.id = "intro", .product = "Quorvane"}};
    model.audio_tracks = {AudioTrack{.id = "t1", .source = "generated", .mood = "calm"}};
    options.stages = {"assemble"};
  }
  // The overlay belongs to the process and would outlive the fixture, so it is reset before the
  // bundle it points to is destroyed.
  void TearDown() override {
    base::env::set_overlay("QUORVANE_ML_DIR", "");
  }
  // Returns the stage's result together with what it printed. Google Test allows one stdout
  // capture at a time, and a throw would skip the line that ends it, so the blank-mood test below
  // handles its own capture.
  std::pair<MusicStageResult, std::string> stage(std::optional<fs::path> music = std::nullopt) {
    ::testing::internal::CaptureStdout();
    auto result = run_music_stage(model, options, {}, project_id, work, music);
    return {result, ::testing::internal::GetCapturedStdout()};
  }

  RunnerBundle bundle;
  std::string project_id;
  fs::path work;
  // Shared by the calls of one test, so a test can change the mood between two stages and keep the
  // rest.
  MarketingScript model;
  PipelineOptions options;
};

TEST_F(MusicBed, TheBedLeadsTheBatchAndIsThenReused) {
  auto [first, lines] = stage();
  EXPECT_EQ(first.music, work / "generated_music.wav");
  const json items = bundle.batch(0);
  // One batch serves both the bed and the track, so a single runner process makes the two takes.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(final_name(items[0]), "generated_music.wav");
  EXPECT_EQ(fs::path(items[0]["output"].get<std::string>()).parent_path(), work);
  EXPECT_EQ(items[0]["prompt"], "warm");
  EXPECT_EQ(items[0]["duration"], 18.0);
  // The bed's claim has a name without a track id, so it can't clash with a track's.
  EXPECT_TRUE(fs::exists(work / ".music_cache_key"));

  // Model and folder are unchanged, so the claim written by the first stage still fits.
  auto [second, again] = stage();
  EXPECT_THAT(again, HasSubstr("  skip music (cached)\n"));
  EXPECT_EQ(second.music, work / "generated_music.wav");

  // A music file of the render's own means no bed at all.
  auto [given, none] = stage(work / "own.wav");
  // The path comes back as it was given; the test never creates own.wav.
  EXPECT_EQ(given.music, work / "own.wav");
}

TEST_F(MusicBed, AFailingRunnerSkipsTheBedAndABlankMoodFailsFirst) {
  bundle.control("musicgen_runner", {{"exit", 1}, {"no_output", true}});
  auto [failed, lines] = stage();
  // No path at all, so later steps aren't handed a bed that was never written.
  EXPECT_EQ(failed.music, std::nullopt);
  EXPECT_THAT(lines, HasSubstr("  music skipped (videopost env unavailable)\n"));
  EXPECT_FALSE(fs::exists(work / ".music_cache_key"));

  // Only a space, which leaves nothing once trimmed and so counts as no mood.
  model.music_mood = " ";
  ::testing::internal::CaptureStdout();
  // The inner try checks the message and then throws again, because EXPECT_THROW has to see the
  // exception itself to check its type.
  EXPECT_THROW(
      {
        try {
          run_music_stage(model, options, {}, project_id, work, std::nullopt);
        } catch (const base::ValueError& e) {
          EXPECT_STREQ(e.what(), "Music generation requires a prompt stored on the project or music track");
          throw;
        }
      },
      base::ValueError);
  ::testing::internal::GetCapturedStdout();
  // The one call is from the failing stage above; the blank mood was refused before a runner could
  // start.
  EXPECT_EQ(bundle.calls("musicgen_runner").size(), 1u);
}

}  // namespace
}  // namespace marketing
