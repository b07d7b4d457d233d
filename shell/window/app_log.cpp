/*
 * Writes each message as a UTC-stamped line to stdout and, once open_log has set a path, to a
 * file. The mutex keeps lines whole across threads, but open_log sets the path without it, so call
 * that before other threads log.
 */
#include "window/app_log.h"

#include <glib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "window/app_context.h"

namespace shell {

namespace {
std::mutex log_mutex;
std::filesystem::path log_file;
}  // namespace

void open_log() {
  std::filesystem::path dir = std::filesystem::path(g_get_user_state_dir()) / APPLICATION_ID / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  log_file = dir / (std::string(PRODUCT_NAME) + ".log");
}

void log_info(std::string_view target, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
  std::string line = std::string(stamp) + "[INFO][" + std::string(target) + "] " + std::string(message) + "\n";
  std::lock_guard lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (log_file.empty()) return;
  std::error_code ec;
  // A missing file sets ec and yields the largest value, so ec is tested after the call. The check
  // precedes the append.
  if (std::filesystem::file_size(log_file, ec) > static_cast<uintmax_t>(LOG_FILE_LIMIT) && !ec) {
    std::filesystem::remove(log_file, ec);
  }
  if (FILE* f = std::fopen(log_file.c_str(), "ae")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace shell
