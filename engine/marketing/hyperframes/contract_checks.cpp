/*
 * Searches page text with regular expressions, without running any script, and turns the matches
 * into problem sentences. The three public functions work independently: each takes one text,
 * gathers matches, drops repeats through a set and returns its sentences in the order they were
 * found. Nothing is kept between calls except the compiled patterns and the key table, which are
 * built on first use. An empty result means only that no pattern found a problem.
 */
#include "marketing/hyperframes/contract_checks.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/regex.h"
#include "base/text.h"
#include "marketing/hyperframes/page_scan.h"

namespace marketing::hyperframes::checks {

namespace {

// How far past a call's first comma its properties are looked for.
constexpr size_t kProximityWindow = 400;

// Keys that configure a tween instead of naming something it animates. They must be left out
// before windows are compared: two tweens that overlap in time and both carry `ease` would
// otherwise be reported as overlapping on 'ease'.
const std::set<std::string, std::less<>>& option_keys() {
  static const std::set<std::string, std::less<>> keys = {
      "id",       "ease",     "yoyo",      "delay",      "paused",      "repeat",
      "onStart",  "stagger",  "duration",  "onRepeat",   "onUpdate",    "overwrite",
      "onComplete", "repeatDelay", "onStartParams", "onUpdateParams", "onCompleteParams"};
  return keys;
}

std::optional<double> number(std::string_view text) {
  auto parsed = base::parse_real(std::string(text));
  return parsed;
}

}  // namespace

TweenValueProblems tween_value_problems(std::string_view text) {
  static const base::Regex call = scan::compile(R"(\.(?:to|fromTo|set)\s*\()");
  static const base::Regex reflow = scan::compile(
      R"(\b(letterSpacing|width|height|top|left|right|bottom|fontSize|padding|margin)\b\s*:)");
  static const base::Regex relative = scan::compile(R"(\b(\w+)\s*:\s*["'][+-]=)");
  TweenValueProblems out;
  std::set<std::pair<std::string, std::string>> reflow_seen, relative_seen;
  size_t comma = 0;  // the next "," after the current call, reused while ahead
  for (const auto& m : scan::find_all(call, text)) {
    // Searches again only when the stored comma lies behind this call, so calls in a stretch
    // without commas do not rescan the same text.
    if (comma < m.end()) comma = text.find(',', m.end());
    // No comma after this call means none after a later one either, so the whole scan can end.
    if (comma == std::string_view::npos) break;
    std::string target = base::trim(std::string(text.substr(m.end(), comma - m.end())));
    size_t from = comma + 1;
    // Measured in code points so that the window does not end inside a multi-byte character. Each
    // pattern is searched once per window, so a call adds at most one sentence to each list.
    std::string_view window = text.substr(from, scan::advance_code_points(text, from, kProximityWindow) - from);
    if (auto r = scan::search(reflow, window)) {
      std::string property(scan::group(window, *r, 1));
      // One report per target and property: a second tween of the same target's `width` adds
      // nothing. Another target's `width` adds the same sentence again, because the text does not
      // name the target.
      if (reflow_seen.emplace(target, property).second)
        out.reflow.push_back("animates '" + property +
                             "' with GSAP -- this is a layout/text-reflow property that snaps to integer device "
                             "pixels under the frame-by-frame seek capture this renderer uses, causing visible "
                             "stutter; animate a transform property instead (x, y, scale, rotation, opacity)");
    }
    if (auto r = scan::search(relative, window)) {
      std::string property(scan::group(window, *r, 1));
      if (relative_seen.emplace(target, property).second)
        out.relative.push_back(
            "animates '" + property +
            "' with a relative GSAP value (+=/-=) -- this computes its delta from whatever the property's live "
            "value is when the timeline is initialized, which differs between a sequential render and a parallel "
            "chunked render worker resuming mid-timeline, producing two different positions for the same frame; "
            "use an absolute value instead");
    }
  }
  return out;
}

// Gathers the calls, turns each into a window from start to start plus duration for every element
// and animated property, and compares it with the windows stored before it.
std::vector<std::string> overlapping_tween_problems(std::string_view text) {
  // A target is a quoted string, a bracketed list, or a plain or dotted name.
  static const std::string selector = R"(('[^']*'|"[^"]*"|\[[^\]]*\]|[A-Za-z_$][\w$]*(?:\.[A-Za-z_$][\w$]*)*))";
  static const std::string position = R"((-?\d+(?:\.\d+)?))";
  // The property object may hold no inner braces, and the position must be a plain number. A call
  // placed by a label or by "+=0.5" does not match, since its start cannot be read from the text.
  static const base::Regex to_call =
      scan::compile(R"(\.to\(\s*)" + selector + R"(\s*,\s*\{([^{}]*)\}\s*,\s*)" + position + R"(\s*\))");
  // The starting values are matched but not captured, so group 2 is the object with the end values
  // and the duration, and the group numbers agree with those of the first pattern.
  static const base::Regex from_to_call = scan::compile(R"(\.fromTo\(\s*)" + selector +
                                                        R"(\s*,\s*\{[^{}]*\}\s*,\s*\{([^{}]*)\}\s*,\s*)" + position +
                                                        R"(\s*\))");
  // The guards on both sides refuse part of a longer name or number: `myduration: 2` does not
  // match, nor does `duration: 2s`.
  static const base::Regex duration_key = scan::compile(R"((?<![\w$])duration\s*:\s*(-?\d+(?:\.\d+)?)(?![\w.]))");
  static const base::Regex property_key = scan::compile(R"(\b(\w+)\s*:)");
  static const base::Regex quoted = scan::compile(R"re('([^']*)'|"([^"]*)")re");

  struct Call {
    // Views into `text`, not copies, so they hold only while the caller's text does.
    std::string_view selector, properties, position;
  };
  std::vector<Call> calls;
  // All ".to(" calls come before the ".fromTo(" calls, so the order of comparison is neither page
  // order nor time order. The overlap test below therefore has to work both ways round.
  for (const base::Regex* re : {&to_call, &from_to_call})
    for (const auto& m : scan::find_all(*re, text))
      calls.push_back({scan::group(text, m, 1), scan::group(text, m, 2), scan::group(text, m, 3)});

  std::vector<std::string> problems;
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<double, double>>> windows;
  std::set<std::pair<std::string, std::string>> reported;
  for (const Call& c : calls) {
    // A call that mentions overwrite is neither judged nor stored, so it cannot cause a report
    // against another call.
    if (c.properties.find("overwrite") != std::string_view::npos) continue;
    auto d = scan::search(duration_key, c.properties);
    auto start = number(c.position);
    auto duration = d ? number(scan::group(c.properties, *d, 1)) : std::nullopt;
    if (!start || !duration) continue;
    double end = *start + *duration;
    std::vector<std::string> properties;
    for (const auto& k : scan::find_all(property_key, c.properties)) {
      std::string key(scan::group(c.properties, k, 1));
      if (!option_keys().contains(key)) properties.push_back(std::move(key));
    }
    std::vector<std::string> elements;
    // A list counts once per quoted member: `["#a", "#b"]` gives #a and #b, each with its own
    // windows. Group 1 holds single-quoted text, group 2 double-quoted.
    for (const auto& q : scan::find_all(quoted, c.selector))
      elements.emplace_back(scan::group(c.selector, q, scan::took_part(q, 1) ? 1 : 2));
    // A variable has no quotes to read, so its name stands for the element.
    if (elements.empty()) elements.push_back(base::trim(std::string(c.selector)));
    for (const std::string& element : elements) {
      for (const std::string& property : properties) {
        auto key = std::make_pair(element, property);
        auto& earlier = windows[key];
        for (const auto& [other_start, other_end] : earlier) {
          // Windows that only touch do not overlap: 0 to 1 and 1 to 2 pass. A start of 0 and one
          // of 0.5, both lasting 1, do overlap and are reported as running from 0 to 1.5. Each
          // element and property pair is reported once.
          if (!(*start < other_end && other_start < end) || reported.contains(key)) continue;
          reported.insert(key);
          problems.push_back("GSAP tweens overlap on \"" + element + "\" for '" + property + "' between " +
                             scan::two_decimals(std::min(*start, other_start)) + "s and " +
                             scan::two_decimals(std::max(end, other_end)) +
                             "s -- shorten the earlier tween, move the later one, or add `overwrite: \"auto\"`");
        }
        earlier.emplace_back(*start, end);
      }
    }
  }
  return problems;
}

std::vector<std::string> undefined_color_variable_problems(std::string_view raw) {
  static const base::Regex set_property = scan::compile(R"(\.setProperty\(\s*["']([^"']*)["'])");
  // The name must open the text or follow a ";", so `border-color` is not taken for `color`.
  static const base::Regex colour_property =
      scan::compile(R"((?:^|;)\s*(color|background|background-color)\s*:([^;]*))");
  // The bracket must close right after the name, so a var() with a fallback is not matched: it
  // still has a value when the name is undefined.
  static const base::Regex bare_var = scan::compile(R"(var\(\s*(--[A-Za-z0-9_-]+)\s*\))");
  std::set<std::string, std::less<>> defined;
  for (auto& [name, value] : scan::custom_property_definitions(raw)) defined.insert(name);
  for (const auto& m : scan::find_all(set_property, raw)) defined.emplace(scan::group(raw, m, 1));

  std::vector<std::string> problems;
  std::set<std::string, std::less<>> reported;
  for (const scan::DeclarationBlock& block : scan::declaration_blocks(raw)) {
    for (const auto& p : scan::find_all(colour_property, block.body)) {
      std::string property(scan::group(block.body, p, 1));
      std::string_view value = scan::group(block.body, p, 2);
      for (const auto& v : scan::find_all(bare_var, value)) {
        std::string name(scan::group(value, v, 1));
        // Reported once per variable name for the whole page; the sentence names the first block
        // and property that use it. The insert runs only for undefined names.
        if (defined.contains(name) || !reported.insert(name).second) continue;
        problems.push_back("\"" + block.label + "\" sets " + property + " to var(" + name + "), but " + name +
                           " is never defined anywhere in this block (not as a static CSS custom property, and not "
                           "via a script's setProperty call) -- it will render as the browser default (black "
                           "text/transparent background) instead of the intended color");
      }
    }
  }
  return problems;
}

}  // namespace marketing::hyperframes::checks
