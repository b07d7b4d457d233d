/*
 * Checks three steps between a block page and its render: reading the declared variable schema,
 * mapping scene models to a block file with its variables, and naming string variables that would
 * render blank. Schemas are embedded in small pages built by page(), which also serve as drafts
 * for the blank-variable check. The file-based cases rewrite one temporary file between calls, so
 * their order matters. Storyboard cases resolve saved compositions through a lookup defined in the
 * test.
 */
#include "marketing/hyperframes/variable_schema.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/render_preflight.h"
#include "marketing/hyperframes/scene_mapping.h"
#include "server/models/scenes.h"
#include "support/temp_dir.h"

namespace marketing::hyperframes {
namespace {

using nlohmann::json;

// Puts the schema between single quotes as the reader expects. The reader looks for a quote
// directly followed by an opening bracket, so an argument that does not start with one produces a
// page without a schema.
std::string page(const std::string& schema) { return "<html data-composition-variables='" + schema + "'><body></body></html>"; }

TEST(VariableSchema, ReadsEntriesInOrder) {
  std::string text =
      "<!-- data-composition-variables='[{\"id\":\"c\",\"type\":\"string\"}]' -->\n"
      "<html data-composition-variables='[\n  {\"id\":\"a\",\"type\":\"string\",\"label\":null,\"options\":\"x\"},\n"
      "  {\"id\":\"b\",\"type\":\"enum\",\"default\":[1],\"options\":[{\"v\":1}]}\n]'>"
      "<div data-composition-variables='[{\"id\":\"z\",\"type\":\"string\"}]'></div>";
  auto specs = parse_variable_schema_from_html(text);
  ASSERT_EQ(specs.size(), 1u);  // the commented-out schema comes first and wins
  EXPECT_EQ(specs[0].id, "c");
  EXPECT_EQ(specs[0].label.get(), "c");
  EXPECT_TRUE(specs[0].default_value.is_null());

  // Cutting the text at the html tag removes the commented schema, so the second of the three is
  // now first. Its inner arrays close before a comma or a brace, not an apostrophe, and so do not
  // end the schema early.
  specs = parse_variable_schema_from_html(text.substr(text.find("<html")));
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_TRUE(specs[0].label.is_null());  // a present null label is kept
  // The entry has options, but as the string "x"; a value that is not an array is dropped without
  // an error.
  EXPECT_FALSE(specs[0].options.has_value());
  EXPECT_EQ(specs[1].type, "enum");
  EXPECT_EQ(specs[1].default_value.get(), json::array({1}));
  EXPECT_EQ(specs[1].options->get(), json::parse(R"([{"v":1}])"));
}

TEST(VariableSchema, Errors) {
  // The inner handler checks the message and rethrows, so the outer expectation can still check
  // the type.
  EXPECT_THROW(
      {
        try {
          parse_variable_schema_from_html("<html>");
        } catch (const VariableSchemaError& e) {
          EXPECT_STREQ(e.what(), "HTML has no data-composition-variables schema");
          throw;
        }
      },
      VariableSchemaError);
  EXPECT_THROW(parse_variable_schema_from_html(page("[{\"id\":}]")), VariableSchemaError);
  for (const char* bad : {"[3]", "[{\"id\":\"a\"}]", "[{\"type\":\"string\"}]"})
    EXPECT_THROW(parse_variable_schema_from_html(page(bad)), MalformedVariableEntryError) << bad;

  qtest::TempDir dir;
  auto file = dir.path() / "block.html";
  // This text has no opening bracket after the quote, so the search finds no schema, and the file
  // reader reports that with the path in front.
  std::ofstream(file) << page("not json]");
  try {
    parse_variable_schema(file);
    FAIL();
  } catch (const VariableSchemaError& e) {
    EXPECT_EQ(std::string(e.what()), file.string() + " has no data-composition-variables schema");
  }
  EXPECT_THROW(parse_variable_schema(dir.path() / "missing.html"), std::system_error);
  std::ofstream(file) << page("[{\"id\":\"a\"}]");
  // The malformed-entry type does not derive from VariableSchemaError, so the file reader's
  // handler lets it through without the path message.
  EXPECT_THROW(parse_variable_schema(file), MalformedVariableEntryError);
  std::ofstream(file) << page("[{\"id\":\"a\",\"type\":\"string\"}]");
  EXPECT_EQ(parse_variable_schema(file).size(), 1u);
}

TEST(VariableSchema, DeclaredIds) {
  // An entry needs no type here. The numeric id and the bare string are skipped, leaving "a".
  EXPECT_EQ(declared_composition_variable_ids(page("[{\"id\":\"a\"},{\"id\":3},\"b\"]")),
            std::vector<std::string>{"a"});
  EXPECT_EQ(declared_composition_variable_ids("<html>"), std::nullopt);
  EXPECT_EQ(declared_composition_variable_ids(page("[nope]")), std::nullopt);
  // An empty array is a declared schema with no ids, which must stay distinct from nullopt.
  EXPECT_EQ(declared_composition_variable_ids(page("[]")), std::vector<std::string>{});
  EXPECT_EQ(declared_composition_variable_ids("data-composition-variables='[{\"a\":1}"), std::nullopt);
}

TEST(SceneMapping, ScenesToBlocks) {
  EXPECT_EQ(accent_for("Acme", ""), "#22d3ee");
  EXPECT_EQ(accent_for(std::nullopt, "#ff0000"), "#ff0000");

  server::models::ScreenSceneModel screen;
  screen.screenshot = "shot.png";
  screen.caption = "Caption";
  // An empty stat counts as none and selects the slide block; "98%" below selects the stat card.
  // Their default animations differ too, "fade_in_slide_up" against "none", and an explicit one
  // replaces either.
  screen.stat = "";
  BlockRender slide = map_screen_scene(screen);
  EXPECT_EQ(slide.block_path, BLOCKS_DIR() / "compositions" / "screen-slide.html");
  EXPECT_EQ(slide.variables.get(), json({{"screenshot", "shot.png"},
                                         {"caption", "Caption"},
                                         {"animation", "fade_in_slide_up"},
                                         {"accentColor", "#22d3ee"}}));

  screen.stat = "98%";
  BlockRender stat = map_screen_scene(screen, "#123456");
  EXPECT_EQ(stat.block_path.filename(), "stat-card.html");
  EXPECT_EQ(stat.variables.get(), json({{"screenshot", "shot.png"},
                                        {"stat", "98%"},
                                        {"caption", "Caption"},
                                        {"accentColor", "#123456"},
                                        {"animation", "none"}}));
  screen.animation = "zoom_pan";
  EXPECT_EQ(map_screen_scene(screen).variables.get()["animation"], "zoom_pan");

  server::models::TitleCardSceneModel title;
  title.product = "Acme";
  title.tagline = "Go";
  title.accent_color = "";
  EXPECT_EQ(map_title_card_scene(title).variables.get(),
            json({{"productName", "Acme"}, {"tagline", "Go"}, {"accentColor", "#22d3ee"}}));

  server::models::OutroSceneModel outro;
  outro.url = "acme.io";
  outro.accent_color = "#abcdef";
  BlockRender end = map_outro_scene(outro);
  EXPECT_EQ(end.block_path.filename(), "logo-outro.html");
  EXPECT_EQ(end.variables.get(),
            json({{"url", "acme.io"}, {"tagline", ""}, {"productName", ""}, {"accentColor", "#abcdef"}}));

  server::models::LowerThird caption{"Jane", std::nullopt};
  EXPECT_EQ(map_lower_third(caption).variables.get(),
            json({{"title", "Jane"}, {"subtitle", ""}, {"accentColor", "#22d3ee"}, {"side", "left"}}));
  EXPECT_EQ(map_lower_third(LowerThirdFields{"Jane", "CEO", ""}, "Acme").variables.get()["side"], "left");
  EXPECT_EQ(map_lower_third(LowerThirdFields{"Jane", "CEO", "right"}).variables.get()["side"], "right");
}

TEST(RenderPreflight, NamesBlankStringVariables) {
  const std::string draft = page(
      R"([{"id":"title","type":"string","label":"Title","default":""},{"id":"sub","type":"string","default":"ok"},)"
      R"({"id":"n","type":"number","default":null},{"id":"body","type":"string","label":null}])");
  // title has a blank default and is named by its label; body has no default and a null label, so
  // its id is used. sub is covered by its default, and n is not a string variable.
  EXPECT_EQ(collect_missing_render_variables("", json::object(), draft, nullptr),
            std::vector<std::string>{"Draft: Title, body"});
  // Whitespace alone counts as blank, and the number given for sub is reported although its
  // default is "ok". Names follow schema order, not the order of the supplied variables.
  EXPECT_EQ(collect_missing_render_variables("x", json({{"title", "Hi"}, {"body", " \n"}, {"sub", 3}}), draft, nullptr),
            std::vector<std::string>{"x: sub, body"});
  EXPECT_TRUE(collect_missing_render_variables("x", json({{"title", "Hi"}, {"body", "b"}}), draft, nullptr).empty());
  EXPECT_TRUE(collect_missing_render_variables("", json::object(), std::string("<html>"), nullptr).empty());
  EXPECT_TRUE(collect_missing_render_variables("../etc/passwd", json::object(), std::nullopt, nullptr).empty());

  // "loop" lists itself as its first scene, so the walk must stop at a composition it is already
  // inside.
  CompositionLookup lookup = [&](const std::string& id) -> std::optional<SavedCompositionInputs> {
    if (id == "inner") return SavedCompositionInputs{"card", json({{"title", "T"}, {"body", ""}}), draft, json()};
    if (id == "loop")
      return SavedCompositionInputs{"", json::object(), std::nullopt,
                                    json::array({json{{"composition_id", "loop"}}, json{{"composition_id", "inner"}}})};
    return std::nullopt;
  };
  // Labels use the position in the array, so entries that report nothing still take a number: the
  // bare string is 1 and the unknown id is 3. Scene 4 is "loop", whose own scene 0 adds nothing
  // and whose scene 1 is "inner", giving the nested label.
  json storyboard = json::array({json{{"draft_html", draft}, {"variables", {{"title", "T"}}}},
                                 "not a scene",
                                 json{{"composition_id", "inner"}},
                                 json{{"composition_id", "unknown"}},
                                 json{{"composition_id", "loop"}}});
  EXPECT_EQ(collect_missing_render_variables("", json::object(), std::nullopt, storyboard, lookup),
            (std::vector<std::string>{"Scene 0 (draft): body", "Scene 2 (card): body",
                                      "Scene 4 → Scene 1 (card): body"}));
}

}  // namespace
}  // namespace marketing::hyperframes
