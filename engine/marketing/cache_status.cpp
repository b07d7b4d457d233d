/*
 * Reports for each scene, effect clip and generated music track whether its rendered artifact can
 * still be used, and deletes claims and artifacts to force a rebuild. A status is "cached" when
 * the media is complete and its claim file agrees with a key or provenance computed now; where
 * neither can be computed, presence alone decides. Scenes are judged before effects, because an
 * overlay can inherit staleness from the scene it shows. A failure while judging a scene,
 * voiceover or composition key is printed and reported as stale, so one bad item doesn't stop the
 * report.
 */
#include "marketing/cache_status.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/files.h"
#include "marketing/console.h"
#include "marketing/effect_keys.h"
#include "marketing/effects_composite.h"
#include "marketing/project_loader.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/cache_kinds.h"
#include "domain/rendering/input_signatures.h"
#include "domain/rendering/render_context.h"
#include "pellowin_core/paths.h"
#include "server/compositions_store.h"
#include "server/projects.h"

namespace marketing {

namespace r = domain::rendering;
using nlohmann::json;

namespace {

constexpr std::string_view kProjectPrefix = "project:";

// Indexed by the variant's active alternative, so the names must keep the order of SceneRecord.
// The assertion checks only their number and would miss a swap.
const char* record_type_name(const SceneRecord& scene) {
  static constexpr const char* names[] = {"TalkingHeadScene", "ScreenScene",    "TitleCardScene", "OutroScene",
                                          "DemoScene",        "ClipScene",      "MediaCardScene", "CustomScene",
                                          "BlankScene",       "LowerThirdScene", "ChapterMarker"};
  static_assert(std::size(names) == std::variant_size_v<SceneRecord>);
  return names[scene.index()];
}

std::string failure(const std::exception& e) { return base::short_type_name(e) + ": " + e.what(); }

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The first artifact of `kind` for `id` in `work` that exists, else the
// last template (what the renderers fall back to).
fs::path first_existing(const std::string& kind, const fs::path& work, const std::string& id,
                        std::size_t from = 0, std::size_t count = 2) {
  const auto paths = r::BY_NAME[kind].artifact_paths(work, id);
  for (std::size_t i = from; i < from + count && i < paths.size(); ++i)
    if (present(paths[i])) return paths[i];
  // Clamped to the end of the list: with `from` 2, `count` 2 and four templates this is paths[3],
  // and with three templates paths[2].
  return paths[std::min(from + count, paths.size()) - 1];
}

// Both sides are normalised first, so that differences normalisation removes don't count as a
// change.
bool provenance_equal(const json& a, const json& b) {
  return server::projects::normalize_provenance(a) == server::projects::normalize_provenance(b);
}

std::string scene_status(const SceneRecord& scene, const MarketingScript& script, const fs::path& assets,
                         const fs::path& work, const std::optional<std::string>& project_id) {
  const std::string& id = scene_id(scene);
  const bool talking = std::holds_alternative<TalkingHeadScene>(scene);
  const fs::path folder = (talking ? r::_shared_talking_head_dir(work) : work) / id;
  const fs::path claim = folder / ".cache_key";
  // Presence first: a scene never rendered costs two file-status calls.
  if (!r::is_complete_artifact(folder / "segment.mp4") || !present(claim)) return "stale";
  try {
    // A scene kind with a computable key is settled here. Without a key the code below falls back
    // on provenance, which applies to custom scenes of a stored project; others count as cached
    // because their files are present.
    if (auto key = _compute_cache_key_for_scene(scene, script, assets, work))
      return r::sidecar_key_matches(claim, *key) ? "cached" : "stale";
    const auto* custom = std::get_if<CustomScene>(&scene);
    if (!custom || !project_id) return "cached";
    const auto recorded = _load_render_provenance(*project_id, id, claim.string());
    if (!recorded) return "cached";  // rendered before provenance was recorded: cannot tell
    // Stays empty when the composition is no longer stored, and the provenance is then built
    // without a row.
    std::optional<json> row;
    if (auto stored = server::compositions_store::get_composition(custom->composition)) row = json(*stored);
    return provenance_equal(*recorded, _custom_scene_provenance(*custom, script.output_resolution, row)) ? "cached"
                                                                                                        : "stale";
  } catch (const std::exception& e) {
    _print("[render-cache] status check failed for scene '" + id + "' (" + record_type_name(scene) +
           "): " + failure(e) + " — reporting stale");
    return "stale";
  }
}

std::string voiceover_status(const EffectClip& clip, const MarketingScript& script, const fs::path& work) {
  try {
    const fs::path dir = work / "voiceovers" / clip.id;
    if (!r::is_complete_artifact(dir / "audio.wav")) return "stale";
    // A claim written under either key form is accepted, so audio claimed with the legacy key is
    // not made again.
    const auto [key, legacy] = _voiceover_audio_cache_keys(clip, script.voice);
    const fs::path claim = dir / ".audio_cache_key";
    return r::sidecar_key_matches(claim, key) || r::sidecar_key_matches(claim, legacy) ? "cached" : "stale";
  } catch (const std::exception& e) {
    _print("[render-cache] status check failed for voiceover '" + clip.id + "': " + failure(e) + " — reporting stale");
    return "stale";
  }
}

// Tries the strictest evidence first: the composition key for a raw overlay, then the recorded
// provenance for a card, and last the mere presence of a claim with its complete file. A step that
// can't decide falls through to the next one.
std::string overlay_status(const EffectClip& clip, const MarketingScript& script, const fs::path& work,
                           const std::optional<std::string>& project_id, const StatusMap& so_far) {
  const fs::path pip_claim = r::BY_NAME["pip"].claim_path(work, clip.id);
  const fs::path overlay_claim = r::BY_NAME["composition_effect"].claim_path(work, clip.id);
  const fs::path pip_card = first_existing("pip", work, clip.id);
  // Starts at the third template, so it looks at paths[2] and paths[3] where the card lookup above
  // takes paths[0] and paths[1].
  const fs::path raw_overlay = first_existing("composition_effect", work, clip.id, 2);
  const bool pip_claimed = present(pip_claim), overlay_claimed = present(overlay_claim);
  const bool card_complete = r::is_complete_artifact(pip_card), raw_complete = r::is_complete_artifact(raw_overlay);

  // A card claim takes precedence, so the composition key is compared only without one. If the
  // composition isn't found, no branch returns here and the claimed, complete overlay ends up
  // cached at the bottom.
  if (clip.composition && overlay_claimed && !pip_claimed && raw_complete) {
    try {
      if (auto row = server::compositions_store::get_composition(*clip.composition))
        return r::sidecar_key_matches(overlay_claim, _composition_overlay_key(clip, json(*row))) ? "cached"
                                                                                                      : "stale";
    } catch (const std::exception& e) {
      _print("[render-cache] status check failed for effect '" + clip.id + "' (composition '" + *clip.composition +
             "'): " + failure(e) + " — reporting stale");
      return "stale";
    }
  }
  if (pip_claimed && card_complete && project_id) {
    // An empty result means the provenance gives no verdict, and presence decides below.
    if (auto matches = _pip_provenance_matches(clip, work, script.output_resolution, *project_id)) {
      if (!*matches) return "stale";
      // A card that matches its own record is still stale when its source scene is, since that
      // scene will be rendered again. A source id not found in `so_far` changes nothing.
      if (clip.source_scene_id) {
        for (const auto& [id, state] : so_far)
          if (id == *clip.source_scene_id && state == "stale") return "stale";
      }
      return "cached";
    }
  }
  return (pip_claimed && card_complete) || (overlay_claimed && raw_complete) ? "cached" : "stale";
}

// Deletes `path` when it is a regular file (never through a link) and
// records it.
void remove_file(const fs::path& path, std::vector<std::string>& removed) {
  // symlink_status looks at the link itself, so a link is skipped and its target is untouched.
  // Only a deletion that took place is recorded; errors are dropped.
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec)) && fs::remove(path, ec)) removed.push_back(path.string());
}

}  // namespace

MarketingScript _load_marketing_script(const std::string& reference) {
  if (!reference.starts_with(kProjectPrefix))
    throw base::ValueError("Runtime pipeline inputs must be SQL project references (project:<id>)");
  return load_project_script(reference.substr(kProjectPrefix.size()));
}

std::optional<json> _load_render_provenance(const std::string& project_id, const std::string& artifact_id,
                                            const std::string& claim_path) {
  // Failing to read the record looks the same as having none, and scene_status then reports the
  // scene as cached.
  try {
    return server::projects::load_render_provenance(project_id, artifact_id, claim_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

StatusMap scene_cache_status(const std::variant<std::string, MarketingScript>& project, const fs::path& assets_dir,
                             const fs::path& work_dir, const std::optional<std::string>& resolution) {
  // Done before any key is computed, so this pass doesn't reuse an environment signature kept from
  // an earlier one.
  r::reset_render_env_sig_cache();
  // Set only when the project comes as a reference. For a script passed by value the provenance
  // checks are skipped, and custom scenes without a key and cards are judged by their files.
  std::optional<std::string> project_id;
  MarketingScript script;
  if (const auto* reference = std::get_if<std::string>(&project)) {
    script = _load_marketing_script(*reference);
    project_id = reference->substr(kProjectPrefix.size());
  } else {
    script = std::get<MarketingScript>(project);
  }
  // Must precede the checks, because the script's resolution goes into the provenance they
  // compare.
  if (resolution) script.output_resolution = *resolution;

  StatusMap status;
  for (const auto& scene : script.scenes)
    status.emplace_back(scene_id(scene), scene_status(scene, script, assets_dir, work_dir, project_id));
  // Runs after the scenes, as overlay_status reads their states from `status`.
  for (const auto& clip : script.effects_tracks) {
    const std::string state = clip.kind == "voiceover" ? voiceover_status(clip, script, work_dir)
                                                       : overlay_status(clip, script, work_dir, project_id, status);
    status.emplace_back(clip.id, state);
  }
  for (const auto& track : script.audio_tracks)
    if (track.source == "generated")
      status.emplace_back(track.id, _music_track_status(track, work_dir, script.scenes, script.effects_tracks));
  if (script.generate_music) {
    // The bed is judged by presence alone; its claim is not compared with a key.
    const bool bed = r::is_complete_artifact(work_dir / "generated_music.wav") && present(work_dir / ".music_cache_key");
    status.emplace_back("__music_bed__", bed ? "cached" : "stale");
  }
  return status;
}

// Removes claims and leaves the rendered media in place. The result names the scenes that matched,
// whether or not a claim existed, and is empty when the id belongs to no scene.
std::vector<std::string> invalidate_scene_cache(const std::string& project_ref,
                                                const std::optional<std::string>& scene_id_to_clear) {
  const MarketingScript script = _load_marketing_script(project_ref);
  const std::string project_id = project_ref.substr(kProjectPrefix.size());
  const fs::path work = r::RenderContext::for_project(server::projects::_project_dir(project_id)).work_dir();
  std::vector<std::string> treated;
  for (const auto& scene : script.scenes) {
    const std::string& id = scene_id(scene);
    if (scene_id_to_clear && id != *scene_id_to_clear) continue;
    // A missing claim is no error to this overload, but any other failure throws and leaves the
    // remaining scenes as they were.
    for (const char* claim : {".cache_key", ".audio_cache_key"}) fs::remove(work / id / claim);
    treated.push_back(id);
  }
  return treated;
}

// Works in passes: long dashes become "-", whitespace runs become "-" and other characters are
// dropped, repeated hyphens shrink to one, and the ends are trimmed before lowercasing. "My Demo —
// Cut 2" goes through "My-Demo---Cut-2" to "my-demo-cut-2". A name with nothing usable gives an
// empty string.
std::string _slugify(const std::string& name) {
  std::string text;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // U+2013 and U+2014 are E2 80 93 / E2 80 94 in UTF-8.
    if (name.compare(i, 3, "\xE2\x80\x93") == 0 || name.compare(i, 3, "\xE2\x80\x94") == 0) {
      text += '-';
      // Skips the other two bytes of the dash; the loop's own increment covers the first.
      i += 2;
    } else {
      text += name[i];
    }
  }
  std::string kept;
  bool in_space = false;
  for (unsigned char c : text) {
    if (std::isspace(c)) {
      in_space = true;
      continue;
    }
    // The hyphen is added when the next character arrives, even one that is then dropped, so
    // leading and trailing whitespace leaves none. "a & b" becomes "a--b" here and "a-b" below.
    if (in_space && !kept.empty()) kept += '-';
    in_space = false;
    if (std::isalnum(c) || c == '-' || c == '_') kept += static_cast<char>(c);
  }
  std::string slug;
  for (char c : kept)
    if (c != '-' || slug.empty() || slug.back() != '-') slug += c;
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  std::transform(slug.begin(), slug.end(), slug.begin(), [](unsigned char c) { return std::tolower(c); });
  return slug;
}

fs::path _work_dir(const std::string& project_name) {
  const fs::path work = pellowin_core::APP_DATA_DIR() / "marketing_work" / _slugify(project_name);
  // Asking for the folder also creates it, so callers can write there at once; a failure to create
  // it throws.
  fs::create_directories(work);
  return work;
}

bool _all_demo_scenes_cached(const std::vector<DemoScene>& scenes, const std::string& project_name,
                             const std::optional<fs::path>& work, const std::string& accent,
                             const std::string& resolution) {
  const fs::path folder = work ? *work : _work_dir(project_name);
  // An empty list counts as fully cached. A scene whose key can't be computed counts as not
  // cached, which ends the search.
  return std::all_of(scenes.begin(), scenes.end(), [&](const DemoScene& scene) {
    try {
      return r::cache_key_matches(folder / scene.id, _demo_cache_key(scene, accent, resolution));
    } catch (const std::exception&) {
      return false;
    }
  });
}

std::vector<std::string> invalidate_effect_cache(const std::string& project_id, const std::string& effect_id) {
  const fs::path work = r::RenderContext::for_project(server::projects::_project_dir(project_id)).work_dir();
  // An effect id usually matches no scene and leaves the list empty. Loading the script here also
  // means that a project that fails to load throws before anything is deleted.
  std::vector<std::string> list = invalidate_scene_cache("project:" + project_id, effect_id);
  server::projects::delete_render_provenance(project_id, effect_id);
  const std::string prefix = "effect_" + effect_id;
  std::error_code ec;
  // Paths are collected first and deleted afterwards, because whether a directory iterator notices
  // changes made during the walk is unspecified. If the folder can't be opened, the loop simply
  // has no entries.
  std::vector<fs::path> matches;
  for (const auto& entry : fs::directory_iterator(work, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) matches.push_back(entry.path());
  }
  for (const auto& path : matches) remove_file(path, list);
  // The composite and the preview contain the effect, so they go together with their claims; the
  // assembled master lies upstream and stays.
  for (const char* name : {"effects.master.mkv", ".effects_comp_cache_key", "final.preview.mp4",
                           ".final_preview_cache_key"})
    remove_file(work / name, list);
  // The id becomes part of a path, so nothing is touched unless safe_join yields one and it is a
  // directory. The folder itself and files not named here remain.
  if (auto pip = base::safe_join(work, "pip_" + effect_id); pip && fs::is_directory(*pip, ec))
    for (const char* name : {".cache_key", ".audio_cache_key", "segment.mp4", "audio.wav"})
      remove_file(*pip / name, list);
  // A voiceover has two claimed artifacts, the audio and the transparent carrier, and both pairs
  // are removed.
  if (auto voice = base::safe_join(work / "voiceovers", effect_id); voice && fs::is_directory(*voice, ec))
    for (const char* name : {".audio_cache_key", ".carrier_cache_key", "audio.wav", "transparent.mov"})
      remove_file(*voice / name, list);
  return list;
}

}  // namespace marketing
