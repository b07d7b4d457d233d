/*
 * Unicode-aware helpers for UTF-8 text, built on ICU. Except for upper-casing, they share one walk
 * over the code points that reports byte offsets, so results are cut from the original bytes and
 * malformed input passes through unchanged. Upper-casing converts the whole string to UTF-16 and
 * back instead.
 */
#include "marketing/captions/unicode_words.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/locid.h>

namespace marketing::captions::text {
namespace {

// Calls `fn(code point, begin, end)` for each code point; a bad byte is
// handed over as U+FFFD covering that byte.
template <typename Fn>
void each_code_point(std::string_view s, Fn&& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT yields a negative value for ill-formed input but still advances i, so the loop ends.
    if (c < 0) c = 0xFFFD;
    fn(c, static_cast<size_t>(begin), static_cast<size_t>(i));
  }
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

}  // namespace

std::string trim(std::string_view s) {
  // first == s.size() means no visible character yet, as no code point begins there. For " hi "
  // the walk ends with first 1 and last 3.
  size_t first = s.size(), last = 0;
  each_code_point(s, [&](UChar32 c, size_t b, size_t e) {
    if (is_space(c)) return;
    if (first == s.size()) first = b;
    last = e;
  });
  if (first == s.size()) return {};
  return std::string(s.substr(first, last - first));
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  each_code_point(s, [&](UChar32 c, size_t b, size_t e) {
    if (is_space(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      current.clear();
    } else {
      current.append(s.substr(b, e - b));
    }
  });
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's settings; the text may grow, as
  // "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> code_points(std::string_view s) {
  std::vector<std::string> out;
  each_code_point(s, [&](UChar32, size_t b, size_t e) { out.emplace_back(s.substr(b, e - b)); });
  return out;
}

int letters_and_digits(std::string_view s) {
  int n = 0;
  each_code_point(s, [&](UChar32 c, size_t, size_t) {
    // Punctuation and combining marks don't count: "it's" gives 3.
    if (u_isalpha(c) || u_isdigit(c)) ++n;
  });
  return n;
}

}  // namespace marketing::captions::text
