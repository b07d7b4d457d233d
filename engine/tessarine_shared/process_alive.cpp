#include "tessarine_shared/process_alive.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace tessarine_shared {
namespace {

// The state letter and the kernel's flags of a process, from /proc.
struct StatFields {
  std::string state;
  long long ppid = 0;
  unsigned long flags = 0;
};

std::optional<StatFields> stat_fields(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The command name may hold blanks and parentheses: read after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  StatFields out;
  long long skipped = 0;
  if (!(rest >> out.state >> out.ppid)) return std::nullopt;
  for (int i = 0; i < 4; ++i) rest >> skipped;  // group, session, terminal, its group
  rest >> out.flags;
  return out;
}

bool is_zombie(long long pid) {
  auto fields = stat_fields(pid);
  return fields && fields->state == "Z";
}

// A live user process whose command line reads empty is between the start of
// its exec and the moment its new arguments are in place: a process started a
// moment ago (the starter resumes before that moment) looks so.
bool exec_in_progress(long long pid) {
  constexpr unsigned long kKernelThread = 0x00200000;
  auto fields = stat_fields(pid);
  return fields && fields->state != "Z" && fields->state != "X" && !(fields->flags & kKernelThread);
}

std::string read_command_line(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool pid_alive(long long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // The null signal only asks whether delivery would be possible.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  return !is_zombie(pid);
}

bool pid_alive(const nlohmann::json& pid) {
  if (!pid.is_number_integer()) return false;  // booleans, texts and fractions
  if (pid.is_number_unsigned()) {
    auto v = pid.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<long long>::max())) return false;
    return pid_alive(static_cast<long long>(v));
  }
  return pid_alive(pid.get<long long>());
}

std::optional<long long> process_parent(long long pid) {
  if (pid <= 0) return std::nullopt;
  auto fields = stat_fields(pid);
  if (!fields || fields->state == "Z" || fields->state == "X") return std::nullopt;
  return fields->ppid;
}

std::optional<std::vector<std::string>> process_command_line(long long pid) {
  if (pid <= 0) return std::nullopt;
  std::string text = read_command_line(pid);
  // Read again once a process's exec has put its arguments in place, so a
  // child asked about right after its start is not taken for another process.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (text.empty() && exec_in_progress(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    text = read_command_line(pid);
  }
  if (text.empty()) return std::nullopt;  // gone, a zombie or a kernel thread
  std::vector<std::string> args;
  std::string current;
  for (char c : text) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace tessarine_shared
