#pragma once
// Take histories: every scene, effect clip, PIP clip and generated audio
// track keeps the takes its renders produced, copied out of the work folder
// (which the next render overwrites) into "history/<kind>/<owner>" of the
// project folder, one row each. The operations take plain ids and paths and
// never check that the project or its owner exists; records are ordered
// objects with the fields in the order the routes show them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::projects {

namespace fs = std::filesystem;
using TakeRecord = nlohmann::ordered_json;

inline constexpr const char* HISTORY_DIRNAME = "history";
inline constexpr const char* LEGACY_AUDIO_HISTORY_DIRNAME = "audio-history";
inline constexpr int SCENE_HISTORY_CAP = 25;
inline constexpr int EFFECT_HISTORY_CAP = 25;
inline constexpr int PIP_HISTORY_CAP = 25;
inline constexpr int AUDIO_HISTORY_CAP = 50;

// The owner's folder name: runs of characters other than ASCII letters,
// digits, "_", "." and "-" become one "_"; the first 80 characters; "", "."
// and ".." become "_".
std::string history_owner_name(const std::string& owner_id);
// "<project>/history/<kind>/<owner name>" (not created).
fs::path history_owner_dir(const std::string& project_id, const std::string& kind,
                           const std::string& owner_id);

// ---- Scene takes ----
std::optional<TakeRecord> record_scene_render(const std::string& project_id, const std::string& scene_id,
                                              const fs::path& artifact,
                                              const std::optional<fs::path>& master = std::nullopt,
                                              const std::string& source = "render",
                                              const std::optional<std::string>& render_id = std::nullopt,
                                              double trim_in = 0.0, double trim_out = 0.0);
std::vector<TakeRecord> list_scene_render_history(const std::string& project_id, const std::string& scene_id);
std::optional<TakeRecord> get_scene_render(const std::string& project_id, const std::string& scene_id,
                                           const std::string& entry_id);
std::optional<TakeRecord> set_scene_render_label(const std::string& project_id, const std::string& scene_id,
                                                 const std::string& entry_id,
                                                 const std::optional<std::string>& label);
void delete_scene_render(const std::string& project_id, const std::string& scene_id, const std::string& entry_id);

// ---- Effect takes ----
std::optional<TakeRecord> record_effect_render(const std::string& project_id, const std::string& effect_id,
                                               const fs::path& artifact, const std::string& source = "render",
                                               const std::optional<std::string>& render_id = std::nullopt);
std::vector<TakeRecord> list_effect_render_history(const std::string& project_id, const std::string& effect_id);
std::optional<TakeRecord> get_effect_render(const std::string& project_id, const std::string& effect_id,
                                            const std::string& entry_id);
std::optional<TakeRecord> set_effect_render_label(const std::string& project_id, const std::string& effect_id,
                                                  const std::string& entry_id,
                                                  const std::optional<std::string>& label);
void delete_effect_render(const std::string& project_id, const std::string& effect_id, const std::string& entry_id);

// ---- PIP takes ----
struct PipTakeFiles {
  std::optional<fs::path> audio;
  std::optional<fs::path> master;
  std::string source = "render";
  std::optional<std::string> render_id;
  std::optional<std::string> voice;
  std::optional<std::string> face;
};
std::optional<TakeRecord> record_pip_render(const std::string& project_id, const std::string& effect_id,
                                            const fs::path& artifact, const PipTakeFiles& files = {});
std::vector<TakeRecord> list_pip_render_history(const std::string& project_id, const std::string& effect_id);
std::optional<TakeRecord> get_pip_render(const std::string& project_id, const std::string& effect_id,
                                         const std::string& entry_id);
std::optional<TakeRecord> set_pip_render_label(const std::string& project_id, const std::string& effect_id,
                                               const std::string& entry_id, const std::optional<std::string>& label);
void delete_pip_render(const std::string& project_id, const std::string& effect_id, const std::string& entry_id);
// Makes the take the clip's current PIP artifact in the shared work folder
// and the only active take; nothing when the take is unknown or its video gone.
std::optional<TakeRecord> restore_pip_render(const std::string& project_id, const std::string& effect_id,
                                             const std::string& entry_id);

// ---- Audio takes ----
std::optional<TakeRecord> record_audio_render(const std::string& project_id, const std::string& track_id,
                                              const fs::path& wav, const std::string& source = "render",
                                              const std::optional<std::string>& render_id = std::nullopt,
                                              std::optional<double> duration_sec = std::nullopt,
                                              const nlohmann::json& provenance = nlohmann::json::object());
std::vector<TakeRecord> list_audio_render_history(const std::string& project_id, const std::string& track_id);
void delete_audio_render(const std::string& project_id, const std::string& track_id, const std::string& entry_id);

// ---- Provenance hand-over from the pipeline to the finalisation ----
void record_generated_audio_provenance(const std::string& project_id, const std::string& track_id,
                                       const std::string& artifact_path, const nlohmann::json& provenance);
// The provenance left for exactly this artifact path (row consumed), else {}.
nlohmann::json take_generated_audio_provenance(const std::string& project_id, const std::string& track_id,
                                               const std::string& artifact_path);
// Attaches provenance to the one older take whose file equals the artifact
// byte for byte and has none yet; returns its entry id.
std::optional<std::string> backfill_audio_render_provenance(const std::string& project_id,
                                                            const std::string& track_id,
                                                            const fs::path& artifact,
                                                            const nlohmann::json& provenance);

}  // namespace server::projects
