#include "domain/timeline/cadence.h"

#include <algorithm>
#include <string_view>

#include "base/regex.h"

namespace domain::timeline {

namespace {

constexpr char kPlaceholder = '\0';  // cannot occur in narration text

// Unicode word boundaries and white space, as the narration editor sees them;
// invalid UTF-8 is matched around rather than refused.
base::RegexFlags narration_flags(bool caseless = false) {
  base::RegexFlags f;
  f.ucp = true;
  f.tolerate_invalid_utf = true;
  f.caseless = caseless;
  return f;
}

const base::Regex& abbreviations() {
  static const base::Regex re(
      "\\b(?:e\\.g|i\\.e|ca|dr|jr|mr|ms|sr|vs|apr|aug|dec|etc|feb|fig|jan|jul|jun|mar|mrs|nov|"
      "oct|sep|vol|prof|approx)\\.(?=\\s)",
      narration_flags(true));
  return re;
}

const base::Regex& sentence_break() {
  static const base::Regex re("(?<=[.!?])\\s+", narration_flags());
  return re;
}

const base::Regex& blank_edges() {
  static const base::Regex re("\\A\\s+|\\s+\\z", narration_flags());
  return re;
}

// Calls `on_match(start, end)` for every match of `re` in `s`, in order.
template <typename F>
void for_each_match(const base::Regex& re, std::string_view s, F&& on_match) {
  for (const auto& m : re.find_all(s)) on_match(m.begin(), m.end());
}

std::string strip(std::string_view s) {
  size_t begin = 0, end = s.size();
  for_each_match(blank_edges(), s, [&](size_t a, size_t b) {
    if (a == 0) begin = b;
    if (b == s.size()) end = std::max(a, begin);
  });
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> split_or_throw(const std::string& text) {
  std::string stripped = strip(text);
  if (stripped.empty()) return {text};

  std::string guarded = text;
  for_each_match(abbreviations(), text, [&](size_t a, size_t b) {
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
    add(std::string_view(guarded).substr(from, a - from));
    from = b;
  });
  add(std::string_view(guarded).substr(from));
  if (sentences.empty()) return {text};
  return sentences;
}

}  // namespace

std::vector<std::string> split_sentences(const std::string& text) {
  try {
    return split_or_throw(text);
  } catch (const base::RegexError&) {
    // Only a text beyond the matcher's limits gets here; speak it whole.
    return {text};
  }
}

}  // namespace domain::timeline
