/*
 * Finds tags, attributes, timeline registrations and style declarations in page text by plain
 * searching, without building a document tree. Most functions take a view of the page and return
 * positions or views into that same text, so the text has to outlive the results. The tag
 * functions build on each other: start_tags finds opening tags, elements pairs them with closing
 * ones, and attribute reads a value out of a tag. Pattern searches go through search, which treats
 * an error of the regex engine as no match.
 */
#include "marketing/hyperframes/page_scan.h"

#include <unicode/utf8.h>

#include <cctype>
#include <cstdio>

#include "base/numbers.h"
#include "base/text.h"

namespace marketing::hyperframes::scan {

namespace {

// The cast matters: passing a negative char to the character functions of the C library is
// undefined, and bytes of non-ASCII text can be negative.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

// Removes every `open` ... `close` span; an unterminated one stays.
std::string strip_spans(std::string_view text, std::string_view open, std::string_view close) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find(open, at);
    if (start == std::string_view::npos) break;
    size_t stop = text.find(close, start + open.size());
    if (stop == std::string_view::npos) break;
    out.append(text.substr(at, start - at));
    at = stop + close.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

base::Regex compile(std::string_view pattern, bool caseless) {
  base::RegexFlags flags;
  flags.caseless = caseless;
  return base::Regex(pattern, flags);
}

Utf8Text::Utf8Text(std::string_view text) : view_(text) {
  // Valid text needs no copy; otherwise a repaired one is built in which each ill-formed sequence
  // becomes the replacement character U+FFFD. Offsets in that copy can differ from those in the
  // original.
  if (base::is_valid_utf8(text)) return;
  std::string copy;
  copy.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t at = 0;
  while (at < length) {
    int32_t start = at;
    UChar32 c;
    // Moves `at` past one character and sets `c` negative if the bytes are ill-formed, so `start`
    // to `at` is the piece to copy or replace.
    U8_NEXT(s, at, length, c);
    if (c < 0)
      copy += "\xEF\xBF\xBD";
    else
      copy.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
  }
  copy_ = std::move(copy);
}

// A caller cannot tell a failed search from one without a match, and find_all therefore returns
// what it had found up to the error.
std::optional<base::RegexMatch> search(const base::Regex& re, std::string_view text, size_t from) {
  try {
    return re.search_valid(text, from);
  } catch (const base::RegexError&) {
    return std::nullopt;
  }
}

std::vector<base::RegexMatch> find_all(const base::Regex& re, std::string_view text) {
  std::vector<base::RegexMatch> out;
  size_t at = 0;
  while (at <= text.size()) {
    auto m = search(re, text, at);
    if (!m) break;
    // After an empty match the search has to step on by a whole character, or it would find the
    // same place again or resume in the middle of a sequence.
    at = m->end() > m->begin() ? m->end() : m->end() + base::utf8_step(text, m->end());
    out.push_back(std::move(*m));
  }
  return out;
}

// Returns an empty view for a group that took no part; took_part tells that apart from a group
// that matched nothing.
std::string_view group(std::string_view text, const base::RegexMatch& m, int n) {
  if (!took_part(m, n)) return {};
  const auto& g = *m.groups[static_cast<size_t>(n)];
  return text.substr(g.first, g.second - g.first);
}

bool took_part(const base::RegexMatch& m, int n) {
  return n >= 0 && static_cast<size_t>(n) < m.groups.size() && m.groups[static_cast<size_t>(n)].has_value();
}

size_t find_caseless(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  char first_lower = lower(needle[0]);
  char first_upper = static_cast<char>(std::toupper(static_cast<unsigned char>(needle[0])));
  // Adding the needle's length, instead of subtracting it from the text's, keeps the unsigned
  // arithmetic from wrapping when the needle is longer than the text.
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (text[i] != first_lower && text[i] != first_upper) continue;
    size_t k = 1;
    while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_blank(std::string_view text) {
  for (char c : text)
    if (!is_space(c)) return false;
  return true;
}

size_t advance_code_points(std::string_view text, size_t from, size_t count) {
  size_t at = from;
  for (size_t i = 0; i < count && at < text.size(); ++i) at += base::utf8_step(text, at);
  // Stops at the end of the text when fewer characters are left, so the result can be used as an
  // offset.
  return at < text.size() ? at : text.size();
}

std::string two_decimals(double value) {
  // The largest double has 309 digits before the point; with sign, point, two decimals and the
  // closing zero that makes 314 characters.
  char text[400];  // room for the largest double written in full
  std::snprintf(text, sizeof text, "%.2f", base::round_half_even(value, 2));
  return text;
}

std::string executable_text(std::string_view page) {
  return strip_spans(strip_spans(page, "<!--", "-->"), "/*", "*/");
}

std::vector<Span> start_tags(std::string_view text, std::string_view name, bool caseless) {
  std::vector<Span> tags;
  std::string open = "<" + std::string(name);
  size_t at = 0;
  while (true) {
    size_t start = caseless ? find_caseless(text, open, at) : text.find(open, at);
    if (start == std::string_view::npos) break;
    size_t after = start + open.size();
    // The name has to end here, so a search for "div" skips "<divider>".
    if (after < text.size() && !is_space(text[after]) && text[after] != '>' && text[after] != '/') {
      at = after;
      continue;
    }
    size_t close = text.find('>', after);
    // With no ">" left, no later tag can be complete either.
    if (close == std::string_view::npos) break;
    tags.push_back({start, close + 1});
    at = close + 1;
  }
  return tags;
}

std::vector<Element> elements(std::string_view text, std::string_view name, bool caseless) {
  std::vector<Element> out;
  std::string closing = "</" + std::string(name);
  size_t resume = 0;
  for (const Span& tag : start_tags(text, name, caseless)) {
    // An opening tag inside the body just recorded is text, such as "<script" in a script's
    // string, and does not start an element.
    if (tag.begin < resume) continue;  // inside the previous element's body
    size_t stop = caseless ? find_caseless(text, closing, tag.end) : text.find(closing, tag.end);
    // If no closing tag follows this one, none follows the later ones, so the search can end.
    if (stop == std::string_view::npos) break;
    size_t end_close = text.find('>', stop);
    size_t end = end_close == std::string_view::npos ? text.size() : end_close + 1;
    out.push_back({tag, {tag.end, stop}, end});
    resume = end;
  }
  return out;
}

std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  size_t at = 0;
  while ((at = find_caseless(tag, name, at)) != std::string_view::npos) {
    size_t pos = at;
    at += name.size();
    // Rejects a name that is the tail of a longer one, such as "id" in "data-composition-id". `at`
    // has already moved on, so each rejection continues with the next occurrence.
    if (pos > 0 && is_name_char(tag[pos - 1])) continue;
    size_t i = at;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    // Only quoted values are read; an empty one is returned as an empty view, not as a missing
    // attribute.
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) continue;
    return tag.substr(i + 1, close - i - 1);
  }
  return std::nullopt;
}

std::optional<Span> root_tag(std::string_view page) {
  for (const Span& tag : start_tags(page, "div", true)) {
    auto id = attribute(page.substr(tag.begin, tag.end - tag.begin), "id");
    if (id && *id == "root") return tag;
  }
  return std::nullopt;
}

std::optional<std::string> root_composition_id(std::string_view root) {
  auto id = attribute(root, "data-composition-id");
  // A value in double quotes may itself hold a single quote; an id with either kind is treated as
  // absent.
  if (!id || id->empty() || id->find_first_of("\"'") != std::string_view::npos) return std::nullopt;
  return std::string(*id);
}

std::optional<size_t> first_registration(std::string_view raw) {
  constexpr std::string_view kOpen = "window.__timelines[";
  size_t at = 0;
  size_t close = 0;  // the next "]" after the current opening, reused while ahead
  while ((at = raw.find(kOpen, at)) != std::string_view::npos) {
    size_t key = at + kOpen.size();
    // The bracket found earlier is kept while it lies ahead, so many openings before one far "]"
    // do not each scan the same text.
    if (close < key) close = raw.find(']', key);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > key) {
      size_t i = close + 1;
      while (i < raw.size() && is_space(raw[i])) ++i;
      // An equals sign after the bracket separates an assignment from a mere read, so
      // "window.__timelines[id] = tl" counts and "window.__timelines[id].play()" does not.
      if (i < raw.size() && raw[i] == '=') return at;
    }
    at = key;
  }
  return std::nullopt;
}

bool has_registry_initialiser(std::string_view raw) {
  static const base::Regex re =
      compile(R"(window\.__timelines\s*=\s*(?:window\.__timelines\s*\|\|\s*)?\{\})");
  return search(re, raw).has_value();
}

std::optional<RegistryKey> first_registry_key(std::string_view raw) {
  // Matches a quoted key whether it is assigned or read, and the span returned leaves out the
  // quotes. A key held in a variable does not match.
  static const base::Regex re = compile(R"re(window\.__timelines\[\s*(?:"([^"']*)"|'([^"']*)')\s*\])re");
  auto m = search(re, raw);
  if (!m) return std::nullopt;
  int g = took_part(*m, 1) ? 1 : 2;
  const auto& span = *m->groups[static_cast<size_t>(g)];
  return RegistryKey{{span.first, span.second}, std::string(group(raw, *m, g))};
}

std::vector<DeclarationBlock> declaration_blocks(std::string_view raw) {
  // The lookbehind keeps attributes such as "data-style" from matching.
  static const base::Regex style_attr = compile(R"((?<![\w-])style\s*=\s*["']([^"']*)["'])");
  std::vector<DeclarationBlock> blocks;
  for (const auto& m : find_all(style_attr, raw)) blocks.push_back({"an inline style", group(raw, m, 1)});
  for (const Element& style : elements(raw, "style", false)) {
    std::string_view body = raw.substr(style.body.begin, style.body.end - style.body.begin);
    size_t selector = 0;           // where the selector of the current "{" starts
    size_t after_brace = 0;        // just after the last brace of either kind
    std::optional<size_t> open;    // the "{" of a rule without braces inside, under way
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '{') {
        // A nested "{" replaces the one under way, so only innermost rules are recorded. In
        // "@media print { .a { color: red } }" the label becomes ".a", and the last "}" finds
        // nothing open.
        selector = after_brace;
        open = i;
        after_brace = i + 1;
      } else if (body[i] == '}') {
        if (open) {
          std::string label = base::trim(std::string(body.substr(selector, *open - selector)));
          blocks.push_back({std::move(label), body.substr(*open + 1, i - *open - 1)});
        }
        open.reset();
        after_brace = i + 1;
      }
    }
  }
  return blocks;
}

std::vector<std::pair<std::string, std::string>> custom_property_definitions(std::string_view raw) {
  static const base::Regex name_re = compile(R"(--([A-Za-z0-9_-]+)\s*:)");
  std::vector<std::pair<std::string, std::string>> defs;
  size_t semicolon = 0;  // the next ";" after the current name, reused while ahead
  for (const auto& m : find_all(name_re, raw)) {
    // Reused while it lies ahead, so several names before the same ";" do not search for it again.
    // Without a further ";" the list ends there.
    if (semicolon < m.end()) semicolon = raw.find(';', m.end());
    if (semicolon == std::string_view::npos) break;
    std::string name = "--" + std::string(group(raw, m, 1));
    // "--gap: 8px;" gives "--gap" and "8px". A name defined twice appears twice, in page order.
    defs.emplace_back(std::move(name), base::trim(std::string(raw.substr(m.end(), semicolon - m.end()))));
  }
  return defs;
}

}  // namespace marketing::hyperframes::scan
