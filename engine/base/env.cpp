#include "base/env.h"

#include "base/text.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace base::env {
namespace {

std::mutex& overlay_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& overlay() {
  static std::map<std::string, std::string> o;
  return o;
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
  {
    std::lock_guard lock(overlay_mutex());
    auto it = overlay().find(name);
    if (it != overlay().end()) return it->second;
  }
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> trimmed(const std::string& name) {
  auto v = get(name);
  if (!v) return std::nullopt;
  return trim(*v);
}

std::optional<std::string> non_blank(const std::string& name) {
  auto v = trimmed(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<unsigned long long> digits(const std::string& name) {
  auto v = trimmed(name);
  if (!v || !is_digits(*v) || v->size() > 19) return std::nullopt;
  return std::stoull(*v);
}

void set_process_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_process_env(const std::string& name) { ::unsetenv(name.c_str()); }

void set_overlay(const std::string& name, const std::string& value) {
  std::lock_guard lock(overlay_mutex());
  overlay()[name] = value;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  {
    std::lock_guard lock(overlay_mutex());
    for (const auto& [k, v] : overlay()) merged[k] = v;
  }
  for (const auto& [k, v] : extra) merged[k] = v;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

}  // namespace base::env
