#pragma once
// Code-point helpers shared by the counting and voice-name rules (ICU).
#include <cstdint>
#include <string>
#include <string_view>

namespace server::timing::detail {

// Calls `fn(code_point)` for every code point of `text`; an ill-formed
// sequence is reported as a negative value.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn);

// A letter or a number: general categories L and N.
bool is_letter_or_number(int32_t cp);

// White space as the avatar engine splits words: Unicode White_Space plus
// the four ASCII information separators U+001C..U+001F.
bool is_white_space(int32_t cp);

// `text` without surrounding white space (as is_white_space decides).
std::string strip(std::string_view text);

// `name` without surrounding white space, in Unicode lower case.
std::string fold_name(std::string_view name);

}  // namespace server::timing::detail

#include <unicode/utf8.h>

namespace server::timing::detail {

template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    fn(static_cast<int32_t>(c));
  }
}

}  // namespace server::timing::detail
