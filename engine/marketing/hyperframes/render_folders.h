#pragma once
// Where composition renders keep their work: the hyperframes folder with its
// renders, logs, history and posters, and the transient drafts and storyboard
// workspaces that the command line reads from the blocks folder.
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
// `blocks_dir` / ".drafts".
std::filesystem::path resolve_drafts_dir(const base::env::Lookup& env, const std::filesystem::path& blocks_dir);

// The folders, each fixed when start-up settles the environment (or at first
// use before that).
const std::filesystem::path& HYPERFRAMES_DIR();
const std::filesystem::path& RENDERS_DIR();      // HYPERFRAMES_DIR / "renders"
const std::filesystem::path& LOGS_DIR();         // RENDERS_DIR / ".logs"
const std::filesystem::path& HISTORY_DIR();      // RENDERS_DIR / "history"
const std::filesystem::path& POSTERS_DIR();      // RENDERS_DIR / "posters"
const std::filesystem::path& DRAFTS_DIR();
const std::filesystem::path& STORYBOARDS_DIR();  // BLOCKS_DIR / ".storyboards"

// LOGS_DIR / "{composition_id}.log".
std::filesystem::path log_path(const std::string& composition_id);

}  // namespace marketing::hyperframes
