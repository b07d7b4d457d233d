/*
 * Splits narration text into sentences with PCRE2. Periods of known abbreviations are first
 * swapped for a placeholder byte, the text is cut at white space that follows '.', '!' or '?', and
 * the periods are then put back in each piece. The compiled patterns are function-local statics,
 * built on first use and shared by later calls.
 */
#include "marketing/timeline/cadence.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string_view>

namespace marketing::timeline {

namespace {

constexpr char kPlaceholder = '\0';  // cannot occur in narration text

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Unicode word boundaries and white space, as the narration editor sees them;
// invalid UTF-8 is matched around rather than refused.
Code compile(const char* pattern, uint32_t extra = 0) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra, &error,
                                   &offset, nullptr);
  return Code(code);
}

const pcre2_code* abbreviations() {
  // The lookahead demands white space after the period, so an "etc." that ends the text is not
  // matched.
  static const Code code = compile(
      "\\b(?:e\\.g|i\\.e|ca|dr|jr|mr|ms|sr|vs|apr|aug|dec|etc|feb|fig|jan|jul|jun|mar|mrs|nov|"
      "oct|sep|vol|prof|approx)\\.(?=\\s)",
      PCRE2_CASELESS);
  return code.get();
}

const pcre2_code* sentence_break() {
  // The lookbehind leaves the punctuation outside the match, so it stays with the sentence before
  // the break.
  static const Code code = compile("(?<=[.!?])\\s+");
  return code.get();
}

const pcre2_code* blank_edges() {
  static const Code code = compile("\\A\\s+|\\s+\\z");
  return code.get();
}

// Calls `on_match(start, end)` for every match of `code` in `s`, in order.
template <typename F>
void for_each_match(const pcre2_code* code, std::string_view s, F&& on_match) {
  MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
  PCRE2_SIZE at = 0;
  while (at <= s.size()) {
    // Passes the whole subject plus an offset, not a substring, so that lookbehinds, \b and \A
    // still see the text before `at`.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), at, 0, md.get(), nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    on_match(ov[0], ov[1]);
    if (ov[1] == ov[0]) {
      if (ov[1] >= s.size()) break;
      at = ov[1] + 1;  // none of our patterns match empty; stay safe anyway
    } else {
      at = ov[1];
    }
  }
}

std::string strip(std::string_view s) {
  size_t begin = 0, end = s.size();
  for_each_match(blank_edges(), s, [&](size_t a, size_t b) {
    if (a == 0) begin = b;
    // For all-blank input one match covers everything: with two spaces, begin and end both become
    // 2 and the result is empty.
    if (b == s.size()) end = std::max(a, begin);
  });
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::vector<std::string> split_sentences(const std::string& text) {
  std::string stripped = strip(text);
  if (stripped.empty()) return {text};

  std::string guarded = text;
  for_each_match(abbreviations(), text, [&](size_t a, size_t b) {
    // Swapping byte for byte keeps the length, so offsets found in `text` stay valid in `guarded`.
    for (size_t i = a; i < b; ++i)
      if (guarded[i] == '.') guarded[i] = kPlaceholder;
  });
  guarded = strip(guarded);

  std::vector<std::string> sentences;
  auto add = [&](std::string_view piece) {
    std::string s(piece);
    for (char& c : s)
      if (c == kPlaceholder) c = '.';
    s = strip(s);
    if (!s.empty()) sentences.push_back(std::move(s));
  };
  size_t from = 0;
  for_each_match(sentence_break(), guarded, [&](size_t a, size_t b) {
    // "Dr. Lee left. He ran." breaks only at [13, 14), giving "Dr. Lee left." here and "He ran."
    // from the final add.
    add(std::string_view(guarded).substr(from, a - from));
    from = b;
  });
  add(std::string_view(guarded).substr(from));
  if (sentences.empty()) return {text};
  return sentences;
}

}  // namespace marketing::timeline
