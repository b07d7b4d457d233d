#pragma once
// Router of the API family: HyperFrames drafts (the generation history of a
// composition, its curation, re-checks and the apply of the selected page).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessarine_shared/router.h"

namespace api {

// The problems of one block page; the single revalidation runs the full tier
// (a headless render and the check command per draft).
using DraftProblemTier = std::function<std::vector<std::string>(std::string_view page)>;

// The router with its own prefix "/hyperframes/drafts" and tag "hyperframes";
// create_app mounts it. `full_tier` defaults to the full problem tier.
tessarine_shared::Router hyperframes_drafts_router(DraftProblemTier full_tier = {});

// The draft's stored contractProblems (none: empty), followed by each static
// problem of its html that is not yet among them.
std::vector<std::string> _audited_problems(const nlohmann::ordered_json& draft);

}  // namespace api
