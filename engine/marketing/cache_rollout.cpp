/*
 * Decides, per family of cache nodes, whether the plan's verdict counts or is only compared in the
 * shadow. A node kind is mapped to its family, the family is looked up in a rollout map, and the
 * disagreement resolver turns the result into an instruction. Callers may pass one map to several
 * calls; without it, a lookup that needs the map reads the settings again.
 */
#include "marketing/cache_rollout.h"

#include <nlohmann/json.hpp>

#include "pellowin_core/settings.h"
#include "server/db.h"

namespace marketing {

using nlohmann::json;

// Returned by reference to one shared constant map; load_rollout copies it before changing
// anything.
const RolloutMap& DEFAULT_ROLLOUT() {
  static const RolloutMap defaults{{"assembly_effects", true},
                                   {"generation", true},
                                   {"long_form_span", false},
                                   {"finalization", false},
                                   {"detailed_ui", true}};
  return defaults;
}

std::optional<std::string> family_for_kind(std::string_view kind) {
  // Built once on first use. Keys and values are views, which is sound because they point at
  // string literals. No kind maps to "long_form_span" or "detailed_ui".
  static const std::map<std::string_view, std::string_view> families = [] {
    std::map<std::string_view, std::string_view> m;
    for (auto k : {"scene", "talking_head", "title_card", "custom_scene", "screen", "media_card", "blank_scene",
                   "outro", "demo", "clip", "auto_black_base", "music", "music_track", "music_batch",
                   "talking_head_batch"})
      m[k] = "generation";
    for (auto k : {"voiceover_audio", "pip", "pip_matte", "lower_third_effect", "composition_effect",
                   "hyperframes_effect", "assembly", "effects_comp"})
      m[k] = "assembly_effects";
    for (auto k : {"caption_master", "post_master", "final_preview", "transcript"}) m[k] = "finalization";
    return m;
  }();
  const auto found = families.find(kind);
  if (found == families.end()) return std::nullopt;
  return std::string(found->second);
}

namespace {

// The truth of a stored JSON value, as a settings author means it.
bool truth(const nlohmann::ordered_json& v) {
  // Numbers are true unless zero, strings and containers unless empty, and null is false. The text
  // of a string is not read, so "0" is true.
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

}  // namespace

RolloutMap load_rollout() {
  RolloutMap rollout = DEFAULT_ROLLOUT();
  nlohmann::ordered_json stored;
  try {
    auto db = server::get_db();
    const auto settings = pellowin_core::load_settings(db);
    // at() throws on a missing key, so settings without this section take the same path to the
    // defaults as a database failure.
    stored = settings.at("render_cache").at("rollout");
  } catch (const std::exception&) {
    return rollout;
  }
  if (!stored.is_object() || stored.empty()) return rollout;
  // Walks the known families rather than the stored keys, so unknown names are ignored. A stored
  // {"finalization": 1} turns that family on and leaves the other four at their defaults.
  for (auto family : CACHE_FAMILIES) {
    const auto found = stored.find(std::string(family));
    if (found != stored.end()) rollout[std::string(family)] = truth(*found);
  }
  return rollout;
}

bool is_authoritative(const std::optional<std::string>& family, const std::optional<RolloutMap>& rollout) {
  // Tested before the map, so a stored true can't enable this family.
  if (!family || *family == NOT_APPLICABLE_FAMILY) return false;
  const RolloutMap map = rollout ? *rollout : load_rollout();
  const auto found = map.find(*family);
  // A family absent from the given map counts as disabled.
  return found != map.end() && found->second;
}

std::string family_status(const std::string& family, const std::optional<RolloutMap>& rollout) {
  if (family == NOT_APPLICABLE_FAMILY) return "not_applicable";
  return is_authoritative(family, rollout) ? "enabled" : "shadow";
}

json resolve_disagreement(const std::string& /*legacy_state*/, const std::string& plan_state,
                          const std::optional<std::string>& family, const std::optional<RolloutMap>& rollout) {
  // These values stand for any plan state but "cached": a rebuild needs no permission, so the
  // rollout is not even read. For a cached node the family decides: under the defaults
  // "generation" gives reuse_v2, and "finalization" gives rebuild_shadow with legacy authority.
  std::string resolution = "rebuild_v2", authority = "v2";
  if (plan_state == "cached") {
    if (is_authoritative(family, rollout)) {
      resolution = "reuse_v2";
    } else {
      resolution = "rebuild_shadow";
      authority = "legacy";
    }
  }
  return json{{"resolution", resolution}, {"authority", authority}, {"safe_for_execution", true}};
}

}  // namespace marketing
