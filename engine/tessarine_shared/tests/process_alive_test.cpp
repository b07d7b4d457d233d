#include "tessarine_shared/process_alive.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace {

using nlohmann::json;

TEST(PidAlive, NonPositiveAndNonIntegerIdsAreNotAlive) {
  EXPECT_FALSE(tessarine_shared::pid_alive(0));
  EXPECT_FALSE(tessarine_shared::pid_alive(-5));
  for (const json& v : {json("123"), json(1.5), json(true), json(nullptr), json(0), json(-5)})
    EXPECT_FALSE(tessarine_shared::pid_alive(v)) << v.dump();
  EXPECT_TRUE(tessarine_shared::pid_alive(json(static_cast<long long>(getpid()))));
}

TEST(PidAlive, OwnProcessAliveOtherUsersProcessAliveZombieNot) {
  EXPECT_TRUE(tessarine_shared::pid_alive(getpid()));
  EXPECT_TRUE(tessarine_shared::pid_alive(1));  // init: another owner or ourselves, alive either way

  pid_t child = 0;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "true", nullptr, nullptr, argv, environ), 0);
  // Let it exit but do not collect it: it stays a zombie.
  for (int i = 0; i < 200; ++i) {
    if (!tessarine_shared::pid_alive(child)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(tessarine_shared::pid_alive(child));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);  // it really was still waiting to be collected
  EXPECT_FALSE(tessarine_shared::pid_alive(child));
}

TEST(ProcessParent, TheStarterOfALiveProcessNothingForAZombie) {
  EXPECT_EQ(tessarine_shared::process_parent(getpid()), static_cast<long long>(getppid()));
  EXPECT_FALSE(tessarine_shared::process_parent(0));
  pid_t child = 0;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  EXPECT_EQ(tessarine_shared::process_parent(child), static_cast<long long>(getpid()));
  kill(child, SIGKILL);
  for (int i = 0; i < 200 && tessarine_shared::pid_alive(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(tessarine_shared::process_parent(child));  // a zombie now
  int status = 0;
  waitpid(child, &status, 0);
}

// Asked about right after its start, a child gives its own arguments: its
// starter resumes before the exec has put them in place, when they read empty.
TEST(ProcessCommandLine, ArgumentsOfALiveProcessAtOnceAfterItsStartNothingForAGoneOne) {
  std::vector<pid_t> children;
  for (int i = 0; i < 50; ++i) {
    pid_t child = 0;
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    children.push_back(child);
    EXPECT_EQ(tessarine_shared::process_command_line(child), (std::vector<std::string>{"sleep", "30"})) << "start " << i;
  }
  for (pid_t child : children) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(tessarine_shared::process_command_line(child));
  }
  EXPECT_FALSE(tessarine_shared::process_command_line(0));
}

}  // namespace
