// Groups, audio tracks, effect clips and music tracks: defaults, the group and
// anchor rules with their messages, the source-scene migration of legacy
// clips, and the stored form (no nulls, defaults kept).
#include "server/models/timeline_items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/models/tests/errors_of.h"

#include "server/models/music_track.h"

using nlohmann::json;
using namespace server::models;
using server::models::testing::errors_of;

namespace {

// An empty msg marks a group that must validate. The empty and the one-member list stop at the
// size rule of check_group, while a, b, a passes it with three entries and fails on the second a.
TEST(TimelineItems, GroupRules) {
  struct Case {
    json members;
    std::string msg;  // empty: valid
  };
  const std::vector<Case> cases = {
      {json::array(), "Value error, a group needs at least 2 members"},
      {{"a"}, "Value error, a group needs at least 2 members"},
      {{"a", "b", "a"}, "Value error, a group cannot list the same member twice"},
      {{"a", "b"}, ""},
  };
  for (const auto& c : cases) {
    json errors = errors_of<GroupModel>({{"id", "g"}, {"member_ids", c.members}});
    if (c.msg.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.dump();
      continue;
    }
    // ASSERT leaves the test when the count is off, because errors[0] on an empty non-const array
    // would insert a null instead of failing.
    ASSERT_EQ(errors.size(), 1u) << c.members.dump();
    EXPECT_EQ(errors[0]["type"], "value_error");
    // A rule on the whole record has no field to point to, so its location is the body alone.
    EXPECT_EQ(errors[0]["loc"], json({"body"}));
    EXPECT_EQ(errors[0]["msg"], c.msg);
  }
}

// Follows the rules of check_audio_anchor in their order. An invalid case satisfies the rules
// before the one it breaks: the cases with a missing or blank marker carry anchor_id s1 to get
// past the id rule.
TEST(TimelineItems, AudioAnchorRules) {
  struct Case {
    json fields;
    std::string msg;  // empty: valid
    double offset = 0.0;
  };
  // The valid cases pin how the offset is filled: start_at 4 gives 4.0 on the timeline but 0.0 on
  // a scene, and an explicit 1.5 stays. An empty anchor_marker counts as given, so timeline and
  // scene anchors refuse it, while a blank one does not satisfy a marker anchor.
  const std::vector<Case> cases = {
      {{{"anchor_kind", "timeline"}, {"start_at", 4}}, "", 4.0},
      {{{"start_at", 4}, {"anchor_offset", 1.5}}, "", 1.5},
      {{{"anchor_kind", "scene"}, {"anchor_id", "s1"}, {"start_at", 4}}, "", 0.0},
      {{{"anchor_kind", "marker"}, {"anchor_id", "s1"}, {"anchor_marker", "click"}}, "", 0.0},
      {{{"anchor_kind", "timeline"}, {"anchor_id", "s1"}},
       "Value error, Timeline audio anchors cannot have an anchor reference"},
      {{{"anchor_kind", "timeline"}, {"anchor_marker", ""}},
       "Value error, Timeline audio anchors cannot have an anchor reference"},
      {{{"anchor_kind", "scene"}}, "Value error, Scene and marker audio anchors require an anchor_id"},
      {{{"anchor_kind", "marker"}, {"anchor_id", "  "}},
       "Value error, Scene and marker audio anchors require an anchor_id"},
      {{{"anchor_kind", "scene"}, {"anchor_id", "s1"}, {"anchor_marker", ""}},
       "Value error, Scene audio anchors cannot have an anchor_marker"},
      {{{"anchor_kind", "marker"}, {"anchor_id", "s1"}}, "Value error, Marker audio anchors require an anchor_marker"},
      {{{"anchor_kind", "marker"}, {"anchor_id", "s1"}, {"anchor_marker", " \t"}},
       "Value error, Marker audio anchors require an anchor_marker"},
  };
  for (const auto& c : cases) {
    json body = c.fields;
    // The one required field, added here so that the cases list only anchor fields.
    body["id"] = "t";
    json errors = errors_of<AudioTrackModel>(body);
    if (c.msg.empty()) {
      ASSERT_TRUE(errors.empty()) << errors.dump();
      EXPECT_EQ(base::validate<AudioTrackModel>(body).anchor_offset, c.offset) << body.dump();
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << body.dump();
    EXPECT_EQ(errors[0]["msg"], c.msg) << body.dump();
    // The record's message is in the error text, which some routes answer as-is.
    try {
      base::validate<AudioTrackModel>(body);
    } catch (const base::ValidationError& e) {
      // substr(13) drops the prefix "Value error, ", so only the rule's own words have to appear
      // in the exception text.
      EXPECT_NE(std::string(e.what()).find(c.msg.substr(13)), std::string::npos);
    }
  }
}

TEST(TimelineItems, AudioTrackFields) {
  auto t = base::validate<AudioTrackModel>(json{{"id", "t"}});
  EXPECT_EQ(t.volume_db, -18);
  EXPECT_EQ(t.fade_out, 2.0);
  EXPECT_EQ(t.ducking, "subtle");
  EXPECT_TRUE(t.duck_under_voice);
  EXPECT_EQ(t.transition_in, "fade");

  struct Case {
    json fields;
    json loc;
    std::string type;
  };
  // Numbers are not read from strings, and an int field takes a float only when it has no
  // fraction: -18.5 and the string -18 fail with different types, while -12.0 passes at the end of
  // the test.
  const std::vector<Case> cases = {
      {{{"volume_db", -18.5}}, {"body", "volume_db"}, "int_from_float"},
      {{{"volume_db", "-18"}}, {"body", "volume_db"}, "int_type"},
      {{{"start_at", "4"}}, {"body", "start_at"}, "float_type"},
      {{{"ducking", "heavy"}}, {"body", "ducking"}, "literal_error"},
      {{{"anchor_kind", "audio_track"}}, {"body", "anchor_kind"}, "literal_error"},
      {{{"id", nullptr}}, {"body", "id"}, "string_type"},
  };
  for (const auto& c : cases) {
    json body = {{"id", "t"}};
    // update replaces keys already there, so the last case turns id into an explicit null, which
    // is reported as a wrong type.
    body.update(c.fields);
    json errors = errors_of<AudioTrackModel>(body);
    ASSERT_EQ(errors.size(), 1u) << body.dump();
    EXPECT_EQ(errors[0]["loc"], c.loc);
    EXPECT_EQ(errors[0]["type"], c.type);
  }
  EXPECT_EQ(base::validate<AudioTrackModel>(json{{"id", "t"}, {"volume_db", -12.0}}).volume_db, -12);
}

TEST(TimelineItems, EffectClipRequiredAndDefaults) {
  EXPECT_EQ(errors_of<EffectClipModel>({{"id", "e"}, {"duration", 2}})[0]["loc"], json({"body", "start"}));
  EXPECT_EQ(errors_of<EffectClipModel>({{"id", "e"}, {"start", 2}})[0]["loc"], json({"body", "duration"}));
  auto clip = base::validate<EffectClipModel>(json{{"id", "e"}, {"start", 1}, {"duration", 2}});
  EXPECT_EQ(clip.kind, "composition");
  EXPECT_EQ(clip.pip_size, 0.22);
  EXPECT_EQ(clip.animation_duration, 0.35);
  EXPECT_EQ(clip.lower_third_bg_opacity, 1.0);

  // An error inside a nested value carries the whole path: the map key 9:16 is one step of it,
  // then comes the field of the override.
  json bad = {{"id", "e"}, {"start", 1}, {"duration", 2}, {"layout_overrides", {{"9:16", {{"pos_x", 0.5}}}}}};
  EXPECT_EQ(errors_of<EffectClipModel>(bad)[0]["loc"], json({"body", "layout_overrides", "9:16", "pos_y"}));
  bad = {{"id", "e"}, {"start", 1}, {"duration", 2}, {"z_index", 1.5}};
  EXPECT_EQ(errors_of<EffectClipModel>(bad)[0]["type"], "int_from_float");
  bad = {{"id", "e"}, {"start", 1}, {"duration", 2}, {"anchor", {{"kind", "audio_track"}, {"offset", "x"}}}};
  EXPECT_EQ(errors_of<EffectClipModel>(bad)[0]["loc"], json({"body", "anchor", "offset"}));
}

TEST(TimelineItems, LegacySourceSceneMigration) {
  json base_clip = {{"id", "p"}, {"kind", "talking_head_pip"}, {"start", 0}, {"duration", 3}};
  struct Case {
    json extra;
    json text, voice, speed;
  };
  // In the second case a null text counts as absent and lets the migration run; the scene's empty
  // text then ends as null, while its speed 1.2 is taken. In the third the clip's own voice wins
  // over ava.
  const std::vector<Case> cases = {
      {{{"source_scene", {{"text", "Hello"}, {"voice", "ava"}}}}, "Hello", "ava", nullptr},
      {{{"text", nullptr}, {"source_scene", {{"text", ""}, {"speed", 1.2}}}}, nullptr, nullptr, 1.2},
      {{{"voice", "own"}, {"source_scene", {{"text", "T"}, {"voice", "ava"}}}}, "T", "own", nullptr},
      // A clip with its own text, even empty, ignores the source scene.
      {{{"text", ""}, {"source_scene", {{"text", "T"}, {"voice", "ava"}}}}, "", nullptr, nullptr},
      {{{"source_scene", "not a mapping"}}, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    json body = base_clip;
    body.update(c.extra);
    json out = base::dump(base::validate<EffectClipModel>(body));
    EXPECT_EQ(out["text"], c.text) << body.dump();
    EXPECT_EQ(out["voice"], c.voice) << body.dump();
    EXPECT_EQ(out["speed"], c.speed) << body.dump();
    // This holds for the last two cases too, where the migration does nothing: source_scene is no
    // field of the record, so reading the clip drops it.
    EXPECT_FALSE(out.contains("source_scene"));
  }
}

TEST(TimelineItems, StoredFormHasNoNullsButKeepsDefaults) {
  auto clip = base::validate<EffectClipModel>(json{
      {"id", "e"}, {"start", 1}, {"duration", 2}, {"anchor", {{"kind", "scene"}, {"scene_id", "s1"}}},
      {"layout_overrides", {{"9:16", {{"pos_x", 0.1}, {"pos_y", 0.9}}}}}, {"pip_hide", {{0, 1}}}});
  json stored = base::dump(clip, true);
  // A std::function because the lambda calls itself by name to reach nested objects and lists; on
  // a plain value it does nothing.
  std::function<void(const json&)> no_nulls = [&](const json& v) {
    if (v.is_object() || v.is_array())
      for (const auto& item : v) {
        EXPECT_FALSE(item.is_null()) << stored.dump();
        no_nulls(item);
      }
  };
  no_nulls(stored);
  EXPECT_EQ(stored["pip_size"], 0.22);
  // The whole object is compared, so the default offset has to be written and the anchor's unset
  // fields must not appear.
  EXPECT_EQ(stored["anchor"], json({{"kind", "scene"}, {"scene_id", "s1"}, {"offset", 0.0}}));
  EXPECT_EQ(stored["layout_overrides"]["9:16"], json({{"pos_x", 0.1}, {"pos_y", 0.9}}));
  // Fields left out as null read back as unset, so the stored form loses nothing.
  EXPECT_EQ(base::validate<EffectClipModel>(stored), clip);

  auto track = base::validate<AudioTrackModel>(json{{"id", "t"}, {"anchor_kind", "scene"}, {"anchor_id", "s"}});
  // The first validation has filled the null offset with 0.0, which is stored and found set the
  // second time, so the rule changes nothing.
  EXPECT_EQ(base::validate<AudioTrackModel>(base::dump(track, true)), track);
  auto group = base::validate<GroupModel>(json{{"id", "g"}, {"member_ids", {"a", "b"}}});
  EXPECT_EQ(base::dump(group, true), json({{"id", "g"}, {"member_ids", {"a", "b"}}}));
}

TEST(TimelineItems, MusicTrack) {
  auto m = base::validate<MusicTrackModel>(json{{"id", "m"}, {"versions", {{{"id", "v1"}}}}});
  EXPECT_EQ(m.name, "Untitled Track");
  EXPECT_EQ(m.model, "facebook/musicgen-stereo-medium");
  EXPECT_EQ(m.bpm, 120);
  EXPECT_EQ(m.arrangement.get(), json::object());
  EXPECT_FALSE(m.linked_project_ids.has_value());
  EXPECT_EQ(base::validate<MusicTrackModel>(base::dump(m)), m);
  // An item of a list is located by its position, as an integer and not a string.
  EXPECT_EQ(errors_of<MusicTrackModel>({{"id", "m"}, {"versions", {1}}})[0]["loc"], json({"body", "versions", 0}));
  EXPECT_EQ(errors_of<MusicTrackModel>({{"id", "m"}, {"status", "done"}})[0]["type"], "literal_error");
  EXPECT_EQ(errors_of<MusicTrackModel>({{"id", "m"}, {"bpm", 120.5}})[0]["type"], "int_from_float");
}

}  // namespace
