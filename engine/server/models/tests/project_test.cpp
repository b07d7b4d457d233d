// The project document, its create and update bodies, timeline view settings
// and render profiles: defaults, caption bounds and positions, sent fields,
// scene unions inside bodies, and a whole-document round trip.
#include "server/models/project.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/models/tests/errors_of.h"

#include "server/models/render_profiles.h"

using nlohmann::json;
using namespace server::models;
using server::models::testing::errors_of;

namespace {

// Shared meta object, accepted by ProjectData with nothing else in the body. The six fraction
// digits in created_at are there for the dump check in DocumentDefaults. It is const, so a test
// that needs a bad meta field changes a copy.
const json kMeta = {{"id", "p1"},
                    {"name", "Launch"},
                    {"created_at", "2026-01-02T03:04:05.123456+00:00"},
                    {"updated_at", "2026-01-02T03:04:05+00:00"}};

// Only meta is sent, so the expected settings come from the record's own defaults. A changed
// default in the model has to be changed here too.
TEST(Project, DocumentDefaults) {
  auto p = base::validate<ProjectData>(json{{"meta", kMeta}});
  EXPECT_EQ(p.music_volume_db, -18);
  EXPECT_EQ(p.mastering_target, "standalone");
  EXPECT_EQ(p.output_resolution, "1920x1080");
  EXPECT_EQ(p.caption_style, "word_pop");
  EXPECT_EQ(p.caption_accent, "#22d3ee");
  EXPECT_EQ(p.base_color, "black");
  EXPECT_EQ(p.meta.render_status, "idle");
  EXPECT_EQ(p.meta.review_status, "in_progress");
  json out = base::dump(p);
  // Read from the dump because this setting holds either a word or a number; JSON compares both
  // the same way.
  EXPECT_EQ(out["caption_position"], "bottom");
  EXPECT_EQ(out["meta"]["created_at"], "2026-01-02T03:04:05.123456+00:00");
  // errors_of returns a non-const json, so [0] on an empty list yields null. If the body were
  // wrongly accepted, the comparison would fail instead of crashing.
  EXPECT_EQ(errors_of<ProjectData>(json::object())[0]["loc"], json({"body", "meta"}));
}

TEST(Project, CaptionSettings) {
  struct Case {
    const char* key;
    json value;
    std::string error_type;  // empty: accepted
  };
  // Most rows sit on a bound or just past it: font size 6 and 400 pass, 5 and 401 fail. The type
  // of the value matters as well: caption_position takes the number 0.25, but the string "0.25" is
  // checked against the allowed words and gets literal_error. Null is fine for caption_font_size
  // but not for caption_position.
  const std::vector<Case> cases = {
      {"caption_position", 0.25, ""},
      {"caption_position", 0, ""},
      {"caption_position", 1, ""},
      {"caption_position", "top", ""},
      {"caption_position", "center", ""},
      {"caption_position", 1.5, "less_than_equal"},
      {"caption_position", -0.1, "greater_than_equal"},
      {"caption_position", "0.25", "literal_error"},
      {"caption_position", "middle", "literal_error"},
      {"caption_position", nullptr, "literal_error"},
      {"caption_font_size", 6, ""},
      {"caption_font_size", 400, ""},
      {"caption_font_size", 5, "greater_than_equal"},
      {"caption_font_size", 401, "less_than_equal"},
      {"caption_font_size", nullptr, ""},
      {"caption_font_size", 12.5, "int_from_float"},
      {"caption_font_weight", 100, ""},
      {"caption_font_weight", 950, "less_than_equal"},
      {"caption_outline_width", 0, ""},
      {"caption_outline_width", 51, "less_than_equal"},
      {"caption_letter_spacing", -20.0, ""},
      {"caption_letter_spacing", 40, ""},
      {"caption_letter_spacing", -20.5, "greater_than_equal"},
      {"caption_style", "karaoke", ""},
      {"caption_style", "bounce", "literal_error"},
      {"caption_text_transform", "lowercase", "literal_error"},
      {"caption_pop_direction", "down", ""},
      {"output_resolution", "1280x720", ""},
      {"output_resolution", "1080x1350", ""},
      {"output_resolution", "1024x768", "literal_error"},
      {"mastering_target", "cinematic", ""},
      {"mastering_target", "loud", "literal_error"},
      {"music_volume_db", -18.5, "int_from_float"},
  };
  for (const auto& c : cases) {
    // The valid meta keeps the row's own key as the one possible source of an error, which the
    // size check below relies on.
    json body = {{"meta", kMeta}, {c.key, c.value}};
    json errors = errors_of<ProjectData>(body);
    if (c.error_type.empty()) {
      EXPECT_TRUE(errors.empty()) << c.key << "=" << c.value.dump() << " -> " << errors.dump();
      // The same value round-trips through the document.
      if (errors.empty()) {
        // Validating again throws if the body is bad, and an uncaught exception would end the loop
        // before the remaining rows. Hence the check that errors is empty, even after the EXPECT
        // above.
        auto p = base::validate<ProjectData>(body);
        // JSON numbers compare by value across integer and float, so a letter spacing sent as 40
        // matches a dumped 40.0.
        EXPECT_EQ(base::dump(p)[c.key], c.value) << c.key;
      }
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.key << "=" << c.value.dump();
      EXPECT_EQ(errors[0]["loc"], json({"body", c.key}));
      EXPECT_EQ(errors[0]["type"], c.error_type) << c.key << "=" << c.value.dump();
    }
    // The update body applies the same choices and bounds (and admits null).
    json update = {{c.key, c.value}};
    json update_errors = errors_of<UpdateProjectRequest>(update);
    // The two bodies differ on null. The row caption_position = null is a literal_error in the
    // document but must be accepted here, so expect_ok is true although error_type is set.
    bool expect_ok = c.error_type.empty() || c.value.is_null();
    EXPECT_EQ(update_errors.empty(), expect_ok) << c.key << "=" << c.value.dump();
  }
  // The bound is printed in the field's own number type: 400 for the integer font size, -20.0 for
  // the float letter spacing.
  EXPECT_EQ(errors_of<ProjectData>({{"meta", kMeta}, {"caption_font_size", 401}})[0]["msg"],
            "Input should be less than or equal to 400");
  EXPECT_EQ(errors_of<ProjectData>({{"meta", kMeta}, {"caption_letter_spacing", -20.5}})[0]["msg"],
            "Input should be greater than or equal to -20.0");
}

TEST(Project, MetaDatetimes) {
  json meta = kMeta;
  meta["created_at"] = "last tuesday";
  EXPECT_EQ(errors_of<ProjectData>({{"meta", meta}})[0]["loc"], json({"body", "meta", "created_at"}));
  // Start again from kMeta, otherwise the bad created_at would still be there and could be the
  // error found at index 0.
  meta = kMeta;
  // A bare number is not taken as a timestamp; it is refused by type, before any question of
  // format.
  meta["last_render"] = 12;
  EXPECT_EQ(errors_of<ProjectData>({{"meta", meta}})[0]["type"], "datetime_type");
  meta = kMeta;
  meta["series_type"] = "epic";
  EXPECT_EQ(errors_of<ProjectData>({{"meta", meta}})[0]["loc"], json({"body", "meta", "series_type"}));
}

// fields_set records which keys were sent, which the values alone can't tell. Here voice was sent
// as null and face was not sent: voice holds no value, yet has("voice") is true. The unknown key
// junk raises no error and is not recorded.
TEST(Project, UpdateRemembersSentFields) {
  auto u = base::validate<UpdateProjectRequest>(json{{"voice", nullptr}, {"name", "New"}, {"junk", 1}});
  EXPECT_TRUE(u.fields_set.has("voice"));
  EXPECT_FALSE(u.voice.has_value());
  EXPECT_TRUE(u.fields_set.has("name"));
  EXPECT_FALSE(u.fields_set.has("face"));
  EXPECT_FALSE(u.fields_set.has("junk"));
  EXPECT_FALSE(u.allow_empty_scenes);
  // Without a scenes key the optional stays empty, which keeps "not sent" apart from an empty
  // list.
  EXPECT_FALSE(u.scenes.has_value());
}

TEST(Project, UpdateScenesUseTheTenTypes) {
  // Three valid scenes come first, so the 3 in the error location proves that the index is the
  // position in the list. The lower_third entry is refused for its type, although a record of that
  // type exists and can be read directly.
  json body = {{"scenes",
                {{{"type", "screen"}, {"id", "a"}},
                 {{"type", "blank"}, {"id", "b"}},
                 {{"type", "title_card"}, {"id", "c"}, {"product", "P"}, {"tagline", "T"}},
                 {{"type", "lower_third"}, {"id", "l"}, {"title", "x"}}}}};
  json errors = errors_of<UpdateProjectRequest>(body);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["loc"], json({"body", "scenes", 3}));
  EXPECT_EQ(errors[0]["type"], "union_tag_invalid");

  // With a known type the error moves from the scene to the field inside it. The string "3" is not
  // converted to a number.
  body["scenes"][3] = {{"type", "blank"}, {"id", "d"}, {"duration", "3"}};
  errors = errors_of<UpdateProjectRequest>(body);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["loc"], json({"body", "scenes", 3, "duration"}));
  EXPECT_EQ(errors[0]["msg"], "Input should be a valid number");

  // The extra brace level matters: nlohmann reads a list of pairs that start with strings as an
  // object, so one more pair of braces is needed to make an array holding that object. The member
  // rule concerns the group as a whole, so its location stops at index 0 and does not name
  // member_ids.
  errors = errors_of<UpdateProjectRequest>({{"groups", {{{"id", "g"}, {"member_ids", {"a"}}}}}});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["loc"], json({"body", "groups", 0}));
  EXPECT_EQ(errors[0]["msg"], "Value error, a group needs at least 2 members");

  errors = errors_of<UpdateProjectRequest>({{"audio_tracks", {{{"id", "t"}, {"volume_db", -18.5}}}}});
  EXPECT_EQ(errors[0]["loc"], json({"body", "audio_tracks", 0, "volume_db"}));
}

// Unlike the update body, the stored document accepts a scene type it doesn't know and keeps it as
// RawSceneModel. Keys such as power must come back in the dump, or loading and saving a project
// would lose data.
TEST(Project, DocumentKeepsRawScenes) {
  json body = {{"meta", kMeta}, {"scenes", {{{"type", "hologram"}, {"id", "h"}, {"power", 9}}, {{"type", "blank"}, {"id", "b"}}}}};
  auto p = base::validate<ProjectData>(body);
  ASSERT_EQ(p.scenes.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<RawSceneModel>(p.scenes[0]));
  EXPECT_EQ(base::dump(p)["scenes"][0], json({{"type", "hologram"}, {"id", "h"}, {"power", 9}}));
}

TEST(Project, CreateRequestAndTimelinePrefs) {
  auto c = base::validate<CreateProjectRequest>(json{{"name", "X"}});
  EXPECT_FALSE(c.product.has_value());
  EXPECT_EQ(errors_of<CreateProjectRequest>(json::object())[0]["type"], "missing");
  EXPECT_EQ(errors_of<CreateProjectRequest>({{"name", "X"}, {"series_type", "saga"}})[0]["type"], "literal_error");

  auto prefs = base::validate<TimelinePrefs>(json::object());
  EXPECT_EQ(prefs.zoom, 1.0);
  EXPECT_EQ(prefs.snap_interval, 0.5);
  EXPECT_TRUE(prefs.show_guides);
  // Null and absent differ here: an absent snap_interval becomes 0.5, an explicit null leaves it
  // without a value.
  EXPECT_FALSE(base::validate<TimelinePrefs>(json{{"snap_interval", nullptr}}).snap_interval.has_value());
}

TEST(Project, RenderProfiles) {
  std::vector<std::string> ids;
  for (const auto& p : RENDER_PROFILES) ids.push_back(p.id);
  // Comparing whole vectors fixes the order of the profiles as well as their ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"hd_1080p", "youtube_4k", "reels_9x16", "feed_1x1", "feed_4x5"}));
  for (const auto& p : RENDER_PROFILES) {
    EXPECT_EQ(p.fps, 30);
    EXPECT_EQ(p.video_codec, "libx264");
    EXPECT_EQ(p.preset, "slow");
    // The default profile is the one encoded at crf 16; the others use 18.
    EXPECT_EQ(p.crf, p.id == DEFAULT_RENDER_PROFILE ? 16 : 18);
    EXPECT_EQ(base::validate<RenderProfileModel>(base::dump(p)), p);
    // resolution() is worked out from the profile and is not a stored field, so it must stay out
    // of the dump.
    EXPECT_FALSE(base::dump(p).contains("resolution"));
  }
  // ASSERT rather than EXPECT, because the next line dereferences the pointer and an unknown id
  // gives nullptr.
  ASSERT_NE(find_render_profile("reels_9x16"), nullptr);
  EXPECT_EQ(find_render_profile("reels_9x16")->resolution(), "1080x1920");
  EXPECT_EQ(find_render_profile("feed_4x5")->label, "Feed portrait (4:5)");
  EXPECT_EQ(find_render_profile("nope"), nullptr);
  EXPECT_EQ(errors_of<RenderProfileModel>({{"id", "x"}, {"label", "x"}, {"width", 1}, {"height", 1}, {"aspect", "21:9"}})[0]["type"],
            "literal_error");
}

TEST(Project, RenderRecordAndBodies) {
  auto r = base::validate<RenderRecord>(json{{"id", "20260101-101010"}, {"project_id", "p"}, {"created_at", "2026-01-01T10:10:10+00:00"}});
  EXPECT_EQ(r.status, "done");
  EXPECT_FALSE(r.has_master);
  EXPECT_EQ(base::validate<RenderRecord>(base::dump(r)), r);
  EXPECT_FALSE(base::validate<RenderLabelRequest>(json{{"label", nullptr}}).label.has_value());
  // approved has no default, so an empty body is an error and never counts as a yes or a no.
  EXPECT_EQ(errors_of<RenderApproveRequest>(json::object())[0]["loc"], json({"body", "approved"}));
  EXPECT_TRUE(base::validate<RenderApproveRequest>(json{{"approved", true}}).approved);
}

// Mixes plain settings, known scenes, an unknown scene and the track and group lists, so that one
// comparison covers them together.
TEST(Project, WholeDocumentRoundTrip) {
  json body = {{"meta", kMeta},
               {"voice", "ava"},
               {"music_volume_db", -22},
               {"caption_position", 0.8},
               {"captions", true},
               {"caption_font_size", 48},
               {"scenes",
                {{{"type", "talking_head"}, {"id", "a"}, {"text", "Hi"}},
                 {{"type", "stat_card"}, {"id", "b"}, {"screenshot", "s.png"}, {"stat_text", "3x"}},
                 {{"type", "demo"}, {"id", "c"}, {"zoom_windows", {{{"start", 0}, {"end", 1}, {"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}}}}},
                 {{"type", "hologram"}, {"id", "d"}, {"beam", true}}}},
               {"audio_tracks", {{{"id", "t"}, {"anchor_kind", "scene"}, {"anchor_id", "a"}}}},
               {"effects_tracks", {{{"id", "e"}, {"start", 0}, {"duration", 2}, {"kind", "voiceover"}, {"text", "x"}}}},
               {"groups", {{{"id", "g"}, {"member_ids", {"a", "e"}}}}},
               {"text_policy_fixes", {{{"rule_id", "r"}}}}};
  auto first = base::validate<ProjectData>(body);
  EXPECT_EQ(base::validate<ProjectData>(base::dump(first)), first);
  // With true, nulls are left out of the dump. The second read must then bring the missing keys
  // back through defaults, which works as long as a field that held null also defaults to null.
  EXPECT_EQ(base::validate<ProjectData>(base::dump(first, true)), first);
  // Only stat_text was sent; stat was filled in from it while reading.
  EXPECT_EQ(base::dump(first)["scenes"][1]["stat"], "3x");
  EXPECT_EQ(first.audio_tracks[0].anchor_offset, 0.0);
}

}  // namespace
