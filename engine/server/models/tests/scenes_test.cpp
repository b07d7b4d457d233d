// Scene records: defaults, the stat_text rule, the unions and their errors,
// and that every scene type survives a dump and a second read unchanged.
#include "server/models/scenes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace server::models;

namespace {

// Gives the errors of reading one scene, or an empty array if it is accepted. The fixed prefix
// stands for the fourth scene of a request body, so expected locations start with body, scenes, 3.
// Set any to use the reader that keeps unknown types.
json scene_errors(const json& body, bool any = false) {
  try {
    if (any) parse_any_scene(body, {"body", "scenes", 3});
    else parse_scene(body, {"body", "scenes", 3});
  } catch (const base::ValidationError& e) {
    return e.errors();
  }
  return json::array();
}

// Throws std::bad_variant_access if the scene holds another type, which fails the test. The result
// refers into s, and callers pass a temporary, so copy it with auto or read a field within the
// same expression; a reference kept longer would dangle.
template <class T>
const T& as(const SceneModel& s) {
  return std::get<T>(s);
}

TEST(Scenes, DefaultsOfEachType) {
  auto th = as<TalkingHeadSceneModel>(parse_scene({{"type", "talking_head"}, {"id", "a"}, {"text", "Hi"}}));
  EXPECT_FALSE(th.duration.has_value());  // not yet estimated: null, never 0
  EXPECT_FALSE(th.pip_mode);
  EXPECT_EQ(th.trim_in, 0.0);
  EXPECT_FALSE(th.anchor.has_value());

  auto screen = as<ScreenSceneModel>(parse_scene({{"type", "screen"}, {"id", "b"}}));
  EXPECT_EQ(screen.duration, 8.0);
  EXPECT_EQ(screen.animation, "fade_in_slide_up");
  EXPECT_EQ(screen.screenshot, "");

  auto demo = as<DemoSceneModel>(parse_scene({{"type", "demo"}, {"id", "c"}}));
  EXPECT_EQ(demo.capture_mode, "video");
  EXPECT_EQ(demo.duration, 12.0);
  // choreography holds free JSON, so its unset state is a JSON null and not an empty optional.
  EXPECT_TRUE(demo.choreography.is_null());

  auto media = as<MediaCardSceneModel>(parse_scene({{"type", "media_card"}, {"id", "d"}, {"path", "/m.mp4"}}));
  // Here the default is a real 0.0, in contrast to the talking head, whose unset duration is null.
  EXPECT_EQ(media.duration, 0.0);
  EXPECT_EQ(media.fade_out, 0.5);

  EXPECT_EQ(as<TitleCardSceneModel>(parse_scene({{"type", "title_card"}, {"id", "e"}, {"product", "P"},
                                                 {"tagline", "T"}}))
                .duration,
            4.0);
  EXPECT_EQ(as<CustomSceneModel>(parse_scene({{"type", "custom"}, {"id", "f"}, {"composition", "c1"}})).duration, 5.0);
  EXPECT_EQ(as<BlankSceneModel>(parse_scene({{"type", "blank"}, {"id", "g"}})).duration, 3.0);

  // A scene record built without "type" still names its own type.
  auto direct = base::validate<BlankSceneModel>(json{{"id", "h"}});
  // The type key was not sent and no union picked the record, so this value comes from the
  // record's default.
  EXPECT_EQ(direct.type, "blank");
}

TEST(Scenes, ChapterMarkerDropsTimingFields) {
  // The duration and anchor sent here raise no error, since parse_scene would throw; they are
  // dropped because this record has no such fields.
  auto cm = as<ChapterMarkerSceneModel>(parse_scene(
      {{"type", "chapter_marker"}, {"id", "c"}, {"title", "Part 1"}, {"duration", 5}, {"anchor", {{"kind", "scene"}}}}));
  json out = dump_scene(SceneModel(cm));
  EXPECT_FALSE(out.contains("duration"));
  EXPECT_FALSE(out.contains("anchor"));
  EXPECT_FALSE(out.contains("duration_source"));
  EXPECT_EQ(out["title"], "Part 1");
}

// stat_text is a second name for stat on input. It is used when stat is absent or null, and stat
// wins when both have a value. The dump writes both keys, so a reader of either one finds the
// number.
TEST(Scenes, StatTextRule) {
  auto screen = as<ScreenSceneModel>(parse_scene({{"type", "screen"}, {"id", "s"}, {"stat_text", "42%"}}));
  EXPECT_EQ(screen.stat, "42%");
  json out = dump_scene(SceneModel(screen));
  EXPECT_EQ(out["stat"], "42%");
  EXPECT_EQ(out["stat_text"], "42%");

  // An explicit null counts as no stat, so "3x" is taken from stat_text even though the stat key
  // is present.
  auto card = as<StatCardSceneModel>(
      parse_scene({{"type", "stat_card"}, {"id", "s"}, {"screenshot", "a.png"}, {"stat", nullptr}, {"stat_text", "3x"}}));
  EXPECT_EQ(card.stat, "3x");
  auto both = as<StatCardSceneModel>(
      parse_scene({{"type", "stat_card"}, {"id", "s"}, {"screenshot", "a.png"}, {"stat", "1"}, {"stat_text", "2"}}));
  EXPECT_EQ(both.stat, "1");

  // An empty stat_text does not fill stat. The required field then counts as missing, and the
  // error names stat, not the key that was sent.
  json errors = scene_errors({{"type", "stat_card"}, {"id", "s"}, {"screenshot", "a.png"}, {"stat_text", ""}});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["loc"], json({"body", "scenes", 3, "stat"}));
  EXPECT_EQ(errors[0]["type"], "missing");

  // A screen without a stat answers both keys as null, and leaves both out
  // when nulls are excluded.
  json plain = dump_scene(parse_scene({{"type", "screen"}, {"id", "p"}}));
  // The contains check must come first: operator[] on a non-const json inserts a null for a
  // missing key, so is_null alone would also pass when the key is absent.
  EXPECT_TRUE(plain.contains("stat_text") && plain["stat_text"].is_null());
  EXPECT_FALSE(dump_scene(parse_scene({{"type", "screen"}, {"id", "p"}}), true).contains("stat_text"));
}

TEST(Scenes, BadBodies) {
  struct Case {
    json body;
    json loc;
    std::string type;
  };
  const json th = {{"type", "talking_head"}, {"id", "a"}, {"text", "Hi"}};
  // Takes the scene by value, so each row gets its own changed copy and th stays valid for the
  // next one.
  auto with = [&](json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
  };
  // Problems with the type tag, or a body that is no object, are reported at the scene itself;
  // others go down to the exact field or list index. In the pip_hide row the value is a list
  // holding one three-number entry, so the error sits at index 0. For integer fields, 1.5 gives
  // int_from_float and the string "10" gives int_type. choreography refuses plain numbers and
  // booleans.
  const std::vector<Case> cases = {
      {{{"type", "lower_third"}, {"id", "l"}, {"title", "T"}}, {"body", "scenes", 3}, "union_tag_invalid"},
      {{{"type", "sparkle"}, {"id", "x"}}, {"body", "scenes", 3}, "union_tag_invalid"},
      {{{"id", "x"}}, {"body", "scenes", 3}, "union_tag_not_found"},
      {json::array(), {"body", "scenes", 3}, "model_attributes_type"},
      {{{"type", "talking_head"}, {"id", "a"}}, {"body", "scenes", 3, "text"}, "missing"},
      {with(th, "duration", "5"), {"body", "scenes", 3, "duration"}, "float_type"},
      {with(th, "pip_hide", {{1, 2, 3}}), {"body", "scenes", 3, "pip_hide", 0}, "too_long"},
      {with(th, "duration_anchor", "middle"), {"body", "scenes", 3, "duration_anchor"}, "literal_error"},
      {with(th, "anchor", {{"kind", "elsewhere"}}), {"body", "scenes", 3, "anchor", "kind"}, "literal_error"},
      {with(th, "locked", "yes"), {"body", "scenes", 3, "locked"}, "bool_type"},
      {{{"type", "screen"}, {"id", "s"}, {"animation", "spin"}}, {"body", "scenes", 3, "animation"}, "literal_error"},
      {{{"type", "screen"}, {"id", "s"}, {"lower_third", {{"subtitle", "x"}}}},
       {"body", "scenes", 3, "lower_third", "title"},
       "missing"},
      {{{"type", "demo"}, {"id", "d"}, {"zoom_windows", {{{"start", 0}, {"end", 1}, {"x", 1.5}, {"y", 0}, {"w", 1}, {"h", 1}}}}},
       {"body", "scenes", 3, "zoom_windows", 0, "x"},
       "int_from_float"},
      {{{"type", "demo"}, {"id", "d"}, {"zoom_region", {{"x", "10"}}}}, {"body", "scenes", 3, "zoom_region", "x"},
       "int_type"},
      {{{"type", "demo"}, {"id", "d"}, {"beats", {{{"id", "b"}, {"link_mode", "loose"}}}}},
       {"body", "scenes", 3, "beats", 0, "link_mode"},
       "literal_error"},
      {{{"type", "demo"}, {"id", "d"}, {"choreography", 5}}, {"body", "scenes", 3, "choreography"}, "json_kind"},
      {{{"type", "demo"}, {"id", "d"}, {"beats", {{{"id", "b"}, {"choreography", true}}}}},
       {"body", "scenes", 3, "beats", 0, "choreography"},
       "json_kind"},
      {{{"type", "demo"}, {"id", "d"}, {"capture_nonce", 1.5}}, {"body", "scenes", 3, "capture_nonce"}, "int_from_float"},
      {{{"type", "media_card"}, {"id", "m"}, {"path", "p"}, {"label", "trailer"}}, {"body", "scenes", 3, "label"},
       "literal_error"},
      {{{"type", "screen"}, {"id", 7}}, {"body", "scenes", 3, "id"}, "string_type"},
  };
  for (const auto& c : cases) {
    json errors = scene_errors(c.body);
    // One bad value must give exactly one error. ASSERT stops at the first row that breaks this,
    // and the printed body shows which one it was.
    ASSERT_EQ(errors.size(), 1u) << c.body.dump() << " -> " << errors.dump();
    EXPECT_EQ(errors[0]["loc"], c.loc) << c.body.dump();
    EXPECT_EQ(errors[0]["type"], c.type) << c.body.dump();
  }
  // The message lists the accepted types in a fixed order, so adding or reordering a scene type
  // changes this text. lower_third is not among them.
  EXPECT_EQ(scene_errors({{"type", "sparkle"}, {"id", "x"}})[0]["msg"],
            "Input tag 'sparkle' found using 'type' does not match any of the expected tags: 'talking_head', "
            "'screen', 'stat_card', 'title_card', 'outro', 'demo', 'media_card', 'chapter_marker', 'custom', 'blank'");
}

TEST(Scenes, ZoomWindowNumbers) {
  // Number kinds are converted when nothing is lost: the integer 1 is accepted for the float
  // start, and 20.0 for the integer y because it is whole. A fractional x such as 1.5 is refused
  // in BadBodies.
  auto demo = as<DemoSceneModel>(parse_scene(
      {{"type", "demo"}, {"id", "d"}, {"zoom_windows", {{{"start", 1}, {"end", 2.5}, {"x", 10}, {"y", 20.0}, {"w", 3}, {"h", 4}}}}}));
  EXPECT_EQ(demo.zoom_windows[0].start, 1.0);
  EXPECT_EQ(demo.zoom_windows[0].y, 20);
  // In a zoom window pip_hide is a flag that defaults to true; in a talking head the same name is
  // a list of number pairs.
  EXPECT_TRUE(demo.zoom_windows[0].pip_hide);
}

TEST(Scenes, AnySceneKeepsUnknownTypesWhole) {
  // The nested object and the null are there to show that a raw scene is kept as it came, without
  // filtering or flattening.
  json stored = {{"type", "hologram"}, {"id", "h1"}, {"beam", {{"power", 3}}}, {"note", nullptr}};
  AnySceneModel any = parse_any_scene(stored);
  ASSERT_TRUE(std::holds_alternative<RawSceneModel>(any));
  EXPECT_EQ(scene_id(any), "h1");
  EXPECT_EQ(scene_type(any), "hologram");
  EXPECT_EQ(dump_scene(any), stored);
  // Leaving out nulls does not reach into a raw scene: note is still null in the result, because
  // the keys of an unknown type are not ours to drop.
  EXPECT_EQ(dump_scene(any, true), stored);

  // A known type is read as that type, and a bad one is an error, not a raw scene.
  EXPECT_TRUE(std::holds_alternative<ScreenSceneModel>(parse_any_scene({{"type", "screen"}, {"id", "s"}})));
  // Falling back to a raw scene here would hide the mistake. Null is refused because a screen's
  // duration must be a number.
  EXPECT_EQ(scene_errors({{"type", "screen"}, {"id", "s"}, {"duration", nullptr}}, true)[0]["loc"],
            json({"body", "scenes", 3, "duration"}));
  // Without a type this reader reports the missing key itself, with type at the end of the
  // location, whereas parse_scene reports union_tag_not_found at the scene.
  EXPECT_EQ(scene_errors({{"id", "s"}}, true)[0]["loc"], json({"body", "scenes", 3, "type"}));
}

TEST(Scenes, LegacyLowerThird) {
  // Read with validate directly, because parse_scene refuses the lower_third tag.
  auto lt = base::validate<LowerThirdSceneModel>(json{{"id", "l"}, {"title", "Ada"}, {"start_at", 1.5}, {"side", "right"}});
  EXPECT_EQ(lt.type, "lower_third");
  EXPECT_EQ(lt.duration, 5.0);
  EXPECT_EQ(lt.start_at, 1.5);
  EXPECT_EQ(base::validate<LowerThirdSceneModel>(base::dump(lt)), lt);
}

TEST(Scenes, RoundTripEveryType) {
  // One body for each of the ten types parse_scene accepts, with many optional fields set so that
  // more than the defaults is carried through. A new scene type needs a row here.
  const std::vector<json> bodies = {
      {{"type", "talking_head"}, {"id", "a"}, {"text", "Hi"}, {"voice", "v"}, {"speed", 1.1}, {"duration", 3},
       {"pip_mode", true}, {"pip_hide", {{0.5, 1}}}, {"start", 0}, {"locked", false}, {"duration_anchor", "end"},
       {"anchor", {{"kind", "marker"}, {"scene_id", "d"}, {"marker", "m"}, {"offset", 0.25}}},
       {"tail_hold_seconds", 0.4}, {"transition_in", "fade:0.5"}, {"duration_source", "actual"}},
      {{"type", "screen"}, {"id", "b"}, {"screenshot", "s.png"}, {"stat", "9"}, {"lower_third", {{"title", "T"}}},
       {"asset_id", "asset_1"}, {"track", "V2"}},
      {{"type", "stat_card"}, {"id", "c"}, {"screenshot", "s.png"}, {"stat", "3x"}, {"caption", "c"}},
      {{"type", "title_card"}, {"id", "d"}, {"product", "P"}, {"tagline", "T"}, {"accent_color", "#fff"}},
      {{"type", "outro"}, {"id", "e"}, {"product", "P"}, {"url", "u"}, {"tagline", "t"}, {"emoji", "x"}},
      {{"type", "demo"}, {"id", "f"}, {"choreography", {{{"click", "#a"}}}}, {"beats", {{{"id", "b1"}, {"duration", 2}}}},
       {"zoom_region", {{"x", 1}, {"y", 2}}}, {"zoom_windows", {{{"start", 0}, {"end", 1}, {"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}}}},
       {"capture_nonce", 2}, {"aspect_crops", {{"9:16", 0.3}}}, {"capture_mode", "screenshots"},
       {"lower_third_exit_frame", 40}, {"caption_start_frame", 3}},
      {{"type", "media_card"}, {"id", "g"}, {"path", "/x.mp4"}, {"label", "b_roll"}, {"duration", 4.2}},
      {{"type", "chapter_marker"}, {"id", "h"}, {"title", "Two"}, {"trim_in", 0.5}},
      {{"type", "custom"}, {"id", "i"}, {"composition", "comp"}},
      {{"type", "blank"}, {"id", "j"}, {"duration", 2}},
  };
  for (const auto& body : bodies) {
    SceneModel first = parse_scene(body);
    EXPECT_EQ(parse_scene(dump_scene(first)), first) << body.dump();
    // The dump without nulls must read back to an equal scene too, so a dropped key has to return
    // as the same null.
    EXPECT_EQ(parse_scene(dump_scene(first, true)), first) << body.dump();
    // Every plain value sent comes back the same.
    json out = dump_scene(first);
    // Objects and arrays are skipped because nested records may come back with defaults added: a
    // zoom window sent without pip_hide gains one. The scene comparisons above cover those. Plain
    // numbers compare by value, so a duration sent as 3 matches 3.0.
    for (auto it = body.begin(); it != body.end(); ++it)
      if (!it.value().is_structured()) EXPECT_EQ(out[it.key()], it.value()) << it.key();
  }
}

}  // namespace
