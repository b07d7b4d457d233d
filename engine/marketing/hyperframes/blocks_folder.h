#pragma once
// Where the block catalogue lies and how a block name names its file.
#include <filesystem>
#include <string>
#include <string_view>

namespace marketing::hyperframes {

// The HyperFrames project folder shipped with the engine
// ("marketing/hyperframes/blocks" of its own files): the catalogue lies in its
// "compositions" subfolder; QUORVANE_HYPERFRAMES_BLOCKS_DIR when set and not
// blank. Fixed on first use.
const std::filesystem::path& BLOCKS_DIR();

// `block_name` with ".html" appended unless it already ends so ("title-card"
// -> "title-card.html").
std::string render_block_filename(std::string_view block_name);

// BLOCKS_DIR / "compositions" / the block's file name.
std::filesystem::path catalogue_block_path(std::string_view block_name);

}  // namespace marketing::hyperframes
