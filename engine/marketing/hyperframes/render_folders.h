#pragma once
// Where composition renders keep their work: the hyperframes folder with its
// renders, logs, history and posters, and the project folder the command line
// renders in, with its transient drafts, storyboard workspaces and media.
#include <filesystem>
#include <string>

#include "base/env.h"

namespace marketing::hyperframes {

// The pinned version of the HyperFrames command line; part of every render
// input digest, so a new version invalidates reusable renders.
inline constexpr const char* HYPERFRAMES_CLI_VERSION = "0.7.87";

// The hyperframes folder by the rules below, read from `env` now:
// QUORVANE_HYPERFRAMES_DIR when set and not empty, else the bootstrap
// configuration's "assets_dir" / "hyperframes", else "data/hyperframes" under
// the working folder.
std::filesystem::path resolve_hyperframes_dir(const base::env::Lookup& env);
// The drafts folder: QUORVANE_BLOCKS_DRAFTS_DIR when set and not empty, else
// `project_dir` / ".drafts".
std::filesystem::path resolve_drafts_dir(const base::env::Lookup& env, const std::filesystem::path& project_dir);

// The folders, each fixed when start-up settles the environment (or at first
// use before that).
const std::filesystem::path& HYPERFRAMES_DIR();
const std::filesystem::path& RENDERS_DIR();      // HYPERFRAMES_DIR / "renders"
const std::filesystem::path& LOGS_DIR();         // RENDERS_DIR / ".logs"
const std::filesystem::path& HISTORY_DIR();      // RENDERS_DIR / "history"
const std::filesystem::path& POSTERS_DIR();      // RENDERS_DIR / "posters"
// The HyperFrames project folder the command line renders in: "blocks" in
// HYPERFRAMES_DIR, so in the data folder and never among the engine's own
// files. The tool renders only pages inside its project folder, so it holds
// copies of BLOCKS_DIR's project files and catalogue pages beside the
// transient ".drafts", ".storyboards" and ".media".
const std::filesystem::path& RENDER_PROJECT_DIR();
const std::filesystem::path& DRAFTS_DIR();
const std::filesystem::path& STORYBOARDS_DIR();  // RENDER_PROJECT_DIR / ".storyboards"

// Brings the copies in RENDER_PROJECT_DIR up to date with BLOCKS_DIR (its
// top-level files and the pages of "compositions"): each copy whose bytes
// differ is replaced by a rename, so a render reading it meanwhile sees a
// whole file. Throws std::filesystem::filesystem_error.
void refresh_render_project();

// LOGS_DIR / "{composition_id}.log".
std::filesystem::path log_path(const std::string& composition_id);

}  // namespace marketing::hyperframes
