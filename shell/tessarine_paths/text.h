#pragma once
// Small text rules shared by the shell's folders, secrets and commands.
#include <string>
#include <string_view>

namespace shell {

// `s` without leading and trailing Unicode white space (tab to carriage
// return, blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Invalid UTF-8 bytes are never trimmed.
std::string trim_space(std::string_view s);

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates).
bool valid_utf8(std::string_view s);

// Number of UTF-16 code units `s` (valid UTF-8) takes.
size_t utf16_length(std::string_view s);

// The message of the system error `err` (errno value).
std::string system_error_text(int err);

}  // namespace shell
