/*
 * Runs the page checks and joins their problem lists in one fixed order, with the two outside
 * tools on their own threads while the static checks use the calling thread.
 */
#include "marketing/hyperframes/problem_tiers.h"

#include <future>

#include "marketing/hyperframes/cli_check.h"
#include "marketing/hyperframes/contrast.h"
#include "marketing/hyperframes/visual_check.h"

namespace marketing::hyperframes {

std::vector<std::string> static_problems(std::string_view page, const ContractCheckOptions& options) {
  std::vector<std::string> problems = validate_hyperframes_block_contract(page, options);
  for (auto& p : check_hyperframes_block_contrast(page)) problems.push_back(std::move(p));
  return problems;
}

std::vector<std::string> full_problems(std::string_view page, const ContractCheckOptions& options) {
  // Both tasks hold a reference to this copy, so it must be declared before the futures: they are
  // destroyed first, and the destructor of a std::async future waits for its task, even when an
  // exception leaves the function early.
  const std::string text(page);
  auto visual = std::async(std::launch::async, [&text] { return run_visual_qa(text); });
  auto cli = std::async(std::launch::async, [&text] { return run_hyperframes_cli_check(text); });
  std::vector<std::string> problems = static_problems(text, options);
  for (auto& p : visual.get()) problems.push_back(std::move(p));
  for (auto& p : cli.get()) problems.push_back(std::move(p));
  return problems;
}

}  // namespace marketing::hyperframes
