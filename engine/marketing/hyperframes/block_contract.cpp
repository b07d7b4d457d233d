/*
 * Judges a HyperFrames page from its text and repairs two of the faults it can report: a registry
 * key that differs from the root id, and known fonts used without a declaration. The checks append
 * to one problem list and carry on after a failure, so a single call can report several faults.
 * Structure is read from the whole page, while fonts, tweens and script syntax are judged on what
 * scan::executable_text returns. Check and repair share their lookups, undeclared_font_families
 * for fonts and scan::first_registry_key for the key, so a change to either lookup moves both
 * sides together.
 */
#include "marketing/hyperframes/block_contract.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "base/json_text.h"
#include "base/regex.h"
#include "base/text.h"
#include "marketing/hyperframes/contract_checks.h"
#include "marketing/hyperframes/page_scan.h"
#include "marketing/hyperframes/script_syntax.h"
#include "marketing/hyperframes/variable_schema.h"

namespace marketing::hyperframes {

namespace {

constexpr std::array<std::string_view, 7> kValidTypes = {"boolean", "color", "enum", "font",
                                                         "image",   "number", "string"};

// Builds a new string in one pass, so a replacement that itself contains `from` is not replaced
// again.
std::string replace_all(std::string text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from)
      out.append(to);
    else
      out.push_back(c);
  }
  return out;
}

// The three patterns that decide whether one known family is used, declared
// or imported (letter case ignored, blanks in the name matching any run of
// white space).
struct FontPatterns {
  // Spelled as in the known list, since this is the text the callers report and build addresses
  // from.
  std::string family;
  // Word boundaries at both ends keep "Inter" from matching inside "Internal".
  base::Regex used;
  base::Regex declared;
  // The family may be the first query parameter or follow an "&", so one import that names several
  // families counts for each.
  base::Regex imported;
};

// Compiled once on first use and kept for the life of the program. The order follows the known
// list, which gives the results of undeclared_font_families their order.
const std::vector<FontPatterns>& font_patterns() {
  static const std::vector<FontPatterns> patterns = [] {
    std::vector<FontPatterns> out;
    for (const char* family : HYPERFRAMES_KNOWN_FONT_FAMILIES) {
      // Closes and reopens the literal quoting around each blank: "JetBrains Mono" becomes
      // JetBrains\E\s+\QMono, so a line break between the words still matches.
      std::string name = replace_all(family, ' ', R"(\E\s+\Q)");
      // The plus sign stays inside \Q...\E in the import pattern, so it is matched as a character
      // and not as a repeat.
      std::string plus = replace_all(family, ' ', "+");
      out.push_back({family, scan::compile(R"(\b\Q)" + name + R"(\E\b)", true),
                     scan::compile(R"(font-family\s*:\s*["']?\Q)" + name + R"(\E)", true),
                     scan::compile(R"(@import\s+url\(["']?\Q)" + std::string(HYPERFRAMES_WEB_FONT_BASE_URL) +
                                       R"(/css2?\E(?:[^\s"')]*&)?family=\Q)" + plus + R"(\E)",
                                   true)});
    }
    return out;
  }();
  return patterns;
}

// Tests 1 to 3: the schema attribute, its JSON and the entries' types.
void check_schema(std::string_view page, std::vector<std::string>& problems) {
  auto text = find_variable_schema_text(page);
  if (!text) {
    problems.emplace_back("missing a data-composition-variables schema on the <html> tag");
    return;
  }
  // Stays null when parsing throws, so the array test below reports broken JSON and valid JSON of
  // another shape with the same message.
  nlohmann::json schema;
  try {
    schema = base::parse_outside_json(*text);
  } catch (const nlohmann::json::exception&) {
  }
  if (!schema.is_array()) {
    problems.emplace_back("data-composition-variables is not valid JSON");
    return;
  }
  std::vector<std::string> bad;
  for (const auto& entry : schema) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    if (type != entry.end() && type->is_string() &&
        std::find(kValidTypes.begin(), kValidTypes.end(), type->get<std::string>()) != kValidTypes.end())
      continue;
    // A missing or null type is listed as an empty name, and a type that is not a string as its
    // JSON text, so 5 shows as 5.
    if (type == entry.end() || type->is_null())
      bad.emplace_back();
    else
      bad.push_back(type->is_string() ? type->get<std::string>() : base::dumps(*type));
  }
  if (bad.empty()) return;
  std::string listed, valid;
  // Compares addresses rather than testing `listed` for emptiness, because the first name can
  // itself be empty: a missing type followed by "text" gives ", text".
  for (const auto& t : bad) listed += (&t == &bad.front() ? "" : ", ") + t;
  for (auto t : kValidTypes) valid += (valid.empty() ? "" : "/") + std::string(t);
  problems.push_back("declares a variable with an invalid type (" + listed + ") -- must be one of " + valid);
}

bool loads_gsap(std::string_view raw) {
  for (const scan::Span& tag : scan::start_tags(raw, "script", true)) {
    auto src = scan::attribute(raw.substr(tag.begin, tag.end - tag.begin), "src");
    if (src && scan::find_caseless(*src, "gsap") != std::string_view::npos) return true;
  }
  return false;
}

// Both attributes must be present; one numeric side is not enough.
bool has_numeric_size(std::string_view root) {
  auto w = scan::attribute(root, "data-width");
  auto h = scan::attribute(root, "data-height");
  return w && h && base::is_digits(std::string(*w)) && base::is_digits(std::string(*h));
}

bool has_duration(std::string_view root, std::string_view raw) {
  auto d = scan::attribute(root, "data-duration");
  // Only the first character is tested, so "12.5" passes while ".5" falls through to the script
  // search. The cast is needed because std::isdigit is undefined for negative char values.
  if (d && !d->empty() && std::isdigit(static_cast<unsigned char>((*d)[0]))) return true;
  // Needs a digit after the bracket, so tl.duration(10) counts but the getter call tl.duration()
  // does not.
  static const base::Regex call = scan::compile(R"(\.duration\s*\(\s*\d)");
  return scan::search(call, raw).has_value();
}

}  // namespace

std::string web_font_stylesheet_url(std::string_view family) {
  return std::string(HYPERFRAMES_WEB_FONT_BASE_URL) + "/css2?family=" + replace_all(std::string(family), ' ', "+");
}

std::vector<std::string> undeclared_font_families(std::string_view text) {
  const scan::Utf8Text utf8(text);
  const std::string_view executable_text = utf8.view();
  std::vector<std::string> missing;
  size_t font_face = scan::find_caseless(executable_text, "@font-face");
  for (const FontPatterns& font : font_patterns()) {
    if (!scan::search(font.used, executable_text)) continue;
    // The search starts at the first @font-face, so a plain font-family rule earlier in the text
    // does not pass for a declaration.
    if (font_face != std::string_view::npos && scan::search(font.declared, executable_text, font_face)) continue;
    if (scan::search(font.imported, executable_text)) continue;
    missing.push_back(font.family);
  }
  return missing;
}

std::vector<std::string> validate_hyperframes_block_contract(std::string_view text,
                                                             const ContractCheckOptions& options) {
  const scan::Utf8Text utf8(text);
  const std::string_view page = utf8.view();
  std::vector<std::string> problems;
  const std::string executable = scan::executable_text(page);
  check_schema(page, problems);

  auto root_span = scan::root_tag(page);
  // Empty without a root; the checks that read it are guarded by root_span, so a missing root
  // yields one problem instead of a string of follow-ups.
  std::string_view root = root_span ? page.substr(root_span->begin, root_span->end - root_span->begin) : "";
  std::optional<std::string> composition_id = root_span ? scan::root_composition_id(root) : std::nullopt;
  if (!root_span) {
    problems.emplace_back("missing a #root composition element");
  } else {
    if (!composition_id) problems.emplace_back("#root element is missing data-composition-id");
    if (!has_numeric_size(root)) problems.emplace_back("#root element is missing numeric data-width/data-height");
  }
  if (page.find("window.__hyperframes.getVariables()") == std::string_view::npos)
    problems.emplace_back("never reads window.__hyperframes.getVariables()");
  bool registers = scan::first_registration(page).has_value();
  if (!registers) problems.emplace_back("never registers a timeline on window.__timelines");
  if (loads_gsap(page))
    problems.emplace_back(
        "loads GSAP from an external <script src> -- GSAP is already provided globally by the render runtime, and "
        "adding a loader script risks truncating the generation before the timeline registration completes");
  if (registers && !scan::has_registry_initialiser(page))
    problems.emplace_back(
        "registers on window.__timelines without initializing it first -- add `window.__timelines = "
        "window.__timelines || {};` before the first assignment");
  // The closing word boundary limits this to exactly -1; "repeat: -10" does not match.
  static const base::Regex infinite = scan::compile(R"(\brepeat\s*:\s*-1\b)");
  if (scan::search(infinite, executable))
    problems.emplace_back(
        "uses an infinite `repeat: -1` -- the deterministic renderer cannot seek an unbounded tween, so it can't "
        "infer a finite duration; replace with a finite repeat count that covers the composition");
  for (const std::string& family : undeclared_font_families(executable))
    problems.push_back("font family used without @font-face declaration: " + base::ascii_lower(family));
  if (root_span) {
    auto start = scan::attribute(root, "data-start");
    // Compared as text, so "0.0" is reported too.
    if (!start || *start != "0") problems.emplace_back("#root element is missing data-start=\"0\"");
    if (!has_duration(root, page))
      problems.emplace_back(
          "no data-duration on #root and no tl.duration(...) -- the renderer cannot determine the composition's "
          "length");
  }
  auto key = scan::first_registry_key(page);
  // Skipped when either side is absent, as there is nothing to compare.
  if (composition_id && key && key->text != *composition_id)
    problems.push_back("timeline key \"" + key->text + "\" does not match the root data-composition-id \"" +
                       *composition_id + "\"");

  if (options.probe_script_syntax)
    for (auto& p : inline_script_syntax_problems(executable, options.script_timeout)) problems.push_back(std::move(p));
  auto values = checks::tween_value_problems(executable);
  for (auto& p : values.reflow) problems.push_back(std::move(p));
  for (auto& p : values.relative) problems.push_back(std::move(p));
  for (auto& p : checks::overlapping_tween_problems(executable)) problems.push_back(std::move(p));
  for (auto& p : checks::undefined_color_variable_problems(page)) problems.push_back(std::move(p));
  return problems;
}

std::string normalize_hyperframes_timeline_identity(std::string_view page) {
  // The edit below cuts the caller's bytes at scanned offsets, so text that is not valid UTF-8 is
  // returned untouched.
  if (!base::is_valid_utf8(page)) return std::string(page);
  auto root_span = scan::root_tag(page);
  if (!root_span) return std::string(page);
  auto id = scan::root_composition_id(page.substr(root_span->begin, root_span->end - root_span->begin));
  auto key = scan::first_registry_key(page);
  if (!id || !key || key->text == *id) return std::string(page);
  // Only the key's own span is swapped: with root id "intro", window.__timelines['main'] becomes
  // window.__timelines['intro'], quotes kept.
  std::string out(page.substr(0, key->key.begin));
  out += *id;
  out.append(page.substr(key->key.end));
  return out;
}

std::string inject_missing_font_faces(std::string_view page) {
  if (!base::is_valid_utf8(page)) return std::string(page);
  auto missing = undeclared_font_families(scan::executable_text(page));
  if (missing.empty()) return std::string(page);
  std::string rules;
  for (const std::string& family : missing) {
    if (!rules.empty()) rules += "\n";
    // This form must keep matching the `imported` pattern, or a second call would add the same
    // import again.
    rules += "@import url('" + web_font_stylesheet_url(family) + ":wght@100..900&display=swap');";
  }
  auto styles = scan::start_tags(page, "style", true);
  if (!styles.empty()) {
    // Directly after the opening tag, because CSS ignores an @import that follows ordinary rules.
    size_t at = styles.front().end;
    return std::string(page.substr(0, at)) + "\n" + rules + "\n" + std::string(page.substr(at));
  }
  size_t head = scan::find_caseless(page, "</head>");
  // The 7 is the length of "</head>", which is written back in lower case after the new style
  // block. A page with neither tag gets the block at its very start.
  if (head != std::string_view::npos)
    return std::string(page.substr(0, head)) + "<style>\n" + rules + "\n</style>\n</head>" +
           std::string(page.substr(head + 7));
  return "<style>\n" + rules + "\n</style>\n" + std::string(page);
}

}  // namespace marketing::hyperframes
