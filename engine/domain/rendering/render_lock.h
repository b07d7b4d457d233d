#pragma once
// One render of a project at a time, across processes: every render command
// of a project (the engine's, the batch queue's, one started by hand) holds
// an exclusive lock on a file in the project folder for its whole life. What
// the one holding it finds half written in the project's work folders was
// left by a render that has ended, and may go. A one-scene preview, which
// may run beside a render, takes no lock and keeps to a folder of its own.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace domain::rendering {

namespace fs = std::filesystem;

// Takes the lock of the project in `project_dir` (its ".render.lock"),
// waiting while another render of the project holds it; `on_wait` is called
// once before such a wait. The lock goes with the object, or with the
// process however it ends; the tools a render starts never hold it. Throws
// std::system_error when the lock file cannot be opened or locked.
class ProjectRenderLock {
 public:
  explicit ProjectRenderLock(const fs::path& project_dir, const std::function<void()>& on_wait = {});
  ~ProjectRenderLock();

  // The lock when no other render of the project holds it, else nullptr;
  // never waits. Throws std::system_error as the constructor does.
  static std::unique_ptr<ProjectRenderLock> try_take(const fs::path& project_dir);
  ProjectRenderLock(const ProjectRenderLock&) = delete;
  ProjectRenderLock& operator=(const ProjectRenderLock&) = delete;

 private:
  explicit ProjectRenderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "preview" in `project_dir`: the work folder of one-scene previews.
fs::path preview_work_dir(const fs::path& project_dir);

// Whether `name` is a scratch folder's name as base::TempFolder makes them
// beside an output: "." + the output's stem + ".assemble-" (a join) or
// ".sentences-" (speech said a sentence at a time), then six characters.
bool is_scratch_folder_name(const std::string& name);

// What killed renders left in `folder`: every temporary file
// (remove_stale_temporaries) and every scratch folder with what it holds,
// below it or, when not `recursive`, in it alone; symbolic links are not
// followed. For the holder of the project's lock. The paths removed; errors
// are ignored.
std::vector<fs::path> remove_stale_work(const fs::path& folder, bool recursive = true);

}  // namespace domain::rendering
