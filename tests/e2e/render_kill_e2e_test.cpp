// A render that is killed or stopped ends with everything it started, tools
// that run in process groups of their own included: the engine's render
// child is killed with kill -9 (or stopped by the user) while such a tool
// runs, and nothing of its tree may stay running.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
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

// A render of `project` followed on a thread of its own until a slowed tool
// of it runs; the render child's id then, 0 when the render ended first or
// the status names no child.
class FollowedRender {
 public:
  FollowedRender(const RoadEngine& engine, const std::string& project)
      : engine_(engine), base_("/api/projects/" + project), thread_([this] {
          events_ = engine_.stream(base_ + "/render");
          ended_ = true;
        }) {}
  ~FollowedRender() {
    if (thread_.joinable()) {
      engine_.call("POST", base_ + "/stop");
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
  const std::string base_;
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

}  // namespace
