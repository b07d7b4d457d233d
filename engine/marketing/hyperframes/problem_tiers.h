#pragma once
// The static problem tier: the single definition of what is wrong with a page
// judged from its text, shared by every surface that reports problems.
#include <string>
#include <string_view>
#include <vector>

#include "marketing/hyperframes/block_contract.h"

namespace marketing::hyperframes {

// The block contract's problems followed by the contrast check's. Never throws.
std::vector<std::string> static_problems(std::string_view page, const ContractCheckOptions& options = {});

}  // namespace marketing::hyperframes
