#pragma once
// After a render, each per-item artifact it left in the work folder (where
// the next render may overwrite it) is copied into the project's take
// history of that item. An artifact byte-identical to the item's newest take
// is a cache hit and adds nothing, so repeated renders add no duplicates
// while a re-rolled item always lands. Each snapshot may be limited to one
// item; the work folder is the one given, else the context's, else "work".
// Failures of loading the project, reading histories or recording takes
// reach the caller.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/rendering/render_context.h"

namespace jobs::render_snapshots {

namespace fs = std::filesystem;
using domain::rendering::RenderContext;

// The artifact templates of the cache kinds "pip" and "composition_effect".
const std::vector<std::string>& _PIP_ARTIFACT_NAMES();
const std::vector<std::string>& _EFFECT_ARTIFACT_NAMES();

// Talking-head PIP clips: the first complete PIP artifact, with the clip
// folder's "audio.wav" and "segment.master.mkv", the voice and the face.
void _snapshot_pip_renders(const std::string& project_id, const fs::path& project_dir,
                           const std::optional<std::string>& effect_id = std::nullopt,
                           const std::optional<fs::path>& work_dir = std::nullopt,
                           const std::optional<RenderContext>& context = std::nullopt);

// Scenes: the folder's complete "segment.mp4" with its master and the
// scene's trims; unchanged bytes with changed trims add a take.
void _snapshot_scene_renders(const std::string& project_id, const fs::path& project_dir,
                             const std::optional<std::string>& scene_id = std::nullopt,
                             const std::optional<fs::path>& work_dir = std::nullopt,
                             const std::optional<RenderContext>& context = std::nullopt);

// Other effect clips: a voice-over's valid "voiceovers/<id>/audio.wav", any
// other clip's first complete effect artifact.
void _snapshot_effect_renders(const std::string& project_id, const fs::path& project_dir,
                              const std::optional<std::string>& effect_id = std::nullopt,
                              const std::optional<fs::path>& work_dir = std::nullopt,
                              const std::optional<RenderContext>& context = std::nullopt);

// Audio tracks (the named ones, else every generated one): the complete
// "music_<id>.wav" with its generation provenance, published into the music
// library under `publish_scope`; a measured length that differs is written
// into the project (also for a duplicate take). A failed publication logs
// "[audio-history] library publish failed for <project>/<track>: <error>" on
// standard output and the loop goes on.
void _snapshot_audio_renders(const std::string& project_id, const fs::path& project_dir,
                             const std::optional<std::vector<std::string>>& track_ids = std::nullopt,
                             const std::string& publish_scope = "project",
                             const std::optional<fs::path>& work_dir = std::nullopt,
                             const std::optional<RenderContext>& context = std::nullopt);

}  // namespace jobs::render_snapshots
