/*
 * Builds a JSON list of leftover cache folders in a project's work folder. build_gc_report gathers
 * the names that current scenes and effects use, walks the direct children of the work folder and
 * drops those that are in use, carry no cache markers, resolve to a place outside or are too
 * young; what is left is then fitted into the byte budget. A live lease does not shorten the list,
 * it only sets the blocked flag on the entries.
 */
#include "marketing/cache_gc.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "domain/rendering/cache_kinds.h"
#include "domain/rendering/render_context.h"
#include "server/db.h"
#include "server/projects.h"
#include "server/render_leases.h"

namespace marketing {

namespace fs = std::filesystem;
namespace r = domain::rendering;
using nlohmann::ordered_json;

namespace {

// The path is the resolved one, the size is in bytes, and the age is in seconds since the folder's
// last write.
struct Candidate {
  fs::path path;
  int64_t size = 0;
  double age = 0.0;
};

// Links to folders are not entered, but a link to a file counts with its target's size. If the
// walk itself fails, the total so far is returned.
int64_t folder_size(const fs::path& folder) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which the loop condition tests: one unreadable file is left out of the
    // sum without ending the walk.
    std::error_code file_ec;
    if (it->is_regular_file(file_ec)) {
      const auto size = it->file_size(file_ec);
      if (!file_ec) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

// Reads the folder's own time, which moves when an entry is added, removed or renamed in it, not
// when a file inside is rewritten in place. A time in the future or one that cannot be read gives
// 0, and a positive minimum age then keeps the folder off the list.
double age_of(const fs::path& folder) {
  std::error_code ec;
  const auto modified = fs::last_write_time(folder, ec);
  if (ec) return 0.0;
  return std::max(0.0, std::chrono::duration<double>(fs::file_time_type::clock::now() - modified).count());
}

double epoch_now() {
  return std::chrono::duration<double>(base::env::now().time_since_epoch()).count();
}

}  // namespace

bool _is_owned_scene_cache(const fs::path& folder) {
  // These overloads throw on an error, and the catch turns that into "not ours", so a folder that
  // cannot be examined stays off the list.
  try {
    if (!fs::is_regular_file(folder / ".cache_key")) return false;
    return std::any_of(r::SCENE_GC_MARKERS.begin(), r::SCENE_GC_MARKERS.end(),
                       [&](const std::string& marker) { return fs::exists(folder / marker); });
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

bool _has_active_lease(const std::string& project_id) {
  return server::has_live_lease(project_id, epoch_now());
}

ordered_json build_gc_report(const std::string& project_id, const std::optional<std::string>& profile,
                             double min_age_seconds, const std::optional<int64_t>& max_bytes) {
  const auto project = server::projects::load_project(project_id);
  std::error_code ec;
  fs::path project_dir = server::projects::_project_dir(project_id);
  // If resolving fails, the plain path stays in use. Both folders are resolved because
  // lexically_relative, used for the reported paths, compares text alone and does not follow
  // links.
  if (auto resolved = fs::weakly_canonical(project_dir, ec); !ec) project_dir = resolved;
  fs::path work = r::RenderContext::for_project(project_dir, profile).work_dir();
  if (auto resolved = fs::weakly_canonical(work, ec); !ec) work = resolved;

  std::set<std::string> current;
  for (const auto& scene : project.scenes) current.insert(server::models::scene_id(scene));
  for (const auto& effect : project.effects_tracks) {
    current.insert(effect.id);
    // An effect may own two folders: the id "e1" protects both "e1" and "pip_e1".
    current.insert("pip_" + effect.id);
  }
  const bool active_lease = _has_active_lease(project_id);

  std::vector<Candidate> candidates;
  if (fs::is_directory(work, ec)) {
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // Directory order is unspecified; sorting by name keeps the report steady and also settles the
    // order of equal ages in the stable sort below.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
      std::error_code entry_ec;
      // is_directory follows links, so links have to be ruled out first.
      if (entry.is_symlink(entry_ec) || !entry.is_directory(entry_ec)) continue;
      if (current.count(entry.path().filename().string())) continue;
      if (!_is_owned_scene_cache(entry.path())) continue;
      const fs::path resolved = fs::weakly_canonical(entry.path(), entry_ec);
      if (entry_ec || !base::is_within(work, resolved)) continue;
      const double age = age_of(entry.path());
      if (min_age_seconds != 0.0 && age < min_age_seconds) continue;
      candidates.push_back({resolved, folder_size(entry.path()), age});
    }
  }
  // Oldest first, and a folder that does not fit is passed over while later ones are still tried:
  // with a budget of 100 and sizes 60, 50 and 30, the first and third are kept, 90 in all. Without
  // a budget the list stays in name order.
  if (max_bytes) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.age > b.age; });
    std::vector<Candidate> kept;
    int64_t total = 0;
    for (auto& c : candidates) {
      if (total + c.size > *max_bytes) continue;
      total += c.size;
      kept.push_back(std::move(c));
    }
    candidates = std::move(kept);
  }

  ordered_json listed = ordered_json::array();
  for (const auto& c : candidates)
    listed.push_back(ordered_json{{"path", c.path.lexically_relative(project_dir).generic_string()},
                                  {"size_bytes", c.size},
                                  {"age_seconds", c.age},
                                  {"reason", "orphaned_registry_cache"},
                                  {"blocked", active_lease}});
  return ordered_json{{"version", 1},
                      {"project_id", project_id},
                      {"profile", profile ? ordered_json(*profile) : ordered_json(nullptr)},
                      {"work_dir", work.string()},
                      {"dry_run", true},
                      {"active_lease", active_lease},
                      {"candidates", listed}};
}

}  // namespace marketing
