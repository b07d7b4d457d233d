/*
 * Estimates, from the page text alone, whether text stands out enough from its background. Custom
 * properties are first gathered into one table for the whole page; then each declaration block
 * that sets both colours has them resolved through that table, parsed into channels and turned
 * into luminances. The ratio of the two is held against a limit that depends on the text size in
 * the same block. A step that cannot read a colour makes the block pass unjudged.
 */
#include "marketing/hyperframes/contrast.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

#include "base/regex.h"
#include "base/text.h"
#include "marketing/hyperframes/page_scan.h"

namespace marketing::hyperframes {

namespace {

using Rgb = std::array<double, 3>;

// A whole value "var(--name)" or "var(--name, fallback)": the table's value
// when non-empty, else the fallback when written, else the value unchanged.
std::string resolve(const std::string& value, const std::map<std::string, std::string>& table) {
  // The fallback runs to the last bracket, and only one level is resolved: with --a undefined,
  // `var(--a, var(--b))` gives `var(--b)`, which parse_colour cannot read.
  static const base::Regex var = scan::compile(R"(^var\(\s*(--[A-Za-z0-9_-]+)\s*(?:,([\s\S]*))?\)$)");
  auto m = scan::search(var, value);
  if (!m) return value;
  auto found = table.find(std::string(scan::group(value, *m, 1)));
  if (found != table.end() && !found->second.empty()) return found->second;
  if (scan::took_part(*m, 2)) return base::trim(std::string(scan::group(value, *m, 2)));
  return value;
}

// Expects a hex digit and does not check for it; the pattern in parse_colour admits nothing else.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<Rgb> parse_colour(const std::string& value) {
  static const base::Regex hex = scan::compile(R"(^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$)");
  static const base::Regex rgb = scan::compile(R"(^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+))");
  if (auto m = scan::search(hex, value)) {
    std::string_view digits = scan::group(value, *m, 1);
    Rgb c{};
    // Multiplying by 17 doubles a short digit: "f" gives 15 * 17 = 255, the same as "ff" with 15 *
    // 16 + 15.
    for (size_t i = 0; i < 3; ++i)
      c[i] = digits.size() == 3 ? hex_digit(digits[i]) * 17
                                : hex_digit(digits[2 * i]) * 16 + hex_digit(digits[2 * i + 1]);
    return c;
  }
  if (auto m = scan::search(rgb, value)) {
    Rgb c{};
    for (int i = 0; i < 3; ++i) {
      auto channel = base::parse_real(std::string(scan::group(value, *m, i + 1)));
      if (!channel) return std::nullopt;
      c[static_cast<size_t>(i)] = *channel;
    }
    return c;
  }
  return std::nullopt;
}

// Relative luminance, from 0 for black to 1 for white. Each channel is made linear before
// weighting, because stored sRGB values do not grow in step with light.
double luminance(const Rgb& c) {
  auto linear = [](double channel) {
    double s = channel / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c[0]) + 0.7152 * linear(c[1]) + 0.0722 * linear(c[2]);
}

// Large means 24px and up, or 19px and up when bold: 20px counts only with a bold weight. Without
// a size in px the answer is false, which selects the stricter limit.
bool large_text(std::string_view block) {
  static const base::Regex size = scan::compile(R"(font-size\s*:\s*(\d+(?:\.\d+)?|\.\d+)px)");
  static const base::Regex bold = scan::compile(R"(font-weight\s*:\s*(?:bold|600|700|800|900))");
  auto m = scan::search(size, block);
  if (!m) return false;
  auto px = base::parse_real(std::string(scan::group(block, *m, 1)));
  if (!px) return false;
  if (*px >= 24) return true;
  return *px >= 19 && scan::search(bold, block).has_value();
}

std::optional<std::string> first_value(const base::Regex& re, std::string_view block) {
  auto m = scan::search(re, block);
  if (!m) return std::nullopt;
  return base::trim(std::string(scan::group(block, *m, 1)));
}

}  // namespace

std::vector<std::string> check_hyperframes_block_contrast(std::string_view text) {
  // `page` may point into this object's repaired copy, so the object has to outlive every view
  // taken from it.
  const scan::Utf8Text utf8(text);
  const std::string_view page = utf8.view();
  static const base::Regex text_colour = scan::compile(R"((?:^|;)\s*color\s*:([^;]*))");
  static const base::Regex background = scan::compile(R"((?:^|;)\s*(?:background|background-color)\s*:([^;]*))");
  std::map<std::string, std::string> table;
  for (auto& [name, value] : scan::custom_property_definitions(page)) table[name] = value;

  std::vector<std::string> problems;
  for (const scan::DeclarationBlock& block : scan::declaration_blocks(page)) {
    auto fg_text = first_value(text_colour, block.body);
    auto bg_text = first_value(background, block.body);
    if (!fg_text || !bg_text) continue;
    auto fg = parse_colour(resolve(*fg_text, table));
    auto bg = parse_colour(resolve(*bg_text, table));
    if (!fg || !bg) continue;
    double a = luminance(*fg), b = luminance(*bg);
    // Putting the lighter colour on top makes the order of text and background irrelevant, and
    // 0.05 keeps black from dividing by zero. White on black gives 1.05 / 0.05 = 21; #777777 on
    // white gives about 4.48, which fails at 4.5 but passes as large text.
    double ratio = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
    bool large = large_text(block.body);
    double threshold = large ? 3.0 : 4.5;
    if (ratio >= threshold) continue;
    problems.push_back("low contrast (" + scan::two_decimals(ratio) + ":1, needs " + (large ? "3" : "4.5") +
                       ":1) between text and background in \"" + block.label + "\"");
  }
  return problems;
}

}  // namespace marketing::hyperframes
