// The render command line as the engine starts it: the built engine as a
// child process with real ffmpeg, ffprobe, the project database and the
// layer-composition stand-in. Slow full renders are shared by the suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/held_folder.h"
#include "base/process.h"
#include "marketing/output_checks.h"
#include "domain/rendering/process_runners.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/render_lock.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "pellowin_core/catalog.h"
#include "pipeline_store.h"
#include "render_cli.h"
#include "server/projects.h"
#include "server/render_history.h"
#include "domain/timeline/positions.h"
#include "support.h"
#include "support/load_wait.h"

namespace marketing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pipeline_test::make_project;
using pipeline_test::Outcome;
using pipeline_test::render;
using pipeline_test::write_column;
using ::testing::HasSubstr;
using ::testing::Not;

Outcome raw(const std::vector<std::string>& words) {
  return pipeline_test::run_engine(words, {}, std::chrono::minutes(1));
}

// ffprobe's value of one field of the first stream of `type`.
std::string stream_field(const fs::path& file, const std::string& type, const std::string& field) {
  return domain::rendering::testing::probe(file, type + ":0", "stream=" + field);
}

using domain::rendering::testing::container_seconds;
using domain::rendering::testing::most_at_once;
using domain::rendering::testing::read_file;

const json kTitleScenes = R"([
  {"type": "title_card", "id": "intro", "product": "Quorvane", "tagline": "Launch", "duration": 1.5,
   "transition_in": "fade"},
  {"type": "blank", "id": "pause", "duration": 1},
  {"type": "title_card", "id": "cta", "product": "Quorvane", "tagline": "Try it", "duration": 1.5,
   "transition_out": "fade"}
])"_json;

class RenderCommand : public ::testing::Test {
 protected:
  static fs::path assets() {
    static const fs::path dir = [] {
      fs::path d = pipeline_test::data_root() / "assets";
      fs::create_directories(d);
      return d;
    }();
    return dir;
  }
  static fs::path fresh(const std::string& name) {
    const fs::path dir = pipeline_test::data_root() / "runs" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }
};

TEST_F(RenderCommand, UsageErrorsExitTwoAndEscapingFailuresOne) {
  const auto id = make_project();
  const Outcome no_assets = raw({"marketing", "render", "--project-id", id});
  EXPECT_EQ(no_assets.code, 2) << no_assets.output;
  EXPECT_THAT(no_assets.output, HasSubstr("--assets is required"));
  const Outcome profile = render(id, {"--profile", "hd_720p"}, assets());
  EXPECT_EQ(profile.code, 2);
  EXPECT_THAT(profile.output, HasSubstr("Unknown render profile: hd_720p"));
  // An id that can name no project folder names no project either.
  const Outcome escaped = render("..", {}, assets());
  EXPECT_EQ(escaped.code, 1);
  EXPECT_THAT(escaped.output, HasSubstr("Error: Project not found: .."));
  EXPECT_EQ(raw({"marketing", "render", "--help"}).code, 0);
}

TEST_F(RenderCommand, BadInputIsReportedOnTheErrorLine) {
  const auto id = make_project({{"scenes", kTitleScenes}});
  write_column(id, "effects_tracks",
               R"([{"id": "a", "kind": "talking_head_pip", "text": "Hi", "start": 0, "duration": 2},
                   {"id": "b", "kind": "composition", "start": 0, "duration": 2}])"_json);
  struct Case {
    std::vector<std::string> args;
    std::string line;
    int code;
  };
  const fs::path work = fresh("bad-input");
  const Outcome no_assets = render(id, {"--work-dir", work.string()}, work / "no-assets");
  EXPECT_EQ(no_assets.code, 1);
  EXPECT_THAT(no_assets.output, HasSubstr("Error: Assets directory not found: " + (work / "no-assets").string()));
  for (const Case& c : {
           Case{{"--only-pips", "a,b"}, "Error: PIP effect(s) not found: b\n", 1},
           Case{{"--only-audio", "t1"}, "Error: Audio track(s) not found: t1", 1},
           Case{{"--only", "nosuch"},
                "⚠️  Scene 'nosuch' not found in pipeline config (ids: ['intro', 'pause', 'cta']) — nothing to render",
                0},
           Case{{"--only-effect", "zz"}, "⚠️  Effect 'zz' not found in project (ids: ['a', 'b'])", 0},
       }) {
    std::vector<std::string> args{"--work-dir", work.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = render(id, args, assets());
    EXPECT_EQ(run.code, c.code) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.line));
  }
  const Outcome unknown = render("no-such-project", {"--work-dir", work.string()}, assets());
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.output, HasSubstr("Error: Project not found: no-such-project"));
  // Without a work folder of its own, a render of no project makes none.
  const fs::path projects = server::projects::_project_dir(id).parent_path();
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--profile", "youtube_4k"}}) {
    const Outcome nothing = render("no-such-project", extra, assets());
    EXPECT_EQ(nothing.code, 1) << nothing.output;
    EXPECT_THAT(nothing.output, HasSubstr("Error: Project not found: no-such-project"));
    EXPECT_FALSE(fs::exists(projects / "no-such-project")) << nothing.output;
  }
}

TEST_F(RenderCommand, StageSetsProfilesAndTheManifest) {
  const auto id = make_project({{"scenes", kTitleScenes}});
  const fs::path project_dir = server::projects::_project_dir(id);
  // A misspelt stage runs nothing that needs a stage and still writes the manifest.
  Outcome run = render(id, {"--stages", "vioce", "--profile", "youtube_4k"}, assets());
  ASSERT_EQ(run.code, 0) << run.output;
  json manifest = json::parse(read_file(project_dir / "work-youtube_4k" / "manifest.json"));
  EXPECT_EQ(manifest["output_resolution"], "3840x2160");
  EXPECT_EQ(manifest["segments"], json::array());
  EXPECT_EQ(manifest["project"], "Launch Film");
  EXPECT_THAT(run.output, Not(HasSubstr("measure")));  // not the default work folder

  run = render(id, {"--stages", "vioce", "--profile", "youtube_4k", "--resolution", "1280x720"}, assets());
  ASSERT_EQ(run.code, 0) << run.output;
  const std::string text = read_file(project_dir / "work-youtube_4k" / "manifest.json");
  EXPECT_EQ(json::parse(text)["output_resolution"], "1280x720");
  // Ordered keys, two-space indent.
  EXPECT_EQ(text.rfind("{\n  \"project\": ", 0), 0u) << text;
  EXPECT_LT(text.find("\"segment_types\""), text.find("\"pip_hide\""));
  EXPECT_LT(text.find("\"music\""), text.find("\"music_volume_db\""));

  // "voice, ,screen" renders the scenes and does not assemble.
  const fs::path work = fresh("voice-screen");
  run = render(id, {"--stages", "voice, ,screen", "--work-dir", work.string(), "--resolution", "320x180"}, assets());
  ASSERT_EQ(run.code, 0) << run.output;
  manifest = json::parse(read_file(work / "manifest.json"));
  EXPECT_EQ(manifest["segment_types"], json::array({"screen", "blank", "screen"}));
  EXPECT_EQ(manifest["pip_hide"], json::array({nullptr, nullptr, nullptr}));
  EXPECT_EQ(manifest["music"], nullptr);
  EXPECT_THAT(run.output, HasSubstr("  done intro\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("assemble")));
  EXPECT_FALSE(fs::exists(work / "assembled.master.mkv"));
}

// Every render of a project starts with this command, whoever starts it: it
// removes what killed renders left half written in the project's render
// folders and in its own work folder, and nothing else.
TEST_F(RenderCommand, ARenderRemovesWhatKilledRendersLeftHalfWritten) {
  const auto id = make_project({{"scenes", kTitleScenes}});
  const fs::path dir = server::projects::_project_dir(id);
  const fs::path own_work = fresh("own-work");
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::vector<fs::path> stale = {dir / "work" / (".segment.tmp-" + hex32 + ".mp4"),
                                       dir / "work" / "s1" / ".cache_key.tmp-0123456789abcdef",
                                       dir / "work-reels_9x16" / (".music_t1.tmp-" + hex32 + ".wav"),
                                       dir / "renders" / "r" / ".video.mp4.tmp-0123456789abcdef",
                                       own_work / (".captioned.master.tmp-" + hex32 + ".mkv"),
                                       dir / (".output.tmp-" + hex32 + ".mp4"),
                                       dir / "work" / ("..assembled.master.tmp-" + hex32 + ".assemble-Ab12Cd") /
                                           "concat.mkv"};
  const std::vector<fs::path> kept = {dir / "work" / "s1" / "segment.mp4", dir / "work" / "notes.tmp-draft",
                                      dir / "assets" / ".upload.png.tmp-0123456789abcdef",
                                      dir / "elsewhere" / (".clip.tmp-" + hex32 + ".mp4")};
  for (const auto& file : stale) pipeline_test::write_file(file, "half");
  for (const auto& file : kept) pipeline_test::write_file(file, "whole");
  const Outcome run = render(id, {"--stages", "vioce", "--work-dir", own_work.string()}, assets());
  ASSERT_EQ(run.code, 0) << run.output;
  for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;

  // A usage error renders nothing and removes nothing.
  pipeline_test::write_file(stale[0], "half");
  EXPECT_EQ(render(id, {"--profile", "hd_720p"}, assets()).code, 2);
  EXPECT_TRUE(fs::exists(stale[0]));
}

// ---- Renders beside each other and killed renders ---------------------------

const json kLongCards = R"([
  {"type": "title_card", "id": "one", "product": "Q", "tagline": "1", "duration": 3},
  {"type": "title_card", "id": "two", "product": "Q", "tagline": "2", "duration": 3, "transition_in": "fade"},
  {"type": "title_card", "id": "three", "product": "Q", "tagline": "3", "duration": 3, "transition_in": "fade"}
])"_json;

// An ffmpeg on the search path that runs the real one, but reads its input
// at its own pace (so the step lasts as long as its picture) and leaves
// `marker` when one of its arguments matches the shell pattern `step`: a
// test then acts while that step runs.
std::map<std::string, std::string> slowed_ffmpeg(const fs::path& dir, const std::string& step, const fs::path& marker) {
  const auto real = base::which("ffmpeg");
  EXPECT_TRUE(real.has_value());
  fs::create_directories(dir);
  const std::string ffmpeg = "'" + real.value_or("").string() + "'";
  pipeline_test::write_file(dir / "ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in " + step + ") : > '" +
                                                marker.string() + "'; exec " + ffmpeg + " -re \"$@\";; esac; done\n" +
                                                "exec " + ffmpeg + " \"$@\"\n");
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  return {{"QUORVANE_RENDER_MANAGED", "1"},
          {"HYPERFRAMES_FFMPEG_PATH", (dir / "ffmpeg").string()},
          {"PATH", dir.string() + ":" + base::env::get("PATH").value_or("")}};
}

// Every temporary file and scratch folder below `folder`.
std::vector<fs::path> leftovers(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (domain::rendering::is_scratch_folder_name(name) || domain::rendering::is_temporary_name(name)) found.push_back(it->path());
  }
  return found;
}

// The engine's forced full render of `id`, started in the background with
// ffmpeg slowed at `step` (the join's pieces by default); returned once that
// step writes into the work folder.
std::unique_ptr<e2e::Program> start_slowed(const std::string& id, const fs::path& assets, const fs::path& scratch,
                                           const fs::path& marker, const std::string& step = "*/join_pieces/.*") {
  auto engine = pipeline_test::start_render(id, {"--force"}, assets, slowed_ffmpeg(scratch / "bin", step, marker));
  const fs::path work = server::projects::_project_dir(id) / "work";
  EXPECT_TRUE(qtest::eventually([&] { return fs::exists(marker) && !leftovers(work).empty(); }, std::chrono::minutes(2)))
      << step << "\n" << engine->output();
  return engine;
}

// A preview, which may run beside a render, and a render started by hand
// during the engine's render of the project both leave that render's files
// alone: the preview keeps to a folder of its own, the hand render waits.
TEST_F(RenderCommand, APreviewAndAHandRenderDuringAJoinLeaveItsFilesAlone) {
  const auto id = make_project({{"scenes", kLongCards}});
  const fs::path dir = server::projects::_project_dir(id);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a scene preview", {"--preview-scene", "two", "--force"}, {{"QUORVANE_RENDER_MANAGED", "1"}},
       "Preview \xE2\x86\x92 " + (dir / "preview" / "two" / "preview.mp4").string()},
      {"a render by hand", {"--only", "one", "--force"}, {},
       "Another render of this project is running \xE2\x80\x94 waiting for it to finish"},
  };
  for (const auto& c : cases) {
    const fs::path scratch = fresh("beside");
    const fs::path marker = scratch / "joining";
    auto engines = start_slowed(id, assets(), scratch, marker);
    const Outcome other = render(id, c.args, assets(), c.env);
    const auto code = engines->wait_exit(std::chrono::minutes(5));
    ASSERT_TRUE(code.has_value()) << c.name;
    EXPECT_EQ(*code, 0) << c.name << "\n" << engines->output();
    EXPECT_EQ(other.code, 0) << c.name << "\n" << other.output;
    EXPECT_THAT(other.output, HasSubstr(c.line)) << c.name;
  }
}

// A render killed in its join leaves the join's scratch folder (the sound
// mixed beside the pieces in it when killed in the mix) and half-written
// files; the next render of the project removes them all.
TEST_F(RenderCommand, TheNextRenderRemovesWhatARenderKilledInItsJoinLeft) {
  const auto id = make_project({{"scenes", kLongCards}});
  const fs::path work = server::projects::_project_dir(id) / "work";
  struct Case {
    const char* name;
    std::string step;
  };
  for (const Case& c : {Case{"the pieces", "*/join_pieces/.*"}, Case{"the mix", "*/sound.mkv"},
                        Case{"the preview", "*/.final.preview.tmp-*"}}) {
    const fs::path scratch = fresh("killed");
    auto killed = start_slowed(id, assets(), scratch, scratch / "there", c.step);
    ::kill(-killed->child().pid(), SIGKILL);
    ASSERT_TRUE(killed->wait_exit(std::chrono::minutes(1)).has_value()) << c.name;
    ASSERT_FALSE(leftovers(work).empty()) << c.name;
    const Outcome next = render(id, {"--stages", "voice"}, assets());
    ASSERT_EQ(next.code, 0) << c.name << "\n" << next.output;
    const auto left = leftovers(work);
    EXPECT_TRUE(left.empty()) << c.name << ": " << (left.empty() ? "" : left.front().string());
  }
}

// A project deleted while it renders takes its folders along; the render
// says so rather than naming the file it then missed.
TEST_F(RenderCommand, ARenderOfADeletedProjectSaysItWasDeleted) {
  const auto id = make_project({{"scenes", kLongCards}});
  const fs::path scratch = fresh("deleted");
  auto engine = start_slowed(id, assets(), scratch, scratch / "joining");
  server::projects::delete_project(id);
  const auto code = engine->wait_exit(std::chrono::minutes(2));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1) << engine->output();
  EXPECT_THAT(engine->output(), HasSubstr("Error: The project was deleted while it rendered"));
}

TEST_F(RenderCommand, SingleSceneAndPreviewRoads) {
  const auto id = make_project({{"scenes", kTitleScenes}});
  const fs::path work = fresh("single");
  Outcome run = render(id, {"--only", "intro", "--stages", "", "--work-dir", work.string()}, assets());
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("\nDone → " + (work / "intro" / "segment.mp4").string() + "\n"));
  EXPECT_FALSE(fs::exists(work / "manifest.json"));
  EXPECT_FALSE(fs::exists(work / "cta"));
  EXPECT_THAT(run.output, Not(HasSubstr("measure")));

  const fs::path preview_work = fresh("preview");
  run = render(id, {"--preview-scene", "pause", "--resolution", "3840x2160", "--work-dir", preview_work.string()},
               assets());
  ASSERT_EQ(run.code, 0) << run.output;
  const fs::path preview = preview_work / "pause" / "preview.mp4";
  EXPECT_THAT(run.output, HasSubstr("Preview → " + preview.string()));
  EXPECT_EQ(stream_field(preview, "v", "width"), "640");
  EXPECT_EQ(stream_field(preview, "v", "height"), "360");
}

// ---- Scenes side by side ---------------------------------------------------

// A Remotion command that logs "start {scene}" and "end {scene}" to `log`
// around the stand-in's render, prints two progress lines of its own with a
// pause between them, and fails at once for the scene named `failing`.
fs::path slow_remotion(const fs::path& dir, const fs::path& log, const std::string& failing = "") {
  const fs::path script = dir / "remotion";
  pipeline_test::write_file(
      script, "#!/bin/sh\nout=''; prev=''\nfor a in \"$@\"; do [ \"$prev\" = --output ] && out=\"$a\"; prev=\"$a\"; done\n"
              "scene=$(basename \"$(dirname \"$out\")\")\n"
              "echo \"start $scene\" >> '" + log.string() + "'\n"
              "if [ \"$scene\" = '" + failing + "' ]; then echo \"end $scene\" >> '" + log.string() + "'; exit 7; fi\n"
              "echo \"frames $scene 1/2\"; sleep 1; echo \"frames $scene 2/2\"\n'" +
              pipeline_test::kRemotionStandin + "' \"$@\"; code=$?\n"
              "echo \"end $scene\" >> '" + log.string() + "'\nexit $code\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The lines of the log at `log`.
std::vector<std::string> log_lines(const fs::path& log) {
  return domain::rendering::testing::lines_of(read_file(log));
}

const json kFourCards = R"([
  {"type": "title_card", "id": "one", "product": "Q", "tagline": "1", "duration": 0.5},
  {"type": "title_card", "id": "two", "product": "Q", "tagline": "2", "duration": 0.5},
  {"type": "title_card", "id": "three", "product": "Q", "tagline": "3", "duration": 0.5},
  {"type": "title_card", "id": "four", "product": "Q", "tagline": "4", "duration": 0.5}
])"_json;

// Scenes render as many at once as encodes run side by side, each scene's
// lines (its renderer's own output among them) printed together and in scene
// order, and the warm render reports each scene reused once.
TEST_F(RenderCommand, ScenesRenderSideBySideWithTheirLinesTogether) {
  const auto id = make_project({{"scenes", kFourCards}});
  const fs::path work = fresh("side-by-side");
  const fs::path log = work / "remotion.log";
  const std::map<std::string, std::string> env{{"QUORVANE_RENDER_MANAGED", "1"},
                                               {"QUORVANE_REMOTION_CLI", slow_remotion(work, log).string()}};
  const std::vector<std::string> args{"--stages", "screen", "--work-dir", work.string(), "--resolution", "160x90"};
  const Outcome run = render(id, args, assets(), env);
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(most_at_once(log_lines(log)),
            static_cast<int>(std::min<std::size_t>(4, domain::rendering::side_by_side_encodes())))
      << read_file(log);
  std::size_t at = 0;
  for (const std::string scene : {"one", "two", "three", "four"}) {
    const std::string block = "  remotion " + scene + " (TitleCard)\nframes " + scene + " 1/2\nframes " + scene +
                              " 2/2\n  done " + scene + "\n    " + (work / scene / "segment.mp4").string() + "\n";
    const auto found = run.output.find(block);
    ASSERT_NE(found, std::string::npos) << block << "\n" << run.output;
    EXPECT_GE(found, at) << scene << " out of order\n" << run.output;
    at = found;
  }

  const Outcome warm = render(id, args, assets(), env);
  ASSERT_EQ(warm.code, 0) << warm.output;
  for (const std::string scene : {"one", "two", "three", "four"}) {
    std::size_t events = 0;
    for (std::size_t p = warm.output.find("\"node_id\":\"" + scene + "\""); p != std::string::npos;
         p = warm.output.find("\"node_id\":\"" + scene + "\"", p + 1))
      ++events;
    EXPECT_EQ(events, 1u) << scene << "\n" << warm.output;
    EXPECT_THAT(warm.output, HasSubstr("  skip (cached) " + scene + "\n@@render-event@@{\"v\":1,\"event\":\"node_reused\",\"node_id\":\"" +
                                       scene + "\",\"kind\":\"composition\",\"reason_code\":\"exact_match\"}\n  done " + scene + "\n"));
  }
  EXPECT_EQ(log_lines(log).size(), 8u) << "a warm render ran the renderer again";
}

// A failing scene fails the render with its error after its own lines; the
// scenes running beside it end before the render does, and no scene starts
// after the failure is known.
TEST_F(RenderCommand, AFailingSceneStopsTheSceneLoop) {
  const auto id = make_project({{"scenes", kFourCards}});
  const fs::path work = fresh("side-by-side-failure");
  const fs::path log = work / "remotion.log";
  const Outcome run =
      render(id, {"--stages", "screen", "--work-dir", work.string(), "--resolution", "160x90"}, assets(),
             {{"QUORVANE_RENDER_MANAGED", "1"}, {"QUORVANE_REMOTION_CLI", slow_remotion(work, log, "one").string()}});
  EXPECT_EQ(run.code, 7) << run.output;
  EXPECT_THAT(run.output, HasSubstr("  remotion one (TitleCard)\nCommand failed: exit code 7\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("done")));
  const auto lines = log_lines(log);
  const auto starts = std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("start"); });
  EXPECT_EQ(2 * starts, static_cast<long>(lines.size())) << "a renderer outlived the render";
  // At most the scenes started beside the failing one ran.
  EXPECT_LE(lines.size(), 2 * std::min<std::size_t>(4, domain::rendering::side_by_side_encodes()))
      << read_file(log);
}

TEST_F(RenderCommand, EffectsOnlyProjectsGetABlackBaseOrNeedAnAssembly) {
  const auto id = make_project();
  write_column(id, "effects_tracks",
               R"([{"id": "fx", "kind": "composition", "start": 2, "duration": 5, "trim_in": 0, "trim_out": 0}])"_json);
  const fs::path work = fresh("effects-only");
  Outcome run = render(id, {"--stages", "effects", "--work-dir", work.string()}, assets());
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.output, HasSubstr("Error: Effects-only render requires an existing assembled video at: " +
                                    (work / "assembled.master.mkv").string() +
                                    "\nRun a full render first to produce the base video."));

  const fs::path out = fresh("black-base-out") / "base.mp4";
  run = render(id, {"--stages", "assemble", "--work-dir", work.string(), "--resolution", "320x180", "-o", out.string()},
               assets());
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("  base effects-only: synthesized 1 base segment (7.0s)"));
  EXPECT_NEAR(container_seconds(out.parent_path() / "base.master.mkv"), 7.0, 0.2);
}

TEST_F(RenderCommand, PlaceholdersAreMadeOnce) {
  const auto id = make_project({{"scenes", R"([{"type": "screen", "id": "shot", "caption": "Dashboard"}])"_json}});
  const fs::path assets_dir = fresh("placeholder-assets");
  const fs::path work = fresh("placeholder");
  Outcome run = render(id, {"--stages", "vioce", "--work-dir", work.string()}, assets_dir);
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("placeholder created: placeholder_shot.png"));
  EXPECT_EQ(stream_field(assets_dir / "placeholder_shot.png", "v", "width"), "1920");
  run = render(id, {"--stages", "vioce", "--work-dir", work.string()}, assets_dir);
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("placeholder created")));
}

TEST_F(RenderCommand, ATalkingHeadWithoutAnyVoiceFailsBeforeAnyWork) {
  {
    // The catalogue of a fresh engine, whatever an earlier test stored.
    auto db = server::get_db();
    pellowin_core::save_catalog(pellowin_core::default_catalog(), db);
  }
  const auto id = make_project({{"scenes", R"([{"type": "talking_head", "id": "th", "text": "Hello"}])"_json}});
  const fs::path work = fresh("no-voice");
  const Outcome run = render(id, {"--work-dir", work.string()}, assets());
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.output, HasSubstr("Error: No default voice configured in catalog."));
}

// A render run by hand archives its own result, as the engine archives the
// renders it starts; partial ones archive nothing.
TEST_F(RenderCommand, HandRunFullRendersArchiveTheirResult) {
  const auto id = make_project({{"scenes", kTitleScenes}});
  const fs::path out = fresh("hand-run") / "hand.mp4";
  const std::vector<std::string> args{"--resolution", "320x180", "-o", out.string()};
  Outcome run = render(id, args, assets(), {});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_TRUE(fs::exists(out.parent_path() / "hand.master.mkv"));
  const auto archived = server::render_history::list_renders(id);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(archived[0].has_master);
  EXPECT_THAT(run.output, HasSubstr("  history archived " + archived[0].id +
                                    " \u2014 AAC preview + lossless FLAC/MKV master"));

  auto single = args;
  single.insert(single.end(), {"--only", "intro"});
  run = render(id, single, assets(), {});
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("history arch")));
  EXPECT_EQ(server::render_history::list_renders(id).size(), 1u);
}

// ---- A media card's own sound ------------------------------------------------------

// A 1.1 s title card, media cards whose videos have their own sound at 24,
// 29.97 and 30 fps (AAC, which decodes to a few milliseconds more than the
// picture), then a card flashing white under a beep each second, entered by
// crossfades and cuts, rendered by hand: in the master and the preview
// every flash is heard with its beep, and the sound ends with the picture.
// Each card's sound once put every later beep 5 to 20 ms behind its flash.
TEST_F(RenderCommand, EveryMediaCardsSoundStaysOnItsPicture) {
  namespace t = domain::rendering::testing;
  const fs::path dir = fresh("cards-with-sound");
  json scenes = json::array(
      {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 1.1}}});
  for (const fs::path& card : t::make_cards_with_sound(dir / "media", "320x180"))
    scenes.push_back({{"type", "media_card"}, {"id", card.stem().string()}, {"path", card.string()}});
  scenes[2]["transition_in"] = "cut";
  scenes[4]["transition_in"] = "cut";
  const auto id = make_project({{"scenes", scenes}, {"captions", false}});
  const fs::path out = dir / "cards.mp4";
  const Outcome run = render(id, {"--resolution", "320x180", "-o", out.string()}, assets());
  ASSERT_EQ(run.code, 0) << run.output;
  const fs::path master = dir / "cards.master.mkv";
  const long frames = t::video_frames(master);
  EXPECT_EQ(t::video_frames(out), frames);
  for (const fs::path& file : {master, out}) t::expect_beeps_on_flashes(file, 3, 0.002);
  EXPECT_NEAR(t::decoded_sound_seconds(master), frames / 30.0, 0.001)
      << "the master's sound does not end with its picture";
  EXPECT_NEAR(std::stod(stream_field(out, "a", "duration")), frames / 30.0, 0.001)
      << "the preview's sound does not end with its picture";
}

// A 1.1 s title, four media cards whose 1.0 s pictures run under 1.01 s of
// their own sound (saved without a length: the save measures each), then a
// silent card flashing once a second, and a track of beeps placed where
// GET /timeline starts that card, as the editor places it: the master and
// the preview last the timeline's frames, every flash is seen on the frame
// the timeline gives it and heard with its beep. Each card played 31 frames
// of its 1.01 s, so the flash card came three frames late at four cards and
// the beeps were heard ahead of their flashes.
TEST_F(RenderCommand, EveryScenePlaysOnTheTimelinesFrames) {
  namespace t = domain::rendering::testing;
  const fs::path dir = fresh("timeline-frames");
  json scenes = json::array(
      {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 1.1}}});
  for (int k = 0; k < 4; ++k) {
    const fs::path card = t::make_video_with_longer_sound(dir / ("card" + std::to_string(k) + ".mp4"), "160x90");
    scenes.push_back({{"type", "media_card"}, {"id", "card" + std::to_string(k)}, {"path", card.string()},
                      {"transition_out", "cut"}, {"fade_out", 0}});
  }
  const fs::path flash = dir / "flash.mp4";
  t::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", t::flashing_picture("160x90", 3), "-c:v",
               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", flash.string()});
  scenes.push_back({{"type", "media_card"}, {"id", "flash"}, {"path", flash.string()}, {"fade_out", 0}});
  const fs::path beeps = dir / "beeps.wav";
  t::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", t::beeping_sound(3), beeps.string()});
  const auto id = make_project({{"scenes", scenes}, {"captions", false}});
  const json stored = pipeline_test::stored_column(id, "scenes");
  for (const auto& scene : stored) EXPECT_GT(scene.value("duration", 0.0), 0.9) << scene.dump();
  const double start = domain::timeline::compute_scene_starts(stored).at("flash");
  const double length = domain::timeline::timeline_duration(stored);
  server::projects::update_project(
      id, base::validate<server::models::UpdateProjectRequest>(json{
              {"audio_tracks", json::array({{{"id", "beeps"}, {"source", beeps.string()}, {"start_at", start},
                                              {"end_at", start + 3}, {"volume_db", 0}, {"fade_out", 0},
                                              {"duck_under_voice", false}}})}}));
  // A lower third placed where the timeline starts the flash card, gone
  // before its first flash.
  pipeline_test::write_column(id, "effects_tracks",
                              json::array({{{"id", "lt"}, {"kind", "lower_third"}, {"start", start}, {"duration", 0.3},
                                            {"lower_third_title", "Ada"}}}));
  const fs::path out = dir / "frames.mp4";
  const Outcome run = render(id, {"--resolution", "320x180", "-o", out.string()}, assets());
  ASSERT_EQ(run.code, 0) << run.output;
  const long scene = std::lround(start * 30);
  const long first = scene + 15;
  for (const fs::path& file : {dir / "frames.master.mkv", out}) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(t::video_frames(file), std::lround(length * 30));
    EXPECT_THAT(t::flash_times(file),
                ::testing::ElementsAre(::testing::DoubleNear(first / 30.0, 0.0005),
                                       ::testing::DoubleNear((first + 30) / 30.0, 0.0005),
                                       ::testing::DoubleNear((first + 60) / 30.0, 0.0005)));
    t::expect_beeps_on_flashes(file, 3, 0.002);
    // Its panel's lettering (the lower fifth's left half) fades in from the
    // card's first frame, so the card's second frame is the first it is
    // seen on; it came a frame later, from the first frame at or after its
    // second.
    EXPECT_EQ(t::first_lit_frame(file, scene, "160:36:0:144", 16), scene + 1);
  }
}

// ---- The picture's black check beside the preview's sound ----------------------

// An ffmpeg for the render in `dir` that lets the black detector and the
// preview's sound encode run only side by side: each waits for the other to
// have begun, and `dir`/calls.log tells whether the encode saw the detector
// running. A wait that runs out (its limit stretches with the machine's load)
// says so in calls.log. With `preview_fails` the preview exits 1 without
// ending, and the detector keeps waiting for it.
fs::path beside_ffmpeg(const fs::path& dir, bool preview_fails) {
  const std::string d = dir.string(), real = base::which("ffmpeg").value().string();
  const std::string rounds = std::to_string(qtest::load_stretched(std::chrono::seconds(30)).count() / 100);
  const std::string wait_for = "i=0; while [ ! -e \"" + d + "/$1\" ] && [ $i -lt " + rounds +
                               " ]; do sleep 0.1; i=$((i+1)); done; "
                               "[ -e \"" + d + "/$1\" ] || echo \"waited out for $1\" >> '" + d + "/calls.log'; ";
  domain::rendering::testing::write_script(
      dir, "ffmpeg",
      "waiting() { " + wait_for + "}\n"
      "case \"$*\" in\n"
      "  *blackdetect*) echo \"detect $*\" >> '" + d + "/calls.log'; touch '" + d + "/detecting'; waiting previewed;;\n"
      "  *192k*final.preview*) waiting detecting; [ -e '" + d + "/detecting' ] && echo 'preview beside detect' >> '" +
      d + "/calls.log'\n" +
      (preview_fails ? "    exit 1;;\n"
                     : "    '" + real + "' \"$@\"; rc=$?; touch '" + d + "/previewed'; exit $rc;;\n") +
      // The preview's sound alone, encoded while the picture is joined.
      "  *192k*) echo 'preview sound while joining' >> '" + d + "/calls.log'\n" +
      (preview_fails ? "    exit 1;;\n"
                     : "    '" + real + "' \"$@\"; rc=$?; touch '" + d + "/previewed'; exit $rc;;\n") +
      "esac\n"
      "exec '" + real + "' \"$@\"\n");
  return dir / "ffmpeg";
}

// The output checks' black detector runs over the assembly's preview
// picture (the preview's sound was encoded while the picture was joined),
// and hands its stretches to the checks of the delivered file, which then
// decode no picture of their own; a preview whose sound fails, there and
// again beside the detector, still fails the render, at once, and hands
// nothing over.
TEST_F(RenderCommand, ThePictureIsCheckedForBlackBesideThePreviewSound) {
  const json scenes = R"([
    {"type": "title_card", "id": "intro", "product": "Quorvane", "tagline": "Launch", "duration": 1.5},
    {"type": "blank", "id": "pause", "duration": 0.5},
    {"type": "blank", "id": "hold", "duration": 1.5},
    {"type": "title_card", "id": "cta", "product": "Quorvane", "tagline": "Try it", "duration": 1.5}
  ])"_json;
  const auto id = make_project({{"scenes", scenes}});
  const fs::path work = server::projects::_project_dir(id) / "work";
  const fs::path out = fresh("beside") / "beside.mp4";
  const std::vector<std::string> args{"--resolution", "320x180", "-o", out.string()};

  // Run by hand, the render archives itself and runs the output checks.
  const fs::path tools = fresh("beside-tools");
  Outcome run = render(id, args, assets(), {{"HYPERFRAMES_FFMPEG_PATH", beside_ffmpeg(tools, false).string()}});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(domain::rendering::testing::lines_of(read_file(tools / "calls.log")),
            (std::vector<std::string>{"preview sound while joining",
                                      "detect -i " + (work / "assembled.preview.mp4").string() +
                                          " -an -vf blackdetect=d=1.0:pic_th=0.98:pix_th=0.1 -f null -"}))
      << "the checks decoded the delivered picture again";
  // What was handed over is what the delivered file shows, and the report
  // holds the stretch beyond the longest blank scene.
  const auto handed = recorded_black_stretches(out, work);
  ASSERT_TRUE(handed);
  EXPECT_EQ(*handed, parse_blackdetect_stderr(run_blackdetect(out, 1.0, 0.98, 0.1)));
  const json report = json::parse(read_file(work / "qc-report.json"));
  ASSERT_TRUE(report["findings"].contains("black_frames")) << report.dump();
  EXPECT_EQ(report["findings"]["black_frames"], black_stretches_beyond(*handed, 1.5));
  const std::string record = read_file(work / "black-stretches.json");

  const fs::path failing = fresh("beside-failing-tools");
  auto forced = args;
  forced.push_back("--force");
  run = render(id, forced, assets(), {{"HYPERFRAMES_FFMPEG_PATH", beside_ffmpeg(failing, true).string()}});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.output, HasSubstr("Preview derivation failed (exit 1)"));
  // The detector waits for a preview that never comes: had the render
  // waited for the check, the detector's wait would have run out first.
  const std::string calls = read_file(failing / "calls.log");
  EXPECT_THAT(calls, HasSubstr("preview beside detect"));
  EXPECT_THAT(calls, Not(HasSubstr("waited out for previewed"))) << "the render waited for the check";
  EXPECT_EQ(read_file(work / "black-stretches.json"), record);
  EXPECT_EQ(server::render_history::list_renders(id).size(), 1u);
}

// ---- The full road, rendered once fresh, once warm, once forced ------------

// A render as the engine starts one whose output path it checked: the
// output's folder, held by the engine, handed over as descriptor 3.
Outcome render_into(const base::HeldFolder& folder, const std::string& project_id,
                    std::vector<std::string> extra, const fs::path& assets) {
  extra.insert(extra.end(), {"--output-folder-fd", "3"});
  base::ProcessSpec spec;
  spec.argv = {e2e::bin("quorvane-engine"), "--quorvane-marketing"};
  for (auto& word : pipeline_test::render_words(project_id, extra, assets)) spec.argv.push_back(std::move(word));
  spec.env = e2e::engine_env(pipeline_test::data_root(), {{"QUORVANE_RENDER_MANAGED", "1"},
                                                          {"QUORVANE_REMOTION_CLI", pipeline_test::kRemotionStandin}});
  spec.handed_fd = folder.fd();
  const auto run = base::run_process(spec, std::chrono::minutes(5));
  return {run.exit_code, run.output};
}

struct FullRoad {
  std::string project_id;
  fs::path work, output;
  Outcome first, second, forced, unmastered;
  // Warm, into a handed folder while the path names a link to another.
  Outcome handed;
  fs::path handed_folder, linked_folder;
  // Warm, into a handed folder whose names were new at the check, where
  // another render's master has appeared since.
  Outcome taken;
  fs::path taken_folder;
  Outcome captions_refused, captioned, captions_warm;
  std::string master_after_first, preview_after_first, master_after_second, preview_after_second;
  std::string master_unmastered;
};

const FullRoad& full_road() {
  static const FullRoad road = [] {
    FullRoad r;
    r.project_id = make_project({{"scenes", kTitleScenes}});
    r.work = server::projects::_project_dir(r.project_id) / "work";
    const fs::path out_dir = pipeline_test::data_root() / "runs" / "full-road-out";
    fs::create_directories(out_dir);
    r.output = out_dir / "launch.mp4";
    pipeline_test::write_file(out_dir / "launch.srt", "1\n00:00:00,000 --> 00:00:01,000\nold\n");
    const fs::path assets = pipeline_test::data_root() / "assets";
    fs::create_directories(assets);
    const std::vector<std::string> args{"--resolution", "320x180", "-o", r.output.string()};
    r.first = render(r.project_id, args, assets);
    r.master_after_first = read_file(out_dir / "launch.master.mkv");
    r.preview_after_first = read_file(r.output);
    r.second = render(r.project_id, args, assets);
    r.master_after_second = read_file(out_dir / "launch.master.mkv");
    r.preview_after_second = read_file(r.output);
    r.handed_folder = pipeline_test::data_root() / "runs" / "full-road-handed";
    r.linked_folder = pipeline_test::data_root() / "runs" / "full-road-linked";
    fs::create_directories(r.handed_folder);
    fs::create_directories(r.linked_folder);
    pipeline_test::write_file(r.linked_folder / "launch.mp4", "the user's own file");
    const fs::path named = pipeline_test::data_root() / "runs" / "full-road-named";
    fs::remove(named);
    fs::create_directory_symlink(r.linked_folder, named);
    r.handed = render_into(base::HeldFolder::open(r.handed_folder), r.project_id,
                           {"--resolution", "320x180", "-o", (named / "launch.mp4").string()}, assets);
    r.taken_folder = pipeline_test::data_root() / "runs" / "full-road-taken";
    fs::create_directories(r.taken_folder);
    pipeline_test::write_file(r.taken_folder / "launch.master.mkv", "another render's master");
    r.taken = render_into(base::HeldFolder::open(r.taken_folder), r.project_id,
                          {"--resolution", "320x180", "-o", (r.taken_folder / "launch.mp4").string(), "--output-new",
                           "launch.mp4", "--output-new", "launch.master.mkv", "--output-new", "launch.srt"},
                          assets);
    auto forced = args;
    forced.push_back("--force");
    r.forced = render(r.project_id, forced, assets);
    server::projects::update_project(
        r.project_id, base::validate<server::models::UpdateProjectRequest>(json{{"mastering_target", "off"}}));
    r.unmastered = render(r.project_id, args, assets);
    r.master_unmastered = read_file(out_dir / "launch.master.mkv");
    server::projects::update_project(
        r.project_id, base::validate<server::models::UpdateProjectRequest>(json{{"captions", true}}));
    // An ffmpeg that cannot be found for the burn: the pass is skipped.
    r.captions_refused = render(r.project_id, args, assets,
                                {{"QUORVANE_RENDER_MANAGED", "1"}, {"HYPERFRAMES_FFMPEG_PATH", "/nonexistent/ffmpeg"}});
    r.captioned = render(r.project_id, args, assets);
    r.captions_warm = render(r.project_id, args, assets);
    return r;
  }();
  return road;
}

TEST(FullRoad, FirstRenderDeliversMasterPreviewAndNoStaleTranscript) {
  const auto& r = full_road();
  ASSERT_EQ(r.first.code, 0) << r.first.output;
  EXPECT_THAT(r.first.output, HasSubstr("  assemble 3 segment(s) → launch.master.mkv…"));
  EXPECT_THAT(r.first.output, HasSubstr("  fades applying intro/outro fades…"));
  EXPECT_THAT(r.first.output, HasSubstr("phase mastering"));
  EXPECT_THAT(r.first.output, HasSubstr("\nDone → " + r.output.string() + "\n"));
  EXPECT_THAT(r.first.output, HasSubstr("  transcript: not applicable (no narration effects)"));
  // The engine archives the renders it starts itself.
  EXPECT_THAT(r.first.output, Not(HasSubstr("history arch")));
  EXPECT_FALSE(fs::exists(r.output.parent_path() / "launch.srt"));
  const fs::path master = r.output.parent_path() / "launch.master.mkv";
  EXPECT_EQ(stream_field(master, "a", "codec_name"), "flac");
  EXPECT_EQ(stream_field(master, "a", "sample_rate"), "24000");
  EXPECT_EQ(stream_field(r.output, "v", "codec_name"), "h264");
  EXPECT_EQ(stream_field(r.output, "a", "codec_name"), "aac");
  // The fades are burned in as the segments are joined, and with no pass
  // after the assembly that changes the picture, the preview's picture is
  // encoded from the same frames there.
  for (const char* pass : {"assembled.master.mkv", ".assembly_cache_key", "assembled.preview.mp4",
                           ".assembled_preview_key", "mastered.master.mkv", ".final_mastering_cache_key",
                           "final.preview.mp4", ".final_preview_cache_key", "manifest.json"})
    EXPECT_TRUE(fs::exists(r.work / pass)) << pass;
  EXPECT_FALSE(fs::exists(r.work / "faded.master.mkv"));
  EXPECT_EQ(stream_field(r.output, "v", "pix_fmt"), "yuv420p");
  EXPECT_EQ(domain::rendering::testing::video_frames(r.output), domain::rendering::testing::video_frames(master));
  // Three segments with two crossfades: shorter than the sum of the scenes.
  EXPECT_NEAR(container_seconds(master), 4.0 - 0.8, 0.25);
}

TEST(FullRoad, WarmRenderReusesEveryPassAndDeliversTheSameBytes) {
  const auto& r = full_road();
  ASSERT_EQ(r.second.code, 0) << r.second.output;
  for (const char* line : {"  skip (cached) intro\n", "  skip assemble (cached) → launch.master.mkv\n",
                           "  skip edge fades (cached)\n", "  skip mastering (cached)\n",
                           "  skip preview (cached)\n"})
    EXPECT_THAT(r.second.output, HasSubstr(line));
  EXPECT_THAT(r.second.output, HasSubstr(R"("event":"node_reused")"));
  EXPECT_THAT(r.second.output, Not(HasSubstr("  assemble 3 segment(s)")));
  EXPECT_EQ(r.master_after_first, r.master_after_second);
  EXPECT_EQ(r.preview_after_first, r.preview_after_second);
}

// Every name in `folder`, hidden ones included.
std::set<std::string> every_name_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The engine hands the child the folder it checked: the files land there,
// whatever the output path's folder has become, and nothing else is
// written there or where the path leads.
TEST(FullRoad, AHandedFolderReceivesTheDeliveredFilesWhereverThePathLeads) {
  const auto& r = full_road();
  ASSERT_EQ(r.handed.code, 0) << r.handed.output;
  EXPECT_TRUE(read_file(r.handed_folder / "launch.master.mkv") == r.master_after_second);
  EXPECT_TRUE(read_file(r.handed_folder / "launch.mp4") == r.preview_after_second);
  EXPECT_TRUE(read_file(r.linked_folder / "launch.mp4") == "the user's own file");
  EXPECT_FALSE(fs::exists(r.linked_folder / "launch.master.mkv"));
  EXPECT_EQ(every_name_in(r.handed_folder), (std::set<std::string>{"launch.master.mkv", "launch.mp4"}));
  EXPECT_EQ(every_name_in(r.linked_folder), (std::set<std::string>{"launch.mp4"}));
  // The renders by path deliver as much and no more.
  EXPECT_EQ(every_name_in(r.output.parent_path()), (std::set<std::string>{"launch.master.mkv", "launch.mp4"}));

  // Names new at the engine's check are delivered only as new files: what
  // another render delivered meanwhile stays, and the render fails naming it.
  EXPECT_EQ(r.taken.code, 1) << r.taken.output;
  EXPECT_THAT(r.taken.output, HasSubstr("launch.master.mkv appeared in the output folder after the render's check"));
  EXPECT_EQ(every_name_in(r.taken_folder), (std::set<std::string>{"launch.master.mkv"}));
  EXPECT_EQ(read_file(r.taken_folder / "launch.master.mkv"), "another render's master");
}

TEST(FullRoad, ForcedRenderRunsEveryPass) {
  const auto& r = full_road();
  ASSERT_EQ(r.forced.code, 0) << r.forced.output;
  EXPECT_THAT(r.forced.output, HasSubstr("  assemble 3 segment(s)"));
  EXPECT_THAT(r.forced.output, HasSubstr("  fades applying intro/outro fades…"));
  EXPECT_THAT(r.forced.output, HasSubstr("  mastering final-mix loudness…"));
  EXPECT_THAT(r.forced.output, Not(HasSubstr("skip preview (cached)")));
  EXPECT_THAT(r.forced.output, Not(HasSubstr("skip assemble")));
}

TEST(FullRoad, MasteringOffLeavesTheAssembledMaster) {
  const auto& r = full_road();
  ASSERT_EQ(r.unmastered.code, 0) << r.unmastered.output;
  EXPECT_THAT(r.unmastered.output, Not(HasSubstr("mastering")));
  EXPECT_THAT(r.unmastered.output, HasSubstr("  skip assemble (cached)"));
  EXPECT_TRUE(r.master_unmastered == read_file(r.work / "assembled.master.mkv"));
}

TEST(FullRoad, CaptionsAreBurnedReusedOrSkippedWithTheirLine) {
  const auto& r = full_road();
  ASSERT_EQ(r.captions_refused.code, 0) << r.captions_refused.output;
  EXPECT_THAT(r.captions_refused.output, HasSubstr("  captions burning word-pop subtitles…\n  captions skipped: "));
  EXPECT_THAT(r.captions_refused.output, HasSubstr("\nDone → "));

  // No narration: the captioned master is the master unchanged, under its claim.
  ASSERT_EQ(r.captioned.code, 0) << r.captioned.output;
  EXPECT_THAT(r.captioned.output, HasSubstr("  captions burning word-pop subtitles…\n"));
  EXPECT_THAT(r.captioned.output, Not(HasSubstr("captions skipped")));
  EXPECT_TRUE(fs::exists(r.work / ".caption_master_cache_key"));
  EXPECT_EQ(domain::rendering::testing::video_packets_md5(r.work / "captioned.master.mkv"),
            domain::rendering::testing::video_packets_md5(r.work / "assembled.master.mkv"));

  ASSERT_EQ(r.captions_warm.code, 0) << r.captions_warm.output;
  EXPECT_THAT(r.captions_warm.output, HasSubstr("  skip captions (cached)\n"));
}

// ---- The effects roads: a lower third over the full road, reused, alone ------

struct EffectsRoads {
  std::string project_id;
  fs::path work, output, effects_only_output;
  Outcome full, warm, single, effects_only;
  std::string master_after_full, master_after_warm;
  // The work folder's temporary names once the full render has ended.
  std::vector<std::string> half_made_after_full;
};

const EffectsRoads& effects_roads() {
  static const EffectsRoads road = [] {
    EffectsRoads r;
    r.project_id = make_project({{"scenes", kTitleScenes}}, "Effects Film");
    write_column(r.project_id, "effects_tracks",
                 R"([{"id": "lt", "kind": "lower_third", "start": 0.5, "duration": 1.5,
                      "lower_third_title": "Ada Lovelace"}])"_json);
    r.work = server::projects::_project_dir(r.project_id) / "work";
    const fs::path out_dir = pipeline_test::data_root() / "runs" / "effects-road-out";
    fs::create_directories(out_dir);
    r.output = out_dir / "effects.mp4";
    r.effects_only_output = out_dir / "effects-only.mp4";
    const fs::path assets = pipeline_test::data_root() / "assets";
    fs::create_directories(assets);
    const std::vector<std::string> args{"--resolution", "320x180", "-o", r.output.string()};
    r.full = render(r.project_id, args, assets);
    r.master_after_full = read_file(out_dir / "effects.master.mkv");
    for (const auto& entry : fs::recursive_directory_iterator(r.work))
      if (entry.path().filename().string().find(".tmp-") != std::string::npos)
        r.half_made_after_full.push_back(entry.path().lexically_relative(r.work).string());
    r.warm = render(r.project_id, args, assets);
    r.master_after_warm = read_file(out_dir / "effects.master.mkv");
    r.single = render(r.project_id, {"--only-effect", "lt", "--resolution", "320x180"}, assets);
    r.effects_only = render(r.project_id,
                            {"--stages", "effects", "--resolution", "320x180", "-o", r.effects_only_output.string()},
                            assets);
    return r;
  }();
  return road;
}

// The assembly's picture is kept in the join's pieces: the lower third is
// composited over the pieces it spans.
TEST(EffectsRoads, FullRenderCompositesTheLowerThirdAndAWarmRenderReusesThePass) {
  const auto& r = effects_roads();
  ASSERT_EQ(r.full.code, 0) << r.full.output;
  for (const char* line : {"  effects compositing effect tracks…", "  effects preparing lower_third lt @ 0.5s",
                           "  effects compositing 1 effect(s) piece by piece", "  done lt\n"})
    EXPECT_THAT(r.full.output, HasSubstr(line));
  EXPECT_THAT(r.full.output, Not(HasSubstr("failed")));
  for (const char* file : {"effect_lt_raw.mov", "effect_lt.cache_key", "effects.master.mkv", ".effects_comp_cache_key"})
    EXPECT_TRUE(fs::exists(r.work / file)) << file;
  const fs::path master = r.output.parent_path() / "effects.master.mkv";
  EXPECT_FALSE(read_file(r.work / "effects.master.mkv").empty());
  EXPECT_NEAR(container_seconds(master), 4.0 - 0.8, 0.25);
  EXPECT_EQ(stream_field(master, "a", "codec_name"), "flac");
  EXPECT_EQ(stream_field(master, "v", "width"), "320");

  ASSERT_EQ(r.warm.code, 0) << r.warm.output;
  EXPECT_THAT(r.warm.output, HasSubstr("  skip effects compositing (cached)\n"));
  EXPECT_THAT(r.warm.output, HasSubstr("  skip (cached) lt\n"));
  EXPECT_THAT(r.warm.output, Not(HasSubstr("compositing effect tracks")));
  EXPECT_TRUE(r.master_after_warm == r.master_after_full) << r.warm.output;

  // The pass composites a temporary copy of the master: neither it nor its
  // probe record outlives the render, and the delivery folder holds the
  // deliverables alone.
  EXPECT_EQ(r.half_made_after_full, std::vector<std::string>{});
  EXPECT_EQ(every_name_in(r.output.parent_path()),
            (std::set<std::string>{"effects.master.mkv", "effects.mp4", "effects-only.mp4"}));
}

TEST(EffectsRoads, OnlyEffectRendersTheOneClipAndTheEffectsOnlyRoadReusesTheAssembly) {
  const auto& r = effects_roads();
  ASSERT_EQ(r.single.code, 0) << r.single.output;
  EXPECT_THAT(r.single.output, HasSubstr("\nstart lt\n"));
  EXPECT_THAT(r.single.output, HasSubstr("  effects rendering lower_third lt\n"));
  EXPECT_THAT(r.single.output, HasSubstr("  done lt\n"));
  EXPECT_THAT(r.single.output, Not(HasSubstr("assemble")));
  EXPECT_THAT(r.single.output, Not(HasSubstr("compositing")));

  ASSERT_EQ(r.effects_only.code, 0) << r.effects_only.output;
  EXPECT_THAT(r.effects_only.output, Not(HasSubstr("assemble 3 segment(s)")));
  EXPECT_THAT(r.effects_only.output, HasSubstr("\nDone → " + r.effects_only_output.string() + "\n"));
  // Over the assembly, whose fades were burned in as it was joined.
  EXPECT_NEAR(container_seconds(r.effects_only_output), container_seconds(r.work / "assembled.master.mkv"), 0.1);
  EXPECT_EQ(stream_field(r.effects_only_output, "v", "width"), "320");
}

}  // namespace
}  // namespace marketing
