#pragma once
// Unicode-aware word helpers for caption text: narration is free text in any
// language, so blanks, letters and upper case follow Unicode, not ASCII.
#include <string>
#include <string_view>
#include <vector>

namespace marketing::captions::text {

// `s` without surrounding Unicode white space.
std::string trim(std::string_view s);
// The runs of non-white-space characters of `s`.
std::vector<std::string> split_words(std::string_view s);
// Upper case by the root locale's rules.
std::string upper(std::string_view s);
// Each code point of `s` as its own UTF-8 text (bad bytes stand alone).
std::vector<std::string> code_points(std::string_view s);
// How many letters and digits `s` holds.
int letters_and_digits(std::string_view s);

}  // namespace marketing::captions::text
