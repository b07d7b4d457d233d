/*
 * Checks how stored scenes move between JSON and typed records. Hand-built records go through the
 * writer to show which keys it leaves out, while stored JSON goes through the reader and back to
 * show what survives, what takes a default, what is dropped and what is refused. The two
 * directions depend on each other: the writer may omit a key just where the reader supplies the
 * same value again. Later tests feed stored scenes to the timeline functions and turn legacy
 * lower-third scenes into clips. The tests share no state, so they can run in any order.
 */
#include "server/scene_codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/timeline/positions.h"
#include "domain/timeline/transitions.h"

namespace server {
namespace {

using nlohmann::json;
using namespace server::models;

// A wrong alternative is reported as a non-fatal failure and replaced by a default-built T.
// Calling std::get directly would throw std::bad_variant_access and end the test before its
// remaining checks.
template <class T>
T as(const StoredSceneModel& s) {
  EXPECT_TRUE(std::holds_alternative<T>(s));
  return std::holds_alternative<T>(s) ? std::get<T>(s) : T{};
}

TEST(SceneCodec, WriterKeepsOnlyWhatTheReaderCannotAssume) {
  TalkingHeadSceneModel th;
  th.id = "th1";
  th.text = "Hello.";
  // The comparison covers the whole object, so an unset field that leaked out as null or as its
  // default would fail here.
  EXPECT_EQ(_scene_to_dict(StoredSceneModel(th)), (json{{"type", "talking_head"}, {"id", "th1"}, {"text", "Hello."}}));

  // A start of 0.0 and a locked of false are still written, because for these two an unset value
  // differs from zero or false. A trim_in of 0.0 is left out, since the reader gives 0.0 without
  // the key.
  th.start = 0.0;
  th.locked = false;
  th.trim_in = 0.0;
  th.pip_mode = true;
  // The two empty members of the anchor leave no key behind, so the stored anchor has just kind,
  // track_id and offset.
  th.anchor = EffectAnchorModel{"audio_track", std::nullopt, std::nullopt, "vo", 0.5};
  json stored = _scene_to_dict(StoredSceneModel(th));
  EXPECT_EQ(stored, (json{{"type", "talking_head"}, {"id", "th1"}, {"text", "Hello."}, {"start", 0.0},
                          {"locked", false}, {"pip_mode", true},
                          {"anchor", {{"kind", "audio_track"}, {"track_id", "vo"}, {"offset", 0.5}}}}));

  ChapterMarkerSceneModel marker;
  marker.id = "m";
  marker.title = "Part 2";
  marker.transition_out = "cut";
  EXPECT_EQ(_scene_to_dict(StoredSceneModel(marker)),
            (json{{"type", "chapter_marker"}, {"id", "m"}, {"title", "Part 2"}, {"transition_out", "cut"}}));
}

TEST(SceneCodec, RoundTripsEveryType) {
  // Stored mappings that already are in compact form come back unchanged.
  const char* cases[] = {
      R"({"type":"talking_head","id":"a","text":"Hi.","voice":"v1","speed":1.1,"duration":4.5,
          "duration_source":"actual","trim_out":0.25,"transition_in":"dissolve","pip_hide":[[1.0,2.0]]})",
      R"({"type":"screen","id":"s","screenshot":"shot.png","caption":"C","duration":8.0,"animation":"drift",
          "stat":"42%","lower_third":{"title":"Ann","subtitle":"CEO"},"track":"main","tail_hold_seconds":0.5})",
      R"({"type":"title_card","id":"t","product":"P","tagline":"T","duration":4.0,"accent_color":"#fff"})",
      R"({"type":"outro","id":"o","product":"P","url":"u","tagline":"T","duration":6.0,"emoji":"x"})",
      R"({"type":"demo","id":"d","choreography":null,"caption":"","duration":12.0,"capture_mode":"video",
          "capture_nonce":2,"aspect_crops":{"9:16":0.3},
          "zoom_windows":[{"start":1.0,"end":2.0,"x":1,"y":2,"w":3,"h":4,"pip_hide":true}],
          "beats":[{"id":"b1","duration":2.0,"link_mode":"linked","effect_ids":["e1"]}],
          "lower_third_exit_frame":40,"caption_start_frame":12})",
      R"({"type":"media_card","id":"mc","path":"clip.mp4","duration":3.0,"fade_in":0.0,"fade_out":0.5,"label":"outro"})",
      R"({"type":"chapter_marker","id":"m","title":"Intro","locked":true})",
      R"({"type":"custom","id":"c","composition":"comp1","duration":5.0,"duration_anchor":"end"})",
      R"({"type":"blank","id":"b","duration":3.0,"gap_fade_in":"fade","start":7.5})",
      R"({"type":"lower_third","id":"l","title":"Ann","side":"right","start_at":1.5,"duration":5.0,"accent":"#f00"})",
      R"({"type":"storyboard_panel","id":"raw","panel":3,"notes":{"a":[1,null]},"duration":null})",
  };
  // The first check compares JSON with JSON, so it catches a key that was added, lost or changed.
  // The second compares records, so it catches a value that the written form no longer carries.
  // The screen case has a duration of 8.0, which is also the reader's default, and the key must
  // still come back. The storyboard_panel case has a type with no record of its own, and its
  // nested values and nulls must survive as they are.
  for (const char* text : cases) {
    json stored = json::parse(text);
    SCOPED_TRACE(stored["type"].get<std::string>());
    StoredSceneModel record = _scene_from_dict(stored);
    EXPECT_EQ(_scene_to_dict(record), stored);
    EXPECT_EQ(_scene_from_dict(_scene_to_dict(record)), record);
  }
}

// Keys written only when non-empty are left out when they hold an empty
// text, so they read back as null and the project's own values apply.
TEST(SceneCodec, EmptyTextsAreNotStored) {
  struct Case {
    const char* stored;
    std::vector<std::string> empty_keys;
  };
  const Case cases[] = {
      {R"({"type":"talking_head","id":"t","text":"Hi.","voice":"","face":"","track":"","transition_in":"",
           "transition_out":"","gap_fade_in":"","gap_fade_out":""})",
       {"voice", "face", "track", "transition_in", "transition_out", "gap_fade_in", "gap_fade_out"}},
      {R"({"type":"screen","id":"s","asset_id":"","stat":""})", {"asset_id", "stat"}},
      {R"({"type":"stat_card","id":"s","screenshot":"a.png","stat":"3x","asset_id":""})", {"asset_id"}},
      {R"({"type":"title_card","id":"t","product":"P","tagline":"T","accent_color":""})", {"accent_color"}},
      {R"({"type":"outro","id":"o","product":"P","url":"u","tagline":"T","accent_color":"","emoji":""})",
       {"accent_color", "emoji"}},
      {R"({"type":"demo","id":"d","base_url":"","base_url_env":""})", {"base_url", "base_url_env"}},
      {R"({"type":"media_card","id":"m","path":"a.mp4","asset_id":"","audio":""})", {"asset_id", "audio"}},
      {R"({"type":"blank","id":"b","track":"","gap_fade_in":""})", {"track", "gap_fade_in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Reads the text, saves it, and reads the saved form again. The dump of the second record
    // lists unset fields as null, which is why at() can find a key that the saved form lacks; at()
    // throws on a missing key.
    json saved = _scene_to_dict(_scene_from_dict(json::parse(c.stored)));
    json reread = std::visit([](const auto& s) { return base::dump(s); }, _scene_from_dict(saved));
    for (const auto& key : c.empty_keys) {
      EXPECT_FALSE(saved.contains(key)) << key;
      EXPECT_TRUE(reread.at(key).is_null()) << key;
    }
  }
  // The whole stored form of a talking head with an empty voice and face.
  json th = R"({"type":"talking_head","id":"t","text":"Hi.","voice":"","face":""})"_json;
  EXPECT_EQ(_scene_to_dict(_scene_from_dict(th)), (json{{"type", "talking_head"}, {"id", "t"}, {"text", "Hi."}}));

  // The subtitle of a lower third inside a scene, and of the legacy one.
  json screen = R"({"type":"screen","id":"s","lower_third":{"title":"Ann","subtitle":""}})"_json;
  // The title stays and the empty subtitle goes, so the lower third itself is kept with one key.
  EXPECT_EQ(_scene_to_dict(_scene_from_dict(screen))["lower_third"], (json{{"title", "Ann"}}));
  json demo = R"({"type":"demo","id":"d","lower_third":{"title":"Ann","subtitle":""}})"_json;
  EXPECT_EQ(_scene_to_dict(_scene_from_dict(demo))["lower_third"], (json{{"title", "Ann"}}));
  // Here the title and subtitle sit on the scene itself instead of in a nested object, so the same
  // rule is checked on the top-level keys.
  json legacy = R"({"type":"lower_third","id":"l","title":"Ann","subtitle":"","accent":""})"_json;
  json saved = _scene_to_dict(_scene_from_dict(legacy));
  EXPECT_FALSE(saved.contains("subtitle"));
  EXPECT_FALSE(saved.contains("accent"));
}

// A field declared once in a record table reaches the stored form and the
// timeline for every scene type: shown with the shared "start" and
// "trim_out" over every alternative a stored scene can be.
TEST(SceneCodec, SharedFieldsReachStoredFormAndTimelineForEveryType) {
  // The type_identity argument carries a type without a value, so one generic lambda can build a T
  // of its own for each alternative.
  auto check = [&]<class T>(std::type_identity<T>) {
    T scene{};
    scene.id = "x";
    // A raw scene has no start or trim_out member. Its further keys live in extra, so the two
    // values are put there and must reach the stored form by that way.
    if constexpr (std::is_same_v<T, RawSceneModel>) {
      scene.type = "storyboard_panel";
      scene.extra = json{{"start", 2.5}, {"trim_out", 0.5}};
    } else {
      scene.start = 2.5;
      scene.trim_out = 0.5;
    }
    SCOPED_TRACE(std::string(scene.type));
    json stored = _scene_to_dict(StoredSceneModel(scene));
    EXPECT_EQ(stored.at("start"), 2.5);
    EXPECT_EQ(stored.at("trim_out"), 0.5);
    StoredSceneModel back = _scene_from_dict(stored);
    json again = _scene_to_dict(back);
    EXPECT_EQ(again.at("start"), 2.5);
    EXPECT_EQ(again.at("trim_out"), 0.5);
    if constexpr (!std::is_same_v<T, RawSceneModel>) {
      // The visitor takes whichever record came back instead of asking for T, because a stat card
      // is stored as a screen scene and returns as one. The visitor is compiled for the raw
      // alternative too, which has no start member, so the requires test is needed for it to
      // build.
      std::visit([](const auto& s) {
        if constexpr (requires { s.start; }) {
          EXPECT_EQ(s.start, 2.5);
          EXPECT_EQ(s.trim_out, 0.5);
        }
      }, back);
    }
    namespace tl = domain::timeline;
    json scenes = json::array({stored});
    // A chapter marker takes no place among the segments. Its stored start of 2.5 is therefore not
    // used, and a marker alone in the list is put at 0.0, while a segment scene is put at its own
    // 2.5.
    bool segment = !std::is_same_v<T, ChapterMarkerSceneModel>;
    EXPECT_EQ(tl::is_segment_scene(stored), segment);
    EXPECT_EQ(tl::compute_scene_starts(scenes).at("x"), segment ? 2.5 : 0.0);
    EXPECT_EQ(tl::scene_trims(stored).second, 0.5);
  };
  // The null pointer serves to deduce the variant's alternatives and is not dereferenced. The fold
  // then runs check once per alternative, so a scene type added to the variant is covered without
  // a change here.
  [&]<class... Ts>(std::variant<Ts...>*) { (check(std::type_identity<Ts>{}), ...); }(
      static_cast<StoredSceneModel*>(nullptr));
}

TEST(SceneCodec, ReaderDefaultsDifferFromTheRecords) {
  // A stat card is stored as a screen scene.
  StatCardSceneModel card;
  card.id = "sc";
  card.screenshot = "s.png";
  card.stat = "3x";
  card.caption = "faster";
  json stored = _scene_to_dict(StoredSceneModel(card));
  EXPECT_EQ(stored["type"], "screen");
  // The reader returns a screen record for the card, with the stat carried over. The card set
  // neither an animation nor a duration, so these two values show the defaults that such a card
  // ends up with.
  auto screen = as<ScreenSceneModel>(_scene_from_dict(stored));
  EXPECT_EQ(screen.stat, "3x");
  EXPECT_EQ(screen.animation, "fade_in_slide_up");
  EXPECT_EQ(screen.duration, 8.0);

  // A demo built without a capture mode is "video" and keeps it; a stored one
  // without the key is "screenshots".
  DemoSceneModel demo;
  demo.id = "d";
  EXPECT_EQ(_scene_to_dict(StoredSceneModel(demo))["capture_mode"], "video");
  EXPECT_EQ(as<DemoSceneModel>(_scene_from_dict(json{{"type", "demo"}, {"id", "d"}})).capture_mode, "screenshots");
  // With "screenshots" the key can be left out, because that is what the reader assumes. Leaving
  // out "video" in the same way would change the mode on the next load, so that value has to be
  // written.
  demo.capture_mode = "screenshots";
  EXPECT_FALSE(_scene_to_dict(StoredSceneModel(demo)).contains("capture_mode"));

  // A null trim_in reads as 0.0 and the text "yes" reads as true. A missing text becomes an empty
  // one, while a missing duration stays unset.
  auto th = as<TalkingHeadSceneModel>(
      _scene_from_dict(json{{"type", "talking_head"}, {"id", "t"}, {"trim_in", nullptr}, {"pip_mode", "yes"}}));
  EXPECT_EQ(th.trim_in, 0.0);
  EXPECT_TRUE(th.pip_mode);
  EXPECT_EQ(th.text, "");
  EXPECT_EQ(th.duration, std::nullopt);

  // An empty lower_third object counts as having none. One that holds a subtitle but no title is
  // refused, as the next test shows.
  EXPECT_EQ(as<ScreenSceneModel>(_scene_from_dict(json{{"type", "screen"}, {"id", "s"}, {"lower_third", json::object()}}))
                .lower_third,
            std::nullopt);
  EXPECT_EQ(as<BlankSceneModel>(_scene_from_dict(json{{"type", "blank"}, {"id", "b"}})).duration, 3.0);
  EXPECT_EQ(as<MediaCardSceneModel>(_scene_from_dict(json{{"type", "media_card"}, {"id", "m"}})).fade_out, 0.5);
}

TEST(SceneCodec, ReaderRefusesBadStoredScenes) {
  const char* bad[] = {
      R"({"id":"x","duration":3})",                            // no type
      R"({"type":"screen","duration":3})",                     // no id
      R"({"type":"screen","id":"s","duration":null})",         // null where a number is needed
      R"({"type":"talking_head","id":"t","tail_hold_seconds":null})",
      R"({"type":"demo","id":"d","caption_start_frame":"3.5"})",
      R"({"type":"demo","id":"d","caption_start_frame":[1]})",
      R"({"type":"screen","id":"s","lower_third":{"subtitle":"no title"}})",
      R"({"type":"raw_thing"})",
      R"([1,2])",
  };
  // Each input is well-formed JSON, so the exception comes from the scene reader; a parse error
  // would have another type and fail the check. The raw_thing case shows that a type without a
  // record of its own still needs an id.
  for (const char* text : bad) EXPECT_THROW(_scene_from_dict(json::parse(text)), base::ValidationError) << text;

  // A missing duration takes the default of 8.0, although an explicit null was refused above.
  EXPECT_EQ(as<ScreenSceneModel>(_scene_from_dict(json{{"type", "screen"}, {"id", "s"}})).duration, 8.0);
  // Text is accepted as a frame number when it is a whole number, and the spaces around it are
  // ignored.
  EXPECT_EQ(as<DemoSceneModel>(_scene_from_dict(json{{"type", "demo"}, {"id", "d"}, {"caption_start_frame", " 12 "}}))
                .caption_start_frame,
            12);
  // A JSON number is cut to a whole frame, so 3.9 gives 3, while the text "3.5" was refused above.
  EXPECT_EQ(as<DemoSceneModel>(_scene_from_dict(json{{"type", "demo"}, {"id", "d"}, {"caption_start_frame", 3.9}}))
                .caption_start_frame,
            3);
}

TEST(SceneCodec, DroppedKeysLeaveOnTheNextSave) {
  json marker = R"({"type":"chapter_marker","id":"m","title":"T","anchor":{"kind":"timeline","offset":2},
                    "duration":4,"track":"x"})"_json;
  // The marker record does not keep an anchor, a duration or a track, so reading and saving once
  // removes them. This differs from a raw scene, which keeps keys it does not know.
  json saved = _scene_to_dict(_scene_from_dict(marker));
  EXPECT_EQ(saved, (json{{"type", "chapter_marker"}, {"id", "m"}, {"title", "T"}}));
  json screen = R"({"type":"screen","id":"s","stat_text":"9","unknown":1,"gap_before":2})"_json;
  // Unknown keys do not make the reader fail; they are ignored and are gone from the saved form.
  saved = _scene_to_dict(_scene_from_dict(screen));
  EXPECT_FALSE(saved.contains("unknown"));
  EXPECT_FALSE(saved.contains("stat_text"));
  EXPECT_FALSE(saved.contains("gap_before"));
}

TEST(SceneCodec, LowerThirdsBecomeClipsAfterTheirScene) {
  json stored = R"([
    {"type":"lower_third","id":"L0","title":"First","start_at":1.0005},
    {"type":"screen","id":"A","start":0,"duration":5},
    {"type":"lower_third","id":"L1","title":"Ann","subtitle":"CEO","start_at":1.5,"duration_source":"actual"},
    {"type":"screen","id":"B","duration":4},
    {"type":"lower_third","id":"L2","title":"Bob","side":"right","start_at":1.0005,"accent":"#0f0"}
  ])"_json;
  std::vector<StoredSceneModel> scenes;
  // Scenes are read one by one in list order, and that order matters: a lower third is timed from
  // the scene before it.
  for (const auto& s : stored) scenes.push_back(_scene_from_dict(s));
  LowerThirdMigration m = _migrate_lower_third_scenes(scenes);
  // The two screens remain in their order, and the three lower thirds become clips in theirs.
  ASSERT_EQ(m.scenes.size(), 2u);
  EXPECT_EQ(scene_id(m.scenes[0]), "A");
  EXPECT_EQ(scene_id(m.scenes[1]), "B");
  ASSERT_EQ(m.clips.size(), 3u);
  // Before every scene: its own start_at, rounded on the stored value
  // (1.0005 is kept as 1.000499...), as every other rounding of a record.
  EXPECT_EQ(m.clips[0]["start"], 1.0);
  // Screen A starts at 0, so L1 lands at 0 + 1.5 = 1.5. It has no stored duration, side or accent,
  // hence 5.0, "left" and null. The whole clip is compared, so an extra key would fail too.
  EXPECT_EQ(m.clips[1], (json{{"id", "L1"}, {"kind", "lower_third"}, {"start", 1.5}, {"duration", 5.0},
                              {"duration_source", "actual"}, {"lower_third_title", "Ann"},
                              {"lower_third_subtitle", "CEO"}, {"lower_third_side", "left"},
                              {"lower_third_accent", nullptr}, {"z_index", 0}}));
  // B starts at 4.5 (a 0.5 s slide after A's 5 s); 5.5005 is kept as 5.500499...
  EXPECT_EQ(m.clips[2]["start"], 5.5);
  EXPECT_EQ(m.clips[2]["lower_third_side"], "right");

  // Index 1 is screen A. A list without lower thirds keeps its scene and yields no clips.
  std::vector<StoredSceneModel> plain = {_scene_from_dict(stored[1])};
  LowerThirdMigration none = _migrate_lower_third_scenes(plain);
  EXPECT_EQ(none.scenes.size(), 1u);
  EXPECT_TRUE(none.clips.empty());
}

}  // namespace
}  // namespace server
