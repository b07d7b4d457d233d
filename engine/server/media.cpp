#include "server/media.h"

#include <chrono>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/numbers.h"
#include "domain/rendering/media_probe.h"
#include "pellowin_core/settings.h"
#include "server/db.h"
#include "server/settings_store.h"

namespace server {
namespace fs = std::filesystem;
namespace {

constexpr auto PROBE_TIMEOUT = std::chrono::seconds(30);

// The allowed roots of the stored settings, or nullopt when media access is
// not confined (any local file may then be measured). Read afresh, so a
// settings change applies at once.
std::optional<std::vector<fs::path>> confined_roots() {
  const auto settings = current_settings();
  if (!pellowin_core::is_confined(settings)) return std::nullopt;
  std::vector<fs::path> roots;
  for (const auto& root : media_allowed_roots(settings)) roots.push_back(base::env::expand_user(root));
  return roots;
}

bool within_any(const std::vector<fs::path>& roots, const fs::path& path) {
  for (const auto& root : roots)
    if (!root.empty() && base::is_within(root, path)) return true;
  return false;
}

}  // namespace

std::vector<std::string> media_allowed_roots(const nlohmann::ordered_json& settings) {
  auto roots = pellowin_core::browse_roots(settings, PROJECTS_DIR());
  roots.push_back(DB_PATH().parent_path().string());
  roots.push_back(PROJECTS_DIR().string());
  return roots;
}

bool media_path_allowed(const std::string& path) {
  const auto settings = current_settings();
  if (!pellowin_core::is_confined(settings)) return true;
  return pellowin_core::is_within_roots(path, media_allowed_roots(settings));
}

bool is_measurable_media(const fs::path& path, const std::vector<fs::path>& own_roots) {
  // Absolute paths begin with "/", which rules out URLs, "concat:" lists and
  // names that ffprobe would read as options.
  if (!path.is_absolute()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto extra = confined_roots();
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
  return domain::rendering::probe_seconds(path, PROBE_TIMEOUT);
}

}  // namespace server
