#include "marketing/hyperframes/blocks_folder.h"

#include "base/env.h"
#include "pellowin_core/paths.h"

namespace marketing::hyperframes {

const std::filesystem::path& BLOCKS_DIR() {
  // A development build runs from the source tree, whose engine files sit
  // under "engine"; an installed engine keeps them beside its executable.
  static const std::filesystem::path dir = [] {
    // Tests and packagers may point the runtime at another project folder.
    if (auto value = base::env::non_blank("QUORVANE_HYPERFRAMES_BLOCKS_DIR")) return std::filesystem::path(*value);
    const std::filesystem::path& root = pellowin_core::PROJECT_DIR();
    std::filesystem::path source_tree = root / "engine" / "marketing" / "hyperframes" / "blocks";
    std::error_code ec;
    if (std::filesystem::is_directory(root / "engine" / "marketing" / "hyperframes", ec)) return source_tree;
    return root / "marketing" / "hyperframes" / "blocks";
  }();
  return dir;
}

std::string render_block_filename(std::string_view block_name) {
  std::string name(block_name);
  if (!name.ends_with(".html")) name += ".html";
  return name;
}

std::filesystem::path catalogue_block_path(std::string_view block_name) {
  return BLOCKS_DIR() / "compositions" / render_block_filename(block_name);
}

}  // namespace marketing::hyperframes
