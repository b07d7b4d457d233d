/*
 * Finds processes through an environment variable they inherit. The constructor puts a random
 * value into the overlay given to children, and both queries scan /proc for processes whose
 * environment holds it. Only processes started while the object lives can carry the mark.
 */
#include "support/process_mark.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/hashing.h"

namespace qtest {

namespace {

constexpr const char* kVariable = "QUORVANE_TEST_PROCESS_MARK";

// A file that cannot be opened, as when its process has just ended, reads as empty text.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter follows the command name's closing parenthesis. The name may itself hold one,
// so the last counts: "12 (a) b) Z 1" is a zombie. Empty text counts as ended.
bool is_zombie(const std::string& stat) {
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0 || stat.compare(close, 3, ") X") == 0;
}

struct Marked {
  pid_t pid;
  std::string command_line;
};

std::vector<Marked> marked_processes(const std::string& entry) {
  std::vector<Marked> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Skips entries such as "self", on which stoi would throw.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string environ = read_all(it->path() / "environ");
    // Entries are NUL-separated; the mark is a whole entry.
    if (environ.find(std::string(1, '\0') + entry + '\0') == std::string::npos && !environ.starts_with(entry + '\0'))
      continue;
    if (is_zombie(read_all(it->path() / "stat"))) continue;
    std::string command = read_all(it->path() / "cmdline");
    // Arguments are NUL-separated too; spaces make them printable.
    for (char& c : command)
      if (c == '\0') c = ' ';
    out.push_back({pid, command});
  }
  return out;
}

}  // namespace

ProcessMark::ProcessMark() : mark_("q" + base::random_hex(12)) { base::env::set_overlay(kVariable, mark_); }

ProcessMark::~ProcessMark() { base::env::set_overlay(kVariable, ""); }

std::vector<std::string> ProcessMark::running() const {
  std::vector<std::string> out;
  for (const auto& m : marked_processes(std::string(kVariable) + "=" + mark_))
    out.push_back(std::to_string(m.pid) + " " + m.command_line);
  return out;
}

std::vector<std::string> ProcessMark::survivors(std::chrono::milliseconds settle) const {
  const std::string entry = std::string(kVariable) + "=" + mark_;
  const auto until = std::chrono::steady_clock::now() + settle;
  // Scanned once before the loop, so a zero settle still reports and kills what runs now.
  std::vector<Marked> left = marked_processes(entry);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = marked_processes(entry);
  }
  std::vector<std::string> out;
  for (const auto& m : left) {
    // The list keeps the processes killed here, so a caller sees the leak although it is gone.
    out.push_back(std::to_string(m.pid) + " " + m.command_line);
    ::kill(m.pid, SIGKILL);
  }
  return out;
}

}  // namespace qtest
