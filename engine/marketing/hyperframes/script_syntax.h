#pragma once
// The syntax probe: each inline script of a page parsed by `node --check`.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace marketing::hyperframes {

// One "inline <script> has invalid syntax: {summary}" per inline script
// (no src attribute, body not blank) that node rejects, in text order.
// Nothing when node is not on PATH; a script whose run cannot start or takes
// longer than `timeout` is skipped. Each script goes through its own
// temporary ".js" file, removed on every path. Never throws.
std::vector<std::string> inline_script_syntax_problems(std::string_view text,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace marketing::hyperframes
