// Interactive render jobs end to end on a real store database: the stream's
// set-up with a fake render child (the engine's child command line, scripted
// output), the drain into status, console file and events, the completion by
// scope with its fence, the finalisation with real ffmpeg, and the take
// snapshots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/time_text.h"
#include "base/process.h"
#include "base/record.h"
#include "campaign_fixture.h"
#include "domain/rendering/artifact_checks.h"
#include "domain/rendering/render_lock.h"
#include "server/projects.h"
#include "server/render_child_testing.h"
#include "server/render_history.h"
#include "server/render_runtime.h"
#include "server/tests/fresh_renders.h"
#include "server/render_state.h"
#include "jobs/render_completion.h"
#include "completion_hold.h"
#include "jobs/render_snapshots.h"
#include "jobs/render_snapshots_testing.h"
#include "jobs/render_stream.h"
#include "server/take_histories.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace rr = server::render_runtime;
namespace rs = jobs::render_stream;
namespace rcmp = jobs::render_completion;
namespace snap = jobs::render_snapshots;
namespace projects = server::projects;
using nlohmann::json;

// The initialiser runs for its side effect during static initialisation, before the test runner
// starts a case, so the campaign environment is already in place when the first fixture opens the
// database. The bool only gives that call a place at namespace scope.
const bool render_jobs_env_registered = campaign_test::use_campaign_environment();
// The fixture installs this program as the render executable. The one test that renders with the
// real engine overrides it for its own scope.
const fs::path RENDER_JOBS_FAKE_CHILD = fs::path(Q_BIN_DIR) / "standin-render-child";

// Makes a clip of one second: ten frames of a single colour at 64x64 with a 440 Hz tone. Both
// generated inputs are endless, so "-t 1" is what ends the encode. The exit code is checked with
// EXPECT because the ASSERT macros return without a value and cannot be used in a function that
// returns one.
fs::path make_video(const fs::path& path, const std::string& color = "blue") {
  fs::create_directories(path.parent_path());
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=" + color + ":s=64x64:r=10", "-f",
               "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1", "-c:v", "libx264", "-pix_fmt",
               "yuv420p", "-c:a", "aac", "-shortest", path.string()};
  EXPECT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);
  return path;
}

// One shared clip for every case that needs a real video.
const fs::path& render_jobs_clip() {
  // The static local encodes the clip at the first call and hands out the same path afterwards. It
  // lies in the temporary home and not in a fixture's scratch folder, so it outlives the single
  // test. Tests have to copy it and leave it unchanged, since later cases compare against its
  // bytes and size.
  static const fs::path path = make_video(e2e::use_temporary_home() / "fixtures" / "clip.mp4");
  return path;
}

// Stands in for the client of a stream. It keeps the messages in the order they were sent and
// always reports the send as delivered, so a stream never ends here because a send failed.
class RecordingSink : public rs::MessageSink {
 public:
  bool send(const rs::StreamMessage& m) override {
    messages.push_back(m);
    return true;
  }
  // Returning false tells the stream that its client has gone. This version never sleeps, and with
  // the default limit of 0 the very first wait answers false, so a stream that would have to wait
  // ends at once. With max_waits = 2 the calls answer true, true, false.
  bool wait_for(std::chrono::milliseconds) override { return ++waits <= max_waits; }
  // Reduces the messages to names that can be compared as a list. A render event carries its real
  // name inside its JSON data, so that is parsed and appended, as in "render-event:node_started".
  // Data that is not JSON, or has no event name, throws and fails the test.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& m : messages)
      out.push_back(m.event == "render-event" ? "render-event:" + json::parse(m.data)["event"].get<std::string>()
                                              : m.event);
    return out;
  }
  std::vector<rs::StreamMessage> messages;
  int waits = 0;
  int max_waits = 0;
};

// Gives each test a new project with a work folder, an empty render state and a fake child. The
// declaration order of the members matters, because they are destroyed in reverse: the registry
// stops its renders while the scratch folder and the executable override still exist.
class RenderJobs : public ::testing::Test {
 protected:
  // Clears the rows first and then restarts the registry, so it cannot come up with a render or a
  // queue entry left by an earlier test. One test calls this again inside its loop to get a new
  // project for each case, so it must stay repeatable.
  void SetUp() override {
    auto db = server::get_db();
    db.exec_script("DELETE FROM render_state; DELETE FROM render_wait_queue; DELETE FROM render_history;");
    renders.restart();
    server::models::CreateProjectRequest req;
    req.name = "Jobs";
    project = projects::create_project(req).meta.id;
    dir = projects::_project_dir(project);
    work = dir / "work";
    fs::create_directories(work);
  }
  // The variable belongs to the whole process, so a plan left set would still name a file in a
  // scratch folder that is about to be deleted.
  void TearDown() override { ::unsetenv("STANDIN_RENDER_CHILD_PLAN"); }

  // Saves through the ordinary project update, with its validation. The tests on superseded
  // renders and on edits during a snapshot rely on this counting as a real edit.
  void set_document(const json& fields) {
    projects::update_project(project, base::validate<server::models::UpdateProjectRequest>(fields));
  }
  // Points the fake child at a plan of `steps` ending with `exit_code`.
  void use_plan(const json& steps, int exit_code) {
    // The temporary stream on the next line is destroyed at the end of its statement, which
    // flushes and closes the plan before a child can be started to read it. A test has one plan
    // file, so a second call replaces the first plan.
    const fs::path plan = scratch.path() / "plan.json";
    std::ofstream(plan) << json{{"steps", steps}, {"exit", exit_code}}.dump();
    ::setenv("STANDIN_RENDER_CHILD_PLAN", plan.c_str(), 1);
  }
  // Runs the fake child with `steps` and waits for the render to end.
  rr::StatusPtr render(const json& steps, int exit_code, rs::RenderStreamRequest request = {},
                       RecordingSink* sink_out = nullptr) {
    // The plan has to be in the environment before the stream starts the child. This helper covers
    // the set-up and the drain only: the sink receives what the set-up sends, and nothing follows
    // the render afterwards.
    use_plan(steps, exit_code);
    request.project_id = project;
    RecordingSink local;
    RecordingSink& sink = sink_out ? *sink_out : local;
    auto result = rs::_stream_render(*renders, request, sink);
    EXPECT_EQ(result.outcome, rs::StreamOutcome::started);
    if (!result.status) return nullptr;
    wait_done(result.status);
    return result.status;
  }
  // Waits up to 30 seconds (3000 rounds of 10 ms) for two things: the status has left "rendering"
  // and the drain task is gone. The status alone is not enough, because the drain may still be
  // writing to it. Once both hold, a test may read the status without with_status.
  void wait_done(const rr::StatusPtr& status) {
    for (int i = 0; i < 3000; ++i) {
      {
        if (renders->with_status([&] { return status->status != "rendering"; }) && !renders->has_drain_task(project))
          return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reports the timeout but does not throw or return a result, so the calling test runs on and
    // its own checks fail too.
    ADD_FAILURE() << "render did not end";
  }
  // Reads the project again from the store, so the answer is what was saved and not a copy held by
  // the test.
  std::string meta_status() { return projects::load_project(project).meta.render_status; }

  server::render_child::ScopedRenderExecutable exe{RENDER_JOBS_FAKE_CHILD};
  e2e::TempDir scratch;
  std::string project;
  fs::path dir, work;
  // Last, so it ends first: its renders stop while their folders exist.
  render_test::FreshRenders renders;
};

// Each row gives a request and the arguments expected after the common ones. The table pins both
// the order of the options and the stages that are chosen when the request names none.
TEST(RenderCommand, OptionsFollowTheTableAndStageDefaults) {
  struct Case {
    const char* name;
    rs::RenderStreamRequest request;
    std::optional<std::string> profile;
    std::vector<std::string> tail;  // after the base arguments
    std::optional<std::string> stages;
  };
  // Builds a request in one expression so that a row shows only the fields that matter to it. The
  // generic parameter lets each row pass its own lambda.
  auto req = [](auto fill) {
    rs::RenderStreamRequest r;
    r.project_id = "p";
    fill(r);
    return r;
  };
  // The stages default depends on what is selected: an effect alone gives "voice", pips give
  // "voice,measure", a forced scene gives no --stages at all, and an explicit value is kept. The
  // measuring pass drops --output although an output name is passed in, and a listed profile turns
  // into its resolution.
  const std::vector<Case> cases = {
      {"forced scene", req([](auto& r) { r.force = true, r.scene = "s1"; }), std::nullopt,
       {"--output", "o.mp4", "--force", "--only", "s1", "--work-dir", "w"}, std::nullopt},
      {"effect defaults to voice", req([](auto& r) { r.effect = "e1"; }), std::nullopt,
       {"--output", "o.mp4", "--only-effect", "e1", "--stages", "voice", "--work-dir", "w"}, "voice"},
      {"pips default to voice,measure", req([](auto& r) { r.pips = "a,b"; }), std::nullopt,
       {"--output", "o.mp4", "--only-pips", "a,b", "--stages", "voice,measure", "--work-dir", "w"}, "voice,measure"},
      {"explicit stages stay", req([](auto& r) { r.audio = "t1", r.stages = "voice"; }), std::nullopt,
       {"--output", "o.mp4", "--only-audio", "t1", "--stages", "voice", "--work-dir", "w"}, "voice"},
      {"measuring pass has no output", req([](auto& r) { r.measure_only = true, r.prepare = true; }), std::nullopt,
       {"--prepare", "--work-dir", "w"}, std::nullopt},
      {"listed profile", req([](auto& r) { r.profile = "youtube_4k"; }), "youtube_4k",
       {"--output", "o.mp4", "--resolution", "3840x2160", "--work-dir", "w"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Receives the stages that were really used, including a default. It is declared inside the
    // loop so that a value from the previous row cannot satisfy the next one.
    std::optional<std::string> stages;
    auto cmd = rs::build_render_command(c.request, "/a", "o.mp4", rs::listed_profile(c.profile), "w", stages);
    // Guards the slices below. Element 0 is the executable, elements 1 to 7 are the common
    // arguments, and the row's tail begins at element 8.
    ASSERT_GE(cmd.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(cmd.begin() + 1, cmd.begin() + 8),
              (std::vector<std::string>{"--quorvane-marketing", "marketing", "render", "--project-id", "p", "--assets",
                                        "/a"}))
        << c.name;
    EXPECT_EQ(std::vector<std::string>(cmd.begin() + 8, cmd.end()), c.tail) << c.name;
    EXPECT_EQ(stages, c.stages) << c.name;
  }
  EXPECT_FALSE(rs::listed_profile("not-a-profile"));
}

// A request can name several things at once, and the scope then follows a fixed precedence. With a
// scene and audio set, audio wins; adding voiceovers turns it into "prepare"; an empty request
// means the whole project. The id stays the raw list "t1,t2" and is not split.
TEST(RenderCommand, ScopeFollowsTheFirstMatchingRow) {
  rs::RenderStreamRequest r;
  r.scene = "s";
  r.audio = "t1,t2";
  EXPECT_EQ(rs::render_scope(r), std::make_pair(std::string("audio"), std::optional<std::string>("t1,t2")));
  r.voiceovers = "v";
  EXPECT_EQ(rs::render_scope(r).first, "prepare");
  EXPECT_EQ(rs::render_scope(rs::RenderStreamRequest{}).first, "project");
}

// The child's line is rewritten for the client: "v" becomes "version", "reason_code" becomes
// "reason", and the render id and profile come from the arguments. The result is compared as text,
// so the key order and the space after each separator are part of what is checked.
TEST(RenderDrain, OnlyWellFormedEventLinesBecomeEvents) {
  auto payload = rs::drain_render_event(
      R"(@@render-event@@{"v":1,"event":"node_reused","node_id":"s1","kind":"scene","reason_code":"cached","bytes":5})",
      "p", "youtube");
  ASSERT_TRUE(payload);
  EXPECT_EQ(rs::render_event_data(*payload),
            R"({"version": 1, "render_id": "p", "event": "node_reused", "node_id": "s1", "kind": "scene", )"
            R"("profile": "youtube", "reason": "cached", "bytes": 5})");
  // Three ways to yield no event: JSON that breaks off, valid JSON without an event name, and an
  // ordinary console line without the marker. None of them throws, so one bad line cannot end a
  // drain.
  EXPECT_FALSE(rs::drain_render_event(R"(@@render-event@@{"event":)", "p", std::nullopt));
  EXPECT_FALSE(rs::drain_render_event(R"(@@render-event@@{"v":1})", "p", std::nullopt));
  EXPECT_FALSE(rs::drain_render_event("[voice] scene s1", "p", std::nullopt));
}

// The prefix is removed from the result, so "Error: second" gives "second", and the harmless
// "done" after it does not hide it. The text must open the line: "an Error: inside" does not
// count.
TEST(RenderErrors, TheLastErrorLineWins) {
  EXPECT_EQ(rcmp::_extract_pipeline_error({"Error: first", "ok", "Error: second", "done"}), "second");
  EXPECT_FALSE(rcmp::_extract_pipeline_error({"an Error: inside", "fine"}));
}

// What real ffmpeg prints when its output meets a full disk (/dev/full
// answers every write with ENOSPC), then the child's own error line.
std::vector<std::string> full_disk_render_lines(const std::vector<std::string>& output_args) {
  // Runs an encode that is expected to fail, so its exit code is not looked at. The arguments
  // after the input decide the container and encoder, and with them whether the message names the
  // output file.
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=25"};
  spec.argv.insert(spec.argv.end(), output_args.begin(), output_args.end());
  auto run = base::run_process(spec);
  std::vector<std::string> lines;
  std::istringstream text(run.output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // This closing line says nothing about the disk. By the rule that the last error line wins it
  // would be the reported text, so the extraction has to notice the full disk in the lines before
  // it.
  lines.push_back("Error: FFmpeg render failed with exit code 1");
  return lines;
}

TEST(RenderErrors, AFullDiskIsNamedWithWhereTheWriteFailed) {
  e2e::TempDir work;
  // The amount of free space differs from machine to machine, so the pattern accepts any whole
  // number of megabytes.
  const std::string free_now = R"( \(\d+ MB free now\)\. Free some disk space there and render again\.)";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    fs::path written_under;
    std::string pattern;
  };
  // The place named in the text comes from the best source at hand. If a message names the file,
  // its folder is used: "/dev/full" gives "/dev", even though a work folder was passed. Otherwise
  // the work folder is used. With neither, the text names no place and gives no figure. The folder
  // "gone" does not exist, yet it is still named with a figure.
  const std::vector<Case> cases = {
      {"ffmpeg names no file", full_disk_render_lines({"-c:v", "libx264", "-f", "mp4", "/dev/full"}), work.path(),
       "The disk is full: no space was left to write in " + work.path().string() + free_now},
      {"ffmpeg names the file", full_disk_render_lines({"-f", "rawvideo", "/dev/full"}), work.path(),
       "The disk is full: no space was left to write in /dev" + free_now},
      {"our own write",
       {"Error: cannot write " + (work.path() / "gone" / "x.wav").string() + ": No space left on device"},
       {},
       "The disk is full: no space was left to write in " + (work.path() / "gone").string() + free_now},
      {"SQLite", {"Error: database or disk is full"}, work.path(),
       "The disk is full: no space was left to write in " + work.path().string() + free_now},
      {"nowhere known", {"Error: database or disk is full"}, {},
       R"(The disk is full: no space was left to write\. Free some disk space and render again\.)"},
  };
  for (const auto& c : cases) {
    auto text = rcmp::_extract_pipeline_error(c.lines, c.written_under);
    ASSERT_TRUE(text) << c.name;
    // The whole text has to match, so a stray prefix or a leftover of the original message fails
    // the case.
    EXPECT_TRUE(std::regex_match(*text, std::regex(c.pattern))) << c.name << ": " << *text;
  }
}

// The stream ends during set-up, before a render exists. The comparison covers the entire message
// list, so neither a plan nor a start message may come before the error.
TEST_F(RenderJobs, AnUnknownProjectStreamsOneError) {
  RecordingSink sink;
  rs::RenderStreamRequest r;
  r.project_id = "no-such-project";
  EXPECT_EQ(rs::_stream_render(*renders, r, sink).outcome, rs::StreamOutcome::ended);
  EXPECT_EQ(sink.messages, (std::vector<rs::StreamMessage>{{"error", "Project not found", std::nullopt}}));
}

TEST_F(RenderJobs, OrphanedSceneFoldersGoWithTheOutputsBuiltFromThem) {
  // The document knows one scene, "live", and one track, "pip1". Whether a folder is orphaned is
  // judged against these two.
  set_document({{"scenes", json::array({{{"id", "live"}, {"type", "blank"}}})},
                {"effects_tracks", json::array({{{"id", "pip1"}, {"kind", "talking_head_pip"}, {"start", 0}, {"duration", 2}}})}});
  // Builds a folder with up to two signs of being the renderer's own: the claim file and a file
  // the renderer would have produced. A folder has to show both before it may be deleted.
  auto folder = [&](const std::string& name, bool claim, const char* marker) {
    fs::create_directories(work / name);
    if (claim) std::ofstream(work / name / ".cache_key") << "key";
    if (marker) std::ofstream(work / name / marker) << "data";
  };
  // Only the first folder is expected to go: it is claimed, has a segment and matches nothing in
  // the document. The others each miss one condition: no claim, a name the pipeline uses for
  // itself, a folder belonging to track "pip1", a live scene, or a props file that does not parse.
  folder("deleted", true, "segment.mp4");
  folder("unclaimed", false, "segment.mp4");
  folder("voiceovers", true, "segment.mp4");
  folder("_auto_black_base", true, "segment.mp4");
  folder("pip_pip1", true, "segment.mp4");
  folder("live", true, "segment.mp4");
  folder("bad_props", true, "props.json");  // not JSON: no marker
  // The link points at the folder that will be deleted. A clean-up that followed links or treated
  // them as folders would touch it.
  fs::create_directory_symlink(work / "deleted", work / "link");
  for (const char* name : {"output.mp4", ".assembly_cache_key", "manifest.json"}) std::ofstream(work / name) << "x";
  // Taken after the update above, so the document passed to the clean-up is the stored project in
  // its JSON form.
  const json document = json(base::dump(projects::load_project(project), true));

  {
    // A render of the project started by hand holds its lock: what it may
    // be reading stays.
    const domain::rendering::ProjectRenderLock hand_render(dir);
    rs::_cleanup_orphaned_scene_dirs(document, work);
    EXPECT_TRUE(fs::exists(work / "deleted"));
    for (const char* name : {"output.mp4", ".assembly_cache_key", "manifest.json"}) EXPECT_TRUE(fs::exists(work / name));
  }

  // The lock went with the block above, so the identical call now deletes. This shows that the
  // lock, and not the contents of the folders, held the first call back.
  rs::_cleanup_orphaned_scene_dirs(document, work);
  EXPECT_FALSE(fs::exists(work / "deleted"));
  for (const char* kept : {"unclaimed", "voiceovers", "_auto_black_base", "pip_pip1", "live", "bad_props"})
    EXPECT_TRUE(fs::exists(work / kept)) << kept;
  // Asks about the link itself. Its target has just been deleted, so exists() would follow the
  // dangling link and answer false although the link is still there.
  EXPECT_TRUE(fs::is_symlink(work / "link"));
  for (const char* gone : {"output.mp4", ".assembly_cache_key", "manifest.json"}) EXPECT_FALSE(fs::exists(work / gone));
}

TEST_F(RenderJobs, AFullRenderDrainsFinalisesAndArchives) {
  RecordingSink sink;
  auto status = render(json::array({{{"line", "[voice] scene s1"}},
                                    {{"line", R"(@@render-event@@{"v":1,"event":"node_started","node_id":"s1"})"}},
                                    {{"line", "@@render-event@@{broken"}},
                                    {{"repeat", {"x", 2500000}}},
                                    {{"line", "Assemble: final mix"}},
                                    // the master's own work, not a way back to the voice stage
                                    {{"line", "  effects preparing voiceover vo @ 0.5s"}},
                                    {{"copy", {render_jobs_clip().string(), "{output}"}}}}),
                       0, {}, &sink);
  ASSERT_TRUE(status);
  // All three messages come from the set-up. The child also reports a node_started for "s1", but
  // nobody follows the render here, so that one appears in the status further down and not in this
  // sink.
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"render-event:plan_created", "start", "render-event:node_started"}));
  EXPECT_EQ(sink.messages[1].data, "Rendering Jobs");
  EXPECT_EQ(sink.messages[1].id, "-1");

  // The drain has ended: nothing writes the status any more.
  EXPECT_EQ(status->status, "done") << status->error.value_or("");
  // The later console line mentions a voiceover, but the stage does not move backwards.
  EXPECT_EQ(status->stage, "assemble");
  ASSERT_EQ(status->structured_events.size(), 1u);
  EXPECT_EQ(rr::payload_in_order(status->structured_events[0].get()).dump(),
            R"({"version":1,"render_id":")" + project + R"(","event":"node_started","node_id":"s1"})");
  // The long line is split at 1 MiB and nothing of it is lost.
  ASSERT_EQ(status->progress_lines.size(), 7u);
  // A marked line whose JSON is broken is kept as console text instead of being dropped. The seven
  // lines are the voice line, this one, three pieces of the long line, the assemble line and the
  // effects line; the valid event line is stored as a structured event instead.
  EXPECT_EQ(status->progress_lines[1], "@@render-event@@{broken");
  // 2,500,000 bytes make two pieces of 1,048,576 and a rest of 402,848. The sum shows that the
  // split neither drops nor repeats a byte.
  EXPECT_EQ(status->progress_lines[2].size() + status->progress_lines[3].size() + status->progress_lines[4].size(),
            2500000u);
  const auto output = fs::path(*status->output_path);
  // A request without a profile still gets a folder named after the resolution.
  EXPECT_EQ(output.parent_path(), dir / "renders" / "1920_1080");
  EXPECT_EQ(meta_status(), "done");
  EXPECT_TRUE(fs::exists(dir / "thumbnail.jpg"));
  EXPECT_EQ(server::render_history::list_renders(project).size(), 1u);
  auto row = server::load_state(project);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "done");
  EXPECT_EQ(row->progress_lines.size(), 8u);  // the console file holds the event line too
}

// The first assemble line is the point from which an edit makes the running render out of date.
// The child waits for a file on each side of that line, so the test decides exactly where the edit
// falls.
TEST_F(RenderJobs, AnEditAfterTheFirstAssembleLineSupersedes) {
  struct Case {
    const char* name;
    bool edit_after_assemble;
    const char* status;
  };
  for (const Case c : {Case{"edit before assemble", false, "done"}, Case{"edit after assemble", true, "superseded"}}) {
    // Starts the second case with a new project and an empty history, so that each case can expect
    // exactly one archived render. The scratch folder is not renewed, which is why the two files
    // carry the case name: otherwise the second child would find them already there and not wait.
    SetUp();
    const fs::path go1 = scratch.path() / (std::string(c.name) + "1"), go2 = scratch.path() / (std::string(c.name) + "2");
    use_plan(json::array({{{"line", "voice"}},
                          {{"wait_file", go1.string()}},
                          {{"line", "assemble"}},
                          {{"wait_file", go2.string()}},
                          {{"copy", {render_jobs_clip().string(), "{output}"}}}}), 0);
    RecordingSink sink;
    rs::RenderStreamRequest r;
    r.project_id = project;
    auto result = rs::_stream_render(*renders, r, sink);
    ASSERT_TRUE(result.status);
    // Saved while the child is still held before its assemble line, so this edit must not count
    // against the render.
    if (!c.edit_after_assemble) set_document({{"name", "Edited before"}});
    std::ofstream(go1) << "";
    // Waits up to five seconds for the drain to have read the assemble line. The test cannot
    // simply assume it after creating the file, since the child and the drain run on their own.
    // The status is still being written here, hence with_status.
    for (int i = 0; i < 500; ++i) {
      {
        if (renders->with_status([&] { return result.status->stage == "assemble"; })) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c.edit_after_assemble) set_document({{"name", "Edited after"}});
    std::ofstream(go2) << "";
    wait_done(result.status);
    // The drain has ended: nothing writes the status any more.
    EXPECT_EQ(result.status->status, c.status) << c.name;
      // From here to the end of the loop body this name hides the fixture's registry. Anything
      // that needs the registry has to come before this line.
      auto renders = server::render_history::list_renders(project);
    ASSERT_EQ(renders.size(), 1u) << c.name;
    EXPECT_EQ(renders[0].status, c.edit_after_assemble ? "superseded" : "done") << c.name;
    // A superseded render is archived like a finished one, but it does not make the project
    // "done": the project returns to "idle", because its current content has not been rendered.
    EXPECT_EQ(meta_status(), c.edit_after_assemble ? "idle" : "done") << c.name;
  }
}

TEST_F(RenderJobs, ARenderingProjectIsReattachedAndOthersWaitInLine) {
  const fs::path release = scratch.path() / "release";
  // The child does nothing until the release file appears, which keeps the render running for as
  // long as the test needs. Exit code 3 then gives an ending that can be recognised.
  use_plan(json::array({{{"wait_file", release.string()}}}), 3);
                       RecordingSink first;
                       rs::RenderStreamRequest r;
                       r.project_id = project;
                       auto started = rs::_stream_render(*renders, r, first);
  ASSERT_EQ(started.outcome, rs::StreamOutcome::started);

  // Even a forced request does not start a second render of a project that is already rendering.
  // It gets the same status object back, and the set-up sends nothing.
  r.force = true;
  RecordingSink again;
  auto reattached = rs::_stream_render(*renders, r, again);
  EXPECT_EQ(reattached.outcome, rs::StreamOutcome::reattached);
  EXPECT_EQ(reattached.status, started.status);
  EXPECT_TRUE(again.messages.empty());

  server::models::CreateProjectRequest other_req;
  other_req.name = "Other";
  rs::RenderStreamRequest other;
  other.project_id = projects::create_project(other_req).meta.id;
  RecordingSink waiting;
  // The stream is allowed two waits and ends at the third. It therefore looks at its place in the
  // line several times, which is what makes the check for a single message meaningful.
  waiting.max_waits = 2;
  EXPECT_EQ(rs::_stream_render(*renders, other, waiting).outcome, rs::StreamOutcome::ended);
  ASSERT_EQ(waiting.messages.size(), 1u);  // once, not again while the place is unchanged
  EXPECT_EQ(waiting.messages[0].event, "queued");
  EXPECT_EQ(waiting.messages[0].data, "Queued (position 1) \xE2\x80\x94 waiting for the current render to finish");
  EXPECT_EQ(waiting.messages[0].id, "-1");
  // Places count from 1, so 0 means that the project is not in the line. An entry left behind by a
  // closed client would hold up the renders after it.
  EXPECT_EQ(renders->queue_position(other.project_id), 0);  // the closed stream left the list

  std::ofstream(release) << "";
  wait_done(started.status);
  // The drain has ended: nothing writes the status any more.
  EXPECT_EQ(started.status->status, "error");
  EXPECT_EQ(started.status->error, "Process exited with code 3");
}

// Calls the completion directly with a status made by hand, so no child runs and the exit code,
// scope, output and console lines can be combined freely.
TEST_F(RenderJobs, CompletionFollowsTheScopeAndTheExitCode) {
  set_document({{"scenes", json::array({{{"id", "s1"}, {"type", "blank"}}})}});
  struct Case {
    const char* name;
    int exit_code;
    std::string scope_kind;
    std::optional<std::string> scope_id;
    bool measure_only;
    std::optional<std::string> output_content;  // "video" copies the clip
    std::vector<std::string> lines;
    std::string status;
    std::string error_prefix;
    std::string project_status;
    std::size_t failure_rows;
  };
  // A failed measuring pass is archived but leaves the project "idle", while other failures mark
  // the project as "error". Exit code 0 is not enough for success: a project render also needs a
  // valid output video, and a scene render needs its artifact. The measuring and preparation
  // passes succeed without an output.
  const std::vector<Case> cases = {
      {"failing child", 1, "project", {}, false, "video", {"Error: encoder broke", "more"}, "error",
       "encoder broke", "error", 1},
      {"failing child without error line", 2, "project", {}, false, {}, {"oops"}, "error",
       "Process exited with code 2", "error", 1},
      {"full disk", 1, "project", {}, false, "video",
       full_disk_render_lines({"-c:v", "libx264", "-f", "mp4", "/dev/full"}), "error",
       "The disk is full: no space was left to write in " + work.string(), "error", 1},
      {"no output", 0, "project", {}, false, {}, {}, "error", rcmp::NO_OUTPUT_TEXT, "error", 1},
      {"invalid output", 0, "project", {}, false, "not a video", {}, "error", "Render produced invalid output video: ",
       "error", 1},
      {"measuring pass", 0, "project", {}, true, {}, {}, "done", "", "idle", 0},
      {"failing measuring pass", 1, "project", {}, true, {}, {}, "error", "Process exited with code 1", "idle", 1},
      {"scene without artifact", 0, "scene", "s1", false, {}, {}, "error",
       "Render finished but produced no artifact for scene 's1'.", "error", 1},
      {"preparation pass", 0, "prepare", "p1", false, {}, {}, "done", "", "idle", 0},
  };
  for (const auto& c : cases) {
    // The project is shared by the cases, so its history and status are reset for each one.
    // Otherwise failure_rows would count the rows of earlier cases, and an "error" would carry
    // over.
    server::get_db().execute("DELETE FROM render_history");
    projects::set_render_status(project, "idle");
    auto status = std::make_shared<rr::RenderStatus>();
    status->project_id = project;
    status->status = "rendering";
    status->scope_kind = c.scope_kind;
    status->scope_id = c.scope_id;
    status->progress_lines = c.lines;
    const fs::path output = dir / "renders" / "out.mp4";
    fs::create_directories(output.parent_path());
    // Removes what the previous case left under this name, so that a case without output content
    // really has no file.
    fs::remove(output);
    if (!c.measure_only) status->output_path = output.string();
    if (c.output_content == "video") fs::copy_file(render_jobs_clip(), output);
    else if (c.output_content) std::ofstream(output) << *c.output_content;
    // Both the status in memory and the stored row have to lose this number. Process ids are
    // reused, so one kept after the exit could later name a different process.
    status->pid = 4242;  // the child that has just exited
    // The list of delivered files identifies them by file id and not by path. That lets the
    // completion tell its own file from another one under the same name.
    rcmp::CompletionRequest request;
    request.measure_only = c.measure_only;
    // The child said it delivered what it wrote.
    if (struct stat st {}; ::stat(output.c_str(), &st) == 0)
      request.delivered.push_back(base::file_id_of(st));
    rcmp::complete_render(*renders, c.exit_code, status, request, "idle", work);
    EXPECT_EQ(status->status, c.status) << c.name;
    EXPECT_FALSE(status->pid.has_value()) << c.name << ": the status names the dead child";
    EXPECT_FALSE(server::load_state(project)->pid.has_value()) << c.name << ": the row names the dead child";
    // Searching backwards from position 0 is a test for a prefix. The successful rows have an
    // empty prefix, which matches any text, so for them this line checks nothing.
    EXPECT_EQ(status->error.value_or("").rfind(c.error_prefix, 0), 0u) << c.name << ": " << status->error.value_or("");
    EXPECT_EQ(meta_status(), c.project_status) << c.name;
    EXPECT_EQ(server::render_history::list_renders(project).size(), c.failure_rows) << c.name;
    // In the row "failing child" the clip was written and reported as delivered, so the failed
    // render has to take it away again. A failed measuring pass has no output path and is left
    // out.
    if (c.exit_code != 0 && !c.measure_only) EXPECT_FALSE(fs::exists(output)) << c.name;
    EXPECT_EQ(server::load_state(project)->status, c.status) << c.name;
  }

  // A failed render removes only what it delivered itself: the file another
  // render delivered under the same name stays.
  const fs::path output = dir / "renders" / "out.mp4";
  fs::copy_file(render_jobs_clip(), output, fs::copy_options::overwrite_existing);
  auto status = std::make_shared<rr::RenderStatus>();
  status->project_id = project;
  status->status = "rendering";
  status->scope_kind = "project";
  status->output_path = output.string();
  status->progress_lines = {"Error: a media card's file is missing"};
  // This request lists no delivered files, while the status names an output path that exists. The
  // missing delivery is what protects the file, although the exit code is 1 as before.
  rcmp::complete_render(*renders, 1, status, rcmp::CompletionRequest{}, "idle", work);
  EXPECT_EQ(status->error.value_or(""), "a media card's file is missing");
  EXPECT_TRUE(fs::exists(output));
}

// The claim beside the cached frame holds a key made from the output and the profile. While it
// matches, the cached frame is copied to the project as it is.
TEST_F(RenderJobs, AThumbnailWithAMatchingClaimIsReusedWithoutFfmpeg) {
  const fs::path output = dir / "renders" / "out.mp4";
  fs::create_directories(output.parent_path());
  fs::copy_file(render_jobs_clip(), output);
  const fs::path cache = work / "thumbnail.jpg";
  auto first = rcmp::_extract_thumbnail(output, dir, cache, "youtube");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "/projects/" + dir.filename().string() + "/thumbnail");
  EXPECT_EQ(base::read_text(work / ".thumbnail.jpg.cache_key"), rcmp::_thumbnail_cache_key(output, "youtube"));
  // Changes the frame but not its claim. If this text then turns up as the project's thumbnail,
  // the cache was used; a fresh extraction would have put a real picture there.
  std::ofstream(cache, std::ios::trunc) << "cached frame";  // a rerun of ffmpeg would overwrite this
  EXPECT_EQ(rcmp::_extract_thumbnail(output, dir, cache, "youtube"), first);
  EXPECT_EQ(base::read_text(dir / "thumbnail.jpg"), "cached frame");
  // Another profile has another key: the frame is made again.
  EXPECT_TRUE(rcmp::_extract_thumbnail(output, dir, cache, std::nullopt));
  // The profile is part of the key, so the same video asked for without a profile does not match
  // the claim, and the planted text is overwritten.
  EXPECT_NE(base::read_text(cache), "cached frame");
}

// Takes are compared by content and trim, so rendering again without a change must not fill the
// history with copies.
TEST_F(RenderJobs, SnapshotsAddATakeOnlyForChangedBytesOrTrims) {
  set_document({{"scenes", json::array({{{"id", "s1"}, {"type", "blank"}}})},
                {"effects_tracks", json::array({{{"id", "p1"}, {"kind", "talking_head_pip"}, {"voice", "v1"}, {"start", 0}, {"duration", 2}}})}});
  fs::create_directories(work / "s1");
  fs::copy_file(render_jobs_clip(), work / "s1" / "segment.mp4");
  // The pip's picture and its speech lie in different places: the video directly in the work
  // folder and the audio in a folder named after the track. One take has to bring the two
  // together.
  fs::copy_file(render_jobs_clip(), work / "effect_p1_pip.mov");
  fs::create_directories(work / "p1");
  std::ofstream(work / "p1" / "audio.wav") << "speech";
  // Runs the three kinds of snapshot over the same work folder. Each has to pick out its own
  // artifacts, so the counts below would also show one kind taking another's files.
  auto snapshot_all = [&] {
    snap::_snapshot_pip_renders(project, dir);
    snap::_snapshot_scene_renders(project, dir);
    snap::_snapshot_effect_renders(project, dir);
  };
  snapshot_all();
  snapshot_all();  // a render that reused every artifact
  EXPECT_EQ(projects::list_scene_render_history(project, "s1").size(), 1u);
  auto pips = projects::list_pip_render_history(project, "p1");
  ASSERT_EQ(pips.size(), 1u);
  EXPECT_FALSE(pips[0]["audio_path"].is_null());
  EXPECT_EQ(pips[0]["voice"], "v1");

  // Two separate reasons for a new take follow. The pip's file grows by one byte while its track
  // stays the same; the scene keeps its bytes but gets a trim of 0.5. Each history goes from one
  // take to two.
  std::ofstream(work / "effect_p1_pip.mov", std::ios::app) << "!";  // one byte more
  set_document({{"scenes", json::array({{{"id", "s1"}, {"type", "blank"}, {"trim_in", 0.5}}})}});
  snapshot_all();
  EXPECT_EQ(projects::list_pip_render_history(project, "p1").size(), 2u);
  auto scenes = projects::list_scene_render_history(project, "s1");
  ASSERT_EQ(scenes.size(), 2u);
  // The newest take comes first in the list.
  EXPECT_EQ(scenes[0]["trim_in"], 0.5);

  // No work folder: nothing happens and the project is not even read.
  snap::_snapshot_scene_renders("no-such-project", dir, std::nullopt, dir / "missing-work");
}

TEST_F(RenderJobs, AudioSnapshotsTakeGeneratedTracksAndKeepTheirLengthCurrent) {
  // The stored length of 9 seconds is deliberately wrong, because the file made below lasts one
  // second. The snapshot has to replace it with the measured value.
  set_document({{"audio_tracks", json::array({{{"id", "gen"}, {"source", "generated"}, {"source_duration", 9.0}},
                                              {{"id", "lib"}, {"source", "library"}}})}});
  // The ASSERT inside leaves only this lambda and not the test. A failed encode is still reported,
  // and the test then goes on without the file.
  auto wav = [&](const std::string& id, const std::string& seconds) {
    base::ProcessSpec spec;
    spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=220:sample_rate=8000", "-t",
                 seconds, (work / ("music_" + id + ".wav")).string()};
    ASSERT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);
  };
  wav("gen", "1");
  wav("lib", "1");
  const std::string gen_path = (work / "music_gen.wav").string();
  // Recorded for this exact file before the snapshot, which has to carry it over into the take.
  projects::record_generated_audio_provenance(project, "gen", gen_path, {{"seed", 7}});
  snap::_snapshot_audio_renders(project, dir);
  auto takes = projects::list_audio_render_history(project, "gen");
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0]["provenance"], (json{{"seed", 7}}));
  EXPECT_TRUE(projects::list_audio_render_history(project, "lib").empty());  // not generated, not named
  // One second at 8000 samples per second is exactly 8000 samples, so the length can be compared
  // without a tolerance.
  EXPECT_EQ(projects::load_project(project).audio_tracks[0].source_duration, 1.0);

  // A duplicate take still puts the measured length into the project.
  set_document({{"audio_tracks", json::array({{{"id", "gen"}, {"source", "generated"}, {"source_duration", 4.0}},
                                              {{"id", "lib"}, {"source", "library"}}})}});
  // The named list changes the choice of tracks. Without it only generated tracks are taken; with
  // it the library track is taken too. The generated file is unchanged, so it gains no second
  // take.
  snap::_snapshot_audio_renders(project, dir, std::vector<std::string>{"gen", "lib"});
  EXPECT_EQ(projects::list_audio_render_history(project, "gen").size(), 1u);
  EXPECT_EQ(projects::list_audio_render_history(project, "lib").size(), 1u);  // named: taken whatever its source
  EXPECT_EQ(projects::load_project(project).audio_tracks[0].source_duration, 1.0);
}

// Guards against a lost update: measuring takes time, and writing back the project as it was read
// at the start would undo an edit saved in between.
TEST_F(RenderJobs, AudioTakesKeepAnEditSavedWhileTheyWereMade) {
  set_document({{"audio_tracks", json::array({{{"id", "gen"}, {"source", "generated"}, {"mood", "calm"},
                                               {"source_duration", 9.0}}})}});
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=220:sample_rate=8000", "-t", "1",
               (work / "music_gen.wav").string()};
  ASSERT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);
  // The hook runs just before the snapshot writes, which places the edit at the critical moment
  // without relying on timing. The edit changes the mood, adds a volume and carries the old length
  // of 9 seconds, so the result shows which side won for each field.
  snap::testing::set_audio_snapshot_before_write([&] {
    set_document({{"audio_tracks", json::array({{{"id", "gen"}, {"source", "generated"}, {"mood", "stormy"},
                                                 {"source_duration", 9.0}, {"volume_db", -6}}})}});
  });
  snap::_snapshot_audio_renders(project, dir);
  // The hook is shared state and its lambda refers to this fixture, so it has to be cleared before
  // the fixture is destroyed.
  snap::testing::set_audio_snapshot_before_write(nullptr);
  const auto track = projects::load_project(project).audio_tracks.at(0);
  // The edit wins for the mood and the volume, and the measurement wins for the length alone.
  EXPECT_EQ(track.mood, std::optional<std::string>("stormy"));
  EXPECT_EQ(track.volume_db, -6);
  EXPECT_EQ(track.source_duration, 1.0);  // the measured length, laid onto the edit
}

// Covers two reasons to skip a clip: it names no composition, or it names one that does not exist.
// Neither is an error. The stream logs both, still ends with "done", and leaves the project's
// status alone.
TEST_F(RenderJobs, AHyperframesPreparationSkipsClipsWithoutCompositions) {
  set_document({{"effects_tracks", json::array({{{"id", "h1"}, {"kind", "hyperframes"}, {"start", 0}, {"duration", 2}},
                                                {{"id", "h2"}, {"kind", "hyperframes"}, {"composition", "gone"},
                                                 {"start", 2}, {"duration", 2}}})}});
  RecordingSink sink;
  auto compositions = jobs::hyperframes_status_registry::new_status_registry();
  rs::_stream_hyperframes_prepare(*compositions, project, {"h1", "h2"}, sink);
  EXPECT_EQ(sink.messages, (std::vector<rs::StreamMessage>{
                               {"log", "[hyperframes h1] no composition set, skipping", std::nullopt},
                               {"log", "[hyperframes h2] composition gone not found, skipping", std::nullopt},
                               {"done", "", std::nullopt}}));
  EXPECT_EQ(meta_status(), "idle");

  RecordingSink missing;
  rs::_stream_hyperframes_prepare(*compositions, "no-such-project", {"h1"}, missing);
  ASSERT_EQ(missing.messages.size(), 1u);
  EXPECT_EQ(missing.messages[0].event, "error");
}

// ---- "done" only once the render is finished ---------------------------------

namespace finishing {

// Notes, at the moment "done" arrives, what the render has left behind.
class DoneSink : public RecordingSink {
 public:
  // The callback is stored and runs inside send, on the thread of the stream. What it refers to
  // has to live until the stream has ended.
  explicit DoneSink(std::function<void()> at_done) : at_done_(std::move(at_done)) {}
  bool send(const rs::StreamMessage& m) override {
    // Runs before the message is recorded and before control returns to the stream, so it sees the
    // state exactly as a client would on receiving "done". Looking after the stream had returned
    // could not show whether the work was finished in time.
    if (m.event == "done") at_done_();
    return RecordingSink::send(m);
  }
  bool wait_for(std::chrono::milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A limit of about 100 seconds (19,999 waits of 5 ms), so a render that hangs ends the test
    // instead of blocking it.
    return ++waits < 20000;
  }

 private:
  std::function<void()> at_done_;
};

}  // namespace finishing

TEST_F(RenderJobs, DoneArrivesWithTheArchivedTakeTheThumbnailAndTheSceneTakes) {
  set_document({{"scenes", json::array({{{"id", "s1"}, {"type", "blank"}, {"duration", 1.0}}})}});
  // The child delivers a scene segment as well as the final video, so that there is a scene take
  // to archive along with the render.
  use_plan(json::array({{{"copy", {render_jobs_clip().string(), "s1/segment.mp4"}}}, {{"copy", {render_jobs_clip().string(), "{output}"}}}}),
           0);
  size_t archived = 0, scene_takes = 0;
  bool thumbnail = false;
  finishing::DoneSink sink([&] {
    archived = server::render_history::list_renders(project).size();
    scene_takes = projects::list_scene_render_history(project, "s1").size();
    thumbnail = fs::exists(dir / "thumbnail.jpg");
  });
  rs::RenderStreamRequest request;
  request.project_id = project;
  // Unlike _stream_render, this call sets up the render and also follows it to the end, and it
  // returns when the stream is over. The captured variables can then be read without further
  // waiting.
  rs::stream_render(*renders, request, sink);
  ASSERT_EQ(sink.messages.back().event, "done");
  EXPECT_EQ(archived, 1u);
  EXPECT_EQ(scene_takes, 1u);
  EXPECT_TRUE(thumbnail);
  auto row = server::load_state(project);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "done");
  // A row that still said so would be taken for an unfinished completion at the next start and
  // completed again.
  EXPECT_NE(row->stage, std::optional<std::string>(rr::FINALIZING_STAGE));
}

TEST_F(RenderJobs, ARequestWhileTheRenderCompletesAttachesToIt) {
  use_plan(json::array({{{"line", "assemble"}}, {{"copy", {render_jobs_clip().string(), "{output}"}}}}), 0);
  RecordingSink first;
  rs::RenderStreamRequest request;
  request.project_id = project;
  // Has to exist before the render starts. The child ends almost at once, and a hold created later
  // could miss the completion altogether.
  rcmp::testing::CompletionHold hold;
  auto started = rs::_stream_render(*renders, request, first);
  ASSERT_EQ(started.outcome, rs::StreamOutcome::started);
  // Checked before the row is read, so that the row is seen in the middle of the completion and
  // not before it.
  ASSERT_TRUE(hold.entered()) << "the completion never began";
  // The row says so: an engine stopped now completes the render at its next
  // start.
  const auto row = server::load_state(project);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "rendering");
  EXPECT_EQ(row->stage, std::optional<std::string>(rr::FINALIZING_STAGE));
  RecordingSink second;
  auto again = rs::_stream_render(*renders, request, second);
  // The child has already exited, but the render still counts as running until its completion
  // ends. Starting a new one here would set two renders to work on the same project folder.
  EXPECT_EQ(again.outcome, rs::StreamOutcome::reattached);
  EXPECT_EQ(again.status, started.status);
  hold.release();
  wait_done(started.status);
  // The drain has ended: nothing writes the status any more.
  EXPECT_EQ(started.status->status, "done");
  // The finalising stage is only passing: when the completion ends, the status shows the child's
  // last stage again.
  EXPECT_EQ(started.status->stage, "assemble");
  EXPECT_EQ(server::render_history::list_renders(project).size(), 1u);
}

TEST_F(RenderJobs, ACompletionCutShortByAnEngineStopIsFinishedAtTheNextStart) {
  set_document({{"scenes", json::array({{{"id", "s1"}, {"type", "blank"}, {"duration", 1.0}}})}});
  // The video and the scene segment are complete on disk, while the archive, the scene takes and
  // the thumbnail are still to be made.
  const fs::path output = dir / "renders" / "1920_1080" / "take.mp4";
  fs::create_directories(output.parent_path());
  fs::copy_file(render_jobs_clip(), output);
  fs::create_directories(work / "s1");
  fs::copy_file(render_jobs_clip(), work / "s1" / "segment.mp4");
  // What the stopped engine left: the child done, the completion under way.
  rr::RenderStatus left;
  left.project_id = project;
  left.status = "rendering";
  left.stage = rr::FINALIZING_STAGE;
  left.output_path = output.string();
  // The start lies 2000 seconds back, so the render looks old. Even so it must not be written off
  // as stale, because its stage says that the child's work is done.
  left.started_at = base::epoch_seconds(base::env::now()) - 2000.0;
  rr::save_state(dir, left);
  projects::set_render_status(project, "rendering");

  renders.restart();  // the next engine process
  // The order follows an engine start: the stale renders are sorted out first, then the unfinished
  // completions are resumed. If the first step marked this row as failed, the second would find
  // nothing to finish.
  EXPECT_TRUE(rr::reconcile_stale_render_state().empty());
  EXPECT_EQ(rcmp::resume_unfinished_completions(*renders), std::vector<std::string>{project});
  // The resumed completion runs in the background, so the registry's status is read under
  // with_status until wait_done has returned.
  auto status = renders->get_status(project);
  EXPECT_EQ(renders->with_status([&] { return status->status; }), "rendering");  // not stale while it completes
  wait_done(status);
  // The drain has ended: nothing writes the status any more.
  EXPECT_EQ(status->status, "done");
  EXPECT_EQ(server::load_state(project)->status, "done");
  EXPECT_EQ(server::render_history::list_renders(project).size(), 1u);
  EXPECT_EQ(projects::list_scene_render_history(project, "s1").size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "thumbnail.jpg"));
  EXPECT_EQ(meta_status(), "done");

  // Completed twice (stopped after the archive, say), it keeps one take.
  rr::save_state(dir, left);
  renders.restart();
  ASSERT_EQ(rcmp::resume_unfinished_completions(*renders).size(), 1u);
  wait_done(renders->get_status(project));
  EXPECT_EQ(server::render_history::list_renders(project).size(), 1u);
  EXPECT_EQ(projects::list_scene_render_history(project, "s1").size(), 1u);
}

// The engine's own stop ends a render it knows about: the next start says
// so instead of guessing at a crash.
TEST_F(RenderJobs, ARenderEndedByTheEngineStopIsReportedAsSuchAtTheNextStart) {
  // The child would sleep for a minute, so within this test it is the stop that ends it.
  use_plan(json::array({{{"sleep", 60}}}), 0);
  RecordingSink sink;
  rs::RenderStreamRequest request;
  request.project_id = project;
  ASSERT_EQ(rs::_stream_render(*renders, request, sink).outcome, rs::StreamOutcome::started);
  renders->stop_renders();

  renders.restart();  // the next engine process
  // The render was left for this step to report, and its project is in the returned list. The text
  // of the error shows that the reason for the stop outlived the registry that knew it.
  EXPECT_EQ(rr::reconcile_stale_render_state(), std::vector<std::string>{project});
  const auto row = server::load_state(project);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, "error");
  EXPECT_EQ(row->error.value_or(""), "Render stopped because the engine was shut down");
  EXPECT_FALSE(row->pid.has_value());
}

// The real thing once: the built engine as render child, with ffmpeg and the
// layer-composition stand-in, from the stream's set-up to the archived take.
TEST_F(RenderJobs, TheEngineItselfRendersAStoredProjectAsItsChild) {
  // Replaces the fixture's fake child for this test only; the override ends with the scope.
  server::render_child::ScopedRenderExecutable engine{fs::path(Q_BIN_DIR) / "quorvane-engine"};
  // A development child: the layer-composition command line is the
  // stand-in beside the sources, not a downloaded component.
  ::setenv("TESSARINE_MODE", "dev", 1);
  // A local object removes the variable even when an ASSERT leaves the test early. Otherwise the
  // tests after it would run in development mode.
  struct Unset {
    ~Unset() { ::unsetenv("TESSARINE_MODE"); }
  } unset;
  set_document({{"scenes", json::array({{{"type", "title_card"}, {"id", "intro"}, {"product", "Quorvane"},
                                         {"tagline", "Launch"}, {"duration", 1.0}},
                                        {{"type", "blank"}, {"id", "pause"}, {"duration", 1.0}}})}});
  fs::create_directories(projects::get_assets_dir(project));
  // What a killed render left half written goes with the next render's start.
  const fs::path half_written = work / "intro" / ".segment.tmp-0123456789abcdef0123456789abcdef.mp4";
  base::atomic_write(half_written, "half");
  RecordingSink sink;
  rs::RenderStreamRequest r;
  r.project_id = project;
  auto result = rs::_stream_render(*renders, r, sink);
  ASSERT_EQ(result.outcome, rs::StreamOutcome::started);
  // Has its own loop because wait_done gives up after 30 seconds. The condition is the same: the
  // status has ended and the drain task is gone.
  for (int i = 0; i < 6000; ++i) {  // up to ten minutes on a loaded machine
    {
      if (renders->with_status([&] { return result.status->status != "rendering"; }) &&
          !renders->has_drain_task(project))
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The drain has ended: nothing writes the status any more.
  std::string console;
  // Collected so that a failed assertion prints what the child wrote, which is otherwise the only
  // trace of what went wrong inside it.
  for (const auto& line : result.status->progress_lines) console += line + "\n";
  ASSERT_EQ(result.status->status, "done") << result.status->error.value_or("") << "\n" << console;
  EXPECT_EQ(result.status->stage, "assemble");
  const fs::path output = *result.status->output_path;
  EXPECT_TRUE(domain::rendering::validate_media_artifact(output, true).first);
  EXPECT_FALSE(fs::exists(half_written));
  EXPECT_EQ(meta_status(), "done");
  EXPECT_EQ(server::render_history::list_renders(project).size(), 1u);
  EXPECT_FALSE(server::load_state(project)->pid.has_value() && server::load_state(project)->status == "rendering");
  EXPECT_GE(projects::list_scene_render_history(project, "intro").size(), 1u);
}

// ---- Following a render: the stream's own messages ------------------------

namespace following {

// A sink that really waits, so a follow polls the running drain.
class TimedSink : public RecordingSink {
 public:
  bool wait_for(std::chrono::milliseconds timeout) override {
    // Caps the wait at 50 ms whatever the stream asks for, which keeps the tests quick. Together
    // with the limit below, a follow that never ends is cut off after about 100 seconds.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(50)));
    return ++waits < 2000;
  }
  // A log message without an id shows up as "none", so it makes a comparison fail instead of
  // silently shortening the list.
  std::vector<std::string> log_ids() const {
    std::vector<std::string> ids;
    for (const auto& m : messages)
      if (m.event == "log") ids.push_back(m.id.value_or("none"));
    return ids;
  }
  // Searches from the end, because the closing event is followed by one more message, "done" or
  // "error". Without a render event the result is JSON null.
  json last_event() const {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (it->event == "render-event") return json::parse(it->data);
    return nullptr;
  }
};

// The upper bound is excluded: numbered(5, 9) gives "5", "6", "7", "8".
std::vector<std::string> numbered(size_t from, size_t to) {
  std::vector<std::string> ids;
  for (size_t i = from; i < to; ++i) ids.push_back(std::to_string(i));
  return ids;
}

}  // namespace following

TEST_F(RenderJobs, AFreshStreamSendsLinesEventsAndTheClosingPairInOrder) {
  // The pause splits the output, so the stream has to pick up the last line while following and
  // not in one read at the end. The accented letter checks that text outside ASCII passes through.
  use_plan(json::array({{{"line", "[voice] one"}},
                        {{"line", R"(@@render-event@@{"v":1,"event":"node_reused","node_id":"s1","kind":"scene"})"}},
                        {{"line", "two \xC3\xA9"}},
                        {{"sleep", 0.4}},
                        {{"line", "three"}},
                        {{"copy", {render_jobs_clip().string(), "{output}"}}}}), 0);
  following::TimedSink sink;
  rs::RenderStreamRequest request;
  request.project_id = project;
  request.profile = "youtube_4k";
  rs::stream_render(*renders, request, sink);

  auto events = sink.events();
  // Makes sure that the slices of three from the front and two from the back are valid and do not
  // overlap.
  ASSERT_GE(events.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"render-event:plan_created", "start", "render-event:node_started"}));
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"render-event:node_completed", "done"}));
  // Ids count console lines, so the three lines get 0, 1 and 2. A client can therefore ask to
  // continue from an id without being thrown off by the events between them.
  EXPECT_EQ(sink.log_ids(), following::numbered(0, 3));  // the event line takes no id
  for (const auto& m : sink.messages)
    if (m.event == "log") EXPECT_EQ(m.data.find("@@render-event@@"), std::string::npos);
  const auto reused = std::find(events.begin(), events.end(), "render-event:node_reused");
  ASSERT_NE(reused, events.end());
  // The event must arrive before the closing pair. Its place among the log lines is left open.
  EXPECT_LT(reused - events.begin(), events.end() - 2 - events.begin());

  const auto& completed = sink.messages[sink.messages.size() - 2];
  EXPECT_TRUE(completed.data.find(R"("event": "node_completed", "node_id": ")" + project +
                                  R"(", "kind": "project", "profile": "youtube_4k", "outcome": "done", )") !=
              std::string::npos)
      << completed.data;
  const json payload = json::parse(completed.data);
  // The duration differs from run to run, so only its type is checked. The size is known exactly,
  // because the child copied the shared clip as its output.
  EXPECT_TRUE(payload["elapsed_ms"].is_number_integer());
  EXPECT_EQ(payload["bytes"], fs::file_size(render_jobs_clip()));
  EXPECT_EQ(sink.messages.back().data, renders->status_snapshot(project).output_path.value_or("-"));
}

TEST_F(RenderJobs, AReattachedStreamReplaysFromItsIndexThenFollows) {
  const fs::path release = scratch.path() / "release";
  json steps = json::array();
  // These take the indexes 0 to 7. The line after the release becomes index 8, which is why the
  // expected lists below run up to 9, exclusive.
  for (int i = 0; i < 8; ++i) steps.push_back({{"line", "line " + std::to_string(i)}});
  steps.push_back({{"wait_file", release.string()}});
  steps.push_back({{"line", "after"}});
  use_plan(steps, 3);
  RecordingSink first;
  rs::RenderStreamRequest request;
  request.project_id = project;
  auto started = rs::_stream_render(*renders, request, first);
  ASSERT_EQ(started.outcome, rs::StreamOutcome::started);
  // The drain must have stored the eight lines before a stream attaches. Otherwise the test would
  // follow them live instead of replaying them.
  for (int i = 0; i < 500; ++i) {
    {
      if (renders->with_status([&] { return started.status->progress_lines.size() >= 8; })) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  struct Case {
    long since;
    std::vector<std::string> replayed;
  };
  const std::vector<Case> cases = {{5, following::numbered(5, 9)}, {-1, following::numbered(0, 9)},
                                   {20, {}}};
  // The threads hold plain pointers to the sinks. Keeping each sink behind its own pointer leaves
  // its address unchanged when the vector grows.
  std::vector<std::unique_ptr<following::TimedSink>> sinks;
  std::vector<std::thread> streams;
  for (const auto& c : cases) {
    sinks.push_back(std::make_unique<following::TimedSink>());
    request.since = c.since;
    streams.emplace_back([&, since = c.since, sink = sinks.back().get()] {
      rs::RenderStreamRequest r = request;
      r.since = since;
      rs::stream_render(*renders, r, *sink);
    });
  }
  // Gives the three streams time to attach while the render is still held. Released earlier, the
  // render could end first and leave them nothing to re-attach to.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ofstream(release) << "";
  for (auto& t : streams) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& sink = *sinks[i];
    ASSERT_FALSE(sink.messages.empty());
    // A re-attached stream opens with node_started. It gets neither plan_created nor the "start"
    // message, which belong to the request that started the render.
    EXPECT_EQ(sink.events().front(), "render-event:node_started") << cases[i].since;
    EXPECT_EQ(sink.log_ids(), cases[i].replayed) << cases[i].since;
    const json failed = sink.last_event();
    EXPECT_EQ(failed["event"], "node_failed");
    EXPECT_EQ(failed["reason"], "Process exited with code 3");
    EXPECT_FALSE(failed.contains("elapsed_ms"));  // a re-attached stream does not time the render
    EXPECT_EQ(sink.messages.back().event, "error");
    EXPECT_EQ(sink.messages.back().data, "Process exited with code 3");
  }
}

// The status followed here never changes by itself, so a stream that watched it alone would wait
// for ever. It has to notice that the registry no longer runs this render and report how it really
// ended.
TEST_F(RenderJobs, AStreamOfARestoredStatusEndsWhenTheRegistryRetiresIt) {
  const fs::path release = scratch.path() / "release";
  use_plan(json::array({{{"wait_file", release.string()}}}), 4);
                       RecordingSink first;
                       rs::RenderStreamRequest request;
                       request.project_id = project;
                       auto started = rs::_stream_render(*renders, request, first);
  ASSERT_EQ(started.outcome, rs::StreamOutcome::started);
  // What a restarted engine reads back from the row: a copy no drain updates.
  std::shared_ptr<rr::RenderStatus> restored;
  // Copied under with_status while the child is held, so the copy says "rendering" from now on.
  // The real status moves on without it.
  restored = std::make_shared<rr::RenderStatus>(renders->with_status([&] { return *started.status; }));
  following::TimedSink sink;
  std::thread stream([&] { rs::follow_render(*renders, restored, true, -1, std::nullopt, sink); });
  std::ofstream(release) << "";
  stream.join();
  ASSERT_GE(sink.messages.size(), 2u);
  EXPECT_EQ(sink.last_event()["event"], "node_failed");
  // The exit code is known only to the status the drain wrote, so this text shows that the stream
  // took its ending from there and not from its own copy.
  EXPECT_EQ(sink.messages.back().data, "Process exited with code 4");
}

}  // namespace
