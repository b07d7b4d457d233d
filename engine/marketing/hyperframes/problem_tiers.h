#pragma once
// The two problem tiers: the single definition of what is wrong with a page,
// shared by every surface that reports problems.
#include <string>
#include <string_view>
#include <vector>

#include "marketing/hyperframes/block_contract.h"

namespace marketing::hyperframes {

// The block contract's problems followed by the contrast check's. Never throws.
std::vector<std::string> static_problems(std::string_view page, const ContractCheckOptions& options = {});

// The static problems, then the headless visual check's, then the
// HyperFrames check command's. All four checks always run (the two outside
// ones side by side); an outside tool that cannot run reports that as its
// own problem. Never throws; blocks for up to about a minute and a half.
std::vector<std::string> full_problems(std::string_view page, const ContractCheckOptions& options = {});

}  // namespace marketing::hyperframes
