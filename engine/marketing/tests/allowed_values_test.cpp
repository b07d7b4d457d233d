// The render model accepts exactly the texts the API records accept, field by
// field: a value the API stores must never be refused by the render.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/record.h"
#include "marketing/script.h"
#include "server/models/allowed_values.h"
#include "server/models/project.h"
#include "server/models/scenes.h"
#include "server/models/timeline_items.h"

namespace {

// Reads the list from the record's own field table, so the test compares what the record declares
// and not a copy. An unknown field name records a failure without stopping the test and yields an
// empty list; a field that exists but declares no values yields an empty list with no failure of
// its own.
template <class T>
std::vector<std::string> allowed(const std::string& field) {
  for (const auto& spec : T::table().fields)
    if (spec.name == field) return spec.limits.one_of;
  ADD_FAILURE() << T::table().name << " has no field " << field;
  return {};
}

// Takes its argument by value, so the caller's list keeps its order. Duplicates are kept, so a
// repeated value still makes two lists differ.
std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

TEST(AllowedValues, TheRenderModelAndTheApiRecordsShareEachList) {
  namespace m = server::models;
  using marketing::AudioTrack;
  using marketing::EffectClip;
  struct Case {
    std::string field;
    std::vector<std::string> render, api, shared;
  };
  // The lists are fetched while this array is built, so a misspelt field is reported before the
  // first comparison runs.
  const Case cases[] = {
      {"kind", allowed<EffectClip>("kind"), allowed<m::EffectClipModel>("kind"), m::EFFECT_CLIP_KINDS},
      {"pip_shape", allowed<EffectClip>("pip_shape"), allowed<m::EffectClipModel>("pip_shape"), m::PIP_SHAPES},
      {"avatar_mode", allowed<EffectClip>("avatar_mode"), allowed<m::EffectClipModel>("avatar_mode"),
       m::AVATAR_MODES},
      {"animation_in", allowed<EffectClip>("animation_in"), allowed<m::EffectClipModel>("animation_in"),
       m::ANIMATIONS_IN},
      {"animation_out", allowed<EffectClip>("animation_out"), allowed<m::EffectClipModel>("animation_out"),
       m::ANIMATIONS_OUT},
      {"lower_third_side", allowed<EffectClip>("lower_third_side"), allowed<m::EffectClipModel>("lower_third_side"),
       m::LOWER_THIRD_SIDES},
      {"ducking", allowed<AudioTrack>("ducking"), allowed<m::AudioTrackModel>("ducking"), m::DUCKING_LEVELS},
      {"anchor_kind", allowed<AudioTrack>("anchor_kind"), allowed<m::AudioTrackModel>("anchor_kind"),
       m::ANCHOR_KINDS},
      {"animation", allowed<marketing::ScreenScene>("animation"), allowed<m::ScreenSceneModel>("animation"),
       m::SCENE_ANIMATIONS},
      {"label", allowed<marketing::MediaCardScene>("label"), allowed<m::MediaCardSceneModel>("label"),
       m::SCENE_LABELS},
      {"caption_style", allowed<marketing::MarketingScript>("caption_style"), allowed<m::ProjectData>("caption_style"),
       m::CAPTION_STYLES},
      {"mastering_target", allowed<marketing::MarketingScript>("mastering_target"),
       allowed<m::ProjectData>("mastering_target"), m::MASTERING_TARGETS},
  };
  // Vector equality also checks order, and matching both sides to the shared list makes them equal
  // to each other. EXPECT lets the remaining rows run after a mismatch, with the field name in the
  // message.
  for (const auto& c : cases) {
    EXPECT_EQ(c.render, c.shared) << c.field;
    EXPECT_EQ(c.api, c.shared) << c.field;
  }
  // The one list whose order differs: each side keeps the order its refusal
  // has always named, over the same values.
  EXPECT_EQ(allowed<m::DemoSceneModel>("capture_mode"), m::CAPTURE_MODES);
  // Only the render side is compared regardless of order; the API side has to match the shared
  // list exactly.
  EXPECT_EQ(sorted(allowed<marketing::DemoScene>("capture_mode")), sorted(m::CAPTURE_MODES));
}

// Walks the shared list, so a kind added there is expected not to be speech until this condition
// names it.
TEST(AllowedValues, SpeechKindsAreTheVoicedClips) {
  for (const auto& kind : server::models::EFFECT_CLIP_KINDS)
    EXPECT_EQ(server::models::is_speech_kind(kind), kind == "voiceover" || kind == "talking_head_pip") << kind;
  // The empty text is checked apart because the loop only covers listed kinds.
  EXPECT_FALSE(server::models::is_speech_kind(""));
}

}  // namespace
