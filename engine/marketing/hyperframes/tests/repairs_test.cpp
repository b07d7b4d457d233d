/*
 * Checks the text repairs for block pages, first one at a time and then chained. A table pairs
 * each repair with an input and the text it must return. The same inputs are run again through
 * apply_deterministic_fixes to show that a second pass changes nothing. The remaining tests join
 * the pipeline to the contract validator, which must find nothing left to report on a damaged page
 * once it is repaired, and feed it broken text that must come back as it was.
 */
#include "marketing/hyperframes/repairs.h"

#include <gtest/gtest.h>

#include <functional>

#include "block_page_fixture.h"
#include "marketing/hyperframes/block_contract.h"

namespace marketing::hyperframes {
namespace {

using hyperframes_test::kValidPage;
using hyperframes_test::with;

// One table row. The std::function member lets separate repair functions with the same call shape
// share a table, and name is what a failed expectation prints.
struct Case {
  const char* name;
  std::function<std::string(std::string_view)> repair;
  std::string input;
  std::string expected;
};

const std::string kDoc = "<!DOCTYPE html>\n<html><body>x</body></html>";

// Builds the table anew on each call. This happens while a test runs, after the namespace-scope
// strings joined here have been constructed.
std::vector<Case> cases() {
  // The rows pair a change with its boundary. A 12px font becomes 16px, while 16px, 0px, .5px and
  // rem sizes stay; letter spacing of -0.12em becomes -0.05em, while -0.05em itself and pixel
  // values stay. Dropping the last fallback in a script string must drop its comma too. In the
  // pipeline row, the key 'intro' must become 'hero-card' with its single quotes kept; swapping
  // the quote style leaves the length equal to kValidPage, so size() - 1 cuts just the final
  // newline.
  return {
      {"fenced html block", strip_markdown_wrapper,
       "Here is your block:\n\n```html\n" + kDoc + "\n```\nLet me know if you need changes.", kDoc},
      {"first fence without a document is skipped", strip_markdown_wrapper,
       "```css\nh1{}\n```\n```HTML\n" + kDoc + "\n```", kDoc},
      {"prose around a document", strip_markdown_wrapper, "Sure!\n" + kDoc + "\nThanks.", kDoc},
      {"doctype before the html tag", strip_markdown_wrapper, "ok <!doctype x>\n<html lang=en>y</html> bye",
       "<!doctype x>\n<html lang=en>y</html>"},
      {"no document start", strip_markdown_wrapper, "  just prose, no page  \n", "  just prose, no page  \n"},
      {"unclosed document runs to the end", strip_markdown_wrapper, "a <html><p>b  ", "<html><p>b"},
      {"small font size", clamp_font_sizes, "h1{font-size:12px} p{ font-size : 9.5PX }",
       "h1{font-size: 16px} p{ font-size: 16px }"},
      {"font sizes kept", clamp_font_sizes, "a{font-size: 0px} b{font-size: 16px} c{font-size: 1.2rem} d{font-size: .5px}",
       "a{font-size: 0px} b{font-size: 16px} c{font-size: 1.2rem} d{font-size: .5px}"},
      {"tight letter spacing", clamp_letter_spacing, "h1{letter-spacing:-0.12em}", "h1{letter-spacing: -0.05em}"},
      {"letter spacing kept", clamp_letter_spacing, "a{letter-spacing: -0.05em} b{letter-spacing: -2px}",
       "a{letter-spacing: -0.05em} b{letter-spacing: -2px}"},
      {"unknown fallbacks", strip_unknown_font_fallbacks,
       "h1 { font-family: Orbitron, Eurostile, 'Bank Gothic', \"Segoe UI\", sans-serif; color: red }",
       "h1 { font-family: Orbitron, sans-serif; color: red }"},
      {"first family always kept", strip_unknown_font_fallbacks, "p{font-family: Acme, INTER, serif;}",
       "p{font-family: Acme, INTER, serif;}"},
      {"inline style attribute", strip_unknown_font_fallbacks,
       "<p style=\"font-family: 'Sora', Futura, monospace; color: red\">",
       "<p style=\"font-family: 'Sora', monospace; color: red\">"},
      {"declaration without its own semicolon", strip_unknown_font_fallbacks,
       "h1 { color: red; font-family: Orbitron, Eurostile }\nh2 { margin: 0; }",
       "h1 { color: red; font-family: Orbitron, Eurostile }\nh2 { margin: 0; }"},
      {"attribute without semicolon before another attribute", strip_unknown_font_fallbacks,
       "<p style=\"font-family: Orbitron, Eurostile\" data-x=\"a;b\">",
       "<p style=\"font-family: Orbitron, Eurostile\" data-x=\"a;b\">"},
      {"custom property untouched", strip_unknown_font_fallbacks, ":root{--f-brand: 'Orbitron', Eurostile;}",
       ":root{--f-brand: 'Orbitron', Eurostile;}"},
      {"script concatenation", strip_unknown_js_font_family_fallbacks,
       "el.style.fontFamily = \"'\" + fam + \"', 'Segoe UI', sans-serif\";",
       "el.style.fontFamily = \"'\" + fam + \"', sans-serif\";"},
      {"script concatenation, nothing kept", strip_unknown_js_font_family_fallbacks,
       "el.style.fontFamily = \"'\" + fam + \"', 'Segoe UI'\";", "el.style.fontFamily = \"'\" + fam + \"'\";"},
      {"script concatenation kept", strip_unknown_js_font_family_fallbacks,
       "el.style.fontFamily = \"'\" + fam + \"', Inter, serif\";",
       "el.style.fontFamily = \"'\" + fam + \"', Inter, serif\";"},
      {"gsap loader removed", strip_redundant_gsap_loader,
       "<head><script src=\"https://cdn/gsap.min.js\"> </script><script>gsap.timeline()</script></head>",
       "<head><script>gsap.timeline()</script></head>"},
      {"registry initialiser added", ensure_timelines_initialized, "x;\nwindow.__timelines['a'] = tl;",
       "x;\nwindow.__timelines = window.__timelines || {};\nwindow.__timelines['a'] = tl;"},
      {"root data-start added", ensure_root_data_start, "<div id=\"root\" data-composition-id=\"a\">",
       "<div id=\"root\" data-composition-id=\"a\" data-start=\"0\">"},
      {"root data-start value replaced", ensure_root_data_start, "<div id='root' data-start='2.5'>",
       "<div id='root' data-start='0'>"},
      {"pipeline on a wrapped page", apply_deterministic_fixes,
       "```html\n" + with(R"(window.__timelines["hero-card"])", "window.__timelines['intro']") + "```",
       with(R"(window.__timelines["hero-card"])", "window.__timelines['hero-card']").substr(0, kValidPage.size() - 1)},
  };
}

TEST(Repairs, EachRepairOnItsCases) {
  for (const Case& c : cases()) EXPECT_EQ(c.repair(c.input), c.expected) << c.name;
}

TEST(Repairs, PipelineIsIdempotent) {
  for (const Case& c : cases()) {
    // The result is compared with a second pass and not with c.expected, since the pipeline
    // applies further repairs to an input that its row meant for one of them.
    std::string once = apply_deterministic_fixes(c.input);
    EXPECT_EQ(apply_deterministic_fixes(once), once) << c.name;
  }
  std::string once = apply_deterministic_fixes(kValidPage);
  EXPECT_EQ(once, kValidPage.substr(0, kValidPage.size() - 1));  // only the trailing newline is trimmed
}

TEST(Repairs, PipelineRepairsWhatTheContractReports) {
  // Damages the valid page in three ways: the root loses data-start, the registry initialiser
  // goes, and the timeline is registered under another key. That gives the three reports expected
  // below. The script syntax probe is off in both validator calls, so they run under the same
  // options.
  std::string page = with(with(with(kValidPage, R"( data-start="0")", ""), "window.__timelines = window.__timelines || {};", ""),
                          R"(window.__timelines["hero-card"])", R"(window.__timelines["timeline"])");
  EXPECT_EQ(validate_hyperframes_block_contract(page, {.probe_script_syntax = false}).size(), 3u);
  EXPECT_EQ(validate_hyperframes_block_contract(apply_deterministic_fixes(page), {.probe_script_syntax = false}),
            std::vector<std::string>{});
}

TEST(Repairs, HostileTextComesBackUnchanged) {
  // In order: empty text, bytes that are not valid UTF-8 around a font-family word, an opening
  // fence with neither body nor close, a very long run of backticks, and a root tag cut off before
  // its closing bracket. None holds a complete construct to repair, so the pipeline must neither
  // throw nor trim nor add anything.
  for (std::string text : {std::string(), std::string("\xff\xfe font-family: \xc3;"), std::string("```html"),
                           std::string(300000, '`'), std::string("<div id=\"root\"")}) {
    EXPECT_EQ(apply_deterministic_fixes(text), text);
  }
}

}  // namespace
}  // namespace marketing::hyperframes
