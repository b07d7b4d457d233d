// The render model of stored projects: projects are made through the store on
// a real SQLite file and read back with load_project_script.
#include "marketing/project_loader.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "domain/timeline/positions.h"
#include "pellowin_core/catalog.h"
#include "pipeline_store.h"
#include "server/store_errors.h"
#include "support/process_env.h"

namespace marketing {
namespace {

using namespace pipeline_test;

// ---- Scenes -----------------------------------------------------------------

const json kStoredScenes = R"([
  {"type": "talking_head", "id": "th", "text": "  Meet the team.\n", "voice": "ava", "face": "f1", "speed": 1.2,
   "duration": 4, "pip_hide": [[1, 2]], "start": 0, "trim_in": 0.25, "transition_out": "fade:0.8",
   "gap_fade_out": "fade:0.8"},
  {"type": "screen", "id": "sc", "screenshot": "shot.png", "asset_id": "asset_1", "caption": "Dashboard",
   "duration": 5, "animation": "zoom_pan", "stat": "42%", "lower_third": {"title": "Ann", "subtitle": "CEO"},
   "transition_in": "cut"},
  {"type": "stat_card", "id": "st", "screenshot": "s.png", "stat": "9x", "caption": "faster", "duration": 3},
  {"type": "title_card", "id": "tc", "product": "Quorvane", "tagline": "Videos", "accent_color": "#fff",
   "gap_fade_in": "fade"},
  {"type": "outro", "id": "ou", "url": "q.example", "tagline": "Try it", "product": "Q", "emoji": "🚀"},
  {"type": "demo", "id": "de", "choreography": [{"action": "click", "selector": "#go"}], "caption": "Go",
   "duration": 9, "beats": [{"id": "b1", "text": "Click go", "duration": 2.5, "effect_ids": ["e1"]}],
   "base_url": "http://127.0.0.1:3000", "zoom_region": {"x": 1, "y": 2, "w": 30, "h": 40},
   "zoom_windows": [{"start": 1, "end": 2.5, "x": 0, "y": 0, "w": 10, "h": 10}],
   "lower_third": {"title": "Demo"}, "lower_third_exit_frame": 40, "caption_start_frame": 12,
   "capture_mode": "screenshots", "capture_nonce": 3, "aspect_crops": {"9:16": 0.4}},
  {"type": "media_card", "id": "mc", "path": "/media/intro.mp4", "audio": "voice.wav", "duration": 2,
   "fade_in": 0.5},
  {"type": "custom", "id": "cu", "composition": "comp-1", "duration": 6},
  {"type": "blank", "id": "bl", "duration": 2, "gap_fade_in": "fade", "trim_out": 0.5},
  {"type": "chapter_marker", "id": "ch", "title": "Part 2"}
])"_json;

std::map<std::string, SceneRecord> by_id(const MarketingScript& script) {
  std::map<std::string, SceneRecord> out;
  for (const auto& scene : script.scenes) out.emplace(scene_id(scene), scene);
  return out;
}

TEST(ProjectLoader, EveryStoredSceneTypeBecomesItsRecord) {
  // The first ten scenes go through the store's own validation and save. The three added below are
  // written straight into the column.
  auto id = make_project({{"scenes", kStoredScenes}});
  // Kept verbatim by the store: two clip scenes and a type nobody knows.
  json stored = stored_column(id, "scenes");
  // Chosen for its conversions: a duration of 7.9 becomes 7, the text "0.5" becomes the number
  // 0.5, and the whole number 30 becomes a real.
  stored.push_back({{"type", "clip"}, {"id", "k1"}, {"path", "/r/clip.mp4"}, {"duration", 7.9},
                    {"trim_in", "0.5"}, {"start", 30}, {"gap_fade_out", "fade:0.8"}});
  // Only a type and an id: the missing path must load as empty text and the missing duration as 0,
  // without an error.
  stored.push_back({{"type", "clip"}, {"id", "k2"}});
  // Has to stay last. It is skipped on load, and the loop below compares the loaded scenes with
  // the stored ones by position.
  stored.push_back({{"type", "hologram"}, {"id", "h1"}, {"duration", 3}});
  write_column(id, "scenes", stored);

  ::testing::internal::CaptureStderr();
  // Only the load runs while stderr is captured, so the exact comparison below also proves that
  // nothing else is reported for the other scenes.
  MarketingScript script = load_project_script(id);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Unknown scene model type RawSceneModel (id=h1) — skipped\n");

  // Where the expected records differ from the stored text, the loader did something: the talking
  // head's text is trimmed, the stat card becomes a ScreenScene, a lower third gets the side
  // "left", a beat gets "linked", a zoom window gets pip_hide true, and the media card gets a
  // label and a fade-out.
  std::vector<SceneRecord> expected = {
      TalkingHeadScene{.id = "th", .text = "Meet the team.", .voice = "ava", .face = "f1", .speed = 1.2,
                       .duration = 4.0, .pip_hide = std::vector<Span>{{1.0, 2.0}}, .transition_out = "fade:0.8",
                       .start = 0.0, .trim_in = 0.25, .gap_fade_out = "fade:0.8"},
      ScreenScene{.id = "sc", .screenshot = "shot.png", .caption = "Dashboard", .asset_id = "asset_1",
                  .duration = 5, .animation = "zoom_pan", .stat = "42%",
                  .lower_third = LowerThird{"Ann", "CEO", "left"}, .transition_in = "cut"},
      ScreenScene{.id = "st", .screenshot = "s.png", .caption = "faster", .duration = 3, .stat = "9x"},
      TitleCardScene{.id = "tc", .product = "Quorvane", .tagline = "Videos", .accent_color = "#fff",
                     .gap_fade_in = "fade"},
      OutroScene{.id = "ou", .url = "q.example", .tagline = "Try it", .product = "Q", .emoji = "🚀"},
      DemoScene{.id = "de", .choreography = json::parse(R"([{"action": "click", "selector": "#go"}])"),
                .caption = "Go", .duration = 9,
                .beats = {json::parse(R"({"id": "b1", "text": "Click go", "duration": 2.5,
                                          "link_mode": "linked", "effect_ids": ["e1"]})")},
                .base_url = "http://127.0.0.1:3000",
                .zoom_region = std::map<std::string, int>{{"x", 1}, {"y", 2}, {"w", 30}, {"h", 40}},
                .zoom_windows = {json::parse(R"({"start": 1.0, "end": 2.5, "x": 0, "y": 0, "w": 10, "h": 10,
                                                 "pip_hide": true})")},
                .lower_third = LowerThird{"Demo", std::nullopt, "left"}, .lower_third_exit_frame = 40,
                .caption_start_frame = 12, .capture_mode = "screenshots", .capture_nonce = 3,
                .aspect_crops = {{"9:16", 0.4}}},
      MediaCardScene{.id = "mc", .path = "/media/intro.mp4", .audio = "voice.wav", .label = "b_roll",
                     .duration = 2, .fade_in = 0.5, .fade_out = 0.5},
      CustomScene{.id = "cu", .composition = "comp-1", .duration = 6},
      BlankScene{.id = "bl", .duration = 2, .trim_out = 0.5},
      ChapterMarker{.id = "ch", .title = "Part 2"},
      ClipScene{.id = "k1", .path = "/r/clip.mp4", .duration = 7, .start = 30.0, .trim_in = 0.5,
                .gap_fade_out = "fade:0.8"},
      ClipScene{.id = "k2", .path = "", .duration = 0},
  };
  // Stops the test here on a mismatch, since the loop indexes both lists. Twelve are expected: ten
  // from the store and two clips, without the unknown type.
  ASSERT_EQ(script.scenes.size(), expected.size());
  const auto loaded = server::projects::load_project(id);
  for (size_t i = 0; i < expected.size(); ++i) {
    // The dump carries no type, so two different records with the same fields would compare equal.
    // The variant index tells them apart.
    EXPECT_EQ(script.scenes[i].index(), expected[i].index()) << i;
    EXPECT_EQ(dump_scene(script.scenes[i]), dump_scene(expected[i])) << i;
    // The record keeps the type the store read, whatever record it became.
    EXPECT_EQ(stored_scene_type(script.scenes[i]), server::models::scene_type(loaded.scenes[i])) << i;
  }
  // Reals stay reals in the mapping (a key tells 4.0 from 4), counts stay counts.
  json th = dump_scene(script.scenes[0]);
  // The stored duration was the whole number 4. JSON equality treats 4 and 4.0 as the same, so the
  // comparison above would not notice a wrong number type.
  EXPECT_TRUE(th["duration"].is_number_float());
  EXPECT_FALSE(th.contains("type"));
  // The clip's 7.9 is cut to a whole number of seconds but still written as a real, "7.0" and not
  // "7".
  EXPECT_EQ(json(dump_scene(script.scenes[10])["duration"]).dump(), "7.0");
  EXPECT_TRUE(dump_scene(script.scenes[5])["capture_nonce"].is_number_integer());
  // A talking head of a project never carries a source of its own.
  EXPECT_FALSE(std::get<TalkingHeadScene>(script.scenes[0]).source);
  // The blank stored gap fades it cannot play; the accessor answers absent.
  EXPECT_EQ(scene_timing(script.scenes[8]).gap_fade_in, std::nullopt);
  EXPECT_EQ(scene_timing(script.scenes[8]).trim_out, 0.5);
  // A chapter marker has no timing of its own; the accessor answers with an empty SceneTiming
  // instead of failing.
  EXPECT_EQ(scene_timing(script.scenes[9]), SceneTiming{});
  EXPECT_EQ(scene_timing(script.scenes[0]).gap_fade_out, "fade:0.8");
}

// The render plays a scene of fixed length for the length the user gave it,
// so it must know which scenes are fixed.
TEST(ProjectLoader, TheScenesOfFixedLengthAreNamed) {
  // One scene for each state of the anchor: "fixed", "end" and not set. A given duration alone, as
  // the last two have, does not make a scene fixed.
  auto id = make_project({{"scenes", R"([
    {"type": "screen", "id": "f", "screenshot": "f.png", "caption": "", "duration": 2.25, "duration_anchor": "fixed"},
    {"type": "title_card", "id": "e", "product": "P", "tagline": "T", "duration": 3, "duration_anchor": "end"},
    {"type": "blank", "id": "b", "duration": 2}
  ])"_json}});
  EXPECT_EQ(load_project_script(id).fixed_length_scenes, std::set<std::string>{"f"});
}

TEST(ProjectLoader, RecordsLayOutTheEditorsTimeline) {
  // Mixes what can move a start: a dissolve, a marker without a duration, a trim, and a scene
  // pinned at 14. The scenes before the pinned one last 5 and 4 seconds at most, so a gap remains
  // in front of it.
  auto id = make_project({{"scenes", R"([
    {"type": "talking_head", "id": "a", "text": "One", "duration": 5, "transition_out": "dissolve:0.8"},
    {"type": "chapter_marker", "id": "m", "title": "Two"},
    {"type": "stat_card", "id": "s", "screenshot": "s.png", "stat": "3", "duration": 4, "trim_in": 0.5},
    {"type": "screen", "id": "g", "screenshot": "g.png", "caption": "", "duration": 3, "start": 14,
     "gap_fade_in": "fade:0.8"},
    {"type": "blank", "id": "b", "duration": 2, "transition_in": "cut"}
  ])"_json}});
  // The clip is added behind the store's save, so that both sides of the comparison also cover
  // this scene type.
  json stored = stored_column(id, "scenes");
  stored.push_back({{"type", "clip"}, {"id", "k"}, {"path", "k.mp4"}, {"duration", 6}, {"start", 25}});
  write_column(id, "scenes", stored);

  // Turns the loaded records back into timeline JSON. The same three timeline functions then run
  // on it and on the stored scenes, so a field lost in loading shows up as a different start, gap
  // or transition.
  json laid_out = timeline_scenes(load_project_script(id).scenes);
  EXPECT_EQ(domain::timeline::compute_scene_starts(laid_out), domain::timeline::compute_scene_starts(stored));
  EXPECT_EQ(domain::timeline::resolved_gaps(laid_out), domain::timeline::resolved_gaps(stored));
  EXPECT_EQ(domain::timeline::boundary_transitions(laid_out), domain::timeline::boundary_transitions(stored));
  // Without a gap in the data the comparison of gaps would pass on two empty answers.
  EXPECT_GT(domain::timeline::resolved_gaps(stored).at("g"), 0.0);  // the case shows a real gap
}

TEST(ProjectLoader, RefusesWhatCannotBeRendered) {
  // Needed here because the first load runs before any make_project call, which would otherwise
  // set up the data folder.
  data_root();
  EXPECT_THROW(load_project_script("no-such-project"), server::NotFoundError);

  // Null and empty text both count as no choreography. They are written straight to the column,
  // past the checks of a normal save.
  for (const json& choreography : {json(nullptr), json("")}) {
    auto id = make_project();
    write_column(id, "scenes", json::array({{{"type", "demo"}, {"id", "d1"}, {"choreography", choreography}}}));
    try {
      load_project_script(id);
      ADD_FAILURE() << "loaded a demo without choreography";
    } catch (const base::ValueError& e) {
      // The message names the scene by its id, so that the user can find it among many.
      EXPECT_STREQ(e.what(), "demo scene 'd1' has no choreography configured");
    }
  }
}

// Ids become folder and file names of a render.
TEST(ProjectLoader, IdsMustBeUsableFileNames) {
  struct Case {
    const char* column;
    json item;
  };
  // The three builders make items that load when the id is usable, as the second loop shows, so a
  // refusal in the first loop can only come from the id.
  auto scene = [](const std::string& sid) { return json{{"type", "blank"}, {"id", sid}, {"duration", 1}}; };
  auto clip = [](const std::string& cid) { return json{{"id", cid}, {"kind", "voiceover"}, {"start", 0}, {"duration", 1}}; };
  auto track = [](const std::string& tid) { return json{{"id", tid}, {"source", "x.wav"}}; };
  // Ids that climb out of a folder, contain a separator, are empty, name the folder itself or
  // consist of white space. Each is tried as a scene, a clip and an audio track.
  for (const std::string bad : {"../x", "a/b", "", ".", "\t"}) {
    for (const Case& c : {Case{"scenes", scene(bad)}, Case{"effects_tracks", clip(bad)},
                          Case{"audio_tracks", track(bad)}}) {
      auto id = make_project();
      write_column(id, c.column, json::array({c.item}));
      try {
        load_project_script(id);
        ADD_FAILURE() << c.column << " id '" << bad << "' was accepted";
      } catch (const base::ValueError& e) {
        // The refused id is repeated unchanged, so for the empty one the message ends right after
        // the colon and space.
        EXPECT_EQ(std::string(e.what()), "not a usable file name: " + bad);
      }
      // The check has to come before anything is written: a refused project leaves no work folder
      // behind.
      EXPECT_FALSE(fs::exists(server::projects::_project_dir(id) / "work"));
    }
  }
  // Letters outside ASCII and a dot inside the name are accepted. One project uses the same id for
  // a scene, a clip and a track, which also shows that the three lists do not share one set of
  // ids.
  for (const std::string good : {"é-1", "scene_3.b"}) {
    auto id = make_project();
    write_column(id, "scenes", json::array({scene(good)}));
    write_column(id, "effects_tracks", json::array({clip(good)}));
    write_column(id, "audio_tracks", json::array({track(good)}));
    auto script = load_project_script(id);
    EXPECT_EQ(scene_id(script.scenes.at(0)), good);
    EXPECT_EQ(script.effects_tracks.at(0).id, good);
    EXPECT_EQ(script.audio_tracks.at(0).id, good);
  }
}

// A confined engine's render reads no media outside its allowed folders,
// and its captures open no local file, whatever the stored document names:
// one saved before the engine was confined, or whose own copy of a file went
// since.
TEST(ProjectLoader, AConfinedEngineRefusesMediaOutsideItsFolders) {
  constexpr const char* kCapture = " must be a web address: a confined engine's capture opens no local file";
  struct Case {
    const char* column;
    json item;
    const char* own_copy;  // a file of the project's assets, or ""
    std::string refused;   // the field named, or "" when the project loads
    // The default covers the rows about media files. Rows about captures replace it with kCapture,
    // because their message has a different ending.
    const char* says = " must name a file inside an allowed asset folder (";
  };
  // Used three times with different outcomes: refused, accepted once the project's assets hold a
  // file of the same name, and accepted by an engine that is not confined.
  const json card = {{"type", "media_card"}, {"id", "m1"}, {"path", "/opt/elsewhere/secret.png"}};
  const std::vector<Case> cases = {
      {"scenes", card, "", "scenes[0].path"},
      {"scenes", card, "secret.png", ""},
      {"scenes", {{"type", "clip"}, {"id", "k1"}, {"path", "/etc/hostname"}}, "", "scenes[0].path"},
      {"scenes", {{"type", "screen"}, {"id", "s1"}, {"screenshot", "../../../../../../../../etc/hostname"}}, "",
       "scenes[0].screenshot"},
      {"scenes", {{"type", "screen"}, {"id", "s1"}, {"screenshot", "shot.png"}}, "", ""},
      {"audio_tracks", {{"id", "t1"}, {"source", "/etc/hostname"}}, "", "audio_tracks[0].source"},
      {"audio_tracks", {{"id", "t1"}, {"source", "generated"}}, "", ""},
      {"scenes", {{"type", "demo"}, {"id", "d1"}, {"base_url", "file:///etc/passwd"}}, "", "scenes[0].base_url",
       kCapture},
      {"scenes",
       {{"type", "demo"},
        {"id", "d1"},
        {"choreography", {{"steps", json::array({{{"action", "navigate"}, {"path", "file:///etc/passwd"}}})}}}},
       "", "scenes[0].choreography.steps[0].path", kCapture},
      {"scenes",
       {{"type", "demo"},
        {"id", "d1"},
        {"base_url", "sql://capture-document/page"},
        {"choreography", {{"path", "/"}}}},
       "", ""},
  };
  // Puts the environment back when the test ends, including when it is left early by an exception.
  // Without it the confined mode could leak into later tests of the process.
  qtest::SavedProcessEnv restored;
  ::setenv("QUORVANE_HOSTED", "1", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.dump());
    auto id = make_project();
    write_column(id, c.column, json::array({c.item}));
    // Only the rows that name an own copy get a file. It has the base name of the stored path,
    // which is all that links the two.
    if (*c.own_copy) write_file(server::projects::get_assets_dir(id) / c.own_copy);
    try {
      load_project_script(id);
      // Reached only when the project loaded, so a row that names a refused field fails here and
      // shows which field was let through.
      EXPECT_EQ(c.refused, "");
    } catch (const base::ValueError& e) {
      // rfind with position 0 tests for a prefix. The rest of the message lists the allowed
      // folders, which differ from run to run. For a row that should load, the prefix begins with
      // a space, so an unexpected refusal fails as well.
      EXPECT_EQ(std::string(e.what()).rfind(c.refused + c.says, 0), 0u) << e.what();
    }
  }
  ::unsetenv("QUORVANE_HOSTED");
  // A local engine renders the user's own paths.
  auto id = make_project();
  write_column(id, "scenes", json::array({card}));
  EXPECT_EQ(load_project_script(id).scenes.size(), 1u);
}

// ---- Project fields ---------------------------------------------------------

TEST(ProjectLoader, ProjectFieldsAreCopied) {
  // The position 0.0 is the value to watch: it is a real choice and must not be taken for "not
  // set", which would turn it into "bottom".
  auto id = make_project(R"({
    "voice": "ava", "source": "studio.mp4", "face": "f1", "default_avatar_profile": "host", "music": "bed.wav",
    "music_volume_db": -12, "output_resolution": "1080x1920", "mastering_target": "social", "captions": true,
    "caption_style": "karaoke", "caption_position": 0.0, "caption_accent": "#ff0000",
    "caption_base_color": "#ffffff", "caption_border_color": "#000000", "caption_font_family": "Inter",
    "caption_font_size": 48, "caption_font_weight": 700, "caption_text_transform": "uppercase",
    "caption_outline_width": 3, "caption_letter_spacing": 1.5, "caption_highlight_box_color": "#111111",
    "caption_gradient_start_color": "#222222", "caption_gradient_end_color": "#333333",
    "caption_pop_direction": "down", "strict_pronunciation": true, "setup_script": "echo up",
    "teardown_script": "echo down", "base_color": "white"})"_json);
  // Compares the whole dumped script, not chosen fields, so a new field that appears in the dump
  // has to be added to the expected text too.
  json script = base::dump(load_project_script(id));
  // The last two lines hold what the project did not set: the script's defaults and the three
  // empty lists. The set of fixed-length scenes is not part of the dump.
  json expected = R"({
    "project": "Launch Film", "voice": "ava", "source": "studio.mp4", "face": "f1",
    "default_avatar_profile": "host", "music": "bed.wav", "music_volume_db": -12, "output_resolution": "1080x1920",
    "mastering_target": "social", "captions": true, "caption_style": "karaoke", "caption_position": 0.0,
    "caption_accent": "#ff0000", "caption_base_color": "#ffffff", "caption_border_color": "#000000",
    "caption_font_family": "Inter", "caption_font_size": 48, "caption_font_weight": 700,
    "caption_text_transform": "uppercase", "caption_outline_width": 3, "caption_letter_spacing": 1.5,
    "caption_highlight_box_color": "#111111", "caption_gradient_start_color": "#222222",
    "caption_gradient_end_color": "#333333", "caption_pop_direction": "down", "strict_pronunciation": true,
    "setup_script": "echo up", "teardown_script": "echo down", "base_color": "white",
    "upscale": 1.0, "interpolate_fps": 0, "generate_music": false, "music_mood": null,
    "scenes": [], "audio_tracks": [], "effects_tracks": []})"_json;
  EXPECT_EQ(script, expected);
  // Equality would accept a whole 0 in place of 0.0, so the number type is checked on its own.
  EXPECT_TRUE(script["caption_position"].is_number_float());
}

TEST(ProjectLoader, EmptyProjectTextsTakeTheirDefaults) {
  auto id = make_project();
  {
    // The inner block ends the connection's life before the project is loaded again.
    auto db = server::projects::db_conn();
    // Sets the values directly in the row, past the store's save. base_color has no column here:
    // it lives inside the JSON text of extra_fields, so its default has to work for that route as
    // well.
    db.execute("UPDATE projects SET mastering_target = '', caption_accent = '', caption_position = NULL, "
               "extra_fields = '{\"base_color\": \"\"}' WHERE id = ?",
               {id});
  }
  auto script = load_project_script(id);
  // An empty text is treated like a missing one: the loaded script shows the default and not an
  // empty string.
  EXPECT_EQ(script.mastering_target, "standalone");
  EXPECT_EQ(script.caption_accent, "#22d3ee");
  EXPECT_EQ(script.base_color, "black");
  EXPECT_EQ(script.caption_position, CaptionPosition{});  // "bottom"
  EXPECT_EQ(base::dump(script)["caption_position"], "bottom");
}

// ---- Audio tracks -----------------------------------------------------------

void add_music_track(const std::string& track_id, const std::string& column, const std::string& path) {
  // The column name is joined into the SQL because a placeholder can stand only for a value.
  // Callers pass fixed names, file_path or mastered_file_path. The two 't' values merely fill the
  // time columns.
  auto db = server::projects::db_conn();
  db.execute("INSERT INTO music_tracks (id, " + column + ", created_at, updated_at) VALUES (?, ?, 't', 't')",
             {track_id, path});
}

TEST(ProjectLoader, AudioSourcesResolve) {
  struct Case {
    const char* name;
    json track;                 // the stored track (its id is "t")
    const char* owned_take;     // the project-owned library take, or ""
    const char* linked_take;    // the file of the linked library track "lib-<case>", or ""
    const char* project_asset;  // a file of the project's assets folder, or ""
    std::optional<std::string> source;
    std::optional<std::string> fallback;
  };
  // A file that really exists but lies outside any project, for the case where the stored path is
  // used as it is.
  const fs::path elsewhere = write_file(data_root() / "elsewhere" / "bed.wav");
  // Stands for the project's assets folder in the table, since that path is known only once the
  // project has been made. It is replaced before the comparison.
  const std::string kAssets = "<assets>/";
  // Order shown by the rows: "generated" stays as the source and the library take becomes the
  // fallback, an owned take before a linked one. Any other source is used if the file exists, then
  // looked up by name in the assets, then replaced by the library take, and otherwise left
  // unchanged. Only a track with no source at all ends up without one.
  const std::vector<Case> cases = {
      {"generated with a project-owned take", {{"source", "generated"}}, "/lib/owned.wav", "/lib/linked.wav", "",
       "generated", "/lib/owned.wav"},
      {"generated with a linked track only", {{"source", "generated"}}, "", "/lib/linked.wav", "", "generated",
       "/lib/linked.wav"},
      {"generated without library audio", {{"source", "generated"}}, "", "", "", "generated", std::nullopt},
      {"vanished file with a linked track", {{"source", "/gone/song.wav"}}, "", "/lib/linked.wav", "",
       "/lib/linked.wav", std::nullopt},
      {"vanished file, no library audio", {{"source", "/gone/song.wav"}}, "", "", "", "/gone/song.wav",
       std::nullopt},
      {"found in the project's assets by name", {{"source", "/old/place/bed.wav"}}, "/lib/owned.wav", "",
       "bed.wav", kAssets + "bed.wav", std::nullopt},
      {"an existing file", {{"source", elsewhere.string()}}, "/lib/owned.wav", "", "", elsewhere.string(),
       std::nullopt},
      {"empty source with an owned take", {{"source", ""}}, "/lib/owned.wav", "", "", "/lib/owned.wav",
       std::nullopt},
      {"empty source, no library audio", {{"source", ""}}, "", "", "", "", std::nullopt},
      {"no source, no library audio", json::object(), "", "", "", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json track = c.track;
    track["id"] = "t";
    track["mood"] = "calm";
    // The cases share one music_tracks table, so each needs its own id; the counter separates the
    // cases and the process id separates runs.
    const std::string linked = "lib-" + std::to_string(n++) + "-" + std::to_string(::getpid());
    if (*c.linked_take) {
      add_music_track(linked, "mastered_file_path", c.linked_take);
      track["music_track_id"] = linked;
    }
    auto id = make_project({{"audio_tracks", json::array({track})}});
    // The id of an owned take is derived from the project and track ids, so this row can be added
    // only after the project exists. The load below then finds it without any link stored in the
    // track.
    if (*c.owned_take)
      add_music_track(server::projects::project_owned_music_track_id(id, "t"), "file_path", c.owned_take);
    const fs::path assets = server::projects::get_assets_dir(id);
    if (*c.project_asset) write_file(assets / c.project_asset);

    auto script = load_project_script(id);
    ASSERT_EQ(script.audio_tracks.size(), 1u);
    const AudioTrack& got = script.audio_tracks[0];
    auto expected_source = c.source;
    if (expected_source && expected_source->rfind(kAssets, 0) == 0)
      expected_source = (assets / expected_source->substr(kAssets.size())).string();
    EXPECT_EQ(got.source, expected_source);
    EXPECT_EQ(got.fallback_source, c.fallback);
    EXPECT_EQ(got.mood, "calm");
  }
}

TEST(ProjectLoader, AudioTrackFieldsAreCopied) {
  // The track is anchored to scene s1, so the project gets that scene. The music track id "gone"
  // matches no library row.
  auto id = make_project({{"scenes", json::array({{{"type", "blank"}, {"id", "s1"}, {"duration", 10}}})},
                          {"audio_tracks", R"([{"id": "t", "source": "", "music_track_id": "gone", "start_at": 1, "end_at": 9.5,
                             "volume_db": -6, "fade_in": 0.5, "fade_out": 1, "transition_in": "cut",
                             "transition_out": "fade", "duck_under_voice": false, "ducking": "strong",
                             "trim_in": 2, "trim_out": 0.25, "anchor_kind": "scene", "anchor_id": "s1",
                             "anchor_offset": 1}])"_json}});
  json got = base::dump(load_project_script(id).audio_tracks.at(0));
  // The id without a library row is still copied, while the source stays empty and the fallback
  // null. Fields the track does not set, mood and anchor_marker, come out as null and not as
  // missing keys.
  json expected = R"({"id": "t", "source": "", "mood": null, "fallback_source": null, "music_track_id": "gone",
    "start_at": 1.0,
    "end_at": 9.5, "volume_db": -6, "fade_in": 0.5, "fade_out": 1.0, "transition_in": "cut",
    "transition_out": "fade", "duck_under_voice": false, "ducking": "strong", "trim_in": 2.0, "trim_out": 0.25,
    "anchor_kind": "scene", "anchor_id": "s1", "anchor_marker": null, "anchor_offset": 1.0})"_json;
  EXPECT_EQ(got, expected);
}

// ---- Effect clips -------------------------------------------------------------

// A catalogue of three profiles.
std::optional<json> fake_catalogue(const std::string& name) {
  // "voice-only" lacks a face, source and speed on purpose, to show that a profile may fill just
  // some of the fields. An unknown name returns nothing, which the loader must accept without an
  // error.
  static const std::map<std::string, json> profiles = {
      {"clip-profile", {{"name", "clip-profile"}, {"voice", "pv"}, {"face", "pf"}, {"source", "ps"}, {"speed", 1.3}}},
      {"default-profile",
       {{"name", "default-profile"}, {"voice", "dv"}, {"face", "df"}, {"source", "ds"}, {"speed", 0.9}}},
      {"voice-only", {{"name", "voice-only"}, {"voice", "ov"}}},
  };
  auto it = profiles.find(name);
  if (it == profiles.end()) return std::nullopt;
  return it->second;
}

TEST(ProjectLoader, CharacterChain) {
  struct Case {
    const char* name;
    json clip;     // stored clip fields besides id, kind and text
    json project;  // project fields
    Character expected;
    std::optional<double> speed;
  };
  const json none = json::object();
  // Each field is settled on its own, in this order: the clip, the clip's profile, the project,
  // the default profile. With a clip voice "cv" and the profile "voice-only", the voice is "cv",
  // the face comes from the project and the source stays empty. Speed comes only from the clip or
  // its own profile: the 0.9 of the default profile is never taken.
  const std::vector<Case> cases = {
      {"the clip's own values", {{"voice", "cv"}, {"face", "cf"}, {"source", "cs"}, {"speed", 1.1},
                                 {"avatar_profile", "clip-profile"}},
       {{"voice", "projv"}}, {"cv", "cf", "cs"}, 1.1},
      {"the clip's profile", {{"avatar_profile", "clip-profile"}}, {{"voice", "projv"}}, {"pv", "pf", "ps"}, 1.3},
      {"the profile fills what the clip lacks", {{"voice", "cv"}, {"avatar_profile", "voice-only"}},
       {{"face", "projf"}}, {"cv", "projf", std::nullopt}, std::nullopt},
      {"the project over its default profile", none,
       {{"voice", "projv"}, {"face", "projf"}, {"default_avatar_profile", "default-profile"}},
       {"projv", "projf", "ds"}, std::nullopt},
      {"the default profile alone", none, {{"default_avatar_profile", "default-profile"}}, {"dv", "df", "ds"},
       std::nullopt},
      {"nothing at all", none, none, {}, std::nullopt},
      {"an unknown clip profile", {{"avatar_profile", "missing"}}, {{"source", "projs"}},
       {std::nullopt, std::nullopt, "projs"}, std::nullopt},
      {"an unknown default profile", none, {{"voice", "projv"}, {"default_avatar_profile", "missing"}},
       {"projv", std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json clip = c.clip;
    // Adds what a clip needs before it gets a scene of its own: the kind and a text that is not
    // blank. The spaces and newline around "Hello" are there to be trimmed in that scene.
    clip.update({{"id", "pip"}, {"kind", "talking_head_pip"}, {"text", " Hello \n"}, {"start", 0}, {"duration", 2}});
    json body = c.project;
    body["effects_tracks"] = json::array({clip});
    auto script = load_project_script(make_project(body), fake_catalogue);
    const EffectClip& got = script.effects_tracks.at(0);
    EXPECT_EQ((Character{got.voice, got.face, got.source}), c.expected);
    EXPECT_EQ(got.speed, c.speed);
    // The scene is optional, and the next line dereferences it, so the test has to stop here when
    // it is absent.
    ASSERT_TRUE(got.source_scene);
    const TalkingHeadScene& scene = *got.source_scene;
    // The scene made from the clip must carry the settled character and speed, not the values
    // stored in the clip, because it is a complete talking head record in itself.
    EXPECT_EQ(dump_scene(scene),
              dump_scene(TalkingHeadScene{.id = "pip", .text = "Hello", .voice = c.expected.voice,
                                          .face = c.expected.face, .source = c.expected.source, .speed = c.speed}));
  }
}

TEST(ProjectLoader, ProfilesComeFromTheEnginesCatalogue) {
  data_root();
  // The profile goes into the engine's own database, so init_db runs first to have the tables in
  // place.
  auto db = server::get_db();
  server::init_db(db);
  pellowin_core::AvatarProfileSelection profile;
  profile.name = "host";
  profile.voice = "catalogue-voice";
  profile.face = "catalogue-face";
  profile.speed = 0.9;
  pellowin_core::register_avatar_profile(profile, false, db);

  json clip = {{"id", "pip"}, {"kind", "talking_head_pip"}, {"text", "Hi"}, {"start", 0}, {"duration", 2},
               {"avatar_profile", "host"}};
  // No lookup is passed, unlike in the chain test, so the loader falls back on the engine's
  // catalogue. The profile has no source and nothing else gives one, so the source stays empty.
  auto script = load_project_script(make_project({{"effects_tracks", json::array({clip})}}));
  const EffectClip& got = script.effects_tracks.at(0);
  EXPECT_EQ((Character{got.voice, got.face, got.source}), (Character{"catalogue-voice", "catalogue-face", std::nullopt}));
  EXPECT_EQ(got.speed, 0.9);
}

TEST(ProjectLoader, ProjectCharacterFallback) {
  // Has no face, so a field is left for the default profile to fill in the later checks.
  Character project{"projv", std::nullopt, "projs"};
  // All three set by the project: the default profile is never asked.
  int asked = 0;
  // Wraps the fake catalogue to count how often it is asked; the count shows that a complete
  // character costs no lookup.
  AvatarProfileLookup counting = [&](const std::string& name) {
    ++asked;
    return fake_catalogue(name);
  };
  EXPECT_EQ(_apply_project_character_fallback({}, {"a", "b", "c"}, "default-profile", counting),
            (Character{"a", "b", "c"}));
  EXPECT_EQ(asked, 0);
  // The clip's own face wins, and the project gives the voice and source. That makes the character
  // complete without a value from the default profile.
  EXPECT_EQ(_apply_project_character_fallback({std::nullopt, "cf", std::nullopt}, project, "default-profile",
                                              counting),
            (Character{"projv", "cf", "projs"}));
  // Only the missing face is taken from the default profile; its voice "dv" and source "ds" lose
  // to the project's.
  EXPECT_EQ(_apply_project_character_fallback({}, project, "default-profile", counting),
            (Character{"projv", "df", "projs"}));
  EXPECT_EQ(_apply_project_character_fallback({}, {}, std::nullopt, counting), Character{});
}

TEST(ProjectLoader, EffectClipsFieldByField) {
  auto id = make_project(R"({"voice": "projv", "effects_tracks": [
    {"id": "e1", "kind": "talking_head_pip", "start": 1.5, "duration": 4, "text": "  Say hi ", "speed": 1.05,
     "trim_in": 0.5, "trim_out": 0.25, "tail_hold_seconds": 0.75, "z_index": 2, "offset_x": 10, "offset_y": -4,
     "pip_size": 0.3, "pip_background": "#000", "pip_shape": "circle", "pip_corner_radius": 8,
     "avatar_mode": "keyed", "source_panel": 4, "avatar_profile": "missing",
     "layout_overrides": {"9:16": {"pos_x": 0.5, "pos_y": 0.25}, "1:1": {"pos_x": 0.1, "pos_y": 0.2, "pip_size": 0.4}},
     "pip_hide": [[0.5, 1.0]], "animation_in": "slide_left", "animation_out": "none", "animation_duration": 0.5,
     "slide_fade_duration": 0.2, "audio_pause_duration": 0.1, "audio_fade_in_duration": 0.3,
     "audio_fade_out_duration": 0.4},
    {"id": "e2", "kind": "talking_head_pip", "start": 0, "duration": 2, "text": "   "},
    {"id": "e3", "kind": "lower_third", "start": 3, "duration": 2, "lower_third_title": "Ann",
     "lower_third_subtitle": "CEO", "lower_third_side": "right", "lower_third_accent": "#f00",
     "lower_third_bg_color": "#fff", "lower_third_bg_opacity": 0.5, "locked": true},
    {"id": "e4", "kind": "hyperframes", "composition": "hf-1", "start": 5, "duration": 3, "text": "ignored"}
  ]})"_json);
  auto script = load_project_script(id);
  ASSERT_EQ(script.effects_tracks.size(), 4u);

  // The clip keeps its text exactly as stored, blanks included, while the scene made from it holds
  // the trimmed "Say hi". The profile "missing" is unknown, so the voice comes from the project,
  // but the name stays in the record.
  EffectClip e1{.id = "e1", .start = 1.5, .duration = 4, .kind = "talking_head_pip", .source_scene_id = "e1",
                .source_scene = TalkingHeadScene{.id = "e1", .text = "Say hi", .voice = "projv", .speed = 1.05},
                .text = "  Say hi ", .voice = "projv", .speed = 1.05, .trim_in = 0.5, .trim_out = 0.25,
                .tail_hold_seconds = 0.75, .z_index = 2, .offset_x = 10, .offset_y = -4, .pip_size = 0.3,
                .pip_background = "#000", .pip_shape = "circle", .pip_corner_radius = 8, .avatar_mode = "keyed",
                .layout_overrides = {{"9:16", json{{"pos_x", 0.5}, {"pos_y", 0.25}}},
                                     {"1:1", json{{"pos_x", 0.1}, {"pos_y", 0.2}, {"pip_size", 0.4}}}},
                .pip_hide = std::vector<Span>{{0.5, 1.0}}, .animation_in = "slide_left", .animation_out = "none",
                .animation_duration = 0.5, .slide_fade_duration = 0.2, .audio_pause_duration = 0.1,
                .audio_fade_in_duration = 0.3, .audio_fade_out_duration = 0.4, .avatar_profile = "missing"};
  // A text of blanks only gives no scene to speak, yet source_scene_id is still set for this kind.
  // Code that uses the clip has to test the scene itself, not the id.
  EffectClip e2{.id = "e2", .start = 0, .duration = 2, .kind = "talking_head_pip", .source_scene_id = "e2",
                .text = "   ", .voice = "projv"};
  // Other kinds get neither a scene nor a scene id. The project's voice is filled in all the same,
  // because the character is settled without regard to the kind.
  EffectClip e3{.id = "e3", .start = 3, .duration = 2, .kind = "lower_third", .voice = "projv",
                .lower_third_title = "Ann", .lower_third_subtitle = "CEO", .lower_third_side = "right",
                .lower_third_accent = "#f00", .lower_third_bg_color = "#fff", .lower_third_bg_opacity = 0.5,
                .locked = true};
  // Has a text but still no scene: the kind decides, not the presence of words.
  EffectClip e4{.id = "e4", .start = 5, .duration = 3, .kind = "hyperframes", .composition = "hf-1",
                .text = "ignored", .voice = "projv"};
  const std::vector<EffectClip> expected = {e1, e2, e3, e4};
  // Compared as dumps, with the clip's id printed on a mismatch so that the failing one can be
  // found.
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(base::dump(script.effects_tracks[i]), base::dump(expected[i])) << expected[i].id;
}

TEST(ProjectLoader, ZoomWindowsHideTheirBeatsClips) {
  // pip1 is named by both beats, pip2 by the second and pip3 by none. The first window leaves
  // pip_hide out, which counts as true; the second turns it off and so hides nothing. The scene
  // and the clips all start at 0, so the window times appear unchanged in the spans.
  auto id = make_project(R"({
    "scenes": [{"type": "demo", "id": "d", "choreography": "steps", "duration": 10,
      "beats": [{"id": "b1", "effect_ids": ["pip1"]},
                {"id": "b2", "link_mode": "unlinked", "effect_ids": ["pip1", "pip2"]}],
      "zoom_windows": [{"start": 1, "end": 2, "x": 0, "y": 0, "w": 5, "h": 5},
                       {"start": 3, "end": 4, "x": 0, "y": 0, "w": 5, "h": 5, "pip_hide": false},
                       {"start": 5, "end": 6.5, "x": 0, "y": 0, "w": 5, "h": 5, "pip_hide": true}]}],
    "effects_tracks": [
      {"id": "pip1", "kind": "talking_head_pip", "start": 0, "duration": 8, "pip_hide": [[0.1, 0.2]]},
      {"id": "pip2", "kind": "talking_head_pip", "start": 0, "duration": 8},
      {"id": "pip3", "kind": "talking_head_pip", "start": 0, "duration": 8}]})"_json);
  auto script = load_project_script(id);
  std::map<std::string, std::optional<std::vector<Span>>> hides;
  for (const auto& clip : script.effects_tracks) hides[clip.id] = clip.pip_hide;
  using V = std::vector<Span>;
  // The clip's stored span comes first, then the windows once per beat that names the clip.
  // Repeats are not merged, so 1 to 2 and 5 to 6.5 appear twice.
  EXPECT_EQ(hides["pip1"], (V{{0.1, 0.2}, {1, 2}, {5, 6.5}, {1, 2}, {5, 6.5}}));
  // The only beat naming this clip is "unlinked", and the windows still hide it: the link mode
  // plays no part here.
  EXPECT_EQ(hides["pip2"], (V{{1, 2}, {5, 6.5}}));
  // A clip that no beat names keeps an absent value and does not get an empty list.
  EXPECT_EQ(hides["pip3"], std::nullopt);
}

}  // namespace
}  // namespace marketing
