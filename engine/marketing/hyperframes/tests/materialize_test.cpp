/*
 * Checks how a storyboard or a draft is turned into files the command line can render. A
 * storyboard becomes a workspace folder with an index page that mounts one page per scene; block
 * pages come from BLOCKS_DIR and saved compositions through callbacks. A successful call leaves
 * the workspace for its caller to remove, and a refused one must leave nothing, so the tests
 * delete what they get and count what remains. The tests share one blocks folder and one
 * storyboards folder, so a leftover workspace would break a later count. The draft tests cover the
 * script loader, the rewrites of older pages and the portrait variant.
 */
#include "marketing/hyperframes/materialize.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/record.h"
#include "hyperframes_folders_env.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/gsap_loader.h"
#include "marketing/hyperframes/render_folders.h"

namespace marketing::hyperframes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps line endings as they are, which the byte-for-byte comparisons depend on.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The id stands in two places, the root element and the timeline key, and both must be renamed
// together or the scene's timeline would not be found. The upper-case HEAD tags make the search
// for the head prove that it ignores case.
std::string block_page(const std::string& id, const std::string& body = "<div class=\"t\">Hi</div>") {
  return "<!doctype html>\n<html>\n<HEAD>\n<meta charset=\"utf-8\">\n<style>.t{}</style>\n</HEAD>\n<body>\n"
         "<div id=\"root\" data-composition-id=\"" + id + "\">" + body +
         "</div>\n<script>window.__timelines[\"" + id + "\"] = tl;</script>\n</body>\n</html>\n";
}

// Replaces a page of the same name. The compositions folder must exist already, which
// hyperframes_folders_env.h sees to; a failed open would go unnoticed here.
void write_block(const std::string& name, const std::string& text) {
  std::ofstream(BLOCKS_DIR() / "compositions" / name, std::ios::binary) << text;
}

// Counts the entries in the storyboards folder. A folder that does not exist yet sets the error
// code and counts as 0 instead of throwing.
size_t workspaces() {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(STORYBOARDS_DIR(), ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// An in-memory store of saved compositions. The callback holds a pointer to this object, so the
// object must outlive the sources made from it, and rows changed later are seen by them. The
// second source, which resolves media, is left empty.
struct Saved {
  std::map<std::string, SavedCompositionInputs> rows;
  MaterializeSources sources() {
    return {[this](const std::string& id) -> std::optional<SavedCompositionInputs> {
              auto it = rows.find(id);
              if (it == rows.end()) return std::nullopt;
              return it->second;
            },
            {}};
  }
};

TEST(MaterializeStoryboard, TwoScenePageByteForByte) {
  write_block("title-card.html", block_page("title-card"));
  // The intro runs from 0 to 3; the draft starts 1 second after its end, at 4, and lasts 2.5, so
  // the whole page lasts 6.5. The duration given as a string is read as a number, and "lane-1"
  // becomes track 1.
  json storyboard = json::parse(R"([
    {"id": "intro", "block_name": "title-card", "start": 0, "duration": 3, "variables": {"title": "It's <b> & \"q\" é"}},
    {"id": "b", "draft_html": "<html><head></head><body><div data-composition-id='mine'>x</div></body></html>",
     "start_reference": "intro + 1", "duration": "2.5", "track": "lane-1"}
  ])");
  Saved saved;
  auto ws = materialize_storyboard("comp1", storyboard, saved.sources());
  // Pages name each other from the project root with forward slashes, so the workspace path is
  // made relative to that root.
  const std::string rel = fs::path(ws.folder).lexically_relative(RENDER_PROJECT_DIR()).generic_string();
  EXPECT_EQ(ws.root_page, rel + "/index.html");
  // The variables stand in a single-quoted attribute. An apostrophe must therefore become an
  // entity or it would end the attribute, while double quotes need only their JSON escape. The
  // relative start is written as a reference to the host element, "scene-0 + 1", not as the
  // computed 4.
  const std::string expected =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n" + gsap_loader_element() +
      "\n</head>\n<body>\n"
      "<div id=\"root\" data-composition-id=\"storyboard-comp1\" data-start=\"0\" data-duration=\"6.5\" "
      "data-width=\"1920\" data-height=\"1080\">\n"
      "<div id=\"scene-0\" data-composition-id=\"storyboard-scene-0-title-card\" data-composition-src=\"" + rel +
      "/scenes/scene-0.html\" data-variable-values='{\"title\": \"It&#39;s &lt;b&gt; &amp; \\\"q\\\" \\u00e9\"}' "
      "data-start=\"0.0\" data-duration=\"3.0\" data-track-index=\"0\" data-width=\"1920\" data-height=\"1080\"></div>\n"
      "<div id=\"scene-1\" data-composition-id=\"storyboard-scene-1-draft\" data-composition-src=\"" + rel +
      "/scenes/scene-1.html\" data-variable-values='{}' data-start=\"scene-0 + 1\" data-duration=\"2.5\" "
      "data-track-index=\"1\" data-width=\"1920\" data-height=\"1080\"></div>\n"
      "</div>\n<script>\nwindow.__timelines = window.__timelines || {};\n"
      "window.__timelines[\"storyboard-comp1\"] = gsap.timeline({ paused: true });\n</script>\n</body>\n</html>";
  EXPECT_EQ(read(ws.folder / "index.html"), expected);
  // The scene page keeps the head's style but not its charset tag, and puts everything inside a
  // template. The new id appears in both the attribute and the timeline key.
  EXPECT_EQ(read(ws.folder / "scenes/scene-0.html"),
            "<!doctype html>\n<html lang=\"en\">\n<body>\n<template>\n\n<style>.t{}</style>\n"
            "<div id=\"root\" data-composition-id=\"storyboard-scene-0-title-card\"><div class=\"t\">Hi</div></div>\n"
            "<script>window.__timelines[\"storyboard-scene-0-title-card\"] = tl;</script>\n</template>\n</body>\n</html>");
  // A draft has no block name, so its id ends in "draft". The single quotes around the old id are
  // kept.
  EXPECT_EQ(read(ws.folder / "scenes/scene-1.html"),
            "<!doctype html>\n<html lang=\"en\">\n<body>\n<template>\n\n"
            "<div data-composition-id='storyboard-scene-1-draft'>x</div>\n</template>\n</body>\n</html>");
  fs::remove_all(ws.folder);
}

TEST(MaterializeStoryboard, RefusalsCarryTheirMessageAndLeaveNoWorkspace) {
  write_block("title-card.html", block_page("title-card"));
  write_block("bare.html", "<html><body><p>no id</p></body></html>");
  // Here the id is present but the body holds only spaces, so the missing body is what gets
  // reported.
  write_block("empty.html", "<html><body data-composition-id=\"e\">  </body></html>");
  // A valid scene that each case changes by a few keys, so the refusal can be traced to that
  // change.
  auto scene = [](json extra) {
    json s = {{"block_name", "title-card"}, {"duration", 3}};
    s.update(extra);
    return s;
  };
  struct Case {
    json storyboard;
    const char* message;
  };
  // A missing start is allowed but null is not, and "inf" is refused although it can be read as a
  // floating-point number. "a - 4" fails because scene a ends at 3, which gives a start of -1. A
  // track name without a number falls to track 0, the same as no track, so "lane-x" overlaps a
  // scene that names none: one runs from 0 to 3, the other starts at 2.5.
  const Case cases[] = {
      {json::array(), "Storyboard must contain at least one scene"},
      {json::array({1}), "Each storyboard scene must be an object"},
      {json::array({scene({{"id", "a"}}), scene({{"id", "a"}, {"start", 3}})}),
       "Storyboard scene ids must be unique when using relative timing"},
      {json::array({scene({{"id", "a"}, {"start_reference", "b - 1"}}), scene({{"id", "b"}, {"start_reference", "a"}})}),
       "Storyboard relative timing contains a cycle"},
      {json::array({scene({{"start", nullptr}})}), "Storyboard start and duration must be numeric"},
      {json::array({scene({{"start", "abc"}})}), "Storyboard start and duration must be numeric"},
      {json::array({scene({{"start", "inf"}})}), "Storyboard start and duration must be numeric"},
      {json::array({scene({{"start_reference", 3}})}), "Storyboard scene 0: start_reference must be a string"},
      {json::array({scene({{"start_reference", "a +"}})}), "Storyboard scene 0: invalid start_reference 'a +'"},
      {json::array({scene({{"start_reference", "zz + 1"}})}),
       "Storyboard scene 0: start_reference target 'zz' was not found"},
      {json::array({scene({{"duration", 0}})}), "Storyboard start must be non-negative and duration must be positive"},
      {json::array({scene({{"start", -1}})}), "Storyboard start must be non-negative and duration must be positive"},
      {json::array({scene({{"id", "a"}}), scene({{"start_reference", "a - 4"}})}),
       "Storyboard start must be non-negative and duration must be positive"},
      {json::array({scene({{"variables", json::array()}})}), "Storyboard variables must be an object"},
      {json::array({json{{"duration", 1}}}), "Each storyboard scene needs a block_name"},
      {json::array({scene({{"block_name", "../x"}})}), "Invalid storyboard block name: '../x'"},
      {json::array({scene({{"block_name", "missing"}})}), "Storyboard block 'missing.html' was not found"},
      {json::array({scene({{"block_name", "bare"}})}), "Storyboard scene 0: Storyboard block is missing data-composition-id"},
      {json::array({scene({{"block_name", "empty"}})}), "Storyboard scene 0: Storyboard block is missing a body"},
      {json::array({scene({{"track", "lane-1"}}), scene({{"start", 2.5}, {"track", "lane-1"}})}),
       "Storyboard scenes 0 and 1 overlap on track 1"},
      {json::array({scene({{"track", "lane-x"}}), scene({{"start", 2.5}})}), "Storyboard scenes 0 and 1 overlap on track 0"},
      {json::array({scene({{"composition_id", "nope"}})}), "Storyboard scene 0: composition 'nope' was not found"},
      {json::array({scene({{"composition_id", "hollow"}})}),
       "Storyboard scene 0: composition 'hollow' has no block or storyboard to render"},
  };
  Saved saved;
  // A saved row with neither a block name nor a storyboard: it is found, but there is nothing to
  // render.
  saved.rows["hollow"] = {"", json::object(), std::nullopt, json()};
  for (const auto& c : cases) {
    try {
      materialize_storyboard("c", c.storyboard, saved.sources());
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << "accepted: " << c.storyboard.dump();
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.storyboard.dump();
    }
    EXPECT_EQ(workspaces(), 0u) << c.storyboard.dump();
  }
  // Touching edges on one lane are no overlap.
  auto ws = materialize_storyboard(
      "c", json::array({scene({{"track", "lane-1"}}), scene({{"start", 3}, {"track", "lane-1"}})}), saved.sources());
  fs::remove_all(ws.folder);
}

// A holds B, B holds C, and C holds two title cards, the second starting when the first ends.
// Every level numbers its scenes from 0, so the ids stay distinct only because each level is
// prefixed with the path of the scenes around it.
TEST(MaterializeStoryboard, NestedReferencesToAnyDepthAndCycles) {
  write_block("title-card.html", block_page("title-card"));
  Saved saved;
  json leaf = json::array({{{"id", "a"}, {"block_name", "title-card"}, {"duration", 1}},
                           {{"block_name", "title-card"}, {"start_reference", "a"}, {"duration", 1}}});
  saved.rows["C"] = {"", json::object(), std::nullopt, leaf};
  saved.rows["B"] = {"", json::object(), std::nullopt, json::array({{{"composition_id", "C"}, {"duration", 2}}})};
  // A composition made of one block with variables of its own, which must reach the index page.
  saved.rows["D"] = {"title-card", json{{"title", "from D"}}, std::nullopt, json()};
  // Variables on a scene that refers to a storyboard composition are not passed on, which the
  // search for "ignored" checks. The second scene starts at 2, just where the first ends, so the
  // two can share a track.
  json top = json::array({{{"composition_id", "B"}, {"duration", 2}, {"variables", {{"ignored", 1}}}},
                          {{"composition_id", "D"}, {"start", 2}, {"duration", 1}}});
  auto ws = materialize_storyboard("A", top, saved.sources());
  const fs::path scenes = ws.folder / "scenes";
  // Each level adds a folder named after its scene: B's pages lie in scene-0-nested and C's pages
  // in a second folder of that name inside it.
  EXPECT_TRUE(fs::is_regular_file(scenes / "scene-0-nested/scene-0-nested/scene-0.html"));
  const std::string outer = read(scenes / "scene-0.html");
  EXPECT_NE(outer.find("data-composition-id=\"storyboard-scene-0-comp\""), std::string::npos);
  EXPECT_NE(outer.find("scenes/scene-0-nested/scene-0.html"), std::string::npos);
  // A nested page is mounted into the one around it: its hosts, timeline keys
  // and start references carry ids of their own, never the outer "scene-0".
  EXPECT_NE(outer.find("<div id=\"scene-0-nested-scene-0\" data-composition-id=\"storyboard-scene-0-nested-scene-0-comp\""),
            std::string::npos)
      << outer;
  const std::string inner = read(scenes / "scene-0-nested/scene-0.html");
  EXPECT_NE(inner.find("<div id=\"scene-0-nested-scene-0-nested-scene-1\" "
                       "data-composition-id=\"storyboard-scene-0-nested-scene-0-nested-scene-1-title-card\""),
            std::string::npos)
      << inner;
  // The reference "a" has no offset, so the start is the bare id of the host element, with the
  // full prefix of its level. An unprefixed "scene-0" would point at the outermost page's host.
  EXPECT_NE(inner.find("data-start=\"scene-0-nested-scene-0-nested-scene-0\" data-duration=\"1.0\""),
            std::string::npos)
      << inner;
  EXPECT_EQ(inner.find("id=\"scene-0\""), std::string::npos) << inner;
  const std::string index = read(ws.folder / "index.html");
  EXPECT_NE(index.find("data-variable-values='{\"title\": \"from D\"}'"), std::string::npos);
  EXPECT_EQ(index.find("ignored"), std::string::npos);
  fs::remove_all(ws.folder);

  // Now A holds B and B holds A. The message names A and not B, so the id passed as the first
  // argument already counts as the start of the chain.
  saved.rows["B"].storyboard = json::array({{{"composition_id", "A"}, {"duration", 2}}});
  saved.rows["A"] = {"", json::object(), std::nullopt, json::array({{{"composition_id", "B"}, {"duration", 2}}})};
  try {
    materialize_storyboard("A", saved.rows["A"].storyboard.get(), saved.sources());
    ADD_FAILURE() << "cycle accepted";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Storyboard scene 0: composition 'A' contains itself (directly or via a nested composition) -- cannot "
              "render a cycle");
  }
  EXPECT_EQ(workspaces(), 0u);
}

TEST(MaterializeStoryboard, MediaAssetsResolvedPerScene) {
  write_block("title-card.html", block_page("title-card"));
  Saved saved;
  auto sources = saved.sources();
  // Stands in for the media lookup: it receives a scene's variables and returns the object to be
  // written in their place, or throws to refuse them.
  sources.resolve_media_assets = [](const json& v) {
    if (v.contains("bad")) throw base::ValueError("Image media asset 'x' was not found");
    json out = v;
    out["resolved"] = true;
    return out;
  };
  // The scene has no variables, yet the resolver is still called with an empty object, so the page
  // shows only the key it added.
  auto ws = materialize_storyboard("m", json::array({{{"block_name", "title-card"}, {"duration", 1}}}), sources);
  EXPECT_NE(read(ws.folder / "index.html").find("{\"resolved\": true}"), std::string::npos);
  fs::remove_all(ws.folder);
  EXPECT_THROW(materialize_storyboard(
                   "m", json::array({{{"block_name", "title-card"}, {"duration", 1}, {"variables", {{"bad", 1}}}}}),
                   sources),
               base::ValueError);
  // The resolver's exception reaches the caller, and the workspace is gone by then as well.
  EXPECT_EQ(workspaces(), 0u);
}

TEST(MaterializeDraft, LoaderPlacementAndCopyInsideBlocks) {
  const std::string loader = gsap_loader_element();
  struct Case {
    const char* page;
    std::string expected;
  };
  // The loader goes right before the closing head tag, found in either case, or to the very front
  // of a page without a head. A page that already loads gsap.min.js, whatever the letter case or
  // folder, gets no second loader.
  const Case cases[] = {
      {"<html><head><title>t</title></HEAD><body></body></html>",
       "<html><head><title>t</title>" + loader + "\n</HEAD><body></body></html>"},
      {"<div>no head</div>", loader + "\n<div>no head</div>"},
      {"<head><SCRIPT defer src='/x/GSAP.min.js'></SCRIPT></head>", "<head><SCRIPT defer src='/x/GSAP.min.js'></SCRIPT></head>"},
  };
  for (const auto& c : cases) {
    auto input = materialize_draft("d1", c.page);
    EXPECT_EQ(read(input.rendered), c.expected) << c.page;
    EXPECT_EQ(input.rendered, input.written);  // the default drafts folder lies inside RENDER_PROJECT_DIR
    // The test takes the file name from the result because only its start, the draft id and a
    // dash, is fixed here.
    EXPECT_EQ(input.relative, ".drafts/" + input.written.filename().string());
    EXPECT_TRUE(input.written.filename().string().starts_with("d1-"));
    fs::remove(input.written);
  }
}

TEST(MaterializeDraft, LegacyFixesApplyOnceAndOnlyWhenDue) {
  const std::string tl = "const tl = gsap.timeline({ paused: true, defaults: { ease: 'power3.out' } });";
  struct Case {
    std::string page, expected;
  };
  // A font rule is added only if the page has none for Sora. The 18px shift leaves the style rule
  // and returns as y: 18 set right after the timeline is created. The waveMark tween gains an
  // overwrite setting, while the similar nodeMark tween, with another scale and no position
  // argument, stays as it is.
  const Case cases[] = {
      {"<style>p{font-family: Sora, sans-serif}</style>",
       "<style>\n@font-face { font-family: 'Sora'; src: local('Sora'); font-style: normal; font-weight: 100 800; }"
       "p{font-family: Sora, sans-serif}</style>"},
      {"<style>@font-face{font-family:'Sora';src:url(a)} p{font-family: Sora}</style>",
       "<style>@font-face{font-family:'Sora';src:url(a)} p{font-family: Sora}</style>"},
      {".title-block { opacity: 0; transform : translateY(18px); }\n" + tl,
       ".title-block { opacity: 0; }\n" + tl + "\n             tl.set('.title-block', { y: 18 });"},
      {"tl.to(waveMark, { scale: 1.02, duration: 2.0, ease: 'sine.inOut' }, 0)",
       "tl.to(waveMark, { scale: 1.02, duration: 2.0, ease: 'sine.inOut', overwrite: 'auto' }, 0)"},
      {"tl.to(nodeMark, { scale: 1.03, duration: 2.0, ease: 'sine.inOut' })",
       "tl.to(nodeMark, { scale: 1.03, duration: 2.0, ease: 'sine.inOut' })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_legacy_draft_lint(c.page), c.expected) << c.page;
    // Fixing a page that is already fixed must change nothing; otherwise each further pass would
    // add the font rule or the tl.set line once more.
    EXPECT_EQ(normalize_legacy_draft_lint(c.expected), c.expected) << c.page;
  }
}

TEST(MaterializeDraft, PortraitVariantSwapsSizesOnlyForDoubleQuotedLandscape) {
  struct Case {
    const char* page;
    const char* expected;
  };
  // The swap works on the text of the whole page and not only on the size attributes: 219200
  // contains 1920 and becomes 210800. Both numbers must trade places in one step, since replacing
  // one after the other would turn "1920x1080" into the same number twice. A page without the
  // double-quoted landscape attribute is returned unchanged, its 1920 included.
  const Case cases[] = {
      {"<div data-resolution=\"landscape\" data-width=\"1920\" data-height=\"1080\">1920x1080 219200</div>",
       "<div data-resolution=\"portrait\" data-width=\"1080\" data-height=\"1920\">1080x1920 210800</div>"},
      {"<div data-resolution='landscape' data-width=\"1920\">", "<div data-resolution='landscape' data-width=\"1920\">"},
      {"<div data-width=\"1920\">", "<div data-width=\"1920\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(_adapt_block_for_portrait(c.page), c.expected) << c.page;
}

}  // namespace
}  // namespace marketing::hyperframes
