// The campaign command line of the built engine, on a real data folder and
// SQLite file. No avatar engine runs, so every voice gets the default timing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/sqlite.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the engine's `campaign` commands as separate processes and checks their exit status, their
// printed text and the rows they leave in SQLite. SetUp lays out a campaign folder and a blocks
// folder with one composition, run() waits for a command to end, and db() opens the database it
// used. Runs share state only through the data folder, which is how `storyboard` finds a project
// that an earlier `compile --commit` created.
const std::string kStoryboard =
    "---\nbrand: Morvenix Tessarine\nvoice: voice-07 (Narrator) — chosen\nformat: 1920x1080\n---\n"
    "## Panel 1 — Hook\n- duration: 5\n- renderer: hyperframes\n- block: headline-card\n- on_screen: Big news\n"
    "- scene: A city at dawn\n\n"
    "## Panel 2 — Proof\n- duration: 5\n- renderer: remotion\n- block: TitleCard\n";

struct CommandRun {
  // The exit status, or -1 when the command was still running at the time limit.
  int status;
  std::string output;
};

class CampaignCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(blocks_ / "compositions");
    // The block declares a single variable, `headline`; the commit test relies on this to see
    // which panel text reaches the saved composition.
    std::ofstream(blocks_ / "compositions" / "headline-card.html")
        << "<html data-composition-variables='[{\"id\":\"headline\",\"type\":\"string\"}]'><body></body></html>";
    fs::create_directories(campaign_);
    write("STORYBOARD.16x9.md", kStoryboard);
    write("SCRIPT.md", "**Voice:** voice-07\n## Line 1\n    Big news today.\n## Line 2\n    It is faster.\n");
    write("BRIEF.md", "## Music\n- mood: bright\n");
  }

  // Replaces any file of that name, and the temporary stream closes it before the next command
  // starts.
  void write(const std::string& name, const std::string& text) { std::ofstream(campaign_ / name) << text; }

  CommandRun run(std::vector<std::string> args) {
    // Puts the program and its fixed arguments in front, so callers pass only what follows
    // `campaign`.
    args.insert(args.begin(), {e2e::bin("quorvane-engine"), "--quorvane-marketing", "campaign"});
    e2e::Program program(args, e2e::engine_env(data_.path(), {{"QUORVANE_HYPERFRAMES_BLOCKS_DIR", blocks_.string()}}));
    auto status = program.wait_exit(60s);
    // A non-fatal check, so the output gathered so far is still returned and can be printed by the
    // caller.
    EXPECT_TRUE(status) << "the command did not end";
    return {status.value_or(-1), program.output()};
  }

  // Each call opens a new connection to the file, so it sees what the finished commands committed.
  base::Connection db() { return base::Connection::open(data_.path() / "quorvane.db"); }

  e2e::TempDir data_;
  // Must stay declared before blocks_ and campaign_, whose initialisers use its path.
  e2e::TempDir work_;
  fs::path blocks_ = work_.path() / "blocks";
  // The folder's name is what the compile summary prints as the campaign's title.
  fs::path campaign_ = work_.path() / "spring-launch";
};

TEST_F(CampaignCli, DryRunThenCommitThenStoryboard) {
  auto dry = run({"compile", campaign_.string()});
  EXPECT_EQ(dry.status, 0) << dry.output;
  // Two panels of 5 seconds each give the 10.0s, and the size comes from the storyboard's `format`
  // line.
  EXPECT_NE(dry.output.find("spring-launch — 2 panels, 10.0s, 1920x1080\n  brand: Morvenix Tessarine\n"), std::string::npos)
      << dry.output;
  EXPECT_NE(dry.output.find("\n\nDry run — nothing written. Re-run with --commit to create the project.\n"),
            std::string::npos);
  EXPECT_EQ(dry.output.find("Created project"), std::string::npos);

  auto commit = run({"compile", campaign_.string(), "--commit", "--name", "Launch"});
  ASSERT_EQ(commit.status, 0) << commit.output;
  std::smatch m;
  // The generated id is known only from this line of output; the later queries and the
  // `storyboard` command depend on it.
  ASSERT_TRUE(std::regex_search(commit.output, m, std::regex("\n\nCreated project (\\S+)\n"))) << commit.output;
  const std::string project_id = m[1];

  auto conn = db();
  auto project = conn.query_one("SELECT name, voice, brand_id, effects_tracks FROM projects WHERE id = ?", {project_id});
  ASSERT_TRUE(project);
  EXPECT_EQ(project->text("name"), "Launch");
  // The storyboard's trailing "— chosen" is not part of the stored voice.
  EXPECT_EQ(project->text("voice"), "voice-07 (Narrator)");
  EXPECT_EQ(project->text("brand_id"), "tessarine");  // the node's name, resolved to its id
  // The HyperFrames clip names the composition saved for its panel; the
  // Remotion clip keeps its composition name.
  auto effects = nlohmann::json::parse(project->text("effects_tracks").value_or("[]"));
  std::map<std::string, std::string> composition_of;
  // Clips without a string `composition` are left out of the map, so a missing clip shows up below
  // as an empty name.
  for (const auto& clip : effects)
    if (clip.contains("composition") && clip["composition"].is_string())
      composition_of[clip["id"]] = clip["composition"];
  // Panel 1 titled Hook becomes `p01-hook`: the clip id adds `-visual` to it, and the saved
  // composition's id puts the project id in front.
  EXPECT_EQ(composition_of["p01-hook-visual"], project_id + "-p01-hook");
  EXPECT_EQ(composition_of["p02-proof-visual"], "TitleCard");
  auto saved = conn.query_one("SELECT block_name, name, data FROM hyperframes_compositions WHERE id = ?",
                              {project_id + "-p01-hook"});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->text("block_name"), "headline-card");
  EXPECT_EQ(saved->text("name"), "Launch — p01-hook");
  auto data = nlohmann::json::parse(saved->text("data").value_or("{}"));
  EXPECT_EQ(data["variables"], (nlohmann::json{{"headline", "Big news"}}));  // only the declared ids
  EXPECT_EQ(data["brand_id"], "tessarine");

  auto shown = run({"storyboard", project_id});
  EXPECT_EQ(shown.status, 0);
  // The storyboard comes back character for character, plus one newline from the command.
  EXPECT_EQ(shown.output, kStoryboard + "\n");
}

TEST_F(CampaignCli, RefusalsAndUnknownProjects) {
  // The only panel names neither a block nor a composition, so nothing is left to render. Even
  // with --commit no project may be created.
  write("STORYBOARD.16x9.md", "---\nbrand: Acme\n---\n## Panel 1\n- renderer: hyperframes\n");
  auto refused = run({"compile", campaign_.string(), "--commit"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("  ERRORS (compile refused):\n    ✗ no panel produced a renderable scene"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("Created project"), std::string::npos);

  auto missing = run({"compile", (work_.path() / "nowhere").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("✗ no storyboard at "), std::string::npos);

  // An unmatched brand commits without one and says so; a panel naming an
  // existing composition keeps it and gets none of its own.
  write("STORYBOARD.16x9.md",
        "---\nbrand: Acme\n---\n## Panel 1\n- duration: 5\n- renderer: remotion\n- block: TitleCard\n"
        "## Panel 2 — Reuse\n- duration: 5\n- renderer: hyperframes\n- composition_id: existing-comp\n");
  auto unmatched = run({"compile", campaign_.string(), "--commit"});
  ASSERT_EQ(unmatched.status, 0) << unmatched.output;
  EXPECT_NE(unmatched.output.find("brand 'Acme' does not match any hyperframes brand node\n"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unmatched.output, m, std::regex("Created project (\\S+)")));
  const std::string reused = m[1];
  auto row = db().query_one("SELECT brand_id, effects_tracks FROM projects WHERE id = ?", {reused});
  ASSERT_TRUE(row);
  // An empty optional means the column is NULL, not an empty string.
  EXPECT_FALSE(row->text("brand_id"));
  auto effects = nlohmann::json::parse(row->text("effects_tracks").value_or("[]"));
  // Starts false so that a missing clip fails the check just as a changed composition does.
  bool kept = false;
  for (const auto& clip : effects)
    if (clip.value("id", "") == "p02-reuse-visual") kept = clip.value("composition", "") == "existing-comp";
  EXPECT_TRUE(kept) << effects.dump();
  // This is the id a composition made for panel 2 would have had, following the pattern of project
  // id, panel number and title.
  EXPECT_FALSE(db().query_one("SELECT id FROM hyperframes_compositions WHERE id = ?", {reused + "-p02-reuse"}));

  auto unknown = run({"storyboard", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.output.find("No project nope"), std::string::npos);

  // Relies on the commit above having created the projects table. The row has no storyboard behind
  // it, so the command must give a different message from the one for an unknown id.
  db().execute("INSERT INTO projects (id, name, created_at) VALUES ('editor1', 'Made by hand', 't')");
  auto editor = run({"storyboard", "editor1"});
  EXPECT_EQ(editor.status, 1);
  EXPECT_NE(editor.output.find("Project editor1 was not compiled from a storyboard."), std::string::npos)
      << editor.output;
}

}  // namespace
