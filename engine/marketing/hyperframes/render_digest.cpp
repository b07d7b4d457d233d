/*
 * Reduces the inputs of a render to one hash. A single source text is picked first, then placed
 * with the other inputs in one JSON object, whose canonical text is hashed. The catalogue page is
 * read from disk only when there is neither a draft nor a non-empty storyboard array.
 */
#include "marketing/hyperframes/render_digest.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/hashing.h"
#include "base/json_text.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/render_folders.h"

namespace marketing::hyperframes {

namespace {

std::string read_catalogue_page(const std::string& block_name) {
  auto path = catalogue_block_path(block_name);
  // Binary mode keeps line endings as stored, so the digest follows the bytes of the file on every
  // platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot read catalogue block", path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Null keeps an absent value apart from an empty string, so the two give different digest inputs.
nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string render_input_digest(const std::string& block_name, const nlohmann::json& variables,
                                const std::optional<std::string>& draft_html, const nlohmann::json& storyboard,
                                const std::optional<std::string>& resolution,
                                const std::optional<std::string>& brand_id) {
  std::string source;
  if (draft_html) {
    source = *draft_html;
  } else if (storyboard.is_array() && !storyboard.empty()) {
    source = base::canonical_json(storyboard);
  } else {
    // The page text itself goes into the digest, so editing the catalogue file changes the result
    // though the block name stays the same.
    source = read_catalogue_page(block_name);
  }
  nlohmann::json inputs = {{"block_name", block_name},       {"variables", variables},
                           {"source", source},               {"resolution", text_or_null(resolution)},
                           {"renderer", HYPERFRAMES_CLI_VERSION}, {"brand_id", text_or_null(brand_id)}};
  return base::sha256_hex(base::canonical_json(inputs));
}

}  // namespace marketing::hyperframes
