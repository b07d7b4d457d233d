// Composition overlay keys, PIP provenance and composition media copies.
#include "marketing/effect_keys.h"

#include <nlohmann/json.hpp>

#include <set>

#include "marketing/assets.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/input_signatures.h"
#include "server/db.h"
#include "server/media_assets_store.h"

namespace marketing {

namespace {

using nlohmann::json;

// An absent value becomes null, so the member is still present in the JSON.
template <typename T>
json opt(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Every object of the row that is an image layer naming a library asset:
// layers may sit in the top list or in nested groups.
void collect_image_layers(json& node, std::vector<json*>& out) {
  // The collected pointers lead into the given tree, so it must outlive them. A layer without a
  // library asset, or with an empty id, is passed over, not treated as an error.
  if (node.is_object()) {
    auto type = node.find("type");
    auto asset = node.find("asset_id");
    if (type != node.end() && *type == "image" && asset != node.end() && asset->is_string() &&
        !asset->get<std::string>().empty())
      out.push_back(&node);
    // The search goes on below a layer already collected, so one nested inside it is found as
    // well.
    for (auto& [_, child] : node.items()) collect_image_layers(child, out);
  } else if (node.is_array()) {
    for (auto& child : node) collect_image_layers(child, out);
  }
}

}  // namespace

// The clip's duration replaces one in the row, so the same composition used at two lengths gives
// different props. A row that is not an object counts as empty.
json _composition_effect_props(const EffectClip& clip, const json& composition_row) {
  json props = composition_row.is_object() ? composition_row : json::object();
  props["duration"] = clip.duration;
  // The fraction of a frame is cut off, not rounded: 2.55 seconds gives 76 frames.
  props["durationInFrames"] = static_cast<int64_t>(clip.duration * 30);
  return props;
}

// The clip's trims and offsets go into the key beside the props, and so does the bundle signature,
// so a change in any of them gives different key inputs.
std::string _composition_effect_cache_key(const EffectClip& clip, const json& composition_row) {
  return domain::rendering::_scene_cache_key({{"kind", "composition_effect"},
                                      {"props", _composition_effect_props(clip, composition_row)},
                                      {"trim_in", clip.trim_in},
                                      {"trim_out", clip.trim_out},
                                      {"offset_x", clip.offset_x},
                                      {"offset_y", clip.offset_y},
                                      {"bundle", domain::rendering::_remotion_bundle_sig()}});
}

// Absent settings are recorded as null, so a setting that was unset differs from one that was
// given a value.
json _pip_effect_provenance(const EffectClip& c, const std::optional<std::string>& resolution) {
  json overrides = json::object();
  for (const auto& [aspect, placement] : c.layout_overrides) overrides[aspect] = placement.get();
  json p{{"text", opt(c.text)},
         {"voice", opt(c.voice)},
         {"speed", opt(c.speed)},
         {"face", opt(c.face)},
         {"avatar_profile", opt(c.avatar_profile)},
         {"avatar_mode", c.avatar_mode},
         {"duration", c.duration},
         {"trim_in", c.trim_in},
         {"trim_out", c.trim_out},
         {"offset_x", c.offset_x},
         {"offset_y", c.offset_y},
         {"pip_size", c.pip_size},
         {"pip_background", opt(c.pip_background)},
         {"pip_shape", c.pip_shape},
         {"pip_corner_radius", c.pip_corner_radius},
         {"layout_overrides", overrides},
         {"animation_in", c.animation_in},
         {"animation_out", c.animation_out},
         {"animation_duration", c.animation_duration},
         {"slide_fade_duration", c.slide_fade_duration},
         {"audio_pause_duration", c.audio_pause_duration},
         {"audio_fade_in_duration", c.audio_fade_in_duration},
         {"audio_fade_out_duration", c.audio_fade_out_duration}};
  // These two members are added only where they apply, so a new matte model version changes the
  // record of "keyed" clips and leaves the others as they were.
  if (resolution) p["resolution"] = *resolution;
  if (c.avatar_mode == "keyed") p["matte_model_version"] = MATTE_MODEL_VERSION;
  return p;
}

namespace {

// The row with its library image layers pointed at "media/{id}-{file name}",
// each copy's (source file, name) and the (id, content hash) of each layer;
// nothing is copied. Throws FileNotFoundError for a missing row or file.
struct MediaPlan {
  json props;
  // One entry for each layer, so an asset used by two layers appears twice here and in `assets`.
  std::vector<std::pair<fs::path, std::string>> copies;
  std::vector<MaterializedAsset> assets;
};

MediaPlan plan_composition_media(const json& composition_row) {
  // The plan works on its own copy, so the caller's row keeps its original sources.
  MediaPlan plan{json::parse(composition_row.dump()), {}, {}};
  std::vector<json*> layers;
  collect_image_layers(plan.props, layers);
  // A row without library images returns here, before the database is opened.
  if (layers.empty()) return plan;

  // Repeated ids collapse in the set, and one query fetches all the rows.
  std::set<std::string> ids;
  for (json* layer : layers) ids.insert((*layer)["asset_id"].get<std::string>());
  std::map<std::string, server::media_assets_store::MediaAsset> rows;
  {
    auto db = server::get_db();
    rows = server::media_assets_store::find_media_assets(db, ids);
  }

  for (json* layer : layers) {
    const std::string id = (*layer)["asset_id"].get<std::string>();
    auto row = rows.find(id);
    std::error_code ec;
    // An id that cannot be one file name can never be copied safely.
    bool usable_id = id.find('/') == std::string::npos && id.find('\\') == std::string::npos && id != "." &&
                     id != "..";
    if (row == rows.end() || !usable_id) throw FileNotFoundError("Media library asset not found: " + id);
    fs::path stored(row->second.stored_path);
    // The error code overload turns a failed file check into "not found" instead of a filesystem
    // exception.
    if (stored.empty() || !fs::is_regular_file(stored, ec))
      throw FileNotFoundError("Media library asset not found: " + id);
    // Asset "a1" stored as "logo.png" becomes "a1-logo.png". The id in front keeps two assets with
    // the same file name apart, and taking only the file name drops any folder part.
    std::string name = id + "-" + fs::path(row->second.stored_filename).filename().string();
    (*layer)["src"] = "media/" + name;
    plan.copies.emplace_back(stored, name);
    plan.assets.emplace_back(id, row->second.content_hash);
  }
  return plan;
}

// The props hold only ids and names, so the content hashes are added to change the key when a
// file's content changes under the same name. Without assets the key equals that of the plain row.
std::string key_of(const EffectClip& clip, const MediaPlan& plan) {
  json key_inputs = plan.props;
  if (!plan.assets.empty()) key_inputs["_media_assets"] = plan.assets;
  return _composition_effect_cache_key(clip, key_inputs);
}

}  // namespace

std::pair<json, std::vector<MaterializedAsset>> _materialize_composition_media(const json& composition_row,
                                                                              const fs::path& public_dir) {
  // The whole plan is built before anything is written, so a missing asset throws before a folder
  // or a copy is made.
  MediaPlan plan = plan_composition_media(composition_row);
  if (plan.copies.empty()) return {plan.props, {}};
  const fs::path media = public_dir / "media";
  fs::create_directories(media);
  for (const auto& [stored, name] : plan.copies) {
    const fs::path target = media / name;
    fs::copy_file(stored, target, fs::copy_options::overwrite_existing);
    // The copy takes the source's modification time, which would otherwise be the time of copying
    // and differ on every run.
    fs::last_write_time(target, fs::last_write_time(stored));
  }
  return {plan.props, plan.assets};
}

// Uses the same plan as the copying function but copies nothing, so the key can be had without a
// public folder. A missing asset throws here too.
std::string _composition_overlay_key(const EffectClip& clip, const json& composition_row) {
  return key_of(clip, plan_composition_media(composition_row));
}

}  // namespace marketing
