/*
 * Maps a project folder and profile to a work folder and back, and finds the folders that renders
 * write into. for_project builds the path from the profile, while for_work reads the profile from
 * the folder's name; the talking-head lookup goes through for_work to reach the project's shared
 * folder.
 */
#include "domain/rendering/render_context.h"

#include "domain/rendering/file_names.h"
#include "domain/rendering/render_lock.h"
#include "server/models/render_profiles.h"

namespace domain::rendering {
namespace {

constexpr const char* kSharedWork = "work";
// The hyphen belongs to the prefix, so neither "work" nor "workshop" matches it.
constexpr std::string_view kProfilePrefix = "work-";

// "a/b/work/" names the folder "work" as well as "a/b/work" does.
fs::path without_trailing_separator(const fs::path& p) {
  return p.has_filename() || !p.has_parent_path() ? p : p.parent_path();
}

}  // namespace

RenderContext::RenderContext(fs::path project_dir, std::optional<std::string> profile,
                             fs::path work_dir)
    : project_dir_(std::move(project_dir)),
      profile_(std::move(profile)),
      work_dir_(std::move(work_dir)) {}

RenderContext RenderContext::for_project(const fs::path& project_dir,
                                         const std::optional<std::string>& profile) {
  // The profile is stored as given, so a context built with the default profile's name differs
  // from the one for_work makes of the same folder, which has none.
  if (!profile || profile->empty() || *profile == server::models::DEFAULT_RENDER_PROFILE) {
    return RenderContext(project_dir, profile, project_dir / kSharedWork);
  }
  // The profile id comes from a request; it must name one folder in the project.
  const std::string folder = usable_file_name(std::string(kProfilePrefix) + *profile);
  return RenderContext(project_dir, profile, project_dir / folder);
}

RenderContext RenderContext::for_work(const fs::path& work_dir) {
  // With a trailing separator left on, filename() would be empty and parent_path() would be the
  // work folder itself.
  const fs::path work = without_trailing_separator(work_dir);
  const std::string name = work.filename().string();
  std::optional<std::string> profile;
  if (name != kSharedWork) {
    profile = name.starts_with(kProfilePrefix) ? name.substr(kProfilePrefix.size()) : name;
  }
  return RenderContext(work.parent_path(), profile, work_dir);
}

fs::path RenderContext::shared_work_dir() const { return project_dir_ / kSharedWork; }

std::vector<fs::path> render_write_folders(const fs::path& project_dir) {
  std::vector<fs::path> folders;
  std::error_code ec;
  // A missing or unreadable folder sets `ec` and gives an end iterator, so the result is empty.
  for (const auto& entry : fs::directory_iterator(project_dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code e2;
    // is_directory follows links, so a link to a folder needs the second test to be left out.
    if (!entry.is_directory(e2) || entry.is_symlink(e2)) continue;
    if (name == kSharedWork || name == "renders" || name.starts_with(kProfilePrefix)) folders.push_back(entry.path());
  }
  return folders;
}

fs::path _shared_talking_head_dir(const fs::path& work) {
  const RenderContext context = RenderContext::for_work(work);
  // A scene preview may run beside a render of the project: its heads stay
  // in its own folder.
  if (without_trailing_separator(work) == preview_work_dir(context.project_dir())) return work;
  return context.shared_work_dir();
}

fs::path _talking_head_master(const fs::path& segment) {
  fs::path master = segment.parent_path() / (segment.stem().string() + ".master.mkv");
  std::error_code ec;
  // An error during the check counts as no master.
  return fs::exists(master, ec) ? master : segment;
}

}  // namespace domain::rendering
