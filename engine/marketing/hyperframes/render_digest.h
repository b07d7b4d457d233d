#pragma once
// The render input digest: equal digests mean a finished render still
// matches the composition's inputs and the pinned command line.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace marketing::hyperframes {

// Lower-case SHA-256 hex of the canonical JSON (sorted keys, compact, ASCII)
// of {block_name, variables, source, resolution, renderer, brand_id}. The
// source is `draft_html` whenever given (even empty), else the canonical
// JSON text of a non-empty `storyboard`, else the catalogue page of the
// block; a missing page throws std::filesystem::filesystem_error.
std::string render_input_digest(const std::string& block_name, const nlohmann::json& variables,
                                const std::optional<std::string>& draft_html, const nlohmann::json& storyboard,
                                const std::optional<std::string>& resolution,
                                const std::optional<std::string>& brand_id);

}  // namespace marketing::hyperframes
