#pragma once
// Short-lived input files of a render: a storyboard becomes one root page
// mounting a sub-composition per scene, a draft becomes a page file with the
// animation loader. The command line reads files inside its project folder
// (RENDER_PROJECT_DIR) only.
// Refusals throw base::ValueError with a message meant for the user.
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "marketing/hyperframes/render_preflight.h"

namespace marketing::hyperframes {

// What materialising a storyboard reads outside the page text: saved
// compositions that scenes reference, and the media-asset resolution of a
// scene's variables (identity when empty).
struct MaterializeSources {
  CompositionLookup get_composition;
  std::function<nlohmann::json(const nlohmann::json&)> resolve_media_assets;
};

struct StoryboardWorkspace {
  std::filesystem::path folder;  // STORYBOARDS_DIR / "{composition id}-{32 hex}"
  std::string root_page;         // its "index.html" relative to RENDER_PROJECT_DIR
};

// Writes the workspace of `storyboard` (a list of scene objects). On any
// failure the workspace is removed and the error passed on.
StoryboardWorkspace materialize_storyboard(const std::string& composition_id, const nlohmann::json& storyboard,
                                           const MaterializeSources& sources);

struct DraftInput {
  std::filesystem::path written;   // DRAFTS_DIR / "{composition id}-{32 hex}.html"
  std::filesystem::path rendered;  // `written`, or its copy in RENDER_PROJECT_DIR / ".drafts"
  std::string relative;            // `rendered` relative to RENDER_PROJECT_DIR
};

// Writes `page` (compatibility fixes applied, the loader added when it loads
// no GSAP) as a draft input.
DraftInput materialize_draft(const std::string& composition_id, const std::string& page);

// The page with the fixes older drafts need; unchanged when none applies.
std::string normalize_legacy_draft_lint(const std::string& page);

// The 1080x1920 variant of a page marked data-resolution="landscape", or the
// page unchanged.
std::string _adapt_block_for_portrait(const std::string& page);

// The catalogue file name of a scene's `block_name`. Throws base::ValueError.
std::string _safe_storyboard_name(const nlohmann::json& block_name);

}  // namespace marketing::hyperframes
