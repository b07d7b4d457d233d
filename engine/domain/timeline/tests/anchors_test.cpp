/*
 * Checks how beats, clips, scenes and audio tracks get their places from what they are anchored
 * to. The tests build small JSON projects, call a function that edits them in place, and compare
 * the stored fields with sums worked out by hand. Several repeat the call and expect false, since
 * a settled project must not report a change again. The audio preview is the exception: it must
 * leave its tracks as they were.
 */
#include "domain/timeline/anchors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/timeline/errors.h"

namespace domain::timeline {
namespace {

using nlohmann::json;

// Builds a demo with three kinds of beat: one linked to a clip, one that also lists an id no
// effect has, and one unlinked with its own length. A null duration_source leaves the key out of
// the demo.
json demo_with_beats(const char* duration_source = nullptr) {
  json demo = R"({"id":"D","type":"demo","duration":12,"beats":[
    {"id":"b1","effect_ids":["e1"]},
    {"id":"b2","effect_ids":["e2","ghost"]},
    {"id":"b3","link_mode":"unlinked","effect_ids":["e3"],"duration":1.5,"duration_source":"actual"}
  ]})"_json;
  if (duration_source) demo["duration_source"] = duration_source;
  return demo;
}

// The 9 s of e3 differ from the 1.5 s of its unlinked beat, so a wrongly copied length would show.
json beat_effects() {
  return R"([{"id":"e1","duration":3.2,"duration_source":"actual","start":0},
             {"id":"e2","duration":2.0,"duration_source":"estimated","start":0},
             {"id":"e3","duration":9,"start":0}])"_json;
}

TEST(SyncBeatDurations, PromotesLinkedEffectDurations) {
  json scenes = json::array({demo_with_beats()});
  EXPECT_TRUE(sync_beat_durations(scenes, beat_effects()));
  const json& beats = scenes[0]["beats"];
  EXPECT_EQ(beats[0]["duration"], 3.2);
  EXPECT_EQ(beats[0]["duration_source"], "actual");
  // "ghost" matches no effect and adds nothing; the 2.0 comes from e2 alone.
  EXPECT_EQ(beats[1]["duration"], 2.0);
  EXPECT_EQ(beats[1]["duration_source"], "estimated");
  EXPECT_EQ(beats[2]["duration"], 1.5);  // unlinked beats keep their own
  // The beats add up to 3.2 + 2.0 + 1.5 = 6.7, which replaces the authored 12.
  EXPECT_DOUBLE_EQ(scenes[0]["duration"].get<double>(), 6.7);
  // One estimated beat is enough to make the whole demo an estimate, though the other two are
  // actual.
  EXPECT_EQ(scenes[0]["duration_source"], "estimated");
  EXPECT_FALSE(sync_beat_durations(scenes, beat_effects()));

  // An estimate never overwrites a measured demo length.
  json measured = json::array({demo_with_beats("actual")});
  // The total is still an estimate because of b2, so the demo keeps its 12 s while its beats take
  // their new lengths.
  sync_beat_durations(measured, beat_effects());
  EXPECT_EQ(measured[0]["duration"], 12);
  EXPECT_EQ(measured[0]["beats"][0]["duration"], 3.2);

  // A lock on the demo stops the whole sync, and the call reports no change.
  json locked = json::array({demo_with_beats()});
  locked[0]["locked"] = true;
  EXPECT_FALSE(sync_beat_durations(locked, beat_effects()));
  EXPECT_EQ(locked[0]["duration"], 12);
}

TEST(DeriveAnchors, BeatOutroAndTimelineAnchors) {
  json scenes = json::array({
      json{{"id", "intro"}, {"type", "talking_head"}, {"duration", 5}},
      json{{"id", "D"}, {"type", "demo"}, {"beats", json::array({
          json{{"id", "b1"}, {"duration", 3.0}, {"effect_ids", {"x"}}},
          json{{"id", "b2"}, {"duration", 2.0}, {"effect_ids", {"e_beat", "kept"}}}})}},
      json{{"id", "end"}, {"type", "media_card"}, {"label", "outro"}, {"duration", 4}},
  });
  json effects = R"([
    {"id":"e_beat","start":7},
    {"id":"kept","start":1,"anchor":{"kind":"timeline","offset":1}},
    {"id":"Final_CTA","kind":"talking_head_pip","start":2.0004},
    {"id":"cta_voice","kind":"voiceover","start":3.25},
    {"id":"loose"}
  ])"_json;
  EXPECT_TRUE(derive_anchors(scenes, effects));
  // b1 lasts 3.0 s, so b2 and its clip begin 3.0 into D. The beat decides the offset, not the
  // clip's own start of 7.
  EXPECT_EQ(effects[0]["anchor"], (json{{"kind", "scene"}, {"scene_id", "D"}, {"offset", 3.0}}));
  // This clip is listed in b2 as well, but an anchor already present is left alone.
  EXPECT_EQ(effects[1]["anchor"], (json{{"kind", "timeline"}, {"offset", 1}}));
  // The id holds "CTA" in capitals and the kind is talking_head_pip, so the clip goes to the start
  // of the outro, here a media card labelled "outro". Its own start is not carried over.
  EXPECT_EQ(effects[2]["anchor"], (json{{"kind", "scene"}, {"scene_id", "end"}, {"offset", 0.0}}));
  // An id with "cta" is not enough: a voiceover is anchored to the timeline at its current start.
  EXPECT_EQ(effects[3]["anchor"], (json{{"kind", "timeline"}, {"offset", 3.25}}));
  // With no start to read, the offset falls back to 0.
  EXPECT_EQ(effects[4]["anchor"], (json{{"kind", "timeline"}, {"offset", 0.0}}));
  EXPECT_FALSE(derive_anchors(scenes, effects));

  // Without an outro to attach to, the same sort of clip gets a timeline anchor, with 2.0004
  // rounded to 2.0.
  json no_outro = json::array({scenes[0]});
  json cta = R"([{"id":"my-cta","kind":"talking_head_pip","start":2.0004}])"_json;
  derive_anchors(no_outro, cta);
  EXPECT_EQ(cta[0]["anchor"], (json{{"kind", "timeline"}, {"offset", 2.0}}));
}

// intro TH 5 s, screen 8 s (slideleft 0.5 -> starts at 4.5), demo 12 s
// (slideleft 0.5 -> starts at 12.0).
json layout_scenes() {
  return R"([{"id":"intro","type":"talking_head","duration":5},
             {"id":"S","type":"screen","duration":8},
             {"id":"D","type":"demo","duration":12,"locked":true}])"_json;
}

TEST(LayoutEffects, ResolvesEveryAnchorKind) {
  json scenes = layout_scenes();
  json markers = R"({"D":{"click":2.5}})"_json;
  json tracks = R"([{"id":"vo","start_at":20.0}])"_json;
  struct Case {
    const char* name;
    json effect;
    json expected_start;
  };
  // S starts at 4.5 and D at 12.0. The marker case is 12.0 + 2.5 + 0.5 = 15.0, and without the
  // marker 12.0 + 0.5 = 12.5. The track case is 20.0 - 1 = 19.0, the other clip 6.0 + 2 = 8.0, and
  // 4.5 - 9 is raised to 0. Cases that can't be resolved, or are locked, keep their start of 4.
  const Case cases[] = {
      {"timeline", R"({"id":"t","start":0,"anchor":{"kind":"timeline","offset":3.3333}})"_json, 3.333},
      {"scene", R"({"id":"s","start":0,"anchor":{"kind":"scene","scene_id":"S","offset":1}})"_json, 5.5},
      {"marker", R"({"id":"m","start":0,"anchor":{"kind":"marker","scene_id":"D","marker":"click","offset":0.5}})"_json,
       15.0},
      {"missing marker falls back to the scene",
       R"({"id":"mm","start":0,"anchor":{"kind":"marker","scene_id":"D","marker":"gone","offset":0.5}})"_json, 12.5},
      {"audio track", R"({"id":"a","start":0,"anchor":{"kind":"audio_track","track_id":"vo","offset":-1}})"_json, 19.0},
      {"another clip on the base layer",
       R"({"id":"p","start":0,"anchor":{"kind":"audio_track","track_id":"pip","offset":2}})"_json, 8.0},
      {"negative result clamps to 0",
       R"({"id":"n","start":4,"anchor":{"kind":"scene","scene_id":"S","offset":-9}})"_json, 0.0},
      {"unknown scene keeps its start",
       R"({"id":"u","start":4,"anchor":{"kind":"scene","scene_id":"nope"}})"_json, 4},
      {"unknown track keeps its start",
       R"({"id":"ut","start":4,"anchor":{"kind":"audio_track","track_id":"nope"}})"_json, 4},
      {"locked clip never moves",
       R"({"id":"l","start":4,"locked":true,"anchor":{"kind":"scene","scene_id":"S"}})"_json, 4},
      {"empty offset counts as 0", R"({"id":"e","start":1,"anchor":{"kind":"scene","scene_id":"S","offset":""}})"_json,
       4.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second clip gives the audio_track anchor a target that is an effect and not a track. Its
    // start already matches its anchor, so it stays at 6.0 throughout.
    json effects = json::array({c.effect, json{{"id", "pip"}, {"start", 6.0}, {"anchor", {{"kind", "timeline"}, {"offset", 6}}}}});
    // Layout may write to the scenes, so every case works on its own copy.
    json sc = scenes;
    layout_effects(sc, effects, markers, DEFAULT_TRANSITION_DURATION, tracks);
    EXPECT_EQ(effects[0]["start"], c.expected_start);
  }
}

TEST(LayoutEffects, DemoBeatsMoveTheirClipsAndSecondPassIsStill) {
  json scenes = layout_scenes();
  // The shared demo is locked; it has to be open for its beats to set its length.
  scenes[2]["locked"] = false;
  scenes[2]["beats"] = R"([{"id":"b1","effect_ids":["e1"]},{"id":"b2","effect_ids":["e2"]}])"_json;
  scenes.push_back(R"({"id":"out","type":"outro","duration":6})"_json);
  json effects = R"([{"id":"e1","duration":3.0,"duration_source":"actual","start":0},
                     {"id":"e2","duration":2.5,"duration_source":"actual","start":0},
                     {"id":"cta","kind":"talking_head_pip","duration":3,"start":0}])"_json;
  EXPECT_TRUE(layout_effects(scenes, effects, json::object()));
  // The demo is now 5.5 s long ("actual"); it starts at 12.0 and the outro
  // follows with a 0.6 s dissolve at 16.9.
  EXPECT_DOUBLE_EQ(scenes[2]["duration"].get<double>(), 5.5);
  // Both linked clips are measured, so the demo's new length counts as measured too.
  EXPECT_EQ(scenes[2]["duration_source"], "actual");
  EXPECT_DOUBLE_EQ(effects[0]["start"].get<double>(), 12.0);
  // The second beat begins after the 3.0 s of the first: 12.0 + 3.0.
  EXPECT_DOUBLE_EQ(effects[1]["start"].get<double>(), 15.0);
  // The clip came without an anchor; it lands on the outro's start, 12.0 + 5.5 - 0.6.
  EXPECT_DOUBLE_EQ(effects[2]["start"].get<double>(), 16.9);
  json before_scenes = scenes, before_effects = effects;
  // Null tracks are accepted like a missing list. Comparing both documents as well shows that a
  // false result really means nothing was written.
  EXPECT_FALSE(layout_effects(scenes, effects, json::object(), DEFAULT_TRANSITION_DURATION, nullptr));
  EXPECT_EQ(scenes, before_scenes);
  EXPECT_EQ(effects, before_effects);
}

TEST(LayoutEffects, ChainOfClipAnchorsAdvancesOneLinkPerPass) {
  json scenes = layout_scenes();
  json effects = R"([{"id":"a","start":0,"anchor":{"kind":"timeline","offset":10}},
                     {"id":"b","start":0,"anchor":{"kind":"audio_track","track_id":"a","offset":1}},
                     {"id":"c","start":0,"anchor":{"kind":"audio_track","track_id":"c","offset":1}}])"_json;
  layout_effects(scenes, effects, json::object(), DEFAULT_TRANSITION_DURATION, json::array());
  // In this pass a moves from 0 to 10, but b still reads the old 0 and gets 0 + 1.
  EXPECT_EQ(effects[1]["start"], 1.0);  // from a's start before the pass
  EXPECT_EQ(effects[2]["start"], 1.0);  // a clip anchored to itself moves once per pass, never loops
  layout_effects(scenes, effects, json::object(), DEFAULT_TRANSITION_DURATION, json::array());
  // Now a's 10 is visible to b: 10 + 1. A chain therefore needs one pass per link to settle.
  EXPECT_EQ(effects[1]["start"], 11.0);
}

TEST(LayoutEffects, UnreadableOffsetRaises) {
  json scenes = layout_scenes();
  json effects = R"([{"id":"a","start":0,"anchor":{"kind":"scene","scene_id":"S","offset":"later"}}])"_json;
  // An empty offset counts as 0 in the table above, but text that is no number is an error.
  EXPECT_THROW(layout_effects(scenes, effects, json::object(), 0.4, nullptr), ValueError);
}

TEST(DeriveSceneAnchorStarts, ScenesFollowTheirVoiceOver) {
  json effects = R"([{"id":"vo","start":12.0}])"_json;
  json scenes = R"([{"id":"a","type":"screen","duration":5},
                    {"id":"b","type":"screen","duration":4,"anchor":{"kind":"audio_track","track_id":"vo","offset":0.5}},
                    {"id":"c","type":"screen","duration":4,"anchor":{"kind":"audio_track","track_id":"early","offset":0}},
                    {"id":"d","type":"screen","duration":4,"start":3,"anchor":{"kind":"audio_track","track_id":"gone"}}])"_json;
  json tracks = R"([{"id":"early","start_at":1.0}])"_json;
  EXPECT_TRUE(derive_scene_anchor_starts(scenes, tracks, 0.4, effects));
  // "vo" is an effect, not one of the tracks, and is found all the same: 12.0 + 0.5. That lies
  // after b's natural 4.5, so the move is allowed.
  EXPECT_EQ(scenes[1]["start"], 12.5);
  // c would land at 1.0, before its natural 16.0: it keeps what it had.
  EXPECT_FALSE(scenes[2].contains("start"));
  // The anchor's target does not exist, so the authored start stays.
  EXPECT_EQ(scenes[3]["start"], 3);
  EXPECT_FALSE(derive_scene_anchor_starts(scenes, tracks, 0.4, effects));
  // The stored start is what the scene fold reads, so the anchored scene really plays there.
  EXPECT_DOUBLE_EQ(compute_scene_starts(scenes).at("b"), 12.5);

  // The first scene may follow a track to any place, even earlier.
  json first = R"([{"id":"a","type":"screen","duration":5,"start":4,
                    "anchor":{"kind":"audio_track","track_id":"vo","offset":-20}}])"_json;
  EXPECT_TRUE(derive_scene_anchor_starts(first, json::array(), 0.4, effects));
  // 12.0 - 20 is -8, raised to 0. With no scene before it there is no natural start to hold it
  // back.
  EXPECT_EQ(first[0]["start"], 0.0);
}

TEST(PreviewAudioAlignment, ReportsWithoutChanging) {
  json scenes = layout_scenes();
  json markers = R"({"D":{"click":2.5}})"_json;
  json tracks = R"([
    {"id":"t1","start_at":3,"anchor_kind":"timeline"},
    {"id":"t2","start_at":1,"anchor_kind":"scene","anchor_id":"S","anchor_offset":0.5},
    {"id":"t3","start_at":5.0,"anchor_kind":"scene","anchor_id":"S","anchor_offset":0.5,"locked":true},
    {"id":"t4","start_at":2,"anchor_kind":"marker","anchor_id":"D","anchor_marker":"click","anchor_offset":""},
    {"id":"t5","start_at":2,"anchor_kind":"scene","anchor_id":"missing"},
    {"id":"t6","start_at":"x","anchor_kind":"timeline","anchor_offset":"soon"},
    {"id":"t7","start_at":2,"anchor_kind":"timeline","anchor_offset":1.5}
  ])"_json;
  json before = tracks;
  json preview = preview_audio_alignment(scenes, tracks, markers);
  EXPECT_EQ(tracks, before);
  ASSERT_EQ(preview.size(), 7u);
  // Builds the expected report entry; movable is true for the status "move" and false for the
  // others.
  auto entry = [](const char* id, double current, json proposed, json delta, const char* status) {
    return json{{"id", id},         {"current_start", current}, {"proposed_start", proposed},
                {"delta", delta},   {"status", status},         {"movable", std::string(status) == "move"}};
  };
  // A timeline anchor without an offset proposes the current start, hence no delta.
  EXPECT_EQ(preview[0], entry("t1", 3.0, 3.0, 0.0, "unchanged"));
  // S starts at 4.5, plus 0.5 gives 5.0, which is 4.0 later than now.
  EXPECT_EQ(preview[1], entry("t2", 1.0, 5.0, 4.0, "move"));
  // The lock is reported even where the track already sits in the proposed place.
  EXPECT_EQ(preview[2], entry("t3", 5.0, 5.0, 0.0, "locked"));
  // D at 12.0 plus the click at 2.5 gives 14.5; the empty offset counts as 0.
  EXPECT_EQ(preview[3], entry("t4", 2.0, 14.5, 12.5, "move"));
  // An unknown scene gives null for both numbers, so it can't be mistaken for a delta of 0.
  EXPECT_EQ(preview[4], entry("t5", 2.0, nullptr, nullptr, "unresolved"));
  // Where layout_effects throws on an unreadable offset, the preview reports it as unresolved. The
  // unreadable current start reads as 0.
  EXPECT_EQ(preview[5], entry("t6", 0.0, nullptr, nullptr, "unresolved"));
  // A given offset is itself the proposed place, and the delta may be negative.
  EXPECT_EQ(preview[6], entry("t7", 2.0, 1.5, -0.5, "move"));
}

}  // namespace
}  // namespace domain::timeline
