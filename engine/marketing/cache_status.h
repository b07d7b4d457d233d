#pragma once
// The editor's per-card badges: for every scene, effect clip and generated
// track, whether the next normal render would reuse its artifact ("cached")
// or render it again ("stale"), answered with the renderers' own keys and
// without rendering anything. Also the re-roll invalidation, the legacy work
// folder some commands still render into, and loading a project reference.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "marketing/scene_keys.h"
#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// Item id → "cached" / "stale", in the order scenes, effect clips, generated
// tracks, then "__music_bed__" when the project generates a music bed.
using StatusMap = std::vector<std::pair<std::string, std::string>>;

// The status of a "project:<id>" reference, or of a render model (which
// knows no project id). Per-item errors read as "stale" with a
// "[render-cache] status check failed ..." line. Throws when the reference
// cannot be loaded (base::ValueError for a wrong form, server::NotFoundError).
// `resolution` is the render's when a render profile sets one, as the render
// itself overrides the project's.
StatusMap scene_cache_status(const std::variant<std::string, MarketingScript>& project, const fs::path& assets_dir,
                             const fs::path& work_dir, const std::optional<std::string>& resolution = std::nullopt);

// Deletes ".cache_key" and ".audio_cache_key" of one scene (or of every scene
// when `scene_id` is absent) in the project's "work" folder and returns the
// ids treated; an id that is not a scene treats nothing. The artifacts stay.
std::vector<std::string> invalidate_scene_cache(const std::string& project_ref,
                                                const std::optional<std::string>& scene_id = std::nullopt);

// Makes the next render take the effect clip afresh: its scene cache keys,
// its recorded provenance, its "effect_<id>..." files, the effects composite
// and the final preview, and the keys and media of its PIP and voice-over
// folders in the project's shared work folder. Gives the paths deleted,
// after the scene ids whose keys went.
std::vector<std::string> invalidate_effect_cache(const std::string& project_id, const std::string& effect_id);

// The render model of a "project:<id>" reference. Throws base::ValueError
// "Runtime pipeline inputs must be SQL project references (project:<id>)".
MarketingScript _load_marketing_script(const std::string& reference);

// The provenance recorded for (artifact, claim path), or nullopt ("cannot
// tell") when none was recorded or it cannot be read.
std::optional<nlohmann::json> _load_render_provenance(const std::string& project_id, const std::string& artifact_id,
                                                      const std::string& claim_path);

// "Product — Launch!" → "product-launch"; a slug stays as it is.
std::string _slugify(const std::string& name);
// "marketing_work/{slug}" in the application data folder, created.
fs::path _work_dir(const std::string& project_name);

// True when every demo scene's ".cache_key" in `work` (the legacy work
// folder of `project_name` when absent) matches its current demo key.
bool _all_demo_scenes_cached(const std::vector<DemoScene>& scenes, const std::string& project_name,
                             const std::optional<fs::path>& work = std::nullopt,
                             const std::string& accent = DEFAULT_KEY_ACCENT,
                             const std::string& resolution = DEFAULT_DEMO_RESOLUTION);

}  // namespace marketing
