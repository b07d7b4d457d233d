#include "tessarine_shared/process_alive.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace tessarine_shared {
namespace {

bool is_zombie(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  if (!(rest >> state)) return false;
  return state == "Z";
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

std::optional<std::vector<std::string>> process_command_line(long long pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  if (text.empty()) return std::nullopt;  // a zombie or a kernel thread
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
