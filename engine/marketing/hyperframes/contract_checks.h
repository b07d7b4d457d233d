#pragma once
// The contract's heuristic sub-checks on motion and styling (internal to the
// package; block_contract.cpp appends them in this order).
#include <string>
#include <string_view>
#include <vector>

namespace marketing::hyperframes::checks {

// Tweens that animate a reflow property (first list) or use a relative
// "+="/"-=" value (second list), from the executable text.
struct TweenValueProblems {
  std::vector<std::string> reflow;
  std::vector<std::string> relative;
};
TweenValueProblems tween_value_problems(std::string_view executable_text);

// ".to(" and ".fromTo(" calls with absolute positions whose windows overlap
// on one element and property, from the executable text.
std::vector<std::string> overlapping_tween_problems(std::string_view executable_text);

// Colour declarations through var(--name) for a name defined nowhere, from the
// raw page text.
std::vector<std::string> undefined_color_variable_problems(std::string_view raw);

}  // namespace marketing::hyperframes::checks
