#pragma once
// Small text helpers for configuration values, headers and names.
#include <optional>
#include <string>
#include <string_view>

namespace base {

// `s` without surrounding blanks (space, tab, CR, LF, FF, VT).
std::string trim(const std::string& s);
// The same cut as `trim`, as a view into `s` (no copy, for hot line loops).
std::string_view trim_view(std::string_view s);
// True for a non-empty run of the decimal digits 0-9 (no sign, no blanks).
bool is_digits(const std::string& s);
// The finite number that `s` spells once surrounding blanks are removed
// ("1.5", "-3", "2e-3"); nullopt for empty text, trailing junk, "nan", "inf"
// or a value out of range.
std::optional<double> parse_real(const std::string& s);
// `s` with the ASCII letters A-Z lowered; other bytes unchanged.
std::string ascii_lower(std::string s);

// `bytes` as valid UTF-8: each broken or truncated sequence (its longest
// valid-looking start) becomes one U+FFFD, as Python's decode with
// errors="replace" does; valid text comes back unchanged.
std::string utf8_replace_invalid(std::string_view bytes);

// A name taken from outside (an upload's file name, a name sent beside it)
// as the engine keeps it, under the rule path ids follow: valid UTF-8 (each
// broken sequence one U+FFFD) and no control character. A run of tabs and
// line breaks becomes one blank; every other control character (NUL, ESC,
// DEL, U+0080 to U+009F) goes; surrounding blanks are trimmed.
std::string clean_name(std::string_view text);

// A relative path taken from outside (an archive member's "assets/a.png")
// with each "/"-separated part cleaned as clean_name cleans a name; the
// separators stay, so a part may come out empty.
std::string clean_path_parts(std::string_view relative);

}  // namespace base
