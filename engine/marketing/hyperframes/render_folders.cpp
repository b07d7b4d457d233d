#include "marketing/hyperframes/render_folders.h"

#include "marketing/hyperframes/blocks_folder.h"
#include "pellowin_core/bootstrap_config.h"

namespace marketing::hyperframes {

namespace fs = std::filesystem;

fs::path resolve_hyperframes_dir(const base::env::Lookup& env) {
  if (auto value = env("QUORVANE_HYPERFRAMES_DIR"); value && !value->empty()) return fs::path(*value);
  try {
    if (auto assets = pellowin_core::bootstrap_assets_dir()) return fs::path(*assets) / "hyperframes";
  } catch (const std::exception&) {
    // An unreadable bootstrap database leaves the development default.
  }
  return fs::current_path() / "data" / "hyperframes";
}

fs::path resolve_drafts_dir(const base::env::Lookup& env, const fs::path& blocks_dir) {
  if (auto value = env("QUORVANE_BLOCKS_DRAFTS_DIR"); value && !value->empty()) return fs::path(*value);
  return blocks_dir / ".drafts";
}

namespace {
// One settle-time read of both environment-derived folders.
struct Folders {
  fs::path hyperframes, renders, logs, history, posters, drafts, storyboards;
};
Folders read_folders() {
  Folders f;
  f.hyperframes = resolve_hyperframes_dir(base::env::process());
  f.renders = f.hyperframes / "renders";
  f.logs = f.renders / ".logs";
  f.history = f.renders / "history";
  f.posters = f.renders / "posters";
  f.drafts = resolve_drafts_dir(base::env::process(), BLOCKS_DIR());
  f.storyboards = BLOCKS_DIR() / ".storyboards";
  return f;
}
Folders& folders() {
  static Folders value = read_folders();
  return value;
}
[[maybe_unused]] const bool registered = base::env::at_settle([] { folders() = read_folders(); });
}  // namespace

const fs::path& HYPERFRAMES_DIR() { return folders().hyperframes; }
const fs::path& RENDERS_DIR() { return folders().renders; }
const fs::path& LOGS_DIR() { return folders().logs; }
const fs::path& HISTORY_DIR() { return folders().history; }
const fs::path& POSTERS_DIR() { return folders().posters; }
const fs::path& DRAFTS_DIR() { return folders().drafts; }
const fs::path& STORYBOARDS_DIR() { return folders().storyboards; }

fs::path log_path(const std::string& composition_id) { return LOGS_DIR() / (composition_id + ".log"); }

}  // namespace marketing::hyperframes
