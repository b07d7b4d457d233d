#pragma once
// The read-only cache plan of one stored project and render profile: which
// render nodes (scenes, effect clips, audio tracks, the assembled master, the
// effects composite, the finishing chain and the transcript) a render could
// reuse and why the others would be built again, with timings of its own
// validation and a shadow comparison against the editor's status map.
// Building it never renders, writes a file or a row, or starts a render.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "marketing/cache_rollout.h"
#include "marketing/cache_status.h"

namespace marketing {

// The plan document ("version", "project_id", "profile", "exact",
// "work_dir", "input_fingerprint", "metrics", "shadow", "nodes"). `exact`
// judges the finishing claims against keys rebuilt with ffprobe. Throws
// server::NotFoundError for an unknown project; other failures of the status
// map, and in exact mode of the finishing keys, propagate.
nlohmann::ordered_json build_cache_plan(const std::string& project_id,
                                        const std::optional<std::string>& profile = std::nullopt, bool exact = false);

// The shadow report of `status` against the plan's `nodes`: one disagreement
// per status id whose node has another state. `rollout` is read from the
// settings when absent.
nlohmann::ordered_json compare_legacy_cache_states(const StatusMap& status, const nlohmann::ordered_json& nodes,
                                                   const std::optional<RolloutMap>& rollout = std::nullopt);

// resolve_disagreement with the rollout read from the settings.
nlohmann::json resolve_shadow_disagreement(const std::string& legacy_state, const std::string& plan_state,
                                           const std::optional<std::string>& family = std::nullopt);

}  // namespace marketing
