// The render stream of a saved composition, its status, stop, history and
// media, with a fake HyperFrames command line and real ffmpeg.
#include <gmock/gmock.h>

#include <fstream>
#include <future>

#include "api/backup.h"
#include "marketing/hyperframes/render_folders.h"
#include "pellowin_core/paths.h"
#include "pellowin_core/paths_testing.h"
#include "server/backup.h"
#include "server/tests/fresh_renders.h"
#include "support/process_env.h"
#include "support/temp_dir.h"
#include "server/hyperframes_render_store.h"
#include "jobs/hyperframes_status_registry.h"
#include "server/hyperframes_store.h"
#include "hyperframes_routes_support.h"

namespace hyperframes_test {
namespace {

namespace fs = std::filesystem;
namespace hf = marketing::hyperframes;
namespace runtime = server::hyperframes_runtime;
using nlohmann::json;

// A page with one declared variable. Its label, "Title", is what the blank-field message in
// FailedStartsSendOneErrorEvent shows.
const char* const kTitlePage =
    R"(<html data-composition-variables='[{"id": "title", "type": "string", "label": "Title"}]'>)"
    R"(<body><div id="root" data-composition-id="title-card">Hi</div></body></html>)";

// Adds a title card page and compositions built on it. Plans for the fake command line are
// numbered by attempt over the whole test, not per composition, so renders have to start in the
// order they were planned.
class HyperframesRenderRoutes : public HyperframesRoutes {
 protected:
  void SetUp() override {
    HyperframesRoutes::SetUp();
    // Compositions refer to the page by block_name alone, so it has to lie in the catalogue's
    // compositions folder before a render starts.
    std::ofstream(hf::BLOCKS_DIR() / "compositions" / "title-card.html") << kTitlePage;
  }

  // A stored composition of the title card, its title filled in unless blank.
  static void add_composition(const std::string& id, const std::string& title = "Hello") {
    server::hyperframes_store::upsert_hyperframes_composition(
        {{"name", id}, {"block_name", "title-card.html"}, {"variables", {{"title", title}}}}, id);
  }
  std::string render_path(const std::string& id) const { return "/api/hyperframes/compositions/" + id + "/render"; }

  // Waits until the composition's status holds `n` progress lines.
  void wait_lines(const std::string& id, size_t n) const {
    // The deadline turns a render that never prints into a failure instead of an endless wait. The
    // ASSERT below leaves only this helper, so the calling test goes on after a failure.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (jobs::hyperframes_status_registry::get_status(*renders_, id).progress_lines.size() < n &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(jobs::hyperframes_status_registry::get_status(*renders_, id).progress_lines.size(), n);
  }

  // A stream read on its own thread.
  std::future<StreamAnswer> stream_async(const std::string& path, const std::string& last_event_id = "") {
    // The arguments are copied into the lambda, since the caller's temporaries are gone before the
    // thread is done. The async policy makes the read start at once; a deferred one would wait for
    // get().
    return std::async(std::launch::async, [=, this] { return stream(path, last_event_id); });
  }
};

// "id:data" of the log events, then the final event as "event:data".
std::vector<std::string> summary(const StreamAnswer& answer) {
  std::vector<std::string> out;
  // A log event without an id shows as "?", so it fails the comparison with a readable text
  // instead of throwing.
  for (const auto& e : answer.events)
    out.push_back(e.event == "log" ? e.id.value_or("?") + ":" + e.data : e.event + ":" + e.data);
  return out;
}

TEST_F(HyperframesRenderRoutes, StreamSendsEveryLineThenTheOutcome) {
  struct Case {
    const char* id;
    std::string output;
    int exit_code;
    bool video;
    std::string final_event;
  };
  // A clean exit with a video ends in "done" and the path. The failing case ends in an error made
  // of the output line without its mark, plus the exit code. Its expected events hold no retry
  // notice, so this failure is not tried again.
  const Case cases[] = {
      {"ok", "frame 1\nframe 2\n", 0, true, "done:" + (hf::RENDERS_DIR() / "ok.mp4").string()},
      {"fatal", "\u2717 Composition failed\n", 3, false, "error:Composition failed (render exited 3)"},
  };
  int attempt = 0;
  for (const auto& c : cases) {
    add_composition(c.id);
    cli_->plan(++attempt, c.output, c.exit_code, c.video);
    auto answer = stream(render_path(c.id));
    EXPECT_EQ(answer.status, 200) << c.id;
    std::vector<std::string> expected;
    std::istringstream lines(c.output);
    // Ids count the lines from 0: "frame 1\nframe 2\n" gives "0:frame 1" and "1:frame 2".
    int i = 0;
    for (std::string line; std::getline(lines, line);) expected.push_back(std::to_string(i++) + ":" + line);
    expected.push_back(c.final_event);
    EXPECT_EQ(summary(answer), expected) << c.id;
    // Checked separately because summary prints no id for the final event.
    EXPECT_FALSE(answer.events.back().id) << "the final event has no id";
  }
}

TEST_F(HyperframesRenderRoutes, ASecondViewerAndReconnectsFollowOneRender) {
  add_composition("c1");
  std::string first_lines;
  for (int i = 0; i < 50; ++i) first_lines += "line " + std::to_string(i) + "\n";
  cli_->plan(1, first_lines, 0, true);
  cli_->hold(1, "line 50\n");
  auto first = stream_async(render_path("c1"));
  // Makes sure the render exists and has all 50 lines before anybody else connects; otherwise the
  // later streams might be the ones to start it.
  wait_lines("c1", 50);

  auto second = stream_async(render_path("c1"));
  auto reconnect = stream_async(render_path("c1"), "41");
  auto not_a_number = stream_async(render_path("c1"), "x");
  auto negative = stream_async(render_path("c1"), "-3");
  // Every viewer has its replay before the render goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  cli_->release();

  std::vector<std::string> all;
  for (int i = 0; i <= 50; ++i) all.push_back(std::to_string(i) + ":line " + std::to_string(i));
  all.push_back("done:" + (hf::RENDERS_DIR() / "c1.mp4").string());
  EXPECT_EQ(summary(first.get()), all);
  for (auto* from_start : {&second, &not_a_number, &negative}) EXPECT_EQ(summary(from_start->get()), all);
  EXPECT_EQ(summary(reconnect.get()), std::vector<std::string>(all.begin() + 41, all.end()));
  EXPECT_EQ(cli_->attempts(), 1);  // nobody started a second render

  // Idle now: a reconnect is refused, whatever the number.
  for (const std::string id : {"0", "41"}) {
    // Even "0", which would ask for every line, counts as a reconnect here and is not taken as a
    // fresh start.
    auto refused = stream(render_path("c1"), id);
    EXPECT_EQ(refused.status, 400) << id;
    EXPECT_EQ(json::parse(refused.text)["detail"], "No render in progress to reconnect to");
  }
  EXPECT_EQ(stream(render_path("ghost")).status, 404);
}

TEST_F(HyperframesRenderRoutes, ReconnectAfterARetryKeepsTheFirstStreamsIds) {
  add_composition("c1");
  cli_->plan(1, "ffmpeg failed to run\n", 1, false);  // transient: retried
  // The second attempt prints p and q, then waits with r, which keeps the render open for the
  // reconnect.
  cli_->plan(2, "p\nq\n", 0, true);
  cli_->hold(2, "r\n");
  auto first = stream_async(render_path("c1"));
  // Five lines are ids 0 to 4: two from the first attempt, the retry notice as 2, then p and q.
  wait_lines("c1", 5);
  // Id 3 is the first line of the second attempt. Had the count started again with the retry, this
  // number would point at another line.
  auto again = stream_async(render_path("c1"), "3");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  cli_->release();
  auto first_events = summary(first.get());
  // Kept whole because a future can be read only once and the message below needs the status and
  // text as well.
  const auto again_answer = again.get();
  auto again_events = summary(again_answer);
  ASSERT_FALSE(again_events.empty()) << again_answer.status << " " << again_answer.text;
  // Ids 0 to 5, the last being r, and the final event.
  ASSERT_EQ(first_events.size(), 7u) << ::testing::PrintToString(first_events);
  EXPECT_EQ(first_events[2], "2:--- transient render failure detected, retrying (attempt 2/3) ---");
  EXPECT_EQ(again_events, std::vector<std::string>(first_events.begin() + 3, first_events.end()));
  EXPECT_EQ(again_events.front(), "3:p");
}

TEST_F(HyperframesRenderRoutes, FailedStartsSendOneErrorEvent) {
  // Two spaces count as blank, so the check before rendering refuses the composition and names the
  // page and the variable's label.
  add_composition("blank", "  ");
  auto preflight = stream(render_path("blank"));
  EXPECT_EQ(summary(preflight),
            std::vector<std::string>{"error:Fill in these before rendering -- otherwise the render succeeds but is "
                                     "visually blank: title-card.html: Title"});
  // The refusal comes before the program is started, and the composition's status stays idle.
  EXPECT_EQ(cli_->attempts(), 0);
  EXPECT_EQ(jobs::hyperframes_status_registry::get_status(*renders_, "blank").status, "idle");

  add_composition("nocli");
  // Points at a program that does not exist, so the check before rendering passes and the start
  // itself fails. It is set only now because the first half relies on the usual fake.
  base::env::set_overlay("QUORVANE_HYPERFRAMES_CLI", (cli_->dir() / "no-such-program").string());
  auto no_start = stream(render_path("nocli"));
  ASSERT_EQ(no_start.events.size(), 1u) << no_start.text;
  EXPECT_EQ(no_start.events[0].event, "error");
  // Only the presence of a text is checked, not its wording.
  EXPECT_FALSE(no_start.events[0].data.empty());
}

TEST_F(HyperframesRenderRoutes, StoppedRenderEndsTheStreamAsFailed) {
  add_composition("c1");
  // The fake prints one line and then does not exit, so only the stop can end this render.
  cli_->plan(1, "started\n", 0, false, /*hang=*/true);
  auto following = stream_async(render_path("c1"));
  wait_lines("c1", 1);
  EXPECT_EQ(post("/api/hyperframes/compositions/c1/stop").body, json({{"status", "stopped"}}));
  // One stop is seen in three ways: the open stream ends with an error, the status goes back to
  // idle with no error, and the history entry reads "stopped".
  EXPECT_EQ(summary(following.get()), (std::vector<std::string>{"0:started", "error:render failed"}));
  auto status = get("/api/hyperframes/compositions/c1/status").body;
  EXPECT_EQ(status["status"], "idle");
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(get("/api/hyperframes/compositions/c1/history").body[0]["status"], "stopped");
  // Stopping something that was never stored or rendered gets the same answer, so a client may
  // send a stop without asking for the status first.
  EXPECT_EQ(post("/api/hyperframes/compositions/never/stop").body, json({{"status", "stopped"}}));
  EXPECT_EQ(get("/api/hyperframes/compositions/never/status").body["status"], "idle");
}

TEST_F(HyperframesRenderRoutes, PortraitIsChosenForNineBySixteenIds) {
  // No resolution is given here, so the 9x16 in the id decides.
  server::hyperframes_store::upsert_hyperframes_composition(
      {{"name", "v"}, {"block_name", "title-card.html"}, {"variables", {{"title", "Hi"}}}}, "promo-9x16-a");
  // The same pattern in the id, but the stored resolution goes before it.
  server::hyperframes_store::upsert_hyperframes_composition(
      {{"name", "v"}, {"block_name", "title-card.html"}, {"variables", {{"title", "Hi"}}}, {"resolution", "landscape"}},
      "promo-9x16-b");
  cli_->plan(1, "", 0, true);
  cli_->plan(2, "", 0, true);
  // The streams are read one after the other, so attempt 1, and with it args-1, belongs to the
  // first composition and args-2 to the second.
  EXPECT_EQ(stream(render_path("promo-9x16-a")).events.back().event, "done");
  EXPECT_EQ(stream(render_path("promo-9x16-b")).events.back().event, "done");
  // A portrait render reads an adapted copy of the page, a landscape one the catalogue page.
  EXPECT_THAT(read_file(cli_->dir() / "args-1"), ::testing::Not(::testing::HasSubstr("compositions/title-card.html")));
  EXPECT_THAT(read_file(cli_->dir() / "args-2"), ::testing::HasSubstr("compositions/title-card.html"));
}

TEST_F(HyperframesRenderRoutes, MediaOfARenderAndItsHistory) {
  // Nothing is stored yet. The media routes answer that there is no render and do not ask for the
  // composition, while the history route does ask for it.
  EXPECT_EQ(get("/api/hyperframes/compositions/c1/thumbnail").body["detail"],
            "No rendered thumbnail available for this composition");
  EXPECT_EQ(get("/api/hyperframes/compositions/c1/video").body["detail"], "No render available for this composition");
  EXPECT_EQ(get("/api/hyperframes/compositions/ghost/history").body["detail"], "Composition 'ghost' not found");
  add_composition("c1");
  add_composition("c2");
  cli_->plan(1, "", 0, true);
  ASSERT_EQ(stream(render_path("c1")).events.back().event, "done");

  auto video = get("/api/hyperframes/compositions/c1/video");
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.header("Content-Type"), "video/mp4");
  // The route serves the render's file byte for byte.
  EXPECT_EQ(video.text, read_file(hf::RENDERS_DIR() / "c1.mp4"));
  auto poster = get("/api/hyperframes/compositions/c1/thumbnail");
  EXPECT_EQ(poster.status, 200);
  EXPECT_EQ(poster.header("Content-Type"), "image/jpeg");
  // FF D8 are the first two bytes of any JPEG file, so the poster is a real image.
  EXPECT_EQ(poster.text.substr(0, 2), "\xff\xd8");

  auto history = get("/api/hyperframes/compositions/c1/history").body;
  ASSERT_EQ(history.size(), 1u);
  const std::string entry = history[0]["id"];
  EXPECT_EQ(history[0]["status"], "done");
  auto archived = get("/api/hyperframes/compositions/c1/history/" + entry + "/video");
  EXPECT_EQ(archived.status, 200);
  // The archive holds the same bytes as the current render, at a path of its own.
  EXPECT_EQ(archived.text, video.text);
  // The entry exists but belongs to c1. The id alone is not enough; it has to match the
  // composition in the path.
  auto elsewhere = get("/api/hyperframes/compositions/c2/history/" + entry + "/video");
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body["detail"], "Render history video not found");
  // Answers 204 although nothing was deleted, so the list has to be read to see that the entry is
  // still there.
  EXPECT_EQ(del("/api/hyperframes/compositions/c2/history/" + entry).status, 204);
  EXPECT_EQ(get("/api/hyperframes/compositions/c1/history").body.size(), 1u);  // another's entry stays

  // Deleting the composition takes its history; the render's own files stay.
  const fs::path archive = history[0]["output_path"].get<std::string>();
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_EQ(del("/api/hyperframes/compositions/c1").status, 204);
  // A second deletion gets the same 204, so repeating the request does no harm.
  EXPECT_EQ(del("/api/hyperframes/compositions/c1").status, 204);
  EXPECT_EQ(get("/api/hyperframes/compositions/c1").status, 404);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(runtime::get_history_entry("c1", entry) == std::nullopt);
  EXPECT_TRUE(fs::exists(hf::RENDERS_DIR() / "c1.mp4"));
  EXPECT_TRUE(fs::exists(hf::log_path("c1")));
  EXPECT_TRUE(fs::exists(runtime::poster_path("c1")));
  // Status and video go by the render, not by the composition's row, so both still answer after
  // the deletion.
  EXPECT_EQ(get("/api/hyperframes/compositions/c1/status").body["status"], "done");
  EXPECT_EQ(get("/api/hyperframes/compositions/c1/video").status, 200);
}

// A finished render's status lives in the engine; a restore through the
// route lets the restored row answer instead.
TEST_F(HyperframesRenderRoutes, ARestoreLetsTheRestoredRowAnswerForAFinishedRender) {
  // The archives and the restored files go to a data folder of this test.
  e2e::TempDir data;
  // Locals are destroyed in reverse order: saved_env restores the variable, this rereads the
  // folders from it, and data goes last. In another order, later tests could be left with the path
  // of this test's folder.
  struct Reread {
    ~Reread() { pellowin_core::testing::reread_data_folders(); }
  } reread_at_end;  // after saved_env has put the variable back
  qtest::SavedProcessEnv saved_env;
  ::setenv("PELLOWIN_DATA_DIR", data.path().c_str(), 1);
  pellowin_core::testing::reread_data_folders();
  // Ends the test before a backup is written if the new folder was not picked up.
  ASSERT_EQ(pellowin_core::APP_DATA_DIR(), data.path());
  add_composition("c1");
  const auto backup = server::backup::create_backup("config");
  cli_->plan(1, "", 0, true);
  ASSERT_EQ(stream(render_path("c1")).events.back().event, "done");
  ASSERT_EQ(get("/api/hyperframes/compositions/c1/status").body["status"], "done");

  render_test::FreshRenders renders;
  tessarine_shared::HttpApp backups{"test", "0"};
  // Takes the same *renders_ that the fixture's status route reads. With a registry of its own,
  // the restore could not clear the finished render and the status would stay "done".
  backups.include_router(api::backup_router(renders.queue(), *renders, *renders_), "/api");
  tessarine_shared::Request request;
  request.method = "POST";
  // The backup router sits in an app of its own, so this request is put together by hand.
  tessarine_shared::set_target(request, "/api/backups/" + backup.name + "/restore");
  auto restored = backups.handle(request);
  restored.finish(false);
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The backup holds no row of the render made after it.
  EXPECT_EQ(get("/api/hyperframes/compositions/c1/status").body["status"], "idle");
}

TEST_F(HyperframesRenderRoutes, MediaPathsStayInsideTheirFolders) {
  // A file that exists, so a request following the link is refused for where it leads and not
  // because nothing is there.
  const fs::path secret = store_test::data_root() / "secret.mp4";
  std::ofstream(secret) << "secret";
  fs::create_directories(hf::RENDERS_DIR());
  // The link itself lies in the renders folder, so comparing path texts would accept it; only
  // resolving it shows that it leads outside.
  fs::create_symlink(secret, hf::RENDERS_DIR() / "link.mp4");
  struct Case {
    std::string id;
    fs::path output;
    int status;
    std::string video, thumbnail;
  };
  const std::string outside = "Render output path is outside the renders directory";
  // "linked" and "dotted" both begin with the renders folder as text but end up outside it. "gone"
  // is inside and merely missing, so it gets a 404, and the thumbnail route has its own text for
  // it.
  const Case cases[] = {
      {"linked", hf::RENDERS_DIR() / "link.mp4", 400, outside, outside},
      {"dotted", hf::RENDERS_DIR() / ".." / "secret.mp4", 400, outside, outside},
      {"gone", hf::RENDERS_DIR() / "gone.mp4", 404, "Render output file not found",
       "Rendered thumbnail could not be created"},
  };
  for (const auto& c : cases) {
    // The status row is saved directly, so any output path can be tried without a render.
    server::models::HyperframesRenderStatus row;
    row.composition_id = c.id;
    row.status = "done";
    row.output_path = c.output.string();
    runtime::save_state(row);
    auto video = get("/api/hyperframes/compositions/" + c.id + "/video");
    EXPECT_EQ(video.status, c.status) << c.id;
    EXPECT_EQ(video.body["detail"], c.video) << c.id;
    auto thumbnail = get("/api/hyperframes/compositions/" + c.id + "/thumbnail");
    EXPECT_EQ(thumbnail.body["detail"], c.thumbnail) << c.id;
  }

  // A history entry whose archive was swapped for a link outside the history folder.
  auto entry = runtime::create_history_entry("c1", "title-card.html", json::object(), std::nullopt, std::nullopt);
  // The path is in the entry's own folder, so again only the link's target is outside.
  const fs::path archive = hf::HISTORY_DIR() / entry.id / "video.mp4";
  fs::create_directories(archive.parent_path());
  fs::create_symlink(secret, archive);
  // Written straight to the table, since no render ran to finish the entry and record its path.
  server::_get_conn().execute("UPDATE hyperframes_render_history SET output_path = ?, status = 'done' WHERE id = ?",
                              {archive.string(), entry.id});
  auto refused = get("/api/hyperframes/compositions/c1/history/" + entry.id + "/video");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "Render history output path is outside the history directory");
}

}  // namespace
}  // namespace hyperframes_test
