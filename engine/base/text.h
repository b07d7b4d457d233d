#pragma once
// Small text helpers for configuration values, headers and names.
#include <string>
#include <string_view>

namespace base {

// `s` without surrounding blanks (space, tab, CR, LF, FF, VT).
std::string trim(const std::string& s);
// The same cut as `trim`, as a view into `s` (no copy, for hot line loops).
std::string_view trim_view(std::string_view s);
// True for a non-empty run of the decimal digits 0-9 (no sign, no blanks).
bool is_digits(const std::string& s);
// `s` with the ASCII letters A-Z lowered; other bytes unchanged.
std::string ascii_lower(std::string s);

}  // namespace base
