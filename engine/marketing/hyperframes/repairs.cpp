/*
 * Repairs known faults in page text by plain rewriting, without a model of the page. The repairs
 * are independent functions from text to new text, and those here hand back input that is not
 * valid UTF-8 unchanged, because the searches require valid text. The pattern-based ones share one
 * rewriting loop, and the two font repairs also share the token splitting and the test for usable
 * fallbacks. The last function chains them all, beginning with the removal of text around the
 * page.
 */
#include "marketing/hyperframes/repairs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "marketing/hyperframes/block_contract.h"
#include "marketing/hyperframes/page_scan.h"

namespace marketing::hyperframes {

namespace {

// Entries must be lower case and unquoted, because names are brought to that form before they are
// compared with this list.
constexpr std::array<std::string_view, 13> kGenericFonts = {
    "serif",         "sans-serif",    "monospace",    "cursive", "fantasy", "system-ui", "ui-serif",
    "ui-sans-serif", "ui-monospace",  "ui-rounded",   "math",    "emoji",   "fangsong"};

constexpr const char* kRegistryInitialiser = "window.__timelines = window.__timelines || {};";

// Rewrites every match of `re` whose replacement `edit` gives; other text is
// copied unchanged.
template <class Edit>
std::string rewrite(std::string_view text, const base::Regex& re, Edit edit) {
  std::string out;
  // Offset up to which the input has been dealt with. A match that is left alone does not move it,
  // so its text goes out with the next copied stretch. The matches must come in text order without
  // overlap for this to hold.
  size_t copied = 0;
  for (const auto& m : scan::find_all(re, text)) {
    std::optional<std::string> replacement = edit(m);
    if (!replacement) continue;
    out.append(text.substr(copied, m.begin() - copied));
    out += *replacement;
    copied = m.end();
  }
  if (copied == 0 && out.empty()) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Tokens of a font-family value: split on commas outside quotes, trimmed,
// an empty last piece dropped.
std::vector<std::string> font_tokens(std::string_view value) {
  // The value "A, B", Arial, gives two tokens, "A, B" with its quotes and Arial: the first comma
  // is inside quotes and the last leaves an empty piece that is dropped. An empty piece in the
  // middle stays as a token, and an unclosed quote takes the rest of the value into one token.
  std::vector<std::string> tokens;
  std::string current;
  char quote = 0;
  for (char c : value) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      tokens.push_back(base::trim(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  tokens.push_back(base::trim(current));
  if (!tokens.empty() && tokens.back().empty()) tokens.pop_back();
  return tokens;
}

std::string bare_name(std::string token) {
  while (!token.empty() && (token.front() == '"' || token.front() == '\'')) token.erase(0, 1);
  while (!token.empty() && (token.back() == '"' || token.back() == '\'')) token.pop_back();
  return base::ascii_lower(token);
}

// The comparison ignores quotes and ASCII case, so Sans-Serif matches the generic "sans-serif".
bool renderable_fallback(const std::string& token) {
  std::string name = bare_name(token);
  if (std::find(kGenericFonts.begin(), kGenericFonts.end(), name) != kGenericFonts.end()) return true;
  for (const char* family : HYPERFRAMES_KNOWN_FONT_FAMILIES)
    if (base::ascii_lower(family) == name) return true;
  return false;
}

std::string repairs_join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The document starts ("<!doctype html" or "<html" as a word).
const base::Regex& document_start() {
  static const base::Regex re = scan::compile(R"(<!doctype\s+html|<html\b)", true);
  return re;
}

}  // namespace

std::string strip_markdown_wrapper(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::string(text);
  static const base::Regex fence = scan::compile(R"(```(?:html|htm)?\s*([\s\S]*?)```)", true);
  static const base::Regex closing = scan::compile(R"(</html\s*>)", true);
  // The first fenced block that holds a document start wins. Fences around other snippets are
  // passed over, and if none qualifies the search goes on in the whole text.
  for (const auto& m : scan::find_all(fence, text)) {
    std::string_view content = scan::group(text, m, 1);
    if (scan::search(document_start(), content)) return base::trim(std::string(content));
  }
  auto start = scan::search(document_start(), text);
  if (!start) return std::string(text);
  size_t begin = start->begin();
  // "<!doctype" has 9 characters, so end - 9 is the last place where it could start and still lie
  // within the text up to the match end. For "<html" at the very start the end is 5, and 5 - 9
  // would wrap around to a huge offset, hence the guard. The backward search brings in a
  // lower-case doctype before an "<html" match that the pattern itself did not accept.
  if (start->end() >= 9) {
    size_t doctype = text.rfind("<!doctype", start->end() - 9);
    if (doctype != std::string_view::npos) begin = doctype;
  }
  size_t end = text.size();
  auto closings = scan::find_all(closing, text);
  // Cuts after the last closing tag, so a "</html>" inside a script string does not end the page
  // early. One that lies before the start is ignored, and without a usable one the text runs to
  // its end.
  if (!closings.empty() && closings.back().end() > begin) end = closings.back().end();
  return base::trim(std::string(text.substr(begin, end - begin)));
}

std::string clamp_font_sizes(std::string_view page) {
  if (!base::is_valid_utf8(page)) return std::string(page);
  static const base::Regex re = scan::compile(R"(font-size\s*:\s*(\d+(?:\.\d+)?)px)", true);
  return rewrite(page, re, [&](const base::RegexMatch& m) -> std::optional<std::string> {
    auto v = base::parse_real(std::string(scan::group(page, m, 1)));
    // Zero and sizes at or above the limit stay as written. The replacement below is a fixed text,
    // so it must be changed together with MIN_LEGIBLE_FONT_PX if that limit rises above 16.
    if (!v || *v <= 0 || *v >= MIN_LEGIBLE_FONT_PX) return std::nullopt;
    return std::string("font-size: 16px");
  });
}

std::string clamp_letter_spacing(std::string_view page) {
  if (!base::is_valid_utf8(page)) return std::string(page);
  static const base::Regex re = scan::compile(R"(letter-spacing\s*:\s*(-?\d+(?:\.\d+)?)em)", true);
  return rewrite(page, re, [&](const base::RegexMatch& m) -> std::optional<std::string> {
    auto v = base::parse_real(std::string(scan::group(page, m, 1)));
    // A value equal to the limit stays. The literal below does not follow MIN_LETTER_SPACING_EM,
    // so a change of that constant needs a matching change here.
    if (!v || *v >= MIN_LETTER_SPACING_EM) return std::nullopt;
    return std::string("letter-spacing: -0.05em");
  });
}

std::string strip_unknown_font_fallbacks(std::string_view page) {
  if (!base::is_valid_utf8(page)) return std::string(page);
  // The value is a list of family tokens that stops at anything ending the
  // declaration's context (a brace, an angle bracket, a line break or a quote
  // that does not open a family name), so a declaration without its own ";"
  // never reaches into the next rule, attribute or string.
  static const std::string token = R"((?:"[^"'\n;{}<>,]*"|'[^"'\n;{}<>,]*'|[^"'\s;{}<>,][^"'\n;{}<>,]*))";
  // The lookbehind keeps longer names such as "--heading-font-family" from matching. A comma
  // before the ";" is accepted, and a declaration without ";" is left alone.
  static const base::Regex re = scan::compile(
      R"((?<![\w-])font-family\s*:\s*()" + token + R"((?:\s*,\s*)" + token + R"()*(?:\s*,)?)\s*;)", true);
  return rewrite(page, re, [&](const base::RegexMatch& m) -> std::optional<std::string> {
    std::vector<std::string> tokens = font_tokens(scan::group(page, m, 1));
    if (tokens.empty()) return std::nullopt;
    // The first family is the one the page asks for, not a fallback, so it is kept without a test.
    // With "Foo", Bar, sans-serif, where Bar is not a known family, the result is "Foo",
    // sans-serif.
    std::vector<std::string> kept = {tokens.front()};
    for (size_t i = 1; i < tokens.size(); ++i)
      if (renderable_fallback(tokens[i])) kept.push_back(tokens[i]);
    // Equal counts mean nothing was dropped, so the declaration keeps its own spacing and case.
    if (kept.size() == tokens.size()) return std::nullopt;
    return "font-family: " + repairs_join(kept, ", ") + ";";
  });
}

std::string strip_unknown_js_font_family_fallbacks(std::string_view page) {
  if (!base::is_valid_utf8(page)) return std::string(page);
  // Matches an assignment that ends in a string literal closing a quoted name, such as .fontFamily
  // = "'" + name + "', Foo, sans-serif"; where group 1 runs up to the last plus sign with its
  // blanks and group 2 is the list after the comma.
  static const base::Regex re = scan::compile(R"re(\.fontFamily\s*=\s*([^;]*?\+\s*)"'\s*,\s*([^"]*)"(\s*;))re", true);
  return rewrite(page, re, [&](const base::RegexMatch& m) -> std::optional<std::string> {
    std::vector<std::string> tokens = font_tokens(scan::group(page, m, 2));
    // Unlike in the CSS repair, the first token gets no exemption: the requested family is the
    // expression before the literal, so all tokens here are fallbacks.
    std::vector<std::string> kept;
    for (const auto& t : tokens)
      if (renderable_fallback(t)) kept.push_back(t);
    if (kept.size() == tokens.size()) return std::nullopt;
    std::string_view whole = page.substr(m.begin(), m.end() - m.begin());
    // Group offsets count from the start of the page while `whole` starts at the match: a match at
    // 100 whose group 1 ends at 130 gives a prefix of 30 bytes.
    size_t prefix_end = m.groups[1]->second - m.begin();
    // The single quote must stay even when no fallback is left, because it closes the one opened
    // before the name.
    std::string literal = "\"'" + (kept.empty() ? std::string() : ", " + repairs_join(kept, ", ")) + "\"";
    return std::string(whole.substr(0, prefix_end)) + literal + std::string(scan::group(page, m, 3));
  });
}

std::string strip_redundant_gsap_loader(std::string_view page) {
  if (!base::is_valid_utf8(page)) return std::string(page);
  std::string out;
  size_t copied = 0;
  for (const scan::Element& script : scan::elements(page, "script", true)) {
    auto src = scan::attribute(page.substr(script.start_tag.begin, script.start_tag.end - script.start_tag.begin),
                               "src");
    if (!src || scan::find_caseless(*src, "gsap") == std::string_view::npos) continue;
    // A script with text between its tags is kept even when its src names the library, so inline
    // code is not lost with the loader.
    if (!scan::is_blank(page.substr(script.body.begin, script.body.end - script.body.begin))) continue;
    out.append(page.substr(copied, script.start_tag.begin - copied));
    copied = script.end;
  }
  // `copied` holds the end of the last removed element, so 0 means nothing was removed.
  if (copied == 0) return std::string(page);
  out.append(page.substr(copied));
  return out;
}

std::string ensure_timelines_initialized(std::string_view page) {
  if (!base::is_valid_utf8(page)) return std::string(page);
  auto registration = scan::first_registration(page);
  // The second test makes a repeated run leave the page alone once the initialiser is there.
  if (!registration || scan::has_registry_initialiser(page)) return std::string(page);
  // The line goes directly before the first registration, since setting a key on an undefined
  // registry throws in JavaScript. Its "|| {}" form keeps a registry that another script has
  // already filled.
  return std::string(page.substr(0, *registration)) + kRegistryInitialiser + "\n" +
         std::string(page.substr(*registration));
}

std::string ensure_root_data_start(std::string_view page) {
  if (!base::is_valid_utf8(page)) return std::string(page);
  auto root = scan::root_tag(page);
  if (!root) return std::string(page);
  std::string_view tag = page.substr(root->begin, root->end - root->begin);
  auto start = scan::attribute(tag, "data-start");
  if (start && *start == "0") return std::string(page);
  if (start) {
    // Another value: the browser reads the first attribute of a name, so the
    // value itself must become "0" (a second attribute would be ignored).
    size_t value_begin = static_cast<size_t>(start->data() - page.data());
    // The attribute value is a view into `page`, which is why its data pointer gives the offset.
    // Just the characters between the quotes are replaced, so data-start="12" becomes
    // data-start="0" although the lengths differ.
    return std::string(page.substr(0, value_begin)) + "0" + std::string(page.substr(value_begin + start->size()));
  }
  // The tag's end lies just past its ">", so one less is the position of the ">" and the new
  // attribute lands inside the tag.
  size_t close = root->end - 1;
  return std::string(page.substr(0, close)) + " data-start=\"0\"" + std::string(page.substr(close));
}

std::string apply_deterministic_fixes(std::string_view page) {
  // The wrapper must go first: otherwise a root tag or registration quoted in the surrounding text
  // could be found before the real one. Each step returns a new string before `text` is assigned,
  // so the view it reads stays valid during the call.
  std::string text = strip_markdown_wrapper(page);
  text = clamp_font_sizes(text);
  text = clamp_letter_spacing(text);
  text = strip_unknown_font_fallbacks(text);
  text = strip_unknown_js_font_family_fallbacks(text);
  text = strip_redundant_gsap_loader(text);
  text = ensure_timelines_initialized(text);
  text = ensure_root_data_start(text);
  return normalize_hyperframes_timeline_identity(text);
}

}  // namespace marketing::hyperframes
