#include "marketing/hyperframes/problem_tiers.h"

#include "marketing/hyperframes/contrast.h"

namespace marketing::hyperframes {

std::vector<std::string> static_problems(std::string_view page, const ContractCheckOptions& options) {
  std::vector<std::string> problems = validate_hyperframes_block_contract(page, options);
  for (auto& p : check_hyperframes_block_contrast(page)) problems.push_back(std::move(p));
  return problems;
}

}  // namespace marketing::hyperframes
