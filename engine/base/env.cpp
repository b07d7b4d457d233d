/*
 * Serves environment variables, the home folder, the installed mode and the current time from one
 * place. Reads by name go through get(), which prefers the overlay to the real environment; the
 * trimming and number rules are written once against a Lookup, and the by-name forms pass
 * process() to them. Settings register a read with at_settle() and settle() runs these later. The
 * overlay, the clock and the registered reads each have their own mutex.
 */
#include "base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/env_testing.h"
#include "base/text.h"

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

// A test's clock (base/env_testing.h) while one is in place.
std::atomic<bool> g_clock_replaced{false};
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<double()>& test_clock() {
  static std::function<double()> clock;
  return clock;
}

std::mutex& settle_mutex() {
  static std::mutex m;
  return m;
}
// Built on first use, so a namespace-scope constant in another source file can register a read
// during static initialization, whatever order the files are initialized in.
std::vector<std::function<void()>>& settle_reads() {
  static std::vector<std::function<void()>> reads;
  return reads;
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

std::optional<std::string> trimmed(const std::string& name) { return trimmed(process(), name); }

std::optional<std::string> non_blank(const std::string& name) { return non_blank(process(), name); }

std::optional<unsigned long long> digits(const std::string& name) { return digits(process(), name); }

void set_process_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_process_env(const std::string& name) { ::unsetenv(name.c_str()); }

void set_overlay(const std::string& name, const std::string& value) {
  std::lock_guard lock(overlay_mutex());
  overlay()[name] = value;
}

// Each entry is split at its first "=", so "A=b=c" gives A the value "b=c". The overlay is merged
// last and therefore wins over the process environment, as it does in get().
Table snapshot() {
  Table merged;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::lock_guard lock(overlay_mutex());
  for (const auto& [k, v] : overlay()) merged[k] = v;
  return merged;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  Table merged = snapshot();
  for (const auto& [k, v] : extra) merged[k] = v;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

Lookup process() {
  return [](const std::string& name) { return get(name); };
}

// The returned function owns the table, so it stays valid after the caller's table is gone.
Lookup of(Table table) {
  return [table = std::move(table)](const std::string& name) -> std::optional<std::string> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> trimmed(const Lookup& env, const std::string& name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  return trim(*v);
}

std::optional<std::string> non_blank(const Lookup& env, const std::string& name) {
  auto v = trimmed(env, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<unsigned long long> digits(const Lookup& env, const std::string& name) {
  auto v = trimmed(env, name);
  if (!v) return std::nullopt;
  return parse_digits(*v);
}

std::optional<unsigned long long> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr unsigned long long kMax = std::numeric_limits<unsigned long long>::max();
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // The test runs before multiplying, so nothing wraps. At 1844674407370955161 a next digit 5
    // gives exactly the maximum, while a 6 exceeds the bound and saturates. Once there, the value
    // stays at the maximum, but later characters are still checked for being digits.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

std::filesystem::path home_folder() {
  if (auto home = non_blank("HOME")) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : here;
}

std::filesystem::path expand_user(const std::string& path) {
  if (path == "~") return home_folder();
  // Only the current user's "~/" is expanded; "~name/x" comes back unchanged.
  if (path.rfind("~/", 0) == 0) return home_folder() / path.substr(2);
  return path;
}

bool installed_mode() { return ascii_lower(trimmed(MODE_VARIABLE).value_or("")) == "installed"; }

// get() sees the overlay too, so a value there counts as present and nothing is written. A present
// but blank value stays and makes the result false.
bool settle_installed_mode() {
  // Into the process environment: render children inherit the mode they
  // were started in, and build their own commands by it.
  if (!get(MODE_VARIABLE)) set_process_env(MODE_VARIABLE, "installed");
  return installed_mode();
}

bool at_settle(std::function<void()> read) {
  std::lock_guard lock(settle_mutex());
  settle_reads().push_back(std::move(read));
  return true;
}

void settle() {
  std::vector<std::function<void()>> reads;
  {
    std::lock_guard lock(settle_mutex());
    // The reads run on a copy with the mutex released, so one that calls at_settle() does not
    // deadlock; what it adds is not run in this pass.
    reads = settle_reads();
  }
  for (const auto& read : reads) {
    try {
      read();
    } catch (...) {
    }
  }
}

std::chrono::system_clock::time_point now() {
  // The flag spares ordinary calls the mutex. The clock is tested again under the lock, since a
  // ScopedClock may have ended in between. The test's function runs with that lock held, so it
  // must not call now() itself.
  if (g_clock_replaced.load()) {
    std::lock_guard lock(clock_mutex());
    if (test_clock()) {
      auto micros = std::llround(test_clock()() * 1e6);
      return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
    }
  }
  return std::chrono::system_clock::now();
}

namespace testing {

ScopedClock::ScopedClock(std::function<double()> epoch_seconds) {
  std::lock_guard lock(clock_mutex());
  test_clock() = std::move(epoch_seconds);
  g_clock_replaced = true;
}

// Goes back to the system clock, not to an earlier ScopedClock's function, which is why two must
// not overlap.
ScopedClock::~ScopedClock() {
  std::lock_guard lock(clock_mutex());
  g_clock_replaced = false;
  test_clock() = nullptr;
}

void drop_overlay(const std::string& name) {
  std::lock_guard lock(overlay_mutex());
  overlay().erase(name);
}

}  // namespace testing
}  // namespace base::env
