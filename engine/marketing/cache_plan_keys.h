#pragma once
// The cache plan's reconstruction of the keys a render would write into the
// claims of the assembled master, the effects composite and the finishing
// chain, from the render model and the artifacts already in the work folder.
// Nothing here writes a file or starts a render. Internal to the cache plan.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// The render profile's resolution; nullopt for no profile or an unknown one.
std::optional<std::string> _profile_resolution(const std::optional<std::string>& profile);

// The assembly key; nullopt without a script or when a scene's segment file
// is missing. Throws what the key inputs throw (a bad music name, ...).
std::optional<std::string> _expected_assembly_key(const MarketingScript* script, const fs::path& project_dir,
                                                  const fs::path& work, const std::optional<std::string>& profile);

// The effects-composite key over `assembly_key` (rebuilt when absent);
// nullopt without a script or an assembly key.
std::optional<std::string> _expected_effects_key(const MarketingScript* script, const fs::path& project_dir,
                                                 const fs::path& work, const std::optional<std::string>& profile,
                                                 const std::optional<std::string>& assembly_key);

// Stage ("caption_master", "post_master", "final_preview", "transcript") →
// key, for the stages it can rebuild; empty without "effects.master.mkv" or
// when a scene segment's duration cannot be probed. Probes every segment
// with ffprobe; its failures propagate.
std::map<std::string, std::string> _exact_finalization_keys(const MarketingScript* script,
                                                            const fs::path& project_dir, const fs::path& work_root);

}  // namespace marketing
