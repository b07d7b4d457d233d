#pragma once
// Finds the processes a test leaves behind: every process started while a
// ProcessMark lives carries its mark in the environment it inherits (a
// browser that a command line starts in a session of its own included), so
// the process table can be searched for them when the test ends.
#include <chrono>
#include <string>
#include <vector>

namespace qtest {

class ProcessMark {
 public:
  // Puts a fresh mark into the environment overlay that child processes get.
  ProcessMark();
  // Takes the mark out again.
  ~ProcessMark();
  ProcessMark(const ProcessMark&) = delete;
  ProcessMark& operator=(const ProcessMark&) = delete;

  // "{pid} {command line}" of every marked process running now (zombies and
  // this process do not count).
  std::vector<std::string> running() const;

  // "{pid} {command line}" of every marked process still running (zombies
  // and this process do not count), once they have had up to `settle` to
  // end. The survivors are then killed, so one leak does not load the tests
  // that follow.
  std::vector<std::string> survivors(std::chrono::milliseconds settle = std::chrono::seconds(5)) const;

 private:
  std::string mark_;
};

}  // namespace qtest
