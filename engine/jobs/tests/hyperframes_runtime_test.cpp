#include "jobs/hyperframes_status_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/hashing.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/cli_command.h"
#include "marketing/hyperframes/render_folders.h"
#include "server/hyperframes_runtime_testing.h"
#include "server/hyperframes_store.h"
#include "server/tests/hyperframes_fake_cli.h"
#include "server/tests/hyperframes_real_cli.h"
#include "server/tests/store_fixture.h"
#include "support/process_mark.h"
#include "tessarine_shared/process_alive.h"

namespace {

// These tests drive the render core (server/) beside its status registry.
using namespace server::hyperframes_runtime;
namespace fs = std::filesystem;
using nlohmann::json;
namespace hf = marketing::hyperframes;
namespace statuses = ::jobs::hyperframes_status_registry;

using hyperframes_test::folders_root;

// Processes of group `group` that still run (zombies waiting for a reaper
// do not count).
int live_members(pid_t group) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z") ++n;
  }
  return n;
}

std::string read(const fs::path& p) { return hyperframes_test::read_file(p); }

class HyperframesRuntimeTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    folders_root();
    StoreTest::SetUp();
    hyperframes_test::clear_render_records();
    cli_ = std::make_unique<hyperframes_test::FakeCli>();
    fake_ = cli_->dir();
    server::hyperframes_runtime::testing::set_retry_delay_seconds(0.3);
    // A block of its own: the campaign tests of this binary read the same
    // catalogue folder, with a "title-card" of their own.
    std::ofstream(hf::BLOCKS_DIR() / "compositions" / "runtime-card.html")
        << "<html><head></head><body><div id=\"root\" data-composition-id=\"runtime-card\">Hi</div></body></html>";
  }
  // No command line, browser or helper of a render outlives its test.
  void TearDown() override { EXPECT_EQ(mark_.survivors(), std::vector<std::string>{}); }

  void plan(int n, const std::string& out, int exit_code, bool video, bool hang = false) {
    cli_->plan(n, out, exit_code, video, hang);
  }
  int attempts() { return cli_->attempts(); }
  void wait_attempts(int n) { cli_->wait_attempts(n); }

  RenderRequest request(const std::string& id) {
    RenderRequest r;
    r.composition_id = id;
    r.block_name = "runtime-card";
    r.variables = {{"title", "Hello"}};
    r.output_name = id + ".mp4";
    return r;
  }

  // The registry and job table of this test, as an engine's services hold
  // them; their end ends every job still running.
  HyperframesRenderStatus get_status(const std::string& id) { return statuses::get_status(*registry_, id); }
  HyperframesRenderStatus start_render(const RenderRequest& r) { return statuses::start_render(*registry_, r); }
  void stop_render(const std::string& id) { statuses::stop_render(*registry_, id); }
  void stop_all_renders() { statuses::stop_all_renders(*registry_); }
  std::vector<std::string> reconcile_stale_render_state() { return statuses::reconcile_stale_render_state(*registry_); }
  std::string render_and_wait(const RenderRequest& r, double timeout_seconds = 900) {
    return server::hyperframes_runtime::render_and_wait(*jobs_, r, timeout_seconds);
  }

  HyperframesRenderStatus wait_done(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = get_status(id);
      if (s.status != "rendering") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "render of " << id << " did not end";
    return get_status(id);
  }

  qtest::ProcessMark mark_;
  std::unique_ptr<hyperframes_test::FakeCli> cli_;
  fs::path fake_;
  std::shared_ptr<JobTable> jobs_ = new_job_table();
  std::shared_ptr<statuses::StatusRegistry> registry_ = statuses::new_status_registry(jobs_);
};

TEST_F(HyperframesRuntimeTest, TransientFailureIsRetriedThenArchived) {
  server::hyperframes_store::upsert_hyperframes_composition({{"name", "OK"}, {"block_name", "runtime-card"}}, "c-ok");
  plan(1, "Error: ffmpeg failed to run\n", 1, false);
  plan(2, "rendering frame 1\n\xff bad byte\n", 0, true);
  auto started = start_render(request("c-ok"));
  EXPECT_EQ(started.status, "rendering");
  ASSERT_TRUE(started.pid);
  auto s = wait_done("c-ok");
  EXPECT_EQ(s.status, "done") << s.error.value_or("");
  EXPECT_EQ(attempts(), 2);
  EXPECT_EQ(s.output_path, (hf::RENDERS_DIR() / "c-ok.mp4").string());
  EXPECT_FALSE(s.pid);
  const std::vector<std::string> lines = {"Error: ffmpeg failed to run", "",
                                          "--- transient render failure detected, retrying (attempt 2/3) ---",
                                          "rendering frame 1", "\xef\xbf\xbd bad byte"};
  EXPECT_EQ(s.progress_lines, lines);
  EXPECT_EQ(load_state("c-ok")->progress_lines, lines);  // the log holds the same lines
  // The command line ran in its project folder in the data folder, with a
  // copy of the catalogue page and a variables file that is gone afterwards;
  // the engine's own blocks folder got nothing.
  EXPECT_EQ(read(fake_ / "cwd-2"), fs::canonical(hf::RENDER_PROJECT_DIR()).string() + "\n");
  EXPECT_TRUE(base::is_within(hf::HYPERFRAMES_DIR(), hf::RENDER_PROJECT_DIR()));
  EXPECT_EQ(read(hf::RENDER_PROJECT_DIR() / "compositions" / "runtime-card.html"),
            read(hf::BLOCKS_DIR() / "compositions" / "runtime-card.html"));
  for (const char* transient : {".drafts", ".storyboards", ".media"})
    EXPECT_FALSE(fs::exists(hf::BLOCKS_DIR() / transient)) << transient;
  const std::string args = read(fake_ / "args-2");
  EXPECT_NE(args.find("render\n.\n-c\ncompositions/runtime-card.html\n-o\n"), std::string::npos) << args;
  auto file_at = args.find("--variables-file\n");
  ASSERT_NE(file_at, std::string::npos);
  std::string variables_file = args.substr(file_at + 17);
  variables_file.pop_back();
  EXPECT_FALSE(fs::exists(variables_file));

  auto history = list_history("c-ok");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "done");
  EXPECT_EQ(history[0].id, s.history_id);
  ASSERT_TRUE(history[0].output_path);
  EXPECT_EQ(*history[0].output_digest, base::sha256_file(*history[0].output_path));
  EXPECT_EQ(history[0].variables.get(), json({{"title", "Hello"}}));
  EXPECT_EQ(history[0].brand_snapshot.get().at("brand_id"), "tessarine");
  ASSERT_TRUE(history[0].duration_sec);
  EXPECT_NEAR(*history[0].duration_sec, 1.0, 0.1);
  EXPECT_TRUE(fs::is_regular_file(poster_path("c-ok")));
}

TEST_F(HyperframesRuntimeTest, FinalOutcomesOfTheMonitor) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, int, bool>> attempts;  // output, exit, video
    int expected_attempts;
    std::string status, error;
  };
  const std::string cross = "\u2717 ";
  const Case cases[] = {
      {"a fatal mark is final, and is the reason",
       {{cross + "Composition failed\n", 1, false}}, 1, "error", "Composition failed (render exited 1)"},
      {"the reason is the last mark with its explaining line, without colours",
       {{"frame 1\n \x1b[31m\u2717\x1b[39m  \x1b[1mRender failed \u2014 Chrome could not launch\x1b[22m\n"
         " \x1b[2m   libnss3.so: cannot open shared object file\x1b[22m\n",
         1, false}},
       1, "error", "Render failed \u2014 Chrome could not launch: libnss3.so: cannot open shared object file (render exited 1)"},
      {"an uncaught error is retried, then names itself",
       {{"Error: ENOSPC: no space left on device\n", 1, false}, {"b\n", 1, false},
        {"Error: ENOSPC: no space left on device\n    at write (fs.js:1)\n", 1, false}},
       3, "error", "ENOSPC: no space left on device (render exited 1)"},
      {"ffmpeg that cannot start is retried",
       {{cross + "ffmpeg cannot start\n", 2, false}, {"", 0, true}}, 2, "done", ""},
      {"three failures", {{"a\n", 1, false}, {"b\n", 1, false}, {"c\n", 1, false}}, 3, "error", "render exited 1"},
      {"exit 0 without output", {{"ok\n", 0, false}}, 1, "error", "render exited 0 without an output file"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SetUp();  // a fresh fake command line per case
    int n = 0;
    for (const auto& [out, code, video] : c.attempts) plan(++n, out, code, video);
    const std::string id = "c-out-" + std::to_string(k++);
    start_render(request(id));
    auto s = wait_done(id);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.error.value_or(""), c.error) << c.name;
    EXPECT_EQ(attempts(), c.expected_attempts) << c.name;
    auto history = list_history(id);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, c.status) << c.name;
    if (c.status == "error") {
      EXPECT_EQ(history[0].error, c.error) << c.name;
      EXPECT_FALSE(history[0].output_path) << c.name;
    }
  }
}

TEST_F(HyperframesRuntimeTest, StatusDuringTheRetryDelayIsNotStale) {
  server::hyperframes_runtime::testing::set_retry_delay_seconds(1.5);
  plan(1, "x\n", 1, false);
  plan(2, "", 0, true);
  start_render(request("c-delay"));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // first attempt over, second not begun
  EXPECT_EQ(attempts(), 1);
  auto s = get_status("c-delay");
  EXPECT_EQ(s.status, "rendering");
  EXPECT_EQ(wait_done("c-delay").status, "done");
}

TEST_F(HyperframesRuntimeTest, StopDuringAHangEndsTheGroupAndRemovesInputs) {
  plan(1, "started\n", 0, false, /*hang=*/true);
  auto r = request("c-stop");
  r.draft_html = "<html><head></head><body><div data-composition-id=\"d\">x</div></body></html>";
  auto started = start_render(r);
  ASSERT_TRUE(started.pid);
  const pid_t group = static_cast<pid_t>(*started.pid);
  wait_attempts(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the hang has begun
  auto drafts = [] {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(hf::DRAFTS_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("c-stop-")) ++n;
    }
    return n;
  };
  EXPECT_EQ(drafts(), 2u);  // the page and the variables file
  stop_render("c-stop");
  auto s = get_status("c-stop");
  EXPECT_EQ(s.status, "idle");
  EXPECT_FALSE(s.pid);
  EXPECT_EQ(drafts(), 0u);
  EXPECT_EQ(live_members(group), 0);  // the whole group is gone
  auto history = list_history("c-stop");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "stopped");
  EXPECT_EQ(history[0].error, "Render stopped by user");
  EXPECT_EQ(load_state("c-stop")->status, "idle");
}

TEST_F(HyperframesRuntimeTest, AStopIsNeverTakenForACrash) {
  // The command line takes a moment to close its browser after SIGTERM;
  // status reads meanwhile (a stream polls every 0.3 s) must see the render
  // running, then stopped, never as a process that died.
  plan(1, "started\n", 0, false, /*hang=*/true);
  cli_->slow_to_end(1);
  start_render(request("c-poll"));
  wait_attempts(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<bool> stopping{true};
  std::set<std::string> seen;
  std::thread poller([&] {
    while (stopping) seen.insert(get_status("c-poll").status + ":" + get_status("c-poll").error.value_or(""));
  });
  stop_render("c-poll");
  stopping = false;
  poller.join();
  seen.insert(get_status("c-poll").status + ":" + get_status("c-poll").error.value_or(""));
  EXPECT_EQ(seen, (std::set<std::string>{"rendering:", "idle:"}));
  auto history = list_history("c-poll");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "stopped");
  EXPECT_EQ(history[0].error, "Render stopped by user");
  EXPECT_EQ(load_state("c-poll")->status, "idle");
}

TEST_F(HyperframesRuntimeTest, RefusedStartChangesNothingBesideARunningRender) {
  plan(1, "", 0, false, /*hang=*/true);
  auto running = start_render(request("c-run"));
  wait_attempts(1);
  auto bad = [&](std::function<void(RenderRequest&)> change, const std::string& message) {
    auto r = request("c-run");
    change(r);
    try {
      start_render(r);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const server::InvalidInputError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  bad([](RenderRequest& r) { r.block_name = "missing"; }, "Block 'missing.html' not found");
  bad([](RenderRequest& r) { r.block_name = "../runtime-card"; }, "Block '../runtime-card.html' not found");
  bad([](RenderRequest& r) { r.composition_id = "a/b"; }, "Composition id is not a usable file name: 'a/b'");
  bad([](RenderRequest& r) { r.variables = {{"pic", "image_asset:nope"}}; }, "Image media asset 'nope' was not found");
  bad(
      [](RenderRequest& r) {
        r.draft_html = "<p>x</p>";
        r.storyboard = json::array({{{"block_name", "runtime-card"}, {"duration", 1}}});
      },
      "This composition has both a multi-scene storyboard and a single-block draft. Open the Compose tab and remove "
      "the storyboard scenes, or the Block Editor and clear the draft, then render again.");
  bad([](RenderRequest& r) { r.storyboard = json::array({{{"block_name", "runtime-card"}, {"duration", -1}}}); },
      "Storyboard start must be non-negative and duration must be positive");
  auto s = get_status("c-run");
  EXPECT_EQ(s.status, "rendering");
  EXPECT_EQ(s.pid, running.pid);
  EXPECT_TRUE(tessarine_shared::pid_alive(static_cast<long long>(*running.pid)));
  EXPECT_EQ(list_history("c-run").size(), 1u);
  EXPECT_EQ(attempts(), 1);
  // A real new start replaces the running job.
  plan(2, "", 0, true);
  start_render(request("c-run"));
  EXPECT_EQ(wait_done("c-run").status, "done");
  auto history = list_history("c-run");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].status, "stopped");
  EXPECT_EQ(history[1].error, "Replaced by a new render");
}

TEST_F(HyperframesRuntimeTest, UnavailableCommandLineRefusesBeforeAnythingChanges) {
  base::env::set_overlay("QUORVANE_HYPERFRAMES_CLI", "");
  EXPECT_THROW(start_render(request("c-nocli")), hf::HyperframesCliUnavailable);
  EXPECT_FALSE(load_state("c-nocli"));
  EXPECT_TRUE(list_history("c-nocli").empty());
  // A program that cannot start ends the render as an error with its message.
  base::env::set_overlay("QUORVANE_HYPERFRAMES_CLI", (fake_ / "no-such-program").string());
  EXPECT_ANY_THROW(start_render(request("c-nocli")));
  auto s = get_status("c-nocli");
  EXPECT_EQ(s.status, "error");
  EXPECT_FALSE(s.pid);
  EXPECT_EQ(list_history("c-nocli").at(0).status, "error");
}

TEST_F(HyperframesRuntimeTest, StaleRowsBecomeErrorsOnReadAndAtStartUp) {
  HyperframesRenderStatus dead{"c-dead", "rendering", {}, std::nullopt, std::nullopt, 1.0, 999999999, std::nullopt};
  save_state(dead);
  base::ProcessSpec spec;
  spec.argv = {"sleep", "30"};
  base::ChildProcess live_child(spec);
  HyperframesRenderStatus old{"c-old", "rendering", {}, std::nullopt, std::nullopt,
                              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 901,
                              live_child.pid(), std::nullopt};
  save_state(old);
  HyperframesRenderStatus fresh = old;
  fresh.composition_id = "c-fresh";
  fresh.started_at = *old.started_at + 900;
  save_state(fresh);

  auto s = get_status("c-dead");
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "Render process is no longer running (stale state, likely killed/OOM)");
  EXPECT_FALSE(s.pid);
  EXPECT_EQ(load_state("c-dead")->status, "error");
  EXPECT_EQ(reconcile_stale_render_state(), std::vector<std::string>{"c-old"});
  EXPECT_EQ(load_state("c-old")->status, "error");
  EXPECT_EQ(load_state("c-fresh")->status, "rendering");
}

TEST_F(HyperframesRuntimeTest, ARenderOfAnotherProcessIsFollowedNotDoubled) {
  // Stands for another engine's render child: a group leader whose argv is a
  // render command line.
  base::ProcessSpec other;
  other.argv = {"sh", "-c", "sleep 30; true", "render", "-c", "x.html", "-o", "x.mp4", "--variables-file", "v.json"};
  base::ChildProcess owner(other);
  base::ProcessSpec plain;
  plain.argv = {"sh", "-c", "sleep 30; true"};
  base::ChildProcess bystander(plain);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  save_state({"c-follow", "rendering", {}, std::nullopt, std::nullopt, now, owner.pid(), "hfr_other"});

  auto s = start_render(request("c-follow"));
  EXPECT_EQ(s.status, "rendering");
  EXPECT_EQ(s.pid, owner.pid());
  EXPECT_EQ(attempts(), 0);
  EXPECT_TRUE(list_history("c-follow").empty());
  // The follower reads the owner's result from the shared row.
  save_state({"c-follow", "done", {}, "/x/c-follow.mp4", std::nullopt, now, std::nullopt, "hfr_other"});
  EXPECT_EQ(get_status("c-follow").status, "done");

  // A kill by recorded pid reaches only a render command's group.
  kill_pid_tree(bystander.pid());
  EXPECT_FALSE(bystander.wait_for(std::chrono::milliseconds(300)));
  save_state({"c-follow", "rendering", {}, std::nullopt, std::nullopt, now, owner.pid(), "hfr_other"});
  stop_render("c-follow");
  EXPECT_TRUE(owner.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(load_state("c-follow")->status, "idle");
  bystander.kill_group();
}

TEST_F(HyperframesRuntimeTest, RenderAndWaitFollowsARunningRender) {
  plan(1, "", 0, true);
  EXPECT_EQ(render_and_wait(request("c-wait")), (hf::RENDERS_DIR() / "c-wait.mp4").string());
  plan(2, "\u2717 broken\n", 3, false);
  try {
    render_and_wait(request("c-wait"));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "HyperFrames render failed for c-wait: broken (render exited 3)");
  }
  plan(3, "", 0, false, /*hang=*/true);
  try {
    render_and_wait(request("c-wait"), 0.4);
    ADD_FAILURE() << "no time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "HyperFrames render timed out waiting for c-wait after 0s");
  }
  EXPECT_EQ(attempts(), 3);
  stop_render("c-wait");
}

// The pipeline's wait watches the render it waits on, its own job or another
// process's row: a job ended under it (a user's stop, the engine's stop) or
// another process's render that dies ends the wait at once with what the
// status then says, and the row says so too.
TEST_F(HyperframesRuntimeTest, RenderAndWaitEndsWithTheRenderItWaitsOn) {
  base::ProcessSpec other;
  other.argv = {"sh", "-c", "sleep 30; true", "render", "-c", "x.html", "-o", "x.mp4", "--variables-file", "v.json"};
  std::unique_ptr<base::ChildProcess> owner;
  const std::string stale = "Render process is no longer running (stale state, likely killed/OOM)";
  struct Case {
    std::string id;
    std::function<void(const std::string&)> begin, end;
    std::string error, row;
  };
  const std::vector<Case> cases = {
      {"c-user-stop", nullptr, [this](const std::string& id) { stop_render(id); }, "unknown error", "idle"},
      {"c-engine-stop", nullptr, [this](const std::string&) { stop_all_renders(); }, stale, "error"},
      {"c-owner-dies",
       [&](const std::string& id) {
         owner = std::make_unique<base::ChildProcess>(other);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
         save_state({id, "rendering", {}, std::nullopt, std::nullopt, now, owner->pid(), std::nullopt});
       },
       [&](const std::string&) {
         owner->kill_group();
         owner->wait_for(std::chrono::seconds(5));
       },
       stale, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const int before = attempts();
    if (c.begin) c.begin(c.id);
    else plan(before + 1, "", 0, false, /*hang=*/true);
    std::string error = "no failure";
    std::thread waiter([&] {
      try {
        render_and_wait(request(c.id), 60);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    });
    if (!c.begin) wait_attempts(before + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the wait has begun
    const auto ended = std::chrono::steady_clock::now();
    c.end(c.id);
    waiter.join();
    EXPECT_EQ(error, "HyperFrames render failed for " + c.id + ": " + c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(10));
    EXPECT_EQ(load_state(c.id)->status, c.row);
  }
  EXPECT_EQ(attempts(), 2);  // another process's render is never doubled
}

TEST_F(HyperframesRuntimeTest, VideosArePlacedInTheProjectFolderAndImagesInlined) {
  add_asset("img1", "image");
  add_asset("vid1", "video");
  add_asset("gone", "image", std::nullopt, /*with_file=*/false);
  // The command line's browser may load nothing from the disk: the video is
  // placed in the render's folder inside the project folder and named
  // relative to it.
  const fs::path media = hf::RENDER_PROJECT_DIR() / ".media" / "c-media-1";
  auto out = resolve_media_asset_variables({{"mediaAssetId", "vid1"}, {"logo", "image_asset:img1"}, {"n", 1}}, media);
  EXPECT_EQ(out["logo"], "data:image/x;base64,bWVkaWE=");
  EXPECT_EQ(out["mediaAssetId"], "vid1");
  const std::string src = out["videoSrc"];
  EXPECT_TRUE(src.starts_with(".media/c-media-1/")) << src;
  EXPECT_TRUE(src.ends_with(".bin")) << src;
  EXPECT_EQ(read(hf::RENDER_PROJECT_DIR() / src), "media");
  // Placed again (another scene of a storyboard), it is the same file.
  EXPECT_EQ(resolve_media_asset_variables({{"mediaAssetId", "vid1"}}, media)["videoSrc"], src);
  fs::remove_all(media);
  struct Case {
    json variables;
    const char* message;
  };
  const Case cases[] = {
      {{{"mediaAssetId", "img1"}}, "Video media asset 'img1' was not found"},
      {{{"a", "image_asset:vid1"}}, "Image media asset 'vid1' was not found"},
      {{{"a", "image_asset:gone"}}, "Image media asset 'gone' is unavailable"},
  };
  for (const auto& c : cases) {
    try {
      resolve_media_asset_variables(c.variables, media);
      ADD_FAILURE() << c.message;
    } catch (const server::InvalidInputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(HyperframesRuntimeTest, ARendersPlacedVideoGoesWithIt) {
  add_asset("vid2", "video");
  server::hyperframes_store::upsert_hyperframes_composition({{"name", "clip"}, {"block_name", "runtime-card"}}, "c-clip");
  plan(1, "", 0, true);
  auto r = request("c-clip");
  r.variables = {{"mediaAssetId", "vid2"}};
  start_render(r);
  EXPECT_EQ(wait_done("c-clip").status, "done");
  // The command line was handed a source inside its project folder, where
  // the video lay while it ran; after the render it is gone.
  const json handed = json::parse(read(fake_ / "variables-1"));
  const std::string src = handed.at("videoSrc");
  EXPECT_TRUE(src.starts_with(".media/c-clip-")) << src;
  EXPECT_NE(read(fake_ / "media-1").find(src + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(hf::RENDER_PROJECT_DIR() / src));
  std::error_code ec;
  for (fs::directory_iterator it(hf::RENDER_PROJECT_DIR() / ".media", ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->path().filename().string().starts_with("c-clip-")) << it->path();
}

TEST_F(HyperframesRuntimeTest, HistoryDeletionStaysWithinItsComposition) {
  auto a = create_history_entry("c-a", "runtime-card", json::object(), "d", std::nullopt);
  auto b = create_history_entry("c-b", "runtime-card", json::object(), "d", std::nullopt);
  fs::create_directories(hf::HISTORY_DIR() / b.id);
  std::ofstream(hf::HISTORY_DIR() / b.id / "video.mp4") << "v";
  delete_history_entry("c-a", b.id);
  EXPECT_TRUE(get_history_entry("c-b", b.id));
  EXPECT_TRUE(fs::exists(hf::HISTORY_DIR() / b.id / "video.mp4"));
  EXPECT_FALSE(get_history_entry("c-a", b.id));
  auto a2 = create_history_entry("c-a", "runtime-card", json::object(), "d", json{{"brand_id", "x"}});
  auto listed = list_history("c-a");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, a2.id);
  EXPECT_EQ(listed[0].brand_snapshot.get(), json({{"brand_id", "x"}}));
  delete_all_history_for_composition("c-b");
  EXPECT_FALSE(fs::exists(hf::HISTORY_DIR() / b.id));
  EXPECT_TRUE(list_history("c-b").empty());
  (void)a;
}

// A plain colour video at `mp4` made by ffmpeg from `source` (a lavfi input).
void make_composition_video(const fs::path& mp4, const std::string& source) {
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-pix_fmt", "yuv420p", mp4.string()};
  ASSERT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);
}

TEST_F(HyperframesRuntimeTest, PosterIsReusedWhileNotOlderThanTheVideo) {
  const fs::path mp4 = folders_root() / "poster-src.mp4";
  make_composition_video(mp4, "color=c=blue:s=64x36:d=1");
  auto poster = ensure_poster("c-poster", mp4);
  ASSERT_TRUE(poster);
  const auto first = fs::last_write_time(*poster);
  // Newer than the video: returned as is.
  std::ofstream(*poster, std::ios::trunc) << "marker";
  fs::last_write_time(*poster, fs::last_write_time(mp4) + std::chrono::seconds(5));
  EXPECT_EQ(read(*ensure_poster("c-poster", mp4)), "marker");
  // Older than the video: extracted again.
  fs::last_write_time(*poster, fs::last_write_time(mp4) - std::chrono::seconds(5));
  EXPECT_NE(read(*ensure_poster("c-poster", mp4)), "marker");
  EXPECT_FALSE(ensure_poster("c-poster", folders_root() / "missing.mp4"));
  (void)first;
}

TEST_F(HyperframesRuntimeTest, TwoPostersOfOneCompositionSideBySideBothFinish) {
  const fs::path mp4 = folders_root() / "poster-twice.mp4";
  make_composition_video(mp4, "color=c=red:s=640x360:d=2");
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    fs::remove(poster_path("c-twice"), ec);
    std::optional<fs::path> a, b;
    std::thread first([&] { a = ensure_poster("c-twice", mp4); });
    std::thread second([&] { b = ensure_poster("c-twice", mp4); });
    first.join();
    second.join();
    EXPECT_TRUE(a && b) << "round " << round;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(poster_path("c-twice").parent_path()))
      if (entry.path().filename().string().find("c-twice") != std::string::npos)
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"c-twice.jpg"}) << "round " << round;
  }
}

}  // namespace

namespace {

// The pinned command line, Node 22 and Chromium of scripts/setup, at draft
// quality, with the animation library served by its stand-in on loopback.
class HyperframesRealCliTest : public HyperframesRuntimeTest {
 protected:
  void SetUp() override {
    if (!hyperframes_test::real_cli_present()) {
      GTEST_SKIP() << "the Node tools of scripts/setup or Chromium are not installed";
    }
    HyperframesRuntimeTest::SetUp();
    real_ = std::make_unique<hyperframes_test::RealCli>();
  }
  void TearDown() override {
    if (real_) real_->stop_cdn();
    HyperframesRuntimeTest::TearDown();
  }

  static std::string page(const std::string& id, const std::string& colour, const std::string& extra = "") {
    return "<!doctype html>\n<html lang=\"en\">\n<head>\n<style>body{margin:0;background:" + colour +
           "}#t{color:#fff;font-size:120px}</style>\n</head>\n<body>\n<div id=\"root\" data-composition-id=\"" + id +
           "\" data-start=\"0\" data-duration=\"1\" data-width=\"1920\" data-height=\"1080\"" + extra +
           ">\n<div id=\"t\">Hello</div>\n</div>\n<script>\nwindow.__timelines = window.__timelines || {};\n"
           "const tl = gsap.timeline({ paused: true });\ntl.to(\"#t\", { x: 200, duration: 1 });\n"
           "window.__timelines[\"" + id + "\"] = tl;\n</script>\n</body>\n</html>\n";
  }

  static std::string probe(const fs::path& mp4) {
    base::ProcessSpec spec;
    spec.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                 "-of", "csv=p=0", mp4.string()};
    auto result = base::run_process(spec, std::chrono::seconds(30));
    std::string out = result.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // A page that takes a minute to capture, so its render is still running
  // when the test ends it.
  static std::string minute_page() {
    std::string long_page = page("long", "#124");
    long_page.replace(long_page.find("data-duration=\"1\""), 17, "data-duration=\"60\"");
    return long_page;
  }

  HyperframesRenderStatus wait_long(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = get_status(id);
      if (s.status != "rendering") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop_render(id);
    ADD_FAILURE() << id << " did not finish";
    return get_status(id);
  }

  // Waits until the command line reports its capture browser launched (it
  // runs until the frames are taken); false after two minutes.
  bool capturing(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto s = get_status(id);
      if (s.status != "rendering") return false;
      const bool ready = std::any_of(s.progress_lines.begin(), s.progress_lines.end(), [](const std::string& line) {
        return line.find("[BrowserManager] Browser launched") != std::string::npos;
      });
      const auto running = mark_.running();
      const bool browser = std::any_of(running.begin(), running.end(), [](const std::string& p) {
        return p.find("chromium") != std::string::npos;
      });
      if (ready && browser) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::unique_ptr<hyperframes_test::RealCli> real_;
};

TEST_F(HyperframesRealCliTest, DraftPortraitDraftAndStoryboardRender) {
  real_->product_quality();  // the poster is the last frame at the product's rate
  std::ofstream(hf::BLOCKS_DIR() / "compositions" / "real-a.html") << page("real-a", "#123");
  std::ofstream(hf::BLOCKS_DIR() / "compositions" / "real-b.html") << page("real-b", "#321");

  auto draft = request("real-draft");
  draft.draft_html = page("d1", "#230");
  auto portrait = request("real-portrait");
  portrait.draft_html = page("d2", "#032", " data-resolution=\"landscape\"");
  portrait.resolution = "portrait";
  auto board = request("real-board");
  board.storyboard = json::array({{{"id", "a"}, {"block_name", "real-a"}, {"duration", 1}},
                                  {{"block_name", "real-b"}, {"start_reference", "a"}, {"duration", 1}}});
  for (const auto* r : {&draft, &portrait, &board}) start_render(*r);

  struct Expect {
    const char* id;
    const char* size;
    double seconds;
  };
  for (const Expect& e : {Expect{"real-draft", "1920,1080", 1.0}, Expect{"real-portrait", "1080,1920", 1.0},
                          Expect{"real-board", "1920,1080", 2.0}}) {
    auto s = wait_long(e.id);
    ASSERT_EQ(s.status, "done") << e.id << ": " << s.error.value_or("") << "\n"
                                << (s.progress_lines.empty() ? "" : s.progress_lines.back());
    EXPECT_EQ(probe(*s.output_path), e.size) << e.id;
    auto history = list_history(e.id);
    ASSERT_EQ(history.size(), 1u);
    ASSERT_TRUE(history[0].output_path);
    EXPECT_EQ(history[0].output_digest, base::sha256_file(*history[0].output_path));
    ASSERT_TRUE(history[0].duration_sec);
    EXPECT_NEAR(*history[0].duration_sec, e.seconds, 0.2) << e.id;
    // The poster made after the render is reused as it stands.
    const auto poster = poster_path(e.id);
    ASSERT_TRUE(fs::exists(poster));
    const auto made = fs::last_write_time(poster);
    EXPECT_EQ(ensure_poster(e.id, *s.output_path), poster);
    EXPECT_EQ(fs::last_write_time(poster), made);
  }
  // Drafts and storyboards were rendered in the data folder, never in the
  // engine's own blocks folder.
  for (const char* transient : {".drafts", ".storyboards", ".media"})
    EXPECT_FALSE(fs::exists(hf::BLOCKS_DIR() / transient)) << transient;
  // The pages asked the loopback stand-in for the library.
  const std::string served = real_->stop_cdn();
  EXPECT_NE(served.find("GET /npm/gsap@3.14.2/dist/gsap.min.js -> 200"), std::string::npos) << served;
}

TEST_F(HyperframesRealCliTest, StopEndsTheWholeTreeBrowserIncluded) {
  // The command line starts its browser in a session of its own: ending the
  // command line's group alone would leave the browser running.
  auto r = request("real-stop");
  r.draft_html = minute_page();
  auto started = start_render(r);
  ASSERT_TRUE(started.pid);
  ASSERT_TRUE(capturing("real-stop")) << ::testing::PrintToString(get_status("real-stop").progress_lines);
  // The render runs without usage telemetry or update checks.
  const std::string environ = hyperframes_test::read_file("/proc/" + std::to_string(*started.pid) + "/environ");
  for (const char* entry : {"HYPERFRAMES_NO_TELEMETRY=1", "DO_NOT_TRACK=1", "HYPERFRAMES_NO_UPDATE_CHECK=1"})
    EXPECT_NE(environ.find(std::string(entry) + '\0'), std::string::npos) << entry;

  real_->stop_cdn();  // only the render's own processes are left marked
  const auto start = std::chrono::steady_clock::now();
  stop_render("real-stop");
  const auto left = mark_.survivors(std::chrono::seconds(5));
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the tree took too long to end";
  EXPECT_EQ(get_status("real-stop").status, "idle");
  EXPECT_EQ(list_history("real-stop").at(0).status, "stopped");
}

TEST_F(HyperframesRealCliTest, AReplacedRenderEndsItsWholeTreeAndIsRecordedAsStopped) {
  auto first = request("real-replace");
  first.draft_html = minute_page();
  ASSERT_TRUE(start_render(first).pid);
  ASSERT_TRUE(capturing("real-replace")) << ::testing::PrintToString(get_status("real-replace").progress_lines);
  // The first render's processes, browser included (the library's stand-in
  // serves the second render as well).
  std::vector<std::string> first_tree;
  for (const auto& p : mark_.running())
    if (p.find("standin-gsap-cdn") == std::string::npos) first_tree.push_back(p);
  ASSERT_TRUE(std::any_of(first_tree.begin(), first_tree.end(),
                          [](const std::string& p) { return p.find("chromium") != std::string::npos; }));

  // Status reads while the second start ends the first (a stream polls
  // them) must never take the ended render for one that died.
  std::atomic<bool> replacing{true};
  std::set<std::string> seen;
  std::thread poller([&] {
    while (replacing) {
      const auto s = get_status("real-replace");
      seen.insert(s.status + ":" + s.error.value_or(""));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto second = request("real-replace");
  second.draft_html = page("short", "#142");
  const auto restarted = start_render(second);
  // The first tree has ended by the time the second start returns, within
  // 5 s. (Looked at now: the next command line ends orphaned browsers of
  // its own accord once it launches, which would hide a leak.)
  const auto took = std::chrono::steady_clock::now() - start;
  std::vector<std::string> left;
  const auto running = mark_.running();
  for (const auto& p : first_tree)
    if (std::find(running.begin(), running.end(), p) != running.end()) left.push_back(p);
  replacing = false;
  poller.join();
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_LT(took, std::chrono::seconds(5)) << "the first tree took too long to end";
  EXPECT_EQ(restarted.status, "rendering");
  for (const auto& state : seen) EXPECT_FALSE(state.starts_with("error:")) << state;

  const auto done = wait_long("real-replace");
  EXPECT_EQ(done.status, "done") << done.error.value_or("");
  const auto history = list_history("real-replace");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].status, "done");
  EXPECT_EQ(history[1].status, "stopped");
  EXPECT_EQ(history[1].error, "Replaced by a new render");
}

TEST_F(HyperframesRealCliTest, NestedRelativeStartsRenderAtTheirResolvedTimes) {
  // The outer storyboard: red 0-1 s, then the composition "inner" from 1 s.
  // Its own storyboard: green for 1 s, then blue placed after the green one
  // by a relative start, so from 2 s to 3 s of the whole.
  // One colour filling the root (mounted pages share one document, so
  // nothing is set on the body), and a one-second timeline.
  auto block = [](const std::string& name, const std::string& colour) {
    std::ofstream(hf::BLOCKS_DIR() / "compositions" / (name + ".html"))
        << "<!doctype html>\n<html lang=\"en\">\n<head>\n</head>\n<body>\n<div id=\"root\" data-composition-id=\""
        << name << "\" data-start=\"0\" data-duration=\"1\" data-width=\"1920\" data-height=\"1080\" "
        << "style=\"width:1920px;height:1080px;background:" << colour
        << "\">\n<div class=\"dot\" style=\"width:8px;height:8px\"></div>\n</div>\n<script>\n"
        << "window.__timelines = window.__timelines || {};\nconst tl = gsap.timeline({ paused: true });\n"
        << "tl.to(\"[data-composition-id='" << name << "'] .dot\", { x: 8, duration: 1 });\n"
        << "window.__timelines[\"" << name << "\"] = tl;\n</script>\n</body>\n</html>\n";
  };
  block("solid-red", "#d01010");
  block("solid-green", "#10c010");
  block("solid-blue", "#1010d0");
  server::hyperframes_store::upsert_hyperframes_composition(
      {{"name", "inner"},
       {"storyboard",
        json::array(
            {{{"id", "first"}, {"block_name", "solid-green"}, {"duration", 1}},
             {{"id", "second"}, {"block_name", "solid-blue"}, {"start_reference", "first"}, {"duration", 1}}})}},
      "inner");
  auto board = request("real-nested");
  board.storyboard = json::array({{{"id", "intro"}, {"block_name", "solid-red"}, {"duration", 1}},
                                  {{"composition_id", "inner"}, {"start_reference", "intro"}, {"duration", 2}}});
  start_render(board);
  auto s = wait_long("real-nested");
  ASSERT_EQ(s.status, "done") << s.error.value_or("") << "\n" << ::testing::PrintToString(s.progress_lines);
  struct Expect {
    double t;
    int channel;  // the one that dominates: 0 red, 1 green, 2 blue
  };
  // The middle of each second; a scene placed at the wrong time leaves the
  // frame white.
  for (const Expect& e : {Expect{0.5, 0}, Expect{1.5, 1}, Expect{2.5, 2}}) {
    const auto rgb = hyperframes_test::mean_colour(*s.output_path, e.t, 0, 540, 1920, 540);
    ASSERT_GE(rgb[0], 0) << e.t;
    for (int c = 0; c < 3; ++c) {
      if (c == e.channel) EXPECT_GT(rgb[c], 150) << "t=" << e.t << " " << ::testing::PrintToString(rgb);
      else EXPECT_LT(rgb[c], 90) << "t=" << e.t << " " << ::testing::PrintToString(rgb);
    }
  }
}

}  // namespace
