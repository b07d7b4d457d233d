#pragma once
// The rollout gate: per family of cache node kinds, whether the cache plan's
// decision may be taken as authoritative where it finds a reuse the editor's
// older status map did not. Enablement lives in the settings document
// ("render_cache" → "rollout"), so a family is switched by one settings
// write. A hit the plan rejects is always rebuilt, in every family.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace marketing {

// In report order.
inline constexpr std::array<std::string_view, 5> CACHE_FAMILIES = {"assembly_effects", "generation", "long_form_span",
                                                                   "finalization", "detailed_ui"};
// Never authoritative.
inline constexpr std::string_view NOT_APPLICABLE_FAMILY = "long_form_span";

using RolloutMap = std::map<std::string, bool, std::less<>>;
// The shipped enablement and the setting's default.
const RolloutMap& DEFAULT_ROLLOUT();

// The family of a node kind ("scene" → "generation", ...), nullopt for a kind
// in none.
std::optional<std::string> family_for_kind(std::string_view kind);

// DEFAULT_ROLLOUT with each family the stored "rollout" object names set to
// the truth of its value. Any failure reading the settings, or a value that
// is not a non-empty object, gives the defaults.
RolloutMap load_rollout();

// False without a family and for "long_form_span"; else the family's
// enablement (read from the settings when `rollout` is absent).
bool is_authoritative(const std::optional<std::string>& family, const std::optional<RolloutMap>& rollout = {});
// "not_applicable", "enabled" or "shadow".
std::string family_status(const std::string& family, const std::optional<RolloutMap>& rollout = {});

// {"resolution", "authority", "safe_for_execution"}: "rebuild_v2"/"v2" when
// the plan state is not "cached"; "reuse_v2"/"v2" when it is and the family
// is authoritative; else "rebuild_shadow"/"legacy".
nlohmann::json resolve_disagreement(const std::string& legacy_state, const std::string& plan_state,
                                    const std::optional<std::string>& family = {},
                                    const std::optional<RolloutMap>& rollout = {});

}  // namespace marketing
