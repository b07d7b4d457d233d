/*
 * Compiles small storyboards written as Markdown in the test bodies and compares the errors,
 * warnings and JSON records that come back with fixed expectations. A board is a front block
 * followed by numbered panels, with a script, a project name and a music brief passed beside it
 * where a test needs them. The helpers reduce the result to plain string lists, so that a mismatch
 * prints readably. The tests run in one process over one environment, so the text policy row in
 * the database and the catalogue cache outlive a single test: whoever changes the row has to put
 * it back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "campaign_fixture.h"
#include "jobs/campaign/compile.h"
#include "jobs/campaign/compile_testing.h"

namespace {

using namespace jobs::campaign;

// Initialised at namespace scope so that the call runs before main, and so before a test body
// opens the database or compiles a board. Nothing reads the value; the variable exists for the
// call.
const bool env = campaign_test::use_campaign_environment();

// Warnings in their printed form, with the "panel 2: " or "storyboard: " prefix, so a test checks
// where a warning is placed as well as what it says.
std::vector<std::string> texts(const std::vector<ParseWarning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.text());
  return out;
}

// Matches the whole text, not a part of it: a different prefix, dash or trailing word makes it
// false.
bool has(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Keeps the order of the records, so comparing with a list also pins the timeline order. Every
// record passed in needs a string "id"; unlike by_id, this does not tolerate a record without one.
std::vector<std::string> ids(const ojson& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["id"].get<std::string>());
  return out;
}

// The first record with this id, or null. The pointer leads into `records`, so the compile result
// has to stay alive while it is used. Records without an "id" read as "" and are passed over.
const ojson* by_id(const ojson& records, const std::string& id) {
  for (const auto& r : records)
    if (r.value("id", "") == id) return &r;
  return nullptr;
}

// The field names in the order the record holds them. The expected lists below are not
// alphabetical, so a field that moves fails a test just as a missing one does.
std::vector<std::string> keys(const ojson& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

// A front block that names brand and voice but no format, so boards built on it get the default
// 1920x1080. The note after the dash in the voice line is there to be cut off: the compiled voice
// is "voice-07 (Narrator)".
const std::string kCampaignCompileFront = "---\nbrand: Launch Team\nvoice: voice-07 (Narrator) — chosen for the launch\n---\n";

// One panel's Markdown. Number and title together make the ids the tests look for: 2 and "No time"
// give "p02-no-time". `bullets` comes without a final newline, which is added here so that the
// next panel's heading starts on its own line.
std::string campaign_compile_panel(int number, const std::string& title, const std::string& bullets) {
  return "## Panel " + std::to_string(number) + " — " + title + "\n" + bullets + "\n";
}

// When HyperFrames draws the whole board there is no scene list, and the panels live on as effect
// clips. Panel 2 names no renderer and is still treated as a HyperFrames panel.
TEST(CampaignCompile, AllHyperFramesPanelsLeaveNoScenes) {
  auto r = compile_campaign(kCampaignCompileFront + campaign_compile_panel(1, "Hook", "- duration: 5\n- renderer: hyperframes\n- block: headline-card\n"
                                                      "- on_screen: Big news\n- scene: A city at dawn") +
                            campaign_compile_panel(2, "Proof", "- duration: 5\n- block: title-card\n- on_screen: Faster"));
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.errors);
  EXPECT_EQ(r.scenes, ojson::array());
  EXPECT_EQ(ids(r.effects_tracks), (std::vector<std::string>{"p01-hook-visual", "p02-proof-visual"}));
  const ojson& visual = r.effects_tracks[0];
  EXPECT_EQ(keys(visual), (std::vector<std::string>{"id", "kind", "scene_id", "source_panel", "lane", "composition",
                                                    "start", "duration", "z_index", "track"}));
  EXPECT_EQ(visual["kind"], "hyperframes");
  EXPECT_EQ(visual["composition"], "headline-card");
  EXPECT_EQ(visual["lane"], "visual");
  // Clips follow one another: panel 2 starts where the 5 seconds of panel 1 end, and the total
  // further down is 5 + 5 = 10.
  EXPECT_EQ(r.effects_tracks[1]["start"], 5.0);
  // The block declares "headline" (not "title"), and "tagline" for the scene text.
  EXPECT_EQ(r.hyperframes_scenes[0]["variables"], ojson::parse(R"J({"headline": "Big news", "tagline": "A city at dawn"})J"));
  EXPECT_EQ(keys(r.hyperframes_scenes[0]),
            (std::vector<std::string>{"id", "block_name", "variables", "start", "duration", "track"}));
  EXPECT_EQ(r.hyperframes_scenes[1]["variables"], ojson::parse(R"J({"title": "Faster"})J"));
  EXPECT_EQ(r.total_duration, 10.0);
  EXPECT_EQ(r.brand, "Launch Team");
  EXPECT_EQ(r.voice, "voice-07 (Narrator)");
}

// A policy that cannot be read fails the compile rather than committing
// narration it never saw.
TEST(CampaignCompile, AnUnreadableTextPolicyFailsTheCompile) {
  // Kept so that the row can be restored below, since later tests compile narration under the same
  // policy. The checks in between are EXPECT and not ASSERT, so a failing one still reaches the
  // restore.
  auto db = server::get_db();
  const std::string kept = *db.query_one("SELECT rules_json FROM text_policy_cache WHERE id = 1")->text("rules_json");
  // The text breaks off inside an object, so it is no valid JSON and the rules cannot be parsed.
  db.execute("UPDATE text_policy_cache SET rules_json = '[{oops' WHERE id = 1");
  const std::string board = kCampaignCompileFront + campaign_compile_panel(1, "Hook", "- duration: 5\n- voiceover: Well, um, here it is");
  EXPECT_THROW(compile_campaign(board), server::timing::TextPolicyError);
  // Parsing a script alone goes through the policy too, so it has to refuse in the same way as the
  // full compile.
  EXPECT_THROW(parse_script("- Well, um, here it is"), server::timing::TextPolicyError);
  db.execute("UPDATE text_policy_cache SET rules_json = ? WHERE id = 1", {kept});
  // The same board compiles once the row is back, which shows that the policy caused the failure
  // and that the failure was not remembered.
  EXPECT_NO_THROW(compile_campaign(board));
}

// One panel outside HyperFrames is enough to bring the scene list back. The two HyperFrames panels
// then keep their places in it as "blank" scenes, so the result has three scenes for three panels.
TEST(CampaignCompile, MixedTimelineKeepsBlankScenesAndDemoDocuments) {
  auto r = compile_campaign(
      "---\nformat: 1280x720\nbrand: b\nvoice: v\n---\n" +
      campaign_compile_panel(1, "Demo", "- duration: 6\n- renderer: demo-capture\n- capture: https://app.test\n- capture_env: APP_URL\n"
                       "- capture_steps: [{click: '#go'}]\n- auth: {user: demo}\n- on_screen: Try it\n- track: 3") +
      campaign_compile_panel(2, "Card", "- duration: 4\n- renderer: hyperframes\n- block: headline-card") +
      campaign_compile_panel(3, "Outro", "- duration: 4\n- renderer: hyperframes\n- block: title-card"));
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.errors);
  ASSERT_EQ(r.scenes.size(), 3u);
  const ojson& demo = r.scenes[0];
  EXPECT_EQ(keys(demo), (std::vector<std::string>{"type", "id", "duration", "track", "caption", "capture_mode",
                                                  "base_url_env", "choreography"}));
  EXPECT_EQ(demo["type"], "demo");
  EXPECT_EQ(demo["caption"], "Try it");
  // The viewport comes from the front block's "1280x720"; the steps, address and sign-in come from
  // the panel's capture bullets.
  EXPECT_EQ(demo["choreography"],
            ojson::parse(R"J({"viewport": {"width": 1280, "height": 720}, "steps": [{"click": "#go"}],
                             "base_url": "https://app.test", "auth": {"user": "demo"}})J"));
  // The capture document repeats the scene's address, sign-in and steps under its scene id. "stub"
  // is false because the panel brought steps, and for the same reason the commit has no blocker
  // below.
  EXPECT_EQ(r.capture_documents[0], ojson::parse(R"J({"scene_id": "p01-demo", "base_url": "https://app.test",
      "auth": {"user": "demo"}, "steps": [{"click": "#go"}], "stub": false})J"));
  EXPECT_EQ(r.scenes[1]["type"], "blank");
  EXPECT_EQ(r.scenes[2]["type"], "blank");
  EXPECT_TRUE(r.commit_blockers().empty());
}

// A missing capture step or media source does not fail the compile: ok() stays true while
// commit_blockers() names the scenes. A caller that is about to commit therefore has to ask for
// both.
TEST(CampaignCompile, StubsBecomeCommitBlockers) {
  auto r = compile_campaign(kCampaignCompileFront + campaign_compile_panel(1, "Demo", "- duration: 6\n- renderer: demo-capture") +
                            campaign_compile_panel(2, "Footage", "- duration: 4\n- renderer: media_card"));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.commit_blockers(),
            (std::vector<std::string>{"scene p01-demo has no capture steps — it would render black",
                                      "scene p02-footage is a media_card with no src — it would render black"}));
  auto w = texts(r.warnings);
  EXPECT_TRUE(has(w, "panel 1: capture stub written for scene p01-demo — fill in its steps before rendering"));
  EXPECT_TRUE(has(w, "panel 2: media_card stub written for scene p02-footage — no src; fill in the prepared footage "
                     "before rendering"));
}

TEST(CampaignCompile, ScriptBindingAndUnplacedPanels) {
  const std::string script =
      "**Voice:** voice-09 (Guide) — warmer\n"
      "## Line 1\n    First line.\n## Line 2\n    Second, um, line.\n## Line 3\n    Third line.\n"
      "## Line 4\n    Four.\n## Line 5\n    Five.\n";
  auto r = compile_campaign(kCampaignCompileFront + campaign_compile_panel(1, "Hook", "- renderer: remotion\n- block: TitleCard\n- duration: 5") +
                                campaign_compile_panel(2, "No time", "- renderer: remotion\n- block: TitleCard") +
                                campaign_compile_panel(3, "End", "- renderer: remotion\n- block: TitleCard\n- duration: 5\n"
                                                "- vo: guide text"),
                            script);
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.errors);
  ASSERT_EQ(r.voice_lines.size(), 3u);
  // The policy takes out the filler together with one comma: "Second, um, line." becomes "Second,
  // line.".
  EXPECT_EQ(r.voice_lines[1], ojson::parse(R"J({"scene_id": "p02-no-time", "panel": 2, "line": 2,
      "text": "Second, line.", "voice": "voice-09 (Guide)", "delivery": null})J"));
  // The panel without a duration has a voice line but no clip.
  EXPECT_EQ(by_id(r.effects_tracks, "p02-no-time-voiceover"), nullptr);
  const ojson* vo = by_id(r.effects_tracks, "p03-end-voiceover");
  ASSERT_NE(vo, nullptr);
  EXPECT_EQ((*vo)["track"], "audio");
  EXPECT_EQ((*vo)["voice"], "voice-09 (Guide)");
  // The speed is picked by a seed within a band around 1.0, so the test checks the limits here and
  // leaves repeatability to the second compile below.
  EXPECT_GE((*vo)["speed"].get<double>(), 0.9);
  EXPECT_LE((*vo)["speed"].get<double>(), 1.1);
  auto w = texts(r.warnings);
  EXPECT_TRUE(has(w, "panel 2 (line 2): TTS text policy applied 1 fix(es) to narration (um)"))
      << ::testing::PrintToString(w);
  EXPECT_TRUE(has(w, "storyboard: SCRIPT.md lines 4, 5 are not used by this storyboard (expected for a short cut; set "
                     "`script_line:` on a panel to bind one)"));

  // The same storyboard twice: the same seeded speeds.
  auto again = compile_campaign(r.storyboard_source, script);
  // Looks each clip up by id in the second result, so both compiles have to produce the same ids
  // for their clips with a speed.
  for (const auto& clip : r.effects_tracks)
    if (clip.contains("speed")) EXPECT_EQ((*by_id(again.effects_tracks, clip["id"]))["speed"], clip["speed"]);
}

TEST(CampaignCompile, BindingWarnings) {
  auto r = compile_campaign(kCampaignCompileFront + campaign_compile_panel(1, "A", "- renderer: remotion\n- block: TitleCard\n- duration: 5\n"
                                                   "- vo: a guide\n- script_line: 9") +
                                campaign_compile_panel(2, "B", "- renderer: remotion\n- block: TitleCard\n- duration: 5\n- script_line: 3") +
                                campaign_compile_panel(3, "C", "- renderer: remotion\n- block: TitleCard\n- duration: 5"),
                            "**Voice:** v\n## Line 3\n    Idea #4 from BRIEF.md says hi.\n");
  auto w = texts(r.warnings);
  EXPECT_TRUE(has(w, "panel 1: panel has a voiceover guide but SCRIPT.md has no line 9 — the guide is not "
                     "synthesized"))
      << ::testing::PrintToString(w);
  EXPECT_TRUE(has(w, "storyboard: script line 3 is bound to more than one panel"));
  EXPECT_TRUE(has(w, "panel 2 (line 3): Narration text looks like it may contain authoring/editorial commentary "
                     "rather than a spoken line -- review before rendering (e.g. a reference to a .md file, a script "
                     "line number, or a note about a prior edit)."));
  EXPECT_TRUE(r.ok());  // leakage never blocks
}

// With no script, a presenter panel speaks its own `vo` text, which goes into both the scene and
// the presenter clip. No voice line and no voiceover clip may appear beside it, or the text would
// be spoken twice.
TEST(CampaignCompile, WithoutScriptPresentersStillSpeak) {
  auto r = compile_campaign(kCampaignCompileFront + campaign_compile_panel(1, "Hi", "- duration: 5\n- renderer: talking_head\n- vo: Hello there\n"
                                                    "- avatar: {mode: keyed, size: big, background: '#000'}\n"
                                                    "- character: anna"));
  EXPECT_EQ(r.scenes[0]["text"], "Hello there");
  const ojson* pip = by_id(r.effects_tracks, "p01-hi-pip");
  ASSERT_NE(pip, nullptr);
  // The fit may add its own keys after these.
  auto pip_keys = keys(*pip);
  // Cuts off what the fit may have appended. Were there fewer than 12 keys, resize would pad with
  // empty strings and the comparison would still fail.
  pip_keys.resize(12);
  EXPECT_EQ(pip_keys, (std::vector<std::string>{"id", "kind", "text", "start", "duration", "z_index", "pip_size",
                                                "track", "avatar_mode", "pip_background", "avatar_profile", "speed"}));
  // "big" is no readable size, so the clip gets 0.22 and the panel a warning.
  EXPECT_EQ((*pip)["pip_size"], 0.22);
  EXPECT_EQ((*pip)["text"], "Hello there");
  EXPECT_TRUE(r.voice_lines.empty());
  auto w = texts(r.warnings);
  EXPECT_TRUE(has(w, "panel 1: could not read avatar size 'big'")) << ::testing::PrintToString(w);
  for (const auto& clip : r.effects_tracks) EXPECT_NE(clip["kind"], "voiceover");
}

// Errors that refuse a compile, each with its exact text and order. An empty list stands for a
// board that has to pass.
TEST(CampaignCompile, FatalChecks) {
  struct Case {
    std::string body;
    std::vector<std::string> errors;
  };
  // Effects last for the panel unless an offset moves their start. In a 4-second panel sparkle
  // runs from 0 to 4, so confetti at 1.5 overlaps it while confetti at 4 only touches it. In the
  // last case the visual and both effects start at 0 on track 7, yet two errors are expected and
  // not three: the visual against the first effect, then the first effect against the second.
  const Case cases[] = {
      {"", {"storyboard has no panels"}},
      {campaign_compile_panel(1, "A", "- renderer: hyperframes"), {"no panel produced a renderable scene (every panel lacked a duration)"}},
      {campaign_compile_panel(2, "Proof", "- duration: 3\n- renderer: remotion\n- block: TitleCard") +
           campaign_compile_panel(2, "Proof", "- duration: 3\n- renderer: remotion\n- block: TitleCard"),
       {"duplicate scene ids: p02-proof"}},
      {campaign_compile_panel(1, "A", "- duration: 4\n- renderer: remotion\n- block: TitleCard\n- effects: [sparkle, 'confetti @ 1.5s']\n"
                     "- avatar: card\n- vo: hello"),
       {"effects p01-a-fx0 and p01-a-fx1 overlap on track 2"}},
      // Touching ends are no overlap; a presenter and a voiceover never collide.
      {campaign_compile_panel(1, "A", "- duration: 4\n- renderer: remotion\n- block: TitleCard\n- effects: [sparkle, 'confetti @4']\n"
                     "- avatar: card\n- vo: hello"),
       {}},
      {campaign_compile_panel(1, "A", "- duration: 4\n- renderer: remotion\n- block: TitleCard\n- effects: [sparkle, 'confetti@0']\n"
                     "- track: 7"),
       {"effects p01-a-visual and p01-a-fx0 overlap on track 7", "effects p01-a-fx0 and p01-a-fx1 overlap on track 7"}},
  };
  for (const auto& c : cases) {
    // The one script line gives panel 1 a narration clip, which the avatar cases need in order to
    // show that a presenter and a voiceover may share a time.
    auto r = compile_campaign(kCampaignCompileFront + c.body, "**Voice:** v\n## Line 1\n    Hello.\n");
    EXPECT_EQ(r.errors, c.errors) << c.body;
    EXPECT_EQ(r.ok(), c.errors.empty());
  }
}

// Unknown or misplaced block names give warnings, and the clips are still written. A name that
// belongs to the other renderer gets a hint saying so; a name known to neither, such as "../x",
// gets the bare message.
TEST(CampaignCompile, KnownCompositionChecksAndEffects) {
  auto r = compile_campaign(
      kCampaignCompileFront +
      campaign_compile_panel(1, "A", "- duration: 4\n- renderer: remotion\n- block: title-card\n- effects: [Lower third, {block: logo, at: x}, [1], '@2']\n- on_screen: Name") +
      campaign_compile_panel(2, "B", "- duration: 4\n- renderer: hyperframes\n- block: StatCard") +
      campaign_compile_panel(3, "C", "- duration: 4\n- renderer: hyperframes\n- block: ../x\n- on_screen: T") +
      campaign_compile_panel(4, "D", "- duration: 4\n- renderer: hyperframes\n- block: no-schema\n- on_screen: T\n- scene: S") +
      campaign_compile_panel(5, "E", "- duration: 4\n- renderer: hyperframes\n- composition_id: existing-comp") +
      campaign_compile_panel(6, "F", "- duration: 4\n- renderer: remotion") +
      campaign_compile_panel(7, "G", "- duration: 4\n- renderer: hyperframes\n- generate: copy\n- brief: Make it pop\n"
                    "- on_screen: Launch\n- reasoning_effort: high\n- tag_words: [bold]"));
  auto w = texts(r.warnings);
  EXPECT_TRUE(has(w, "panel 1: remotion panel names block 'title-card', which is not a known Remotion composition — "
                     "that's a HyperFrames block"))
      << ::testing::PrintToString(w);
  EXPECT_TRUE(has(w, "panel 2: hyperframes panel names block 'StatCard', which is not in the block catalog — that's a "
                     "Remotion composition"));
  EXPECT_TRUE(has(w, "panel 3: hyperframes panel names block '../x', which is not in the block catalog"));
  // The entry was written as [1]: the number is read as text, which is why the warning shows it in
  // quotes. The '@2' entry has an offset but no effect name before it.
  EXPECT_TRUE(has(w, "panel 1: could not read effect entry [\"1\"]"));
  EXPECT_TRUE(has(w, "panel 1: could not read effect entry '@2'"));
  EXPECT_TRUE(has(w, "panel 6: remotion panel has no block or composition_id and does not ask for one to be "
                     "generated — the clip will render nothing until one is set"));
  // The climbing name reads as an unreadable block: no ids from the file beside the catalogue.
  EXPECT_EQ((*by_id(r.hyperframes_scenes, "p03-c"))["variables"], ojson::parse(R"J({"title": "T"})J"));
  // A block without a declared schema falls back to "title" for the on-screen text and "caption"
  // for the scene text.
  EXPECT_EQ((*by_id(r.hyperframes_scenes, "p04-d"))["variables"], ojson::parse(R"J({"title": "T", "caption": "S"})J"));
  EXPECT_EQ((*by_id(r.effects_tracks, "p05-e-visual"))["composition"], "existing-comp");

  const ojson* lower = by_id(r.effects_tracks, "p01-a-fx0");
  ASSERT_NE(lower, nullptr);
  // "Lower third" is turned into a kind of its own and takes its title from the panel's on_screen
  // text. It starts at 0 and covers the panel's full 4 seconds.
  EXPECT_EQ(*lower, ojson::parse(R"J({"id": "p01-a-fx0", "kind": "lower_third", "start": 0.0, "duration": 4.0,
      "z_index": 5, "track": "2", "lower_third_title": "Name"})J"));
  const ojson* logo = by_id(r.effects_tracks, "p01-a-fx1");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ((*logo)["composition"], "logo");
  EXPECT_EQ((*logo)["start"], 0.0);  // an offset that is not a number

  // Panel 7 alone asks for generation. Panel 6 has no block either, but as it does not ask it gets
  // a warning and no request.
  ASSERT_EQ(r.generation_requests.size(), 1u);
  EXPECT_EQ(r.generation_requests[0], ojson::parse(R"J({"scene_id": "p07-g", "panel": 7, "mode": "copy",
      "brief": "Make it pop", "reasoning_effort": "high", "renderer": "hyperframes", "variables": {"title": "Launch"},
      "output_resolution": "1920x1080", "tag_words": ["bold"]})J"));
}

// The summary is compared as one string, spacing and symbols included. With no project name
// passed, the front block's message serves as the title. The 3 effects are the two panels' visuals
// and the presenter card of panel 1, and 4 + 6 seconds make the 10.0s.
TEST(CampaignCompile, SummaryByteForByte) {
  auto r = compile_campaign(
      "---\nmessage: Spring launch\nbrand: Launch Team\nvoice: voice-07\nrender_profiles: hd_1080p\n---\n" +
          campaign_compile_panel(1, "Hook", "- duration: 4\n- renderer: hyperframes\n- block: headline-card\n- avatar: card") +
          campaign_compile_panel(2, "Make", "- duration: 6\n- renderer: hyperframes\n- generate: brainstorm\n- brief: b"),
      std::nullopt, std::nullopt, "## Music\n- mood: bright\n- genre: pop\n- bpm: 120\n- key: C\n");
  // The mood text is put together from the brief in a fixed order, genre first, although the brief
  // lists the mood before it.
  EXPECT_EQ(r.audio_tracks, ojson::parse(R"J([{"id": "music-bed", "source": "generated", "mood": "pop, bright, 120 bpm, in C",
      "start_at": 0.0, "end_at": null, "volume_db": -18}])J"));
  EXPECT_EQ(r.summary(),
            "Spring launch — 2 panels, 10.0s, 1920x1080\n"
            "  brand: Launch Team\n"
            "  voice: voice-07\n"
            "  profiles: hd_1080p\n"
            "  scenes 0 · effects 3 · presenter panels 1 · voice lines 0\n"
            "  to generate: brainstorm (panel 2)");

  // An empty board still gives a complete summary. The brand, voice and profile rows drop out
  // because they have no value, and the errors come before the warnings.
  auto refused = compile_campaign("", std::nullopt, std::string("Empty"));
  EXPECT_EQ(refused.summary(),
            "Empty — 0 panels, 0.0s, 1920x1080\n"
            "  scenes 0 · effects 0 · presenter panels 0 · voice lines 0\n"
            "  ERRORS (compile refused):\n"
            "    ✗ storyboard has no panels\n"
            "  warnings:\n"
            "    · storyboard: no frontmatter block — format, brand and voice will fall back to defaults\n"
            "    · storyboard: no panels found\n"
            "    · storyboard: no brand node — the composition will resolve the tessarine root\n"
            "    · storyboard: no voice in frontmatter\n"
            "    · storyboard: no BRIEF.md provided — music will not be generated");
}

TEST(CampaignCompile, AFixedDemoPictureAsksForARewrite) {
  // Six seconds is a demo's floor: the picture cannot shrink to a short line,
  // and no band speed stretches "Hi." over it.
  auto r = compile_campaign(kCampaignCompileFront + campaign_compile_panel(1, "Demo", "- duration: 6\n- renderer: demo-capture\n"
                                                      "- capture_steps: [{wait: 1}]"),
                            "**Voice:** v\n## Line 1\n    Hi.\n");
  // ASSERT, because the next line takes the first request and must not run on an empty list.
  ASSERT_EQ(r.narration_rewrite_requests.size(), 1u) << r.summary();
  const ojson& request = r.narration_rewrite_requests[0];
  EXPECT_EQ(keys(request), (std::vector<std::string>{"clip_id", "text", "voice", "speed", "visual_seconds",
                                                     "speech_seconds", "target_speech_seconds", "mode"}));
  EXPECT_EQ(request["clip_id"], "p01-demo-voiceover");
  // "expand" and not a cut: the spoken "Hi." is far too short for the six seconds of picture.
  EXPECT_EQ(request["mode"], "expand");
  EXPECT_EQ(request["visual_seconds"], 6.0);
}

// The folder's name becomes the project name unless the caller gives one, and it is set even when
// the compile is refused.
TEST(CampaignCompile, FromFolder) {
  e2e::TempDir dir;
  auto folder = dir.path() / "spring-launch";
  std::filesystem::create_directories(folder);
  auto missing = compile_campaign_from_dir(folder);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.project_name, "spring-launch");
  EXPECT_EQ(missing.errors, (std::vector<std::string>{"no storyboard at " + (folder / "STORYBOARD.16x9.md").string()}));
  // Without a storyboard there is nothing to parse, so the missing file is the one message, with
  // none of the front-block or brief warnings that an empty board gets.
  EXPECT_TRUE(missing.warnings.empty());

  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the next line reads it.
  std::ofstream(folder / "STORYBOARD.16x9.md") << kCampaignCompileFront + campaign_compile_panel(1, "A", "- duration: 5\n- renderer: remotion\n- block: TitleCard");
  auto r = compile_campaign_from_dir(folder);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.project_name, "spring-launch");
  EXPECT_TRUE(has(texts(r.warnings), "storyboard: no BRIEF.md provided — music will not be generated"));
  EXPECT_EQ(compile_campaign_from_dir(folder, "STORYBOARD.16x9.md", "SCRIPT.md", "BRIEF.md", std::string("Named"))
                .project_name,
            "Named");

  // In UTF-8 the byte e9 opens a three-byte character, but a newline follows it, so the text
  // cannot be decoded. The storyboard from above is still valid, which leaves the script as the
  // sole cause of the error.
  std::ofstream(folder / "SCRIPT.md") << "## Line 1\n    caf\xe9\n";  // Latin-1, not UTF-8
  auto bad = compile_campaign_from_dir(folder);
  EXPECT_EQ(bad.errors, (std::vector<std::string>{(folder / "SCRIPT.md").string() + " is not UTF-8 text"}));
}

// The first compile fills the cache, and the second may not add a read. The counter is compared
// with its value in between and not with a fixed number, because earlier tests may have read the
// catalogue already.
TEST(CampaignCompile, CachesReadTheCatalogueOnce) {
  const std::string text = kCampaignCompileFront + campaign_compile_panel(1, "A", "- duration: 5\n- renderer: hyperframes\n- block: headline-card") +
                           campaign_compile_panel(2, "B", "- duration: 5\n- renderer: hyperframes\n- block: title-card");
  compile_campaign(text);
  const int before = _catalogue_reads();
  compile_campaign(text);
  EXPECT_EQ(_catalogue_reads(), before);
  EXPECT_EQ(_resolve_block_variable_schema("headline-card"), (std::set<std::string>{"headline", "tagline"}));
  // A name with a path part in it gives an empty set and no exception, so a block name cannot lead
  // the lookup out of the catalogue.
  EXPECT_TRUE(_resolve_block_variable_schema("../x").empty());
  EXPECT_TRUE(_resolve_block_variable_schema("a/b").empty());
  // A filler at the start goes together with its comma and the space after it, so the narration
  // does not begin with punctuation.
  EXPECT_EQ(_apply_narration_text_policy("um, hello", nullptr, 1, 1), "hello");
}

}  // namespace
