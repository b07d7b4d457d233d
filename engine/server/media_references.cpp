#include "server/media_references.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "domain/timeline/scene_types.h"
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
  const auto cut = ref.find_last_of("/\\");
  return cut == std::string::npos ? ref : ref.substr(cut + 1);
}

bool is_media_file(const fs::path& path) {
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
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The file a render reads for `reference`.
fs::path reference_file_read(const MediaReference& reference, const fs::path& assets) {
  if (reference.field == "screenshot") return assets / reference.value;
  return media_file(reference.value, assets);
}

}  // namespace

std::string MediaReference::name() const { return list + "[" + std::to_string(index) + "]." + field; }

base::Loc MediaReference::loc() const { return {list, index, field}; }

fs::path own_copy(const fs::path& assets, const std::string& stored_ref) {
  return assets / reference_last_name(stored_ref);
}

fs::path media_file(const std::string& stored_ref, const std::optional<fs::path>& assets) {
  const std::string ref = base::trim(stored_ref);
  if (ref.empty()) return {};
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
    if (!base::trim(value).empty()) out.push_back({list, index, field, value});
  };
  for (std::size_t i = 0; scenes.is_array() && i < scenes.size(); ++i) {
    const json& scene = scenes[i];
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
  json scenes = json::array(), tracks = json::array();
  for (const auto& scene : project.scenes) scenes.push_back(_scene_to_dict(scene));
  for (const auto& track : project.audio_tracks) tracks.push_back(base::dump(track, true));
  return media_references(scenes, tracks);
}

std::optional<Refusal> first_outside_allowed(const std::vector<MediaReference>& references, const fs::path& assets) {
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

std::vector<std::string> keep_own_media(json& payload, const fs::path& assets) {
  std::vector<std::string> warnings;
  if (!payload.is_object()) return warnings;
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
        field = cleaned;
        continue;
      }
    } else {
      // The project's copy of the file, under the name the import gave it.
      auto own = base::safe_join(assets, base::clean_name(reference_last_name(base::trim(reference.value))));
      std::error_code ec;
      if (own && fs::symlink_status(*own, ec).type() == fs::file_type::regular) {
        field = own->string();
        continue;
      }
    }
    field = reference.field == "source" ? json(nullptr) : json("");
    warnings.push_back(reference.name() + " was cleared on import: '" + base::clean_name(reference.value) +
                       "' is not a file of the project's own assets.");
  }
  return warnings;
}

}  // namespace server::media_references
