/*
 * Checks the contrast judgement made from a page's text alone, without a browser. A text colour
 * and a background are compared when they stand in the same style block or inline style, and each
 * pair below its threshold gives one message, in page order. What cannot be read for certain from
 * the text, such as a gradient or an unresolved variable, gives no message.
 */
#include "marketing/hyperframes/contrast.h"

#include <gtest/gtest.h>

namespace marketing::hyperframes {
namespace {

using Problems = std::vector<std::string>;

// Builds the expected message. The ratio is passed as text, so its two decimals are part of the
// check; the label is the selector, or "an inline style".
std::string low(const char* ratio, const char* threshold, const char* label) {
  return std::string("low contrast (") + ratio + ":1, needs " + threshold + ":1) between text and background in \"" +
         label + "\"";
}

TEST(Contrast, JudgesStaticallyReadablePairs) {
  const std::string inline_style = "an inline style";
  struct Case {
    std::string page;
    Problems expected;
  };
  // #777 on #fff is 4.48:1, just under 4.5, and #767676 passes. Large text has a lower threshold,
  // reached at 24px, or at 19px when bold: #888 at 3.54:1 passes at 19px with "bolder" and fails
  // without it. Alpha is not counted, so rgba(119, 119, 119, 0.5) is judged as #777. Variable
  // definitions are taken from the whole page, script text included: with --bg still #000 the
  // first h1 rule would pass, and only one message would come.
  const std::vector<Case> cases = {
      {R"(<p style="color: #777; background: #fff">x</p>)", {low("4.48", "4.5", "an inline style")}},
      {R"(<p style="color: #777; background: #fff; font-size: 24px">x</p>)", {}},
      {R"(<p style="color: #777; background: #fff; font-size: 20px; font-weight: 700">x</p>)", {}},
      {R"(<p style="color: #777; background: #fff; font-size: 18px; font-weight: 700">x</p>)",
       {low("4.48", "4.5", "an inline style")}},
      {R"(<p style='color:#fff;background:#000'>x</p>)", {}},
      {"<style>h1 { color: #888; background-color: #fff; font-size: 19px; font-weight: bolder }</style>", {}},
      {"<style>h1 { color: #888; background-color: #fff; font-size: 19px }</style>", {low("3.54", "4.5", "h1")}},
      {"<style>:root { --fg: #777; }\n.card h2 { color: var(--fg); background: #FFFFFF }</style>",
       {low("4.48", "4.5", ".card h2")}},
      {"<style>h1 { color: var(--missing, #777); background: #fff }</style>", {low("4.48", "4.5", "h1")}},
      {"<style>h1 { color: var(--missing); background: #fff }</style>", {}},
      {"<style>h1 { color: #777; background: linear-gradient(#fff, #eee) }</style>", {}},
      {"<style>h1 { color: #777; background: white }</style>", {}},
      {"<style>h1 { color: rgb(119 119 119); background: #fff }</style>", {}},
      {"<style>h1 { color: rgba(119, 119, 119, 0.5); background: #fff }</style>", {low("4.48", "4.5", "h1")}},
      {"<style>h1 { color: #777 }</style><div style=\"background:#fff\"></div>", {}},
      // The last definition wins; two rules with one selector are two blocks.
      {"<style>:root{--bg:#000;} h1 { color: #777; background: var(--bg) } h1 { color: #777; background: "
       "#ffffff }</style><script>x.style.cssText='--bg: #fff;'</script>",
       {low("4.48", "4.5", "h1"), low("4.48", "4.5", "h1")}},
      // One level of var(): a variable holding a var() is not followed.
      {"<style>:root{--a:#777;--b:var(--a);} h1 { color: var(--b); background: #fff }</style>", {}},
      {"<style>h1 { background: #fff; color: #777 } @media (min-width: 1px) { h2 { color: #767676; background: "
       "#fff } }</style>",
       {low("4.48", "4.5", "h1")}},
  };
  (void)inline_style;
  for (const Case& c : cases) EXPECT_EQ(check_hyperframes_block_contrast(c.page), c.expected) << c.page;
}

// Covers an overflowing number, unbalanced braces, an invalid UTF-8 byte with an unclosed
// attribute, and a very long run of braces. Only the absence of an exception is checked, not the
// result.
TEST(Contrast, NeverFailsOnHostileText) {
  for (std::string text : {std::string(), std::string("<style>h1 { color: rgb(99999999999999999999999999999999999, "
                                                      "0, 0); background: #fff }</style>"),
                           std::string("<style>{{{{}}}}</style"), std::string("\xff style=\"color:#000;background:#111"),
                           std::string(100000, '{')}) {
    EXPECT_NO_THROW(check_hyperframes_block_contrast(text));
  }
}

}  // namespace
}  // namespace marketing::hyperframes
