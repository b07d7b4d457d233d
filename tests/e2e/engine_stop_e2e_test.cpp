// SIGTERM to an engine with background work under way: a queued batch whose
// music entry waits on its take in a render child, a music take on the music
// worker waiting on its runner, and the parent watchdog. Both runners sleep far longer than the
// stop may take, so the engine has to end them, not wait them out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "render_road.h"

namespace {

using namespace e2e::road;
using namespace std::chrono_literals;

struct Proc {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string start;  // field 22 of /proc/<pid>/stat: tells a reused id apart
  std::string command;
};

// The 'stat' fields after the command name (state first), or empty.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// Every live process descended from `root`.
std::vector<Proc> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fields = stat_fields(std::stoi(name));
    if (fields.size() > 1 && fields[0] != "Z") children.emplace(std::stoi(fields[1]), std::stoi(name));
  }
  std::vector<Proc> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      auto fields = stat_fields(it->second);
      if (fields.size() < 20) continue;
      out.push_back({it->second, parent, fields[19], command_of(it->second)});
      todo.push_back(it->second);
    }
  }
  return out;
}

// Every thread's stack of a live process, for a stop that hangs.
std::string thread_stacks(pid_t pid) {
  base::ProcessSpec spec;
  spec.argv = {"gdb", "-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt"};
  spec.merge_stderr = true;
  try {
    return base::run_process(spec, std::chrono::seconds(60)).output;
  } catch (const std::exception& e) {
    return std::string("(no stacks: ") + e.what() + ")";
  }
}

bool still_running(const Proc& p) {
  auto fields = stat_fields(p.pid);
  return fields.size() >= 20 && fields[19] == p.start && fields[0] != "Z";
}

TEST(EngineStop, SigtermEndsBackgroundWorkAndJoinsEveryThread) {
  MusicBundle bundle;
  bundle.control("musicgen_runner", json{{"sleep", 300}});
  // Started as the desktop shell starts it, so its parent watchdog runs too.
  RoadEngine engine({{"QUORVANE_ENGINE_PARENT_PID", std::to_string(::getpid())}});
  auto track = [&](const std::string& name) {
    auto made = engine.call("POST", "/api/music", json{{"name", name}, {"prompt", "calm piano"}, {"duration", 2.0}}.dump());
    EXPECT_EQ(made.status, 201) << made.text;
    return made.body.value("id", std::string());
  };
  const std::string worker_track = track("Worker"), queued_track = track("Queued");
  ASSERT_LT(engine.call("POST", "/api/music/" + worker_track + "/generate", "{}").status, 300);
  ASSERT_EQ(engine.call("POST", "/api/queue", json{{"track_ids", {queued_track}}}.dump()).status, 201);
  ASSERT_EQ(engine.call("POST", "/api/queue/start").status, 200);

  // Both takes wait on a sleeping runner: the worker's a child of the
  // engine, the batch's a child of its render child. Counting runners alone
  // is not enough: an interpreter's launcher may show one runner as several
  // processes for a moment.
  std::vector<Proc> started;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    started = descendants(engine.pid());
    auto command_of_pid = [&](pid_t pid) {
      for (const auto& p : started)
        if (p.pid == pid) return p.command;
      return std::string();
    };
    bool worker_take = false, batch_take = false;
    for (const auto& p : started) {
      if (p.command.find("musicgen_runner") == std::string::npos) continue;
      if (p.parent == engine.pid()) worker_take = true;
      else if (command_of_pid(p.parent).find("music-generate") != std::string::npos) batch_take = true;
    }
    if (worker_take && batch_take) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the takes did not start\n" << engine.output();
    std::this_thread::sleep_for(100ms);
  }

  const auto asked = std::chrono::steady_clock::now();
  const auto status = engine.terminate(60s);
  ASSERT_TRUE(status.has_value()) << "the engine did not stop\n"
                                  << engine.output() << "\nits log:\n"
                                  << base::read_text(engine.data() / "quorvane-engine.log").value_or("")
                                  << "\nits threads:\n" << thread_stacks(engine.pid());
  EXPECT_EQ(*status, 0) << engine.output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "the stop waited for the runners";
  std::this_thread::sleep_for(200ms);  // the orphans' new parent reaps them
  for (const auto& p : started) EXPECT_FALSE(still_running(p)) << "left running: " << p.pid << " " << p.command;
  const std::string log = base::read_text(engine.data() / "quorvane-engine.log").value_or("");
  EXPECT_NE(log.find("Stopped with every thread joined"), std::string::npos) << log;
  EXPECT_EQ(log.find("still running at exit"), std::string::npos) << log;
}

}  // namespace
