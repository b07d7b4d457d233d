#pragma once
// Test hook of the campaigns router: the problem tier its generation jobs
// check candidates with (the full tier, with a browser, unless set).
#include "jobs/campaign/campaign_generate.h"

namespace api::campaigns_testing {

// An empty tier restores the full one.
void set_generation_problem_tier(jobs::campaign::campaign_generate::ProblemTier tier);

}  // namespace api::campaigns_testing
