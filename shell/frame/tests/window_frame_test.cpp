// The window's behaviour with a fake window and a fake clock: the first show
// by page load or fallback, hiding on close, the tray, the menu and second
// launches with and without deep links.
#include <gtest/gtest.h>

#include "frame/window_frame.h"

namespace shell {
namespace {

// Records each call by name in order, so a test can compare the whole sequence, or an empty list,
// instead of checking single flags.
struct FakeWindow : MainWindow {
  std::vector<std::string> calls;
  void show() override { calls.push_back("show"); }
  void unminimize() override { calls.push_back("unminimize"); }
  void focus() override { calls.push_back("focus"); }
  void hide() override { calls.push_back("hide"); }
};

// A clock that runs scheduled tasks when the test advances it.
struct FakeClock {
  std::chrono::milliseconds now{0};
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> tasks;
  ScheduleAfter schedule() {
    // The returned function holds a pointer to this clock, so the clock must outlive it. The due
    // time is fixed here: a 5 s delay requested at 0 ms falls due at 5000 ms.
    return [this](std::chrono::milliseconds delay, std::function<void()> task) {
      tasks.emplace_back(now + delay, std::move(task));
    };
  }
  void advance(std::chrono::milliseconds by) {
    now += by;
    for (auto& [at, task] : tasks) {
      // Emptying the slot before the call makes each task run at most once, however often the
      // clock advances. Finished entries stay in the list as null and are skipped. Due tasks run
      // in the order they were scheduled, and none may schedule another, since growing the vector
      // would invalidate this loop.
      if (task && at <= now) std::exchange(task, nullptr)();
    }
  }
};

// One complete show is these three calls in this order, so a second show would make the list six
// long and fail the comparison.
const std::vector<std::string> SHOWN = {"show", "unminimize", "focus"};

struct Fixture : ::testing::Test {
  FakeWindow window;
  FakeClock clock;
  // Declared last, so it is destroyed before the window and the clock it is used with.
  WindowFrame frame{[this]() -> MainWindow* { return &window; }};
};

// Neither an unfinished load of "main" nor a finished load of another label shows the window. The
// return value is true only for the load that does; the clock then passes the five-second mark to
// prove the fallback adds no second show.
TEST_F(Fixture, FinishedLoadShowsOnceAndFallbackThenDoesNothing) {
  frame.start_fallback(clock.schedule());
  frame.on_page_load(false, "main");
  frame.on_page_load(true, "other");
  EXPECT_TRUE(window.calls.empty());
  EXPECT_FALSE(frame.shown());
  EXPECT_TRUE(frame.on_page_load(true, "main"));
  EXPECT_EQ(window.calls, SHOWN);
  EXPECT_FALSE(frame.on_page_load(true, "main"));
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(window.calls, SHOWN);
}

TEST_F(Fixture, FallbackShowsAfterFiveSecondsWhenThePageNeverFinishes) {
  int reported = 0;
  frame.start_fallback(clock.schedule(), [&] { ++reported; });
  // 4999 ms stops one short of the due time; the next step reaches exactly 5000, which counts as
  // due.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(window.calls.empty());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(window.calls, SHOWN);
  EXPECT_EQ(reported, 1);
  EXPECT_FALSE(frame.on_page_load(true, "main"));
  EXPECT_EQ(window.calls, SHOWN);
}

// Opening from the menu counts as the first show, so the pending fallback neither calls its report
// nor brings back a window the user has since closed.
TEST_F(Fixture, FallbackAfterTheTrayShowedTheWindowDoesNothing) {
  int reported = 0;
  frame.start_fallback(clock.schedule(), [&] { ++reported; });
  frame.on_menu_event("open");
  EXPECT_TRUE(frame.on_close_request("main"));
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(window.calls.back(), "hide");
}

TEST_F(Fixture, HiddenWindowStaysHiddenAfterReloadAndFallback) {
  frame.start_fallback(clock.schedule());
  frame.on_page_load(true, "main");
  EXPECT_TRUE(frame.on_close_request("main"));
  frame.on_page_load(true, "main");  // a reload
  clock.advance(std::chrono::seconds(5));
  std::vector<std::string> expected = SHOWN;
  expected.push_back("hide");
  EXPECT_EQ(window.calls, expected);
  // A close request for another label returns false and leaves the main window's calls as they
  // were.
  EXPECT_FALSE(frame.on_close_request("other"));
  EXPECT_EQ(window.calls, expected);
}

TEST_F(Fixture, TrayAndMenu) {
  struct Case {
    TrayClick click;
    bool released;
    bool shows;
  };
  // Only the release of the middle button shows the window; its press, and the other clicks even
  // on release, do nothing.
  for (const auto& c : std::vector<Case>{{TrayClick::left, true, false},
                                         {TrayClick::right, true, false},
                                         {TrayClick::middle, false, false},
                                         {TrayClick::double_click, true, false},
                                         {TrayClick::middle, true, true}}) {
    window.calls.clear();
    frame.on_tray_click(c.click, c.released);
    EXPECT_EQ(window.calls.size(), c.shows ? 3u : 0u);
  }
  window.calls.clear();
  EXPECT_EQ(frame.on_menu_event("open"), MenuOutcome::none);
  EXPECT_EQ(window.calls, SHOWN);
  EXPECT_EQ(frame.on_menu_event("quit"), MenuOutcome::quit);
  EXPECT_EQ(frame.on_menu_event("other"), MenuOutcome::none);
  // Quit is told by the return value alone: neither it nor an unknown item touches the window.
  EXPECT_EQ(window.calls, SHOWN);
}

TEST_F(Fixture, SecondLaunchShowsAndPassesOnlyDeepLinks) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  // The prefix is 20 bytes, so this link is exactly DEEP_LINK_MAX_BYTES long and accepted, while
  // the case with one more "a" is refused.
  std::string longest = "quorvane://projects/" + std::string(DEEP_LINK_MAX_BYTES - 20, 'a');
  for (const auto& c : std::vector<Case>{
           {{"quorvane"}, std::nullopt},
           {{"quorvane", "quorvane://projects/p1"}, "quorvane://projects/p1"},
           {{"quorvane", "QuorVane://Open/Project"}, "QuorVane://Open/Project"},
           {{"quorvane", longest}, longest},
           {{"quorvane", longest + "a"}, std::nullopt},
           {{"quorvane", "quorvane://x\ny"}, std::nullopt},
           {{"quorvane", "quorvane://x\x7fy"}, std::nullopt},
           {{"quorvane", "https://example.com/"}, std::nullopt},
           {{"quorvane", "/home/me/file.mp4"}, std::nullopt},
           {{"quorvane", "--flag", "quorvane://projects/p1"}, std::nullopt},
           {{"quorvane", "quorvane:/projects"}, std::nullopt},
       }) {
    window.calls.clear();
    // A link counts only as the first argument after the program name, so one behind "--flag" is
    // ignored. The scheme matches in any letter case and the link comes back unchanged; control
    // characters, 0x7F included, refuse it.
    EXPECT_EQ(frame.on_second_instance(c.args), c.link) << c.args.back();
    // The window comes forward on every second launch, even when the argument is refused.
    EXPECT_EQ(window.calls, SHOWN);
  }
}

// The shown state does not depend on a window being there, and a close request for "main" still
// returns true with nothing to hide.
TEST(WindowFrameNoWindow, ShowingWithoutAWindowStillMarksShown) {
  WindowFrame frame([]() -> MainWindow* { return nullptr; });
  frame.on_page_load(true, "main");
  EXPECT_TRUE(frame.shown());
  EXPECT_TRUE(frame.on_close_request("main"));
}

// The host must end right after "localhost", by the end of the text, "/" or "?". A plain prefix
// match would also take "localhost.evil.com" and "localhost:1234".
TEST(OwnPages, OnlyTheLocalhostOriginOfTheScheme) {
  for (const auto& [uri, own] : std::vector<std::pair<std::string, bool>>{
           {"quorvane://localhost", true},
           {"quorvane://localhost/", true},
           {"quorvane://localhost/projects/p1", true},
           {"quorvane://localhost?x=1", true},
           {"quorvane://localhost.evil.com/", false},
           {"quorvane://localhost:1234/", false},
           {"quorvane://other/", false},
           {"http://localhost/", false},
           {"http://127.0.0.1:8765/", false},
           {"about:blank", false},
           // What a file dropped on the view asks to load.
           {"file:///home/me/clip.mp4", false},
           {"file://localhost/home/me/clip.mp4", false},
           {"", false},
       }) {
    EXPECT_EQ(is_own_page(uri), own) << uri;
  }
}

}  // namespace
}  // namespace shell
