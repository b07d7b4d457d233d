#pragma once
// Points the blocks and hyperframes folders of this test binary at one fresh
// temporary tree before any test runs: the folders are fixed at first use.
#include <filesystem>

#include "base/env.h"
#include "support/temp_dir.h"

namespace hyperframes_test {

inline const std::filesystem::path& folders_root() {
  static qtest::TempDir root("q-hf-folders-");
  return root.path();
}

inline bool point_folders_at_temp() {
  const auto& root = folders_root();
  std::filesystem::create_directories(root / "blocks" / "compositions");
  base::env::set_process_env("QUORVANE_HYPERFRAMES_BLOCKS_DIR", (root / "blocks").string());
  base::env::set_process_env("QUORVANE_HYPERFRAMES_DIR", (root / "hyperframes").string());
  base::env::set_process_env("QUORVANE_GSAP_CDN_BASE", "http://127.0.0.1:9/cdn");
  return true;
}

[[maybe_unused]] inline const bool folders_pointed = point_folders_at_temp();

}  // namespace hyperframes_test
