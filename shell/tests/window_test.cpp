// The window program under a private X server and session bus: the window
// shows before the fallback at its size and minimum, dark from the first
// paint; a second launch hands over a deep link and ends; SIGTERM ends the
// program and its engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "base/process.h"
#include "shell_support.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::eventually;

std::string run_text(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  auto result = base::run_process({.argv = std::move(argv), .env = env, .merge_stderr = false}, 10s);
  if (result.exit_code != 0) {
    std::cerr << result.error;
    return {};
  }
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xprop", "xwininfo", "import", "convert", "dbus-daemon"}) {
      if (!base::which(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    if (!fs::exists(e2e::bin("quorvane"))) GTEST_SKIP() << "quorvane was not built (GTK or WebKitGTK missing)";
    xvfb_ = std::make_unique<base::ChildProcess>(base::ProcessSpec{
        .argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
        .merge_stderr = false});
    // Standard output carries the display number alone; Xvfb reports the
    // numbers it skipped (taken by other servers) on standard error.
    std::string display;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (display.empty() && std::chrono::steady_clock::now() < deadline) {
      xvfb_->pump([&](std::string_view line, bool is_stderr) {
        if (!is_stderr && display.empty() && !line.empty() &&
            line.find_first_not_of("0123456789") == std::string_view::npos) {
          display = std::string(line);
        }
      }, std::chrono::steady_clock::now() + 200ms);
    }
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    bus_ = "unix:path=" + (home_.path() / "bus").string();
    dbus_ = std::make_unique<base::ChildProcess>(base::ProcessSpec{
        .argv = {"dbus-daemon", "--session", "--nofork", "--address=" + bus_}, .capture = false});
    ASSERT_TRUE(eventually([&] { return fs::exists(home_.path() / "bus"); }));
    fs::path run = home_.path() / "run";
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    fs::create_directories(home_.path() / "family" / "Tessarine");
    env_ = {{"HOME", home_.path().string()},
            {"DISPLAY", ":" + display},
            {"DBUS_SESSION_BUS_ADDRESS", bus_},
            {"XDG_RUNTIME_DIR", run.string()},
            {"XDG_STATE_HOME", (home_.path() / "state").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"XDG_DATA_HOME", (home_.path() / "share").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"LOCALAPPDATA", (home_.path() / "family").string()},
            {"QUORVANE_DATA_DIR", (home_.path() / "data").string()},
            {"TESSARINE_MODE", "dev"},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"}};
  }

  void TearDown() override {
    if (quorvane_) {
      quorvane_->kill_group(SIGKILL);
      quorvane_->wait();
    }
    if (dbus_) {
      dbus_->kill_group(SIGTERM);
      dbus_->wait();
    }
    // An X server still on its way out removes its socket and lock file
    // after the next test's server may already have taken the same display
    // number; the next test must start only once it is gone.
    if (xvfb_) {
      xvfb_->kill_group(SIGTERM);
      xvfb_->wait();
    }
  }

  void start(const std::string& program = e2e::bin("quorvane")) {
    quorvane_ = std::make_unique<base::ChildProcess>(base::ProcessSpec{
        .argv = {std::string(Q_TEST_DIR) + "/shell-netns-exec", program}, .env = env_, .capture = false});
  }

  // The colours of the pixels at `points` of window `id`, "srgb(r,g,b)" each.
  std::vector<std::string> pixels(const std::string& id, const std::vector<std::pair<int, int>>& points) {
    fs::path shot = home_.path() / "shot.png";
    if (base::run_process({.argv = {"import", "-window", id, shot.string()}, .env = env_}, 20s).exit_code != 0) return {};
    std::string format;
    for (auto [x, y] : points) format += "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}] ";
    std::string text = run_text({"convert", shot.string(), "-format", format, "info:"}, env_);
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = text.find(' ', at)) != std::string::npos; at = end + 1) out.push_back(text.substr(at, end - at));
    return out;
  }

  std::string visible_window() {
    std::string id = run_text({"xdotool", "search", "--onlyvisible", "--name", "^Quorvane$"}, env_);
    return id.substr(0, id.find('\n'));
  }

  e2e::TempDir home_;
  std::string bus_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<base::ChildProcess> xvfb_, dbus_, quorvane_;
};

TEST_F(Window, ShowsDarkAtItsSizeHandsOverDeepLinksAndEndsOnSigterm) {
  auto started = std::chrono::steady_clock::now();
  start();
  std::string id;
  ASSERT_TRUE(eventually([&] { return !(id = visible_window()).empty(); }, 20s)) << "no visible window";
  std::cout << "visible after " << std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started).count() << " ms\n";

  std::string info = run_text({"xwininfo", "-id", id}, env_);
  EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
  std::string hints = run_text({"xprop", "-id", id, "WM_NORMAL_HINTS"}, env_);
  EXPECT_NE(hints.find("minimum size: 960 by 640"), std::string::npos) << hints;

  fs::path shot = fs::path(Q_TEST_DIR) / "quorvane-window.png";
  ASSERT_EQ(base::run_process({.argv = {"import", "-window", id, shot.string()}, .env = env_}, 20s).exit_code, 0);
  std::string pixel = run_text({"convert", shot.string(), "-format", "%[pixel:p{640,100}]", "info:"}, env_);
  EXPECT_EQ(pixel, "srgb(9,9,11)");

  // Closing hides the window; a second launch shows it again, hands its link
  // over and ends at once.
  ASSERT_EQ(base::run_process({.argv = {std::string(Q_TEST_DIR) + "/shell-x-close", id}, .env = env_}, 10s).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return visible_window().empty(); }, 10s)) << "still visible after close";
  EXPECT_TRUE(shell_test::process_alive(quorvane_->pid()));
  auto second = base::run_process({.argv = {e2e::bin("quorvane"), "quorvane://projects/p1"}, .env = env_}, 15s);
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_TRUE(eventually([&] { return !visible_window().empty(); }, 10s)) << "not shown by the second launch";

  std::vector<pid_t> children;
  ASSERT_TRUE(eventually([&] {
    children = shell_test::children_of(quorvane_->pid());
    for (pid_t child : children) {
      auto argv = shell_test::proc_cmdline(child);
      if (!argv.empty() && argv[0].find("quorvane-engine") != std::string::npos) return true;
    }
    return false;
  }, 15s)) << "no engine child";
  fs::path endpoint = home_.path() / "family" / "Tessarine" / "quorvane-endpoint.json";
  EXPECT_TRUE(eventually([&] { return fs::exists(endpoint); }));

  ::kill(quorvane_->pid(), SIGTERM);
  EXPECT_EQ(quorvane_->wait_for(15s), std::optional<int>(0));
  quorvane_.reset();
  for (pid_t child : children) EXPECT_TRUE(eventually([&] { return !shell_test::process_alive(child); }, 10s)) << child;
  EXPECT_FALSE(fs::exists(endpoint));
  std::ifstream log(home_.path() / "state" / "dev.morvenix.quorvane" / "logs" / "Quorvane.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("[INFO][quorvane] window shown after its page loaded"), std::string::npos) << text;
  EXPECT_EQ(text.find("window shown by the fallback"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO][quorvane] deep link from a second launch"), std::string::npos) << text;
}

// Reads lines of `child` until one starts with `prefix`; that line, or "".
std::string wait_line(base::ChildProcess& child, const std::string& prefix, std::chrono::seconds timeout) {
  std::string found;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    child.pump([&](std::string_view line, bool) {
      if (found.empty() && line.substr(0, prefix.size()) == prefix) found = std::string(line);
    }, std::chrono::steady_clock::now() + 200ms);
  }
  return found;
}

// The number just before the menu entry labelled `label` in a dbusmenu
// layout as gdbus prints it ("<(2, {'label': <'Quit Quorvane'>, ...").
int menu_item_id(const std::string& layout, const std::string& label) {
  size_t at = layout.find("'label': <'" + label + "'>");
  if (at == std::string::npos) return -1;
  size_t open = layout.rfind("<(", at);
  return open == std::string::npos ? -1 : std::atoi(layout.c_str() + open + 2);
}

// Runs `argv` with `input` on its standard input; its exit status.
std::optional<int> run_with_input(std::vector<std::string> argv, std::map<std::string, std::string> env,
                                  const std::string& input) {
  base::ChildProcess child({.argv = std::move(argv), .env = std::move(env), .capture = false, .stdin_pipe = true});
  child.write_stdin(input);
  child.close_stdin();
  return child.wait_for(10s);
}

std::string files_text(const fs::path& dir, const std::string& extension) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.path().extension() != extension) continue;
    std::ifstream in(entry.path());
    text.append((std::istreambuf_iterator<char>(in)), {});
  }
  return text;
}

// A token in the shared sign-in signs the page in: the engine, started by
// the window, checks it with the auth stand-in (inside the program's own
// network) and answers the page's /api/auth/me and /api/projects.
TEST_F(Window, SharedSignInReachesTheEngine) {
  for (const char* tool : {"gnome-keyring-daemon", "secret-tool", "unshare"}) {
    if (!base::which(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  if (base::run_process({.argv = {"unshare", "-n", "true"}}, 10s).exit_code != 0) {
    GTEST_SKIP() << "no private network here: the engine's fixed port cannot be given to this test alone";
  }
  ASSERT_EQ(run_with_input({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, env_, "test-password"), 0);
  ASSERT_EQ(run_with_input({"secret-tool", "store", "--label=shared", "service", "com.morvenix.tessarine", "account",
                            "shared-session", "target", "shared-session.com.morvenix.tessarine"},
                           env_, R"({"accessToken":"tok-window"})"),
            0);
  env_["QUORVANE_AUTH_SERVER"] = "http://127.0.0.1:18081";
  fs::path standin_log = home_.path() / "standin.log";
  quorvane_ = std::make_unique<base::ChildProcess>(base::ProcessSpec{
      .argv = {std::string(Q_TEST_DIR) + "/shell-netns-exec", "/bin/sh", "-c",
               "\"$0\" --port 18081 --user tok-window:u-1:window@example.com >\"$1\" 2>&1 & exec \"$2\"",
               e2e::bin("standin-auth-server"), standin_log.string(), e2e::bin("quorvane")},
      .env = env_,
      .capture = false});
  auto launched = std::chrono::steady_clock::now();
  fs::path data = home_.path() / "data";
  std::string log;
  EXPECT_TRUE(eventually([&] {
    log = files_text(data, ".log");
    // The project list's own answer is the project routes' business; the
    // page asking for it after its sign-in is this program's.
    return log.find("GET /api/auth/me 200") != std::string::npos &&
           log.find("GET /api/projects ") != std::string::npos;
  }, 40s)) << log;
  std::cout << "launch to the page's first /api requests: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched).count()
            << " ms\n";
}

// The tray through a stand-in tray host: the icon registers with its title,
// a middle click (secondary activation) shows the hidden window, and "Quit
// Quorvane" in its menu ends the program, its endpoint and its engine.
TEST_F(Window, TrayShowsTheWindowAndQuits) {
  if (!base::which("gdbus")) GTEST_SKIP() << "gdbus is not installed";
  base::ChildProcess watcher({.argv = {std::string(Q_TEST_DIR) + "/shell-sni-watcher"}, .env = env_});
  ASSERT_FALSE(wait_line(watcher, "ready", 10s).empty());
  start();
  std::string id;
  ASSERT_TRUE(eventually([&] { return !(id = visible_window()).empty(); }, 20s)) << "no visible window";
  std::string item = wait_line(watcher, "item ", 10s);
  ASSERT_FALSE(item.empty()) << "the tray icon did not register";
  std::string name = item.substr(5, item.find(' ', 5) - 5);
  std::string path = item.substr(item.find(' ', 5) + 1);
  auto call = [&](std::string object, std::vector<std::string> args) {
    std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", name, "--object-path", object, "--method",
                                     args[0], "--"};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return run_text(argv, env_);
  };
  EXPECT_NE(call(path, {"org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Title"}).find("'Quorvane'"),
            std::string::npos);
  std::string menu = call(path, {"org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"});
  ASSERT_NE(menu.find("'/"), std::string::npos) << menu;
  menu = menu.substr(menu.find("'/") + 1);
  menu = menu.substr(0, menu.find('\''));
  std::string layout = call(menu, {"com.canonical.dbusmenu.GetLayout", "0", "-1", "@as []"});
  int open = menu_item_id(layout, "Open Quorvane"), quit = menu_item_id(layout, "Quit Quorvane");
  ASSERT_GE(open, 0) << layout;
  ASSERT_GE(quit, 0) << layout;
  EXPECT_LT(layout.find("Open Quorvane"), layout.find("Quit Quorvane"));

  ASSERT_EQ(base::run_process({.argv = {std::string(Q_TEST_DIR) + "/shell-x-close", id}, .env = env_}, 10s).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return visible_window().empty(); }, 10s));
  call(path, {"org.kde.StatusNotifierItem.SecondaryActivate", "0", "0"});
  EXPECT_TRUE(eventually([&] { return !visible_window().empty(); }, 10s)) << "a middle click did not show the window";

  fs::path endpoint = home_.path() / "family" / "Tessarine" / "quorvane-endpoint.json";
  EXPECT_TRUE(eventually([&] { return fs::exists(endpoint); }, 15s));
  std::vector<pid_t> children = shell_test::children_of(quorvane_->pid());
  call(menu, {"com.canonical.dbusmenu.Event", std::to_string(quit), "clicked", "<0>", "0"});
  EXPECT_EQ(quorvane_->wait_for(15s), std::optional<int>(0));
  quorvane_.reset();
  EXPECT_FALSE(fs::exists(endpoint));
  for (pid_t child : children) EXPECT_TRUE(eventually([&] { return !shell_test::process_alive(child); }, 10s)) << child;
  watcher.kill_group(SIGTERM);
}

// The probe page: each box is one check of the page's policy and bridge,
// green when it held. Boxes: the hashed inline script ran; a script added at
// run time did not; "plugin:dialog|confirm" and "plugin:shell|open" refused;
// a shell command answered; an event emitted through the event plug-in
// reached its listener; an engine image blocked by img-src; localhost:8767
// blocked by connect-src; both engine hosts allowed by connect-src. Then,
// with the engine killed: "engine-stopped" heard; restart_engine answered.
TEST_F(Window, ProbePageSeesThePolicyAndTheBridge) {
  start(std::string(Q_TEST_DIR) + "/quorvane-probe");
  std::string id;
  ASSERT_TRUE(eventually([&] { return !(id = visible_window()).empty(); }, 20s)) << "no visible window";
  auto wait_boxes = [&](int first, int last) {
    std::vector<std::pair<int, int>> boxes;
    for (int i = first; i <= last; ++i) boxes.emplace_back(40 + 60 * i, 40);
    std::vector<std::string> colours;
    eventually([&] {
      colours = pixels(id, boxes);
      return colours.size() == boxes.size() &&
             // Only a verdict ends the wait: grey is a check not made yet, and
             // before the page is painted the shot is the page background or
             // plain black.
             std::all_of(colours.begin(), colours.end(), [](const std::string& c) {
               return c == "srgb(0,200,0)" || c == "srgb(200,0,0)";
             });
    }, 20s);
    EXPECT_EQ(colours.size(), boxes.size());
    for (size_t i = 0; i < colours.size(); ++i) EXPECT_EQ(colours[i], "srgb(0,200,0)") << "box " << first + i;
  };
  wait_boxes(0, 8);

  // The engine killed from outside: the page hears "engine-stopped" and its
  // restart brings a new engine.
  auto engine_child = [&]() -> pid_t {
    for (pid_t child : shell_test::children_of(quorvane_->pid())) {
      auto argv = shell_test::proc_cmdline(child);
      if (!argv.empty() && argv[0].find("quorvane-engine") != std::string::npos) return child;
    }
    return -1;
  };
  pid_t first = -1;
  ASSERT_TRUE(eventually([&] { return (first = engine_child()) > 0; }, 15s)) << "no engine child";
  ::kill(first, SIGKILL);
  wait_boxes(9, 10);
  pid_t second = -1;
  EXPECT_TRUE(eventually([&] { return (second = engine_child()) > 0 && second != first; }, 15s));
}

}  // namespace
