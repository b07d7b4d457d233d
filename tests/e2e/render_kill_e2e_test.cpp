// A render that is killed or stopped ends with everything it started, tools
// that run in process groups of their own included: the engine's render
// child is killed with kill -9 (or stopped by the user) while such a tool
// runs, and nothing of its tree may stay running.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "render_road.h"
#include "support/load_wait.h"

namespace {

using namespace e2e::road;
using namespace std::chrono_literals;

// ---- The process table, as the test sees it from outside ----------------------

struct ProcStat {
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start = 0;
};

std::optional<ProcStat> stat_of(pid_t pid) {
  const auto text = base::read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat s;
  int ppid = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(text->c_str() + close + 1,
                  " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &s.state, &ppid,
                  &s.start) != 3)
    return std::nullopt;
  s.ppid = ppid;
  return s;
}

// `root` and every process below it now, each with its start time, so that
// a reused id is never taken for one of them.
std::map<pid_t, unsigned long long> tree_of(pid_t root) {
  std::multimap<pid_t, std::pair<pid_t, unsigned long long>> by_parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto s = stat_of(pid)) by_parent.emplace(s->ppid, std::make_pair(pid, s->start));
  }
  std::map<pid_t, unsigned long long> tree;
  if (auto s = stat_of(root)) tree[root] = s->start;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [from, to] = by_parent.equal_range(parent);
    for (auto it = from; it != to; ++it)
      if (tree.emplace(it->second.first, it->second.second).second) todo.push_back(it->second.first);
  }
  return tree;
}

// "{pid} {command line}" of each process of `tree` still running (a zombie
// has ended).
std::vector<std::string> running_of(const std::map<pid_t, unsigned long long>& tree) {
  std::vector<std::string> left;
  for (const auto& [pid, start] : tree) {
    const auto s = stat_of(pid);
    if (!s || s->start != start || s->state == 'Z' || s->state == 'X') continue;
    std::string command = base::read_text("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    for (char& c : command)
      if (c == '\0') c = ' ';
    left.push_back(std::to_string(pid) + " " + command);
  }
  return left;
}

// Expects every process of `tree` to end within ten seconds (stretched by
// the machine's load); then kills whatever of it is left, so one leak does
// not load the tests that follow.
void expect_tree_ends(const std::map<pid_t, unsigned long long>& tree) {
  std::vector<std::string> left;
  EXPECT_TRUE(qtest::eventually(
      [&] {
        left = running_of(tree);
        return left.empty();
      },
      std::chrono::seconds(10)))
      << "still running:\n" << ::testing::PrintToString(left);
  for (const auto& [pid, start] : tree)
    if (auto s = stat_of(pid); s && s->start == start) ::kill(pid, SIGKILL);
}

// The process id a tool stand-in wrote into `file` when it began; 0 before.
pid_t pid_in(const fs::path& file) {
  const auto text = base::read_text(file);
  if (!text || text->empty() || text->back() != '\n') return 0;
  return static_cast<pid_t>(std::stol(*text));
}

// An executable shell script at `path`.
void write_tool_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// ---- The tools in groups of their own ------------------------------------------

// The real ffmpeg, but a caption burn (the "ass" filter drawing the
// captioned master's document, not the fonts' calibration) writes its process id to `marker` and reads its input at a hundredth of
// its pace, so that it runs far longer than the test waits; it prints no
// progress, which would end it by chance once no one reads its output.
std::map<std::string, std::string> slowed_caption_burn(const fs::path& dir, const fs::path& marker) {
  const std::string real = "'" + base::which("ffmpeg").value_or("ffmpeg").string() + "'";
  write_tool_script(dir / "ffmpeg", "for a in \"$@\"; do case \"$a\" in *,ass=*|ass=*captioned*) echo $$ > '" + marker.string() +
                             "'; exec " + real + " -nostats -readrate 0.01 \"$@\";; esac; done\nexec " + real + " \"$@\"\n");
  return {{"HYPERFRAMES_FFMPEG_PATH", (dir / "ffmpeg").string()}};
}

// A matting environment whose runner writes its process id to `marker` and
// then waits for ten minutes.
std::map<std::string, std::string> waiting_matting(const fs::path& dir, const fs::path& marker) {
  write_tool_script(dir / "python", "echo $$ > '" + marker.string() + "'\nexec sleep 600\n");
  fs::create_directories(dir / "models");
  std::ofstream(dir / "models" / "rvm_mobilenetv3.pth") << "weights";
  return {{"MATTING_ENV_PYTHON", (dir / "python").string()}, {"MATTING_MODEL_DIR", (dir / "models").string()}};
}

// The road's scenes, short, with a keyed picture-in-picture of the presenter.
json with_keyed_presenter(const RoadEngine& engine, const std::string& project) {
  json clips = json::array(
      {{{"id", "vo"}, {"kind", "voiceover"}, {"start", 0.5}, {"duration", 2.0}, {"text", "Meet Quorvane."}},
       {{"id", "pp"},
        {"kind", "talking_head_pip"},
        {"start", 1.0},
        {"duration", 1.5},
        {"text", "Hello from the presenter."},
        {"face", "still"},
        {"avatar_mode", "keyed"}}});
  return engine.call("PUT", "/api/projects/" + project, json{{"effects_tracks", clips}}.dump()).body;
}

// A render of `project` followed on a thread of its own (through `stream`,
// the project's render route by default, ended by `stop` when the test
// leaves first) until a slowed tool of it runs; the render child's id then,
// 0 when the render ended first or the status names no child.
class FollowedRender {
 public:
  FollowedRender(const RoadEngine& engine, const std::string& project, std::string stream = "",
                 std::string stop = "")
      : engine_(engine),
        base_("/api/projects/" + project),
        stream_(stream.empty() ? base_ + "/render" : std::move(stream)),
        stop_(stop.empty() ? base_ + "/stop" : std::move(stop)),
        thread_([this] {
          events_ = engine_.stream(stream_);
          ended_ = true;
        }) {}
  ~FollowedRender() {
    if (thread_.joinable()) {
      engine_.call("POST", stop_);
      thread_.join();
    }
  }

  pid_t child_once_running(const fs::path& marker) {
    if (!qtest::eventually([&] { return pid_in(marker) > 0 || ended_; }, std::chrono::minutes(5), 100ms) || ended_)
      return 0;
    const auto status = engine_.call("GET", base_ + "/status").body;
    return status.contains("pid") && status["pid"].is_number() ? status["pid"].get<pid_t>() : 0;
  }

  // The stream's events, once it has closed.
  const std::vector<Event>& closed() {
    thread_.join();
    return events_;
  }

 private:
  const RoadEngine& engine_;
  const std::string base_, stream_, stop_;
  std::vector<Event> events_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(KilledRender, LeavesNothingOfItsToolsRunning) {
  struct Case {
    const char* name;
    bool matting;  // else the caption burn
    bool stop;     // through the stop route, else kill -9 of the render child
  };
  const Case cases[] = {
      {"kill -9 while the captions burn", false, false},
      {"Stop while the captions burn", false, true},
      {"kill -9 while the presenter is matted", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir tools;
    const fs::path marker = tools.path() / "tool.pid";
    RoadEngine engine(c.matting ? waiting_matting(tools.path() / "matting", marker)
                                : slowed_caption_burn(tools.path() / "bin", marker));
    const auto project = make_road_project(engine);
    const std::string base = "/api/projects/" + project.id;
    if (c.matting) with_keyed_presenter(engine, project.id);

    FollowedRender render(engine, project.id);
    const pid_t child = render.child_once_running(marker);
    ASSERT_GT(child, 0) << "the tool never ran\n" << engine.output();
    const auto tree = tree_of(child);
    EXPECT_TRUE(tree.count(pid_in(marker))) << "the tool is not the render's";

    if (c.stop) EXPECT_EQ(engine.call("POST", base + "/stop").status, 200);
    else ::kill(child, SIGKILL);
    const auto& events = render.closed();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "error") << console_of(events);
    // The captions burn in the render's last stage, whatever the lines
    // before the burn named.
    if (!c.matting) EXPECT_EQ(engine.call("GET", base + "/status").body.value("stage", ""), "assemble");
    expect_tree_ends(tree);
  }
}

// A project of one title card under the road's voice-over, its captions
// burned: the shortest render that reaches the caption burn.
RoadProject make_captioned_card(const RoadEngine& engine) {
  return make_road_project(engine, [](const std::string&) {
    return json::array(
        {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 3}}});
  });
}

// The batch queue runs the same render child: killed, or stopped through the
// queue, it ends with everything it started.
TEST(KilledRender, TheQueuesRenderLeavesNothingOfItsToolsRunning) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the queue's Stop while the captions burn" : "kill -9 while the captions burn");
    e2e::TempDir tools;
    const fs::path marker = tools.path() / "tool.pid";
    RoadEngine engine(slowed_caption_burn(tools.path() / "bin", marker));
    const auto project = make_captioned_card(engine);
    accepted(engine.call("POST", "/api/queue", json{{"project_ids", {project.id}}}.dump()), "queue");
    accepted(engine.call("POST", "/api/queue/start"), "start");

    FollowedRender batch(engine, project.id, "/api/queue/status", "/api/queue/stop");
    const pid_t child = batch.child_once_running(marker);
    ASSERT_GT(child, 0) << "the tool never ran\n" << engine.output();
    const auto tree = tree_of(child);
    EXPECT_TRUE(tree.count(pid_in(marker))) << "the tool is not the render's";

    if (stop) EXPECT_EQ(engine.call("POST", "/api/queue/stop").status, 200);
    else ::kill(child, SIGKILL);
    const auto& events = batch.closed();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "done") << console_of(events);
    EXPECT_NE(console_of(events).find(stop ? " stopped" : " failed (exit"), std::string::npos) << console_of(events);
    if (!stop)
      EXPECT_EQ(engine.call("GET", "/api/projects/" + project.id + "/status").body.value("stage", ""), "assemble");
    expect_tree_ends(tree);
  }
}

// ---- What a killed render leaves in its work folder ------------------------------

// The real ffmpeg, but the first command that writes `step` (a shell
// pattern) writes its process id to `marker` and reads its input at a
// hundredth of its pace; every later command runs as it is.
std::map<std::string, std::string> slowed_once(const fs::path& dir, const std::string& step, const fs::path& marker) {
  const std::string real = "'" + base::which("ffmpeg").value_or("ffmpeg").string() + "'";
  write_tool_script(dir / "ffmpeg", "if [ ! -e '" + marker.string() + "' ]; then for a in \"$@\"; do case \"$a\" in " + step +
                                        ") echo $$ > '" + marker.string() + "'; exec " + real +
                                        " -nostats -readrate 0.01 \"$@\";; esac; done; fi\nexec " + real + " \"$@\"\n");
  return {{"HYPERFRAMES_FFMPEG_PATH", (dir / "ffmpeg").string()}};
}

// Every half-written file and scratch folder below `folder`, by its name.
std::vector<std::string> half_made(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find(".assemble-") != std::string::npos)
      found.push_back(it->path().lexically_relative(folder).string());
  }
  return found;
}

// A render killed with kill -9 while the sound is made beside the picture's
// pieces (joined, mixed, mastered, encoded for the preview) leaves the join's
// scratch folder and half-written files; the next render removes them and
// delivers.
TEST(KilledRender, TheNextRenderRemovesWhatItLeft) {
  for (const char* step : {"*/sound.joined.mkv", "*/sound.mkv", "*/.mastered.sound.tmp-*", "*/.preview.sound.tmp-*"}) {
    SCOPED_TRACE(step);
    e2e::TempDir tools;
    const fs::path marker = tools.path() / "tool.pid";
    RoadEngine engine(slowed_once(tools.path() / "bin", step, marker));
    const std::string id = make_card_project(engine, 4, 2.0);
    const std::string base = "/api/projects/" + id;
    const fs::path work = engine.data() / "quorvane-projects" / id / "work";

    FollowedRender render(engine, id);
    const pid_t child = render.child_once_running(marker);
    ASSERT_GT(child, 0) << "the tool never ran\n" << engine.output();
    ::kill(child, SIGKILL);
    const auto& killed = render.closed();
    ASSERT_FALSE(killed.empty());
    EXPECT_EQ(killed.back().event, "error") << console_of(killed);
    ASSERT_FALSE(half_made(work).empty()) << "the killed render left nothing to remove";

    const auto next = engine.stream(base + "/render");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().event, "done") << console_of(next);
    EXPECT_EQ(half_made(work), std::vector<std::string>{});
  }
}

// ---- Scene previews ---------------------------------------------------------------

// The render children of the engine previewing `scene`, by process id.
std::vector<pid_t> preview_children(const RoadEngine& engine, const std::string& scene) {
  std::vector<pid_t> found;
  const std::string wanted = std::string("--preview-scene") + '\0' + scene + '\0';
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto s = stat_of(pid);
    if (!s || s->ppid != engine.pid() || s->state == 'Z') continue;
    const std::string command = base::read_text("/proc/" + name + "/cmdline").value_or("");
    if (command.find(wanted) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// One viewer of a scene's preview, on a connection of its own that the test
// can close while the preview prints nothing: read on a thread until the
// engine ends the answer or the viewer leaves.
class PreviewViewer {
 public:
  PreviewViewer(const RoadEngine& engine, const std::string& project, const std::string& scene)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(engine.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const std::string request = "GET /api/projects/" + project + "/scenes/" + scene +
                                "/preview HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer alice-token\r\n"
                                "Connection: close\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
        std::lock_guard lock(mutex_);
        answer_.append(buffer, static_cast<size_t>(n));
      }
      ended_ = true;
    });
  }
  ~PreviewViewer() {
    leave();
    ::close(fd_);
  }

  // Closes the connection, as a browser does for a page it leaves.
  void leave() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // Whether the engine has ended the answer.
  bool ended() const { return ended_; }
  // The stream's events, once the engine has ended it.
  std::vector<Event> closed() {
    thread_.join();
    return events_of(body());
  }

 private:
  // The chunked body of the answer, joined.
  std::string body() {
    std::lock_guard lock(mutex_);
    std::string out;
    size_t at = answer_.find("\r\n\r\n");
    at = at == std::string::npos ? answer_.size() : at + 4;
    while (at < answer_.size()) {
      const size_t line_end = answer_.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const size_t size = std::stoul(answer_.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      out += answer_.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    return out;
  }

  int fd_;
  std::mutex mutex_;
  std::string answer_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// A scene preview is the render child too: killed, or left by its viewer
// while a tool of it runs in a process group of its own and prints nothing,
// it ends with everything it started, promptly.
TEST(KilledRender, AScenePreviewLeavesNothingOfItsToolsRunning) {
  for (const bool viewer_leaves : {false, true}) {
    SCOPED_TRACE(viewer_leaves ? "the viewer leaves while the scene is drawn" : "kill -9 while the scene is drawn");
    e2e::TempDir tools;
    const fs::path marker = tools.path() / "tool.pid";
    RoadEngine engine(slowed_once(tools.path() / "bin", "*/preview/card-0/.segment.tmp-*", marker));
    const std::string id = make_card_project(engine, 1);
    PreviewViewer viewer(engine, id, "card-0");
    ASSERT_TRUE(qtest::eventually([&] { return pid_in(marker) > 0 || viewer.ended(); }, std::chrono::minutes(2), 100ms) &&
                !viewer.ended())
        << "the tool never ran\n" << console_of(viewer.closed());
    const auto children = preview_children(engine, "card-0");
    ASSERT_EQ(children.size(), 1u);
    const auto tree = tree_of(children[0]);
    EXPECT_TRUE(tree.count(pid_in(marker))) << "the tool is not the preview's";
    // Cut short once the scene's encode has begun its file.
    const fs::path scene = engine.data() / "quorvane-projects" / id / "preview" / "card-0";
    ASSERT_TRUE(qtest::eventually([&] { return !half_made(scene).empty(); }, std::chrono::minutes(1), 50ms))
        << "the tool wrote nothing";

    if (viewer_leaves) {
      viewer.leave();
    } else {
      ::kill(children[0], SIGKILL);
      const auto events = viewer.closed();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().event, "error") << console_of(events);
      EXPECT_EQ(events.back().data, "Preview exited with code -9");
    }
    expect_tree_ends(tree);

    // The next preview of the scene removes what this one left half made.
    PreviewViewer next(engine, id, "card-0");
    const auto events = next.closed();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "done") << console_of(events);
    EXPECT_EQ(half_made(scene), std::vector<std::string>{});
  }
}

// A preview whose layer-composition run of "card-0" waits until the test
// lets it go, each run of the stand-in logged.
class HeldPreview {
 public:
  std::map<std::string, std::string> env() const {
    return {{"QUORVANE_REMOTION_STANDIN_HOLD", "/preview/card-0/=" + release().string()},
            {"QUORVANE_REMOTION_STANDIN_LOG", log().string()}};
  }
  // How many runs of the preview's scene have begun (each then waits).
  int runs() const {
    std::istringstream lines(base::read_text(log()).value_or(""));
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find("/preview/card-0/") != std::string::npos;
    return count;
  }
  void let_go() const { std::ofstream(release()) << "go"; }

 private:
  fs::path release() const { return dir_.path() / "release"; }
  fs::path log() const { return dir_.path() / "remotion.log"; }
  e2e::TempDir dir_;
};

// A render of another project starting while a preview runs leaves the
// preview alone: it runs to its end.
TEST(ScenePreview, RunsToItsEndBesideARenderOfAnotherProject) {
  HeldPreview held;
  RoadEngine engine(held.env());
  const std::string previewed = make_card_project(engine, 1), rendered = make_card_project(engine, 1);
  PreviewViewer viewer(engine, previewed, "card-0");
  ASSERT_TRUE(qtest::eventually([&] { return held.runs() == 1 || viewer.ended(); }, std::chrono::minutes(2), 50ms) &&
              !viewer.ended())
      << console_of(viewer.closed());

  // Once the render's child runs, its start has done all it does before.
  FollowedRender render(engine, rendered);
  ASSERT_TRUE(qtest::eventually(
      [&] {
        const auto status = engine.call("GET", "/api/projects/" + rendered + "/status").body;
        return status.contains("pid") && status["pid"].is_number();
      },
      std::chrono::minutes(1), 50ms))
      << console_of(render.closed());
  held.let_go();
  const auto events = viewer.closed();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "done") << console_of(events);
  // The render ran beside it to its own end.
  const auto& rendered_events = render.closed();
  ASSERT_FALSE(rendered_events.empty());
  EXPECT_EQ(rendered_events.back().event, "done") << console_of(rendered_events);
}

// A second preview of a scene whose first still runs ends the first, with
// everything it started, before it begins: the two never write the scene's
// preview folder side by side.
TEST(ScenePreview, ASecondPreviewOfTheSceneReplacesTheFirst) {
  HeldPreview held;
  RoadEngine engine(held.env());
  const std::string id = make_card_project(engine, 1);
  PreviewViewer first(engine, id, "card-0");
  ASSERT_TRUE(qtest::eventually([&] { return held.runs() == 1 || first.ended(); }, std::chrono::minutes(2), 50ms) &&
              !first.ended())
      << console_of(first.closed());
  const auto children = preview_children(engine, "card-0");
  ASSERT_EQ(children.size(), 1u);
  const auto tree = tree_of(children[0]);

  PreviewViewer second(engine, id, "card-0");
  ASSERT_TRUE(qtest::eventually([&] { return held.runs() == 2 || second.ended(); }, std::chrono::minutes(2), 50ms) &&
              !second.ended())
      << console_of(second.closed());
  // The second preview draws the scene now: nothing of the first may run.
  EXPECT_EQ(running_of(tree), std::vector<std::string>{});
  held.let_go();
  const auto replaced = first.closed();
  ASSERT_FALSE(replaced.empty());
  EXPECT_EQ(replaced.back().event, "error") << console_of(replaced);
  const auto events = second.closed();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "done") << console_of(events);
  expect_tree_ends(tree);
}

}  // namespace

