/*
 * Gives tests a complete block page as one string and builds variants of it by replacing a single
 * piece of text. The two-argument with() starts from kValidPage and goes through the
 * three-argument one, whose result can be passed back in to stack several changes. Text that is
 * absent or repeated fails the running test.
 */
#pragma once
// A block page that passes every check, and one-change variants of it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace hyperframes_test {

inline const std::string kValidPage = R"html(<!doctype html>
<html data-composition-variables='[{"id":"headline","type":"string","label":"Headline","default":"Ship faster"},{"id":"accent","type":"color","label":"Accent","default":"#22d3ee"}]'>
<head>
<style>
@import url('https://fonts.googleapis.com/css2?family=Inter:wght@100..900&display=swap');
body { margin: 0; background: #0b1020; }
h1 { font-family: 'Inter', sans-serif; color: #ffffff; background: #0b1020; font-size: 96px; }
</style>
</head>
<body>
<div id="root" data-composition-id="hero-card" data-width="1920" data-height="1080" data-start="0" data-duration="6">
  <h1 id="title"></h1>
</div>
<script>
  const v = window.__hyperframes.getVariables();
  document.getElementById("title").textContent = v.headline;
  const tl = gsap.timeline({ paused: true });
  tl.to("#title", { opacity: 1, duration: 1 }, 0);
  tl.to("#title", { opacity: 0, duration: 1 }, 1);
  window.__timelines = window.__timelines || {};
  window.__timelines["hero-card"] = tl;
</script>
</body>
</html>
)html";

// `page` with its one occurrence of `from` replaced by `to`.
inline std::string with(const std::string& page, std::string_view from, std::string_view to) {
  size_t at = page.find(from);
  // EXPECT, because ASSERT's bare return does not compile in a function that returns a string; the
  // early return below then keeps npos out of the substr arithmetic.
  EXPECT_NE(at, std::string::npos) << "fixture text not found: " << from;
  if (at == std::string::npos) return page;
  // Starting at at + 1 also finds a repeat that overlaps the first.
  EXPECT_EQ(page.find(from, at + 1), std::string::npos) << "fixture text not unique: " << from;
  return page.substr(0, at) + std::string(to) + page.substr(at + from.size());
}

inline std::string with(std::string_view from, std::string_view to) { return with(kValidPage, from, to); }

}  // namespace hyperframes_test
