#pragma once
// A heuristic contrast check of a block page's style declarations against
// the WCAG 2.x AA levels, without rendering.
#include <string>
#include <string_view>
#include <vector>

namespace marketing::hyperframes {

// One "low contrast ({ratio}:1, needs {threshold}:1) between text and
// background in \"{label}\"" per declaration block whose statically readable
// text and background colours fall below 4.5:1 (3:1 for large text). Colours
// it cannot read are not judged. Never throws.
std::vector<std::string> check_hyperframes_block_contrast(std::string_view page);

}  // namespace marketing::hyperframes
