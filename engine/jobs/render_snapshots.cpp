/*
 * Keeps what a render left in its work folder by recording it as takes of the project's clips,
 * scenes and audio tracks. Each snapshot settles the folder with resolve_work and returns quietly
 * when there is none, then loads the project once and walks its items. An item is recorded only
 * when the filter admits it, its artifact is complete and the bytes differ from its newest take;
 * scenes also compare their trims. The audio snapshot goes further: it publishes new takes to the
 * music library and, after its loop, writes measured lengths back into the project.
 */
#include "jobs/render_snapshots.h"
#include "jobs/render_snapshots_testing.h"

#include <algorithm>
#include <functional>
#include <map>
#include <iostream>

#include <nlohmann/json.hpp>

#include "domain/rendering/artifact_checks.h"
#include "domain/rendering/artifact_refs.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/cache_kinds.h"
#include "server/media.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "server/take_histories.h"

namespace jobs::render_snapshots {
namespace {

namespace rendering = domain::rendering;
using server::projects::TakeRecord;

// A missing or unreadable folder gives nullopt instead of throwing, which every snapshot takes as
// nothing to record.
std::optional<fs::path> resolve_work(const fs::path& project_dir, const std::optional<fs::path>& work_dir,
                                     const std::optional<RenderContext>& context) {
  fs::path work = work_dir ? *work_dir : context ? context->work_dir() : RenderContext::for_project(project_dir).work_dir();
  std::error_code ec;
  if (!fs::is_directory(work, ec)) return std::nullopt;
  return work;
}

// Relies on the history being ordered newest first. A path that is empty or no string gives
// nullopt, which duplicate() reads as no earlier take, so the artifact gets recorded.
std::optional<fs::path> newest_file(const std::vector<TakeRecord>& history) {
  if (history.empty()) return std::nullopt;
  const auto& path = history.front()["file_path"];
  if (!path.is_string() || path.get<std::string>().empty()) return std::nullopt;
  return fs::path(path.get<std::string>());
}

// The artifact is the item's newest take again.
bool duplicate(const fs::path& artifact, const std::vector<TakeRecord>& history) {
  auto previous = newest_file(history);
  return previous && rendering::artifact_matches_previous(artifact, previous);
}

// For companion files a take can do without: an absent one is handed on as nullopt, not as a path
// that leads nowhere.
std::optional<fs::path> existing(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  return std::nullopt;
}

// Without a filter every id passes.
bool wanted(const std::optional<std::string>& only, const std::string& id) { return !only || *only == id; }

double trim_of(const nlohmann::json& scene, const char* key) {
  const auto it = scene.find(key);
  if (it == scene.end() || !it->is_number()) return 0.0;
  return std::max(0.0, it->get<double>());
}

// Callers pass -1.0 as the fallback: trim_of never returns less than 0, so a take without a stored
// trim can't equal the scene's and a new take is added.
double number_or(const TakeRecord& take, const char* key, double fallback) {
  const auto it = take.find(key);
  return it != take.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

const std::vector<std::string>& _PIP_ARTIFACT_NAMES() {
  return rendering::BY_NAME["pip"].artifact_templates();
}

const std::vector<std::string>& _EFFECT_ARTIFACT_NAMES() {
  return rendering::BY_NAME["composition_effect"].artifact_templates();
}

// Clips of other kinds are skipped here and handled by _snapshot_effect_renders, so a given effect
// id is recorded by one of the two at most.
void _snapshot_pip_renders(const std::string& project_id, const fs::path& project_dir,
                           const std::optional<std::string>& effect_id, const std::optional<fs::path>& work_dir,
                           const std::optional<RenderContext>& context) {
  auto work = resolve_work(project_dir, work_dir, context);
  if (!work) return;
  const auto project = server::projects::load_project(project_id);
  for (const auto& clip : project.effects_tracks) {
    if (clip.kind != "talking_head_pip" || !wanted(effect_id, clip.id)) continue;
    auto artifact = rendering::first_complete_artifact(*work, _PIP_ARTIFACT_NAMES(), clip.id);
    if (!artifact || duplicate(*artifact, server::projects::list_pip_render_history(project_id, clip.id))) continue;
    server::projects::PipTakeFiles files;
    files.audio = existing(*work / clip.id / "audio.wav");
    files.master = existing(*work / clip.id / "segment.master.mkv");
    // The clip's own voice wins; the project's voice stands in when the clip has none.
    files.voice = clip.voice ? clip.voice : project.voice;
    files.face = clip.face;
    server::projects::record_pip_render(project_id, clip.id, *artifact, files);
  }
}

void _snapshot_scene_renders(const std::string& project_id, const fs::path& project_dir,
                             const std::optional<std::string>& scene_id, const std::optional<fs::path>& work_dir,
                             const std::optional<RenderContext>& context) {
  auto work = resolve_work(project_dir, work_dir, context);
  if (!work) return;
  const auto project = server::projects::load_project(project_id);
  for (const auto& scene : project.scenes) {
    const std::string& id = server::models::scene_id(scene);
    // A scene without an id has no folder of its own: joining an empty id would lead to a segment
    // directly in the work folder.
    if (id.empty() || !wanted(scene_id, id)) continue;
    const fs::path segment = *work / id / "segment.mp4";
    if (!rendering::is_complete_artifact(segment)) continue;
    const auto doc = server::models::dump_scene(scene);
    // Example: the newest take has trim_in 0.5 and the scene now has 0.8. Even with identical
    // bytes the comparison below fails, and a take with 0.8 is recorded.
    const double trim_in = trim_of(doc, "trim_in"), trim_out = trim_of(doc, "trim_out");
    const auto history = server::projects::list_scene_render_history(project_id, id);
    // Unchanged bytes under changed trims are a different take of the scene.
    if (duplicate(segment, history) && number_or(history.front(), "trim_in", -1.0) == trim_in &&
        number_or(history.front(), "trim_out", -1.0) == trim_out)
      continue;
    server::projects::record_scene_render(project_id, id, segment, existing(*work / id / "segment.master.mkv"),
                                          "render", std::nullopt, trim_in, trim_out);
  }
}

void _snapshot_effect_renders(const std::string& project_id, const fs::path& project_dir,
                              const std::optional<std::string>& effect_id, const std::optional<fs::path>& work_dir,
                              const std::optional<RenderContext>& context) {
  auto work = resolve_work(project_dir, work_dir, context);
  if (!work) return;
  const auto project = server::projects::load_project(project_id);
  for (const auto& clip : project.effects_tracks) {
    if (clip.kind == "talking_head_pip" || !wanted(effect_id, clip.id)) continue;
    std::optional<fs::path> artifact;
    // A voice-over leaves only sound, so its file is judged by the audio check instead of the
    // artifact templates.
    if (clip.kind == "voiceover") {
      const fs::path wav = *work / "voiceovers" / clip.id / "audio.wav";
      if (rendering::validate_audio_artifact(wav).first) artifact = wav;
    } else {
      artifact = rendering::first_complete_artifact(*work, _EFFECT_ARTIFACT_NAMES(), clip.id);
    }
    if (!artifact || duplicate(*artifact, server::projects::list_effect_render_history(project_id, clip.id))) continue;
    server::projects::record_effect_render(project_id, clip.id, *artifact);
  }
}

namespace {
// Held inside a function, so the hook is constructed at its first use, whichever code asks first.
// It starts empty, and the snapshot calls it only when set.
std::function<void()>& audio_before_write() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

namespace testing {
void set_audio_snapshot_before_write(std::function<void()> hook) { audio_before_write() = std::move(hook); }
}  // namespace testing

void _snapshot_audio_renders(const std::string& project_id, const fs::path& project_dir,
                             const std::optional<std::vector<std::string>>& track_ids,
                             const std::string& publish_scope, const std::optional<fs::path>& work_dir,
                             const std::optional<RenderContext>& context) {
  auto work = resolve_work(project_dir, work_dir, context);
  if (!work) return;
  const auto project = server::projects::load_project(project_id);
  auto tracks = project.audio_tracks;
  std::map<std::string, double> lengths;  // track id → measured length that differs
  for (auto& track : tracks) {
    const bool named = track_ids && std::find(track_ids->begin(), track_ids->end(), track.id) != track_ids->end();
    // A list of ids replaces the source test: a named track is taken even when it isn't generated,
    // and an empty list takes none.
    if (track_ids ? !named : track.source != "generated") continue;
    const fs::path wav = *work / ("music_" + track.id + ".wav");
    if (!rendering::is_complete_artifact(wav)) continue;
    // The length is written even for a duplicate take: the file is what plays.
    if (auto seconds = server::probe_duration(wav); seconds && track.source_duration != seconds)
      lengths[track.id] = *seconds;
    // Must stay after the measuring above: skipping a duplicate earlier would lose its length
    // correction.
    if (duplicate(wav, server::projects::list_audio_render_history(project_id, track.id))) continue;
    auto provenance = server::projects::take_generated_audio_provenance(project_id, track.id, wav.string());
    server::projects::record_audio_render(project_id, track.id, wav, "render", std::nullopt, std::nullopt, provenance);
    // The take is in the history before publication is tried, so a failure here costs only the
    // library entry and the remaining tracks still get their turn.
    try {
      std::optional<int64_t> seed;
      // The seed is passed on only when it is a whole number; anything else leaves it unset.
      if (provenance.is_object() && provenance.contains("seed") && provenance["seed"].is_number_integer())
        seed = provenance["seed"].get<int64_t>();
      server::music::publish_project_audio_render(project_id, track.id, wav, track.mood, seed, "project-render",
                                                  publish_scope);
    } catch (const std::exception& e) {
      std::cout << "[audio-history] library publish failed for " << project_id << "/" << track.id << ": "
                << e.what() << std::endl;
    }
  }
  // When every stored length already agrees, the project isn't written at all.
  if (lengths.empty()) return;
  if (audio_before_write()) audio_before_write()();
  // Laid onto the tracks as stored now: an edit saved while the takes were
  // made (a new mood, a moved track) stays.
  server::projects::update_project(project_id, [&](const server::models::ProjectData& stored) {
    server::models::UpdateProjectRequest update;
    // Starts from the stored tracks and matches by id, so a track deleted meanwhile isn't brought
    // back by its measured length, and one added meanwhile is kept unchanged.
    update.audio_tracks = stored.audio_tracks;
    for (auto& track : *update.audio_tracks)
      if (auto it = lengths.find(track.id); it != lengths.end()) track.source_duration = it->second;
    return update;
  });
}

}  // namespace jobs::render_snapshots
