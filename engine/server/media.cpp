#include "server/media.h"

#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/numbers.h"
#include "marketing/rendering/media_probe.h"
#include "server/db.h"

namespace server {
namespace fs = std::filesystem;
namespace {

constexpr auto PROBE_TIMEOUT = std::chrono::seconds(30);

std::mutex& provider_mutex() {
  static std::mutex m;
  return m;
}

MediaRootsProvider& provider() {
  static MediaRootsProvider p = [] { return std::optional<std::vector<fs::path>>(); };
  return p;
}

std::optional<std::vector<fs::path>> provider_roots() {
  MediaRootsProvider p;
  {
    std::lock_guard lock(provider_mutex());
    p = provider();
  }
  return p ? p() : std::nullopt;
}

bool within_any(const std::vector<fs::path>& roots, const fs::path& path) {
  for (const auto& root : roots)
    if (!root.empty() && base::is_within(root, path)) return true;
  return false;
}

}  // namespace

void set_media_roots_provider(MediaRootsProvider p) {
  std::lock_guard lock(provider_mutex());
  provider() = std::move(p);
}

bool is_measurable_media(const fs::path& path, const std::vector<fs::path>& own_roots) {
  // Absolute paths begin with "/", which rules out URLs, "concat:" lists and
  // names that ffprobe would read as options.
  if (!path.is_absolute()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto extra = provider_roots();
  if (!extra) return true;  // unconfined local use
  if (within_any(own_roots, path) || within_any(*extra, path)) return true;
  return within_any({PROJECTS_DIR(), PROJECTS_DIR().parent_path() / "media-library",
                     DB_PATH().parent_path() / "media-library"},
                    path);
}

std::optional<double> probe_duration(const fs::path& path, const std::vector<fs::path>& own_roots) {
  auto seconds = probe_seconds(path, own_roots);
  if (!seconds) return std::nullopt;
  return base::round_half_even(*seconds, 2);
}

std::optional<double> probe_seconds(const fs::path& path, const std::vector<fs::path>& own_roots) {
  if (!is_measurable_media(path, own_roots)) return std::nullopt;
  return marketing::rendering::probe_seconds(path, PROBE_TIMEOUT);
}

}  // namespace server
