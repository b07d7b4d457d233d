/*
 * Decodes UTF-8 one sequence at a time and builds validation, UTF-16 counting and white space
 * trimming on that single decoder. The decoder answers 0 for bytes that are not well formed, and
 * its callers each give that a meaning: validation fails, counting takes one replacement character
 * for one byte, trimming stops.
 */
#include "tessarine_paths/text.h"

#include <cstring>
#include <system_error>

namespace shell {
namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t sequence_length(std::string_view s, size_t i, char32_t* out) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t c;
  if (b < 0x80) {
    *out = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, c = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the view is malformed; this also keeps the loop below inside
  // the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E3 81 82 goes 0x3, 0xC1, 0x3042.
    c = (c << 6) | (cb & 0x3F);
  }
  // Lead bytes alone do not rule these out: E0 80 80 gets here with c = 0, an overlong form.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  *out = c;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = sequence_length(s, i, &c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t utf16_length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = sequence_length(s, i, &c);
    // The decoder leaves c unset on failure, so it is set here, and a step of one byte keeps the
    // loop moving.
    if (n == 0) n = 1, c = 0xFFFD;
    units += c >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

std::string trim_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    size_t n = sequence_length(s, begin, &c);
    if (n == 0 || !is_space(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t c;
    size_t n = sequence_length(s, start, &c);
    // The sequence must end exactly at end. For the bytes 20 80 the step back reaches the blank,
    // whose length 1 is not 2, so the stray byte stays.
    if (n != end - start || !is_space(c)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string system_error_text(int err) { return std::generic_category().message(err); }

}  // namespace shell
