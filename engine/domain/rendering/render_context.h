#pragma once
// Where one render's files live: the project folder, the render profile and
// the work folder that follows from them. Profiles other than the default get
// a folder of their own because demo captures, PIP cards and the composite are
// sized to the profile; talking-head speech and lip-sync are rendered at the
// face video's own size, so every profile shares them in "work".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace domain::rendering {

namespace fs = std::filesystem;

class RenderContext {
 public:
  RenderContext(fs::path project_dir, std::optional<std::string> profile, fs::path work_dir);

  // "work" in the project folder when the profile is absent, empty or the
  // default profile; otherwise "work-" and the profile id. Throws
  // base::ValueError when the profile id cannot be part of a folder name.
  static RenderContext for_project(const fs::path& project_dir,
                                   const std::optional<std::string>& profile = std::nullopt);
  // The context of an existing work folder: its parent is the project folder;
  // "work" has no profile, "work-<id>" the profile <id>, any other name is
  // itself the profile.
  static RenderContext for_work(const fs::path& work_dir);

  const fs::path& project_dir() const { return project_dir_; }
  const std::optional<std::string>& profile() const { return profile_; }
  const fs::path& work_dir() const { return work_dir_; }
  // Always "work" in the project folder, whatever the profile.
  fs::path shared_work_dir() const;

  bool operator==(const RenderContext&) const = default;

 private:
  fs::path project_dir_;
  std::optional<std::string> profile_;
  fs::path work_dir_;
};

// The folders below `project_dir` that renders write into: every work
// folder ("work", "work-<profile>", never through a symbolic link) and
// "renders". Only those that exist.
std::vector<fs::path> render_write_folders(const fs::path& project_dir);

// The shared work folder of the project that owns `work`: the home of
// talking-head speech and lip-sync artifacts; a scene preview's folder
// (preview_work_dir) is its own.
fs::path _shared_talking_head_dir(const fs::path& work);

// The edit-ready companion "<stem>.master.mkv" beside a talking-head segment
// ("segment.mp4" -> "segment.master.mkv") when it exists, else `segment`.
fs::path _talking_head_master(const fs::path& segment);

}  // namespace domain::rendering
