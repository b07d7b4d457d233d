/*
 * Works out the folders used by renders, keeps them in one shared struct and copies block files
 * into the render project. The accessors hand out references into that struct, which is filled at
 * first use and overwritten in place when the environment settles. The refresh reads its target
 * from the same struct, so it follows the folders settled at start-up.
 */
#include "marketing/hyperframes/render_folders.h"

#include <system_error>

#include "base/files.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "pellowin_core/bootstrap_config.h"

namespace marketing::hyperframes {

namespace fs = std::filesystem;

fs::path resolve_hyperframes_dir(const base::env::Lookup& env) {
  // The value is used as given: a relative path stays relative to the working folder.
  if (auto value = env("QUORVANE_HYPERFRAMES_DIR"); value && !value->empty()) return fs::path(*value);
  try {
    if (auto assets = pellowin_core::bootstrap_assets_dir()) return fs::path(*assets) / "hyperframes";
  } catch (const std::exception&) {
    // An unreadable bootstrap database leaves the development default.
  }
  return fs::current_path() / "data" / "hyperframes";
}

fs::path resolve_drafts_dir(const base::env::Lookup& env, const fs::path& project_dir) {
  if (auto value = env("QUORVANE_BLOCKS_DRAFTS_DIR"); value && !value->empty()) return fs::path(*value);
  return project_dir / ".drafts";
}

namespace {
// One settle-time read of both environment-derived folders.
struct Folders {
  fs::path hyperframes, renders, logs, history, posters, render_project, drafts, storyboards;
};
Folders read_folders() {
  // The order matters: the hyperframes folder comes first because the paths below build on it, and
  // the render project must be set before the drafts folder that defaults to a place inside it.
  Folders f;
  f.hyperframes = resolve_hyperframes_dir(base::env::process());
  f.renders = f.hyperframes / "renders";
  f.logs = f.renders / ".logs";
  f.history = f.renders / "history";
  f.posters = f.renders / "posters";
  f.render_project = f.hyperframes / "blocks";
  f.drafts = resolve_drafts_dir(base::env::process(), f.render_project);
  f.storyboards = f.render_project / ".storyboards";
  return f;
}
Folders& folders() {
  // A function-local static is built on the first call, so an accessor also works while other
  // files' globals are still being initialised.
  static Folders value = read_folders();
  return value;
}
// The flag exists for its initialiser, which registers the second read. The assignment keeps the
// struct at its address, so references handed out earlier then show the new paths.
[[maybe_unused]] const bool registered = base::env::at_settle([] { folders() = read_folders(); });
}  // namespace

const fs::path& HYPERFRAMES_DIR() { return folders().hyperframes; }
const fs::path& RENDERS_DIR() { return folders().renders; }
const fs::path& LOGS_DIR() { return folders().logs; }
const fs::path& HISTORY_DIR() { return folders().history; }
const fs::path& POSTERS_DIR() { return folders().posters; }
const fs::path& RENDER_PROJECT_DIR() { return folders().render_project; }
const fs::path& DRAFTS_DIR() { return folders().drafts; }
const fs::path& STORYBOARDS_DIR() { return folders().storyboards; }

fs::path log_path(const std::string& composition_id) { return LOGS_DIR() / (composition_id + ".log"); }

namespace {

// The regular files of `from` (not its folders) copied into `to`.
void refresh_copies(const fs::path& from, const fs::path& to) {
  // Creates missing parents too, and an existing folder is no error, so first and later refreshes
  // take the same path. Files that are gone from `from` keep their copies in `to`.
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    std::error_code ec;
    // With an error code, an entry whose type cannot be read counts as not regular and is skipped
    // instead of throwing.
    if (!entry.is_regular_file(ec)) continue;
    const fs::path copy = to / entry.path().filename();
    if (base::same_content(entry.path(), copy)) continue;
    const auto bytes = base::read_text(entry.path());
    if (!bytes) throw fs::filesystem_error("cannot read", entry.path(), std::make_error_code(std::errc::io_error));
    base::atomic_write(copy, *bytes);
  }
}

}  // namespace

void refresh_render_project() {
  refresh_copies(BLOCKS_DIR(), RENDER_PROJECT_DIR());
  std::error_code ec;
  // The first call skips subfolders, so the pages need their own call. The test comes first
  // because iterating over a missing folder would throw.
  if (fs::is_directory(BLOCKS_DIR() / "compositions", ec))
    refresh_copies(BLOCKS_DIR() / "compositions", RENDER_PROJECT_DIR() / "compositions");
}

}  // namespace marketing::hyperframes
