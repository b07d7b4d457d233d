/*
 * Finds the fields of a project's scenes and audio tracks that make a render or a capture open a
 * file, then refuses or rewrites them. Two walks over the stored JSON collect MediaReference
 * records, which carry the position as well as the text. On a confined engine the checks turn the
 * first bad record into a Refusal, which refuse_save can throw. The import functions use the same
 * position to edit the payload in place. A project document is first put into its stored form, so
 * it goes through the same walks as raw JSON.
 */
#include "server/media_references.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "domain/timeline/scene_types.h"
#include "marketing/demo/capture_rules.h"
#include "pellowin_core/paths.h"
#include "pellowin_core/settings.h"
#include "server/media.h"
#include "server/scene_codec.h"
#include "server/settings_store.h"

namespace server::media_references {

namespace fs = std::filesystem;
using nlohmann::json;
namespace scene_types = domain::timeline::scene_types;

namespace {

// The last name of a stored reference, whichever separator wrote it:
// references stored on another system may use "\".
std::string reference_last_name(const std::string& ref) {
  // Both separators are searched on every system, because a POSIX path treats "\" as an ordinary
  // character. "C:\clips\a.mp4" gives "a.mp4", and a text that ends in a separator gives "".
  const auto cut = ref.find_last_of("/\\");
  return cut == std::string::npos ? ref : ref.substr(cut + 1);
}

bool is_media_file(const fs::path& path) {
  // With the error code, a missing or unreadable path counts as no file and does not throw.
  // Symbolic links are followed.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The field of a scene of `type` that names its media, or none.
const char* scene_media_field(const std::string& type) {
  if (type == scene_types::MEDIA_CARD || type == scene_types::CLIP_SEGMENT) return "path";
  if (type == scene_types::SCREEN || type == scene_types::STAT_CARD) return "screenshot";
  return nullptr;
}

std::string reference_text_at(const json& item, const char* key) {
  // A missing key, a null or a number all read as "", so callers need no type checks of their own.
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A project's scenes and audio tracks in their stored forms.
std::pair<json, json> stored_lists(const models::ProjectData& project) {
  json scenes = json::array(), tracks = json::array();
  for (const auto& scene : project.scenes) scenes.push_back(_scene_to_dict(scene));
  for (const auto& track : project.audio_tracks) tracks.push_back(base::dump(track, true));
  return {std::move(scenes), std::move(tracks)};
}

// The file a render reads for `reference`.
fs::path reference_file_read(const MediaReference& reference, const fs::path& assets) {
  // An absolute screenshot replaces `assets` in this join, so it is tested at the place it really
  // names.
  if (reference.field == "screenshot") return assets / reference.value;
  return media_file(reference.value, assets);
}

}  // namespace

std::string MediaReference::name() const {
  std::string out = list + "[" + std::to_string(index) + "]";
  // A part with an index of 0 or more is a list position; a negative index marks a key.
  for (const auto& part : within) out += part.index >= 0 ? "[" + std::to_string(part.index) + "]" : "." + part.key;
  return out + "." + field;
}

base::Loc MediaReference::loc() const {
  base::Loc out{list, index};
  out.insert(out.end(), within.begin(), within.end());
  out.push_back(field);
  return out;
}

fs::path own_copy(const fs::path& assets, const std::string& stored_ref) {
  // A reference without a last name gives the folder itself, which media_file then passes over
  // because it is no regular file.
  return assets / reference_last_name(stored_ref);
}

fs::path media_file(const std::string& stored_ref, const std::optional<fs::path>& assets) {
  const std::string ref = base::trim(stored_ref);
  if (ref.empty()) return {};
  // The project's copy comes first, even when the reference is absolute and its file still exists:
  // "/old/a.mp4" reads `assets`/a.mp4 if that is there.
  if (assets) {
    fs::path own = own_copy(*assets, ref);
    if (is_media_file(own)) return own;
  }
  fs::path path(ref);
  return path.is_absolute() ? path : pellowin_core::PROJECT_DIR() / path;
}

std::vector<MediaReference> media_references(const json& scenes, const json& audio_tracks) {
  std::vector<MediaReference> out;
  auto add = [&](const char* list, std::size_t index, const char* field, const json& item) {
    const std::string value = reference_text_at(item, field);
    // Only the blank test trims. The value is kept as stored, so messages quote what the user
    // saved.
    if (!base::trim(value).empty()) out.push_back({list, index, field, value});
  };
  // The array test sits in the loop condition, so a null or an object in place of the list gives
  // no rounds.
  for (std::size_t i = 0; scenes.is_array() && i < scenes.size(); ++i) {
    const json& scene = scenes[i];
    // Skipped items still count in `i`, so an index is the position in the stored list.
    if (!scene.is_object()) continue;
    if (const char* field = scene_media_field(reference_text_at(scene, "type"))) add("scenes", i, field, scene);
  }
  for (std::size_t i = 0; audio_tracks.is_array() && i < audio_tracks.size(); ++i) {
    const json& track = audio_tracks[i];
    if (track.is_object() && reference_text_at(track, "source") != "generated") add("audio_tracks", i, "source", track);
  }
  return out;
}

std::vector<MediaReference> media_references(const models::ProjectData& project) {
  const auto [scenes, tracks] = stored_lists(project);
  return media_references(scenes, tracks);
}

std::optional<Refusal> first_outside_allowed(const std::vector<MediaReference>& references, const fs::path& assets) {
  // The settings are read only when there is something to check.
  if (references.empty()) return std::nullopt;
  const auto settings = current_settings();
  if (!pellowin_core::is_confined(settings)) return std::nullopt;
  const auto roots = media_allowed_roots(settings);
  for (const auto& reference : references) {
    if (pellowin_core::is_within_roots(reference_file_read(reference, assets).string(), roots)) continue;
    std::string allowed;
    for (const auto& root : roots) allowed += (allowed.empty() ? "" : ", ") + root;
    return Refusal{reference, reference.name() + " must name a file inside an allowed asset folder (" + allowed +
                                  "); '" + base::clean_name(reference.value) + "' lies outside them."};
  }
  return std::nullopt;
}

std::vector<MediaReference> local_capture_addresses(const json& scenes) {
  std::vector<MediaReference> out;
  auto add = [&](std::size_t index, const json& item, const char* field, base::Loc within) {
    const std::string value = reference_text_at(item, field);
    if (marketing::demo::names_local_file(value)) out.push_back({"scenes", index, field, value, std::move(within)});
  };
  for (std::size_t i = 0; scenes.is_array() && i < scenes.size(); ++i) {
    const json& scene = scenes[i];
    if (!scene.is_object() || reference_text_at(scene, "type") != scene_types::DEMO) continue;
    add(i, scene, "base_url", {});
    const auto choreography = scene.find("choreography");
    if (choreography == scene.end()) continue;
    // A choreography may be a bare list of steps or an object with "steps". The third step is then
    // located at choreography[2] or choreography.steps[2], which is why `steps_at` changes
    // together with `steps`.
    const json* steps = &*choreography;
    base::Loc steps_at{"choreography"};
    if (choreography->is_object()) {
      add(i, *choreography, "base_url", {"choreography"});
      add(i, *choreography, "path", {"choreography"});
      if (auto auth = choreography->find("auth"); auth != choreography->end() && auth->is_object())
        add(i, *auth, "path", {"choreography", "auth"});
      auto listed = choreography->find("steps");
      // An object without "steps" leaves a null pointer, which the loop condition tests before
      // using it.
      steps = listed != choreography->end() ? &*listed : nullptr;
      steps_at.push_back("steps");
    }
    for (std::size_t n = 0; steps && steps->is_array() && n < steps->size(); ++n) {
      const json& step = (*steps)[n];
      // Only a "navigate" step's path counts as an address; a "path" on another action is ignored.
      if (!step.is_object() || reference_text_at(step, "action") != "navigate") continue;
      // Each step extends its own copy, so `steps_at` stays the common prefix for the next one.
      base::Loc at = steps_at;
      at.push_back(n);
      add(i, step, "path", std::move(at));
    }
  }
  return out;
}

std::optional<Refusal> first_local_capture(const json& scenes) {
  const auto addresses = local_capture_addresses(scenes);
  if (addresses.empty() || !pellowin_core::is_confined(current_settings())) return std::nullopt;
  const auto& address = addresses.front();
  return Refusal{address, address.name() + " must be a web address: a confined engine's capture opens no local file, "
                          "and '" + base::clean_name(address.value) + "' names one."};
}

std::optional<Refusal> first_refused(const json& scenes, const json& audio_tracks, const fs::path& assets) {
  // Media references are checked first, so a project with both faults is refused for its media
  // file.
  if (auto refusal = first_outside_allowed(media_references(scenes, audio_tracks), assets)) return refusal;
  return first_local_capture(scenes);
}

std::optional<Refusal> first_refused(const models::ProjectData& project, const fs::path& assets) {
  const auto [scenes, tracks] = stored_lists(project);
  return first_refused(scenes, tracks, assets);
}

void refuse_save(const Refusal& refusal, const base::Loc& prefix) {
  // With the prefix {"body"}, scenes[2].path is located at ("body", "scenes", 2, "path").
  base::Loc loc = prefix;
  for (const auto& part : refusal.reference.loc()) loc.push_back(part);
  throw base::ValidationError::single("value_error", loc, "Value error, " + refusal.message, refusal.reference.value);
}

std::vector<std::string> clear_local_captures(json& payload) {
  std::vector<std::string> warnings;
  // Without the `contains` test, payload["scenes"] would add a null member to the import.
  if (!payload.is_object() || !payload.contains("scenes")) return warnings;
  // The addresses are collected before the first removal and hold copies. Only object members are
  // erased, so the list positions in the remaining addresses stay right.
  for (const auto& address : local_capture_addresses(payload["scenes"])) {
    json* item = &payload["scenes"][address.index];
    // Follows the path the walk found, so each key and position exists and the lookups add
    // nothing.
    for (const auto& part : address.within)
      item = part.index >= 0 ? &(*item)[static_cast<std::size_t>(part.index)] : &(*item)[part.key];
    item->erase(address.field);
    warnings.push_back(address.name() + " was cleared on import: '" + base::clean_name(address.value) +
                       "' names a local file, which a capture never opens.");
  }
  return warnings;
}

std::vector<std::string> keep_own_media(json& payload, const fs::path& assets) {
  std::vector<std::string> warnings;
  if (!payload.is_object()) return warnings;
  // Stands in for an absent list: a null names no references.
  static const json kNone;
  const auto scenes = payload.find("scenes");
  const auto tracks = payload.find("audio_tracks");
  for (const auto& reference :
       media_references(scenes != payload.end() ? *scenes : kNone, tracks != payload.end() ? *tracks : kNone)) {
    json& field = payload[reference.list][reference.index][reference.field];
    if (reference.field == "screenshot") {
      // A name inside the assets folder, as the import wrote it.
      const std::string cleaned = base::clean_path_parts(reference.value);
      auto inside = base::safe_member_path(assets, cleaned);
      if (inside && base::is_within(assets, *inside)) {
        // The relative name is stored, not the joined path, because a render joins a screenshot to
        // the assets folder itself.
        field = cleaned;
        continue;
      }
    } else {
      // The project's copy of the file, under the name the import gave it.
      auto own = base::safe_join(assets, base::clean_name(reference_last_name(base::trim(reference.value))));
      std::error_code ec;
      // symlink_status does not follow links, so a symbolic link among the assets is not accepted
      // as the project's copy, unlike in media_file.
      if (own && fs::symlink_status(*own, ec).type() == fs::file_type::regular) {
        field = own->string();
        continue;
      }
    }
    // Either empty value reads as blank in media_references, so a cleared field is no longer a
    // reference.
    field = reference.field == "source" ? json(nullptr) : json("");
    // `reference` holds its own copy of the text, so the warning can still quote the value just
    // cleared.
    warnings.push_back(reference.name() + " was cleared on import: '" + base::clean_name(reference.value) +
                       "' is not a file of the project's own assets.");
  }
  return warnings;
}

}  // namespace server::media_references
