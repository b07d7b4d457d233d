/*
 * Classifies code points through ICU's property data and builds trimming and lower-casing on top.
 * fold_name strips first and then folds case, while strip leaves the question of what is blank to
 * is_white_space. Negative values, which U8_NEXT yields for ill-formed bytes, count as neither
 * letters nor blanks, so strip keeps such bytes.
 */
#include "server/timing/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace server::timing::detail {

bool is_letter_or_number(int32_t cp) {
  return cp >= 0 && (U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_white_space(int32_t cp) {
  return cp >= 0 && ((cp >= 0x1C && cp <= 0x1F) || u_isUWhiteSpace(cp));
}

std::string strip(std::string_view text) {
  size_t begin = 0, end = text.size();
  // Walk code points from the front; remember where the last non-blank ends.
  size_t i = 0, last_end = 0;
  bool seen = false;
  while (i < text.size()) {
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), c);
    bool blank = is_white_space(c);
    // begin moves only past leading blanks; in an all-blank text it reaches the end, so the result
    // is empty. For " ab ", begin is 1 and last_end 3.
    if (!seen && blank) begin = static_cast<size_t>(at);
    if (!blank) {
      seen = true;
      last_end = static_cast<size_t>(at);
    }
    i = static_cast<size_t>(at);
  }
  end = seen ? last_end : begin;
  return std::string(text.substr(begin, end - begin));
}

std::string fold_name(std::string_view name) {
  std::string trimmed = strip(name);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(trimmed);
  // The root locale keeps the result independent of the process's language settings.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace server::timing::detail
