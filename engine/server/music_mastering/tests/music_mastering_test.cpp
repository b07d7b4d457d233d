/*
 * Checks how mastering settings are resolved from JSON and how the resolved numbers are written
 * into an ffmpeg filter chain. A table of JSON texts is parsed and resolved row by row, then
 * values that cannot be read as numbers must throw, and finally the chain is compared as text. The
 * tests share no changing state, so they can run in any order.
 */
#include "server/music_mastering/music_mastering.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace server::music_mastering {
namespace {

using nlohmann::json;

struct ResolveCase {
  const char* name;
  const char* settings;
  ResolvedMasteringSettings expected;
};

// Expected values stand in the order loudness_i, true_peak, lra, stereo_width. An explicit member
// replaces just its own value, so cinematic with lra 7.5 gives {-20, -2, 7.5, 1.15}. Target names
// match by exact case: "Social" falls back like no target at all.
const ResolveCase kResolveCases[] = {
    {"social", R"({"target":"social"})", {-14.0, -1.0, 8.0, 1.15}},
    {"standalone", R"({"target":"standalone"})", {-16.0, -1.0, 9.0, 1.15}},
    {"narration", R"({"target":"narration"})", {-23.0, -3.0, 11.0, 1.15}},
    {"cinematic", R"({"target":"cinematic"})", {-20.0, -2.0, 12.0, 1.15}},
    {"no target", R"({})", {-18.0, -3.0, 11.0, 1.15}},
    {"unknown target", R"({"target":"Social"})", {-18.0, -3.0, 11.0, 1.15}},
    {"not an object", R"(null)", {-18.0, -3.0, 11.0, 1.15}},
    {"explicit values win over the row",
     R"({"target":"social","loudness_i":-12,"true_peak":-0.5,"lra":6,"stereo_width":1.0})",
     {-12.0, -0.5, 6.0, 1.0}},
    {"one explicit value, the rest from the row", R"({"target":"cinematic","lra":7.5})",
     {-20.0, -2.0, 7.5, 1.15}},
    {"null counts as absent", R"({"target":"narration","loudness_i":null})",
     {-23.0, -3.0, 11.0, 1.15}},
    {"numeric texts are read", R"({"loudness_i":"-15.5","stereo_width":" 1.3 "})",
     {-15.5, -3.0, 11.0, 1.3}},
};

TEST(MasteringSettings, ResolvesTargetsAndExplicitValues) {
  for (const auto& c : kResolveCases) {
    EXPECT_EQ(_resolve_mastering_settings(json::parse(c.settings)), c.expected) << c.name;
  }
}

TEST(MasteringSettings, RefusesAValueThatIsNoNumber) {
  // Text that is no number, an array and an empty text must throw, whereas the table above accepts
  // null as absent.
  for (const char* settings : {R"({"loudness_i":"loud"})", R"({"lra":[1]})", R"({"true_peak":""})"}) {
    EXPECT_THROW(_resolve_mastering_settings(json::parse(settings)), MasteringSettingsError) << settings;
  }
}

TEST(MasteringGraph, IsTheFixedChainWithTheNumbersInShortestForm) {
  const std::string narration =
      "asplit=3[mb_low][mb_mid][mb_high];[mb_low]lowpass=f=200,acompressor=threshold=-24dB:ratio=3:"
      "attack=20:release=250[mb_low_c];[mb_mid]highpass=f=200,lowpass=f=4000,acompressor=threshold="
      "-20dB:ratio=2.5:attack=15:release=200[mb_mid_c];[mb_high]highpass=f=4000,acompressor=threshold="
      "-18dB:ratio=2:attack=5:release=150[mb_high_c];[mb_low_c][mb_mid_c][mb_high_c]amix=inputs=3:"
      "duration=longest:normalize=0,extrastereo=m=1.15:c=0,loudnorm=I=-23.0:TP=-3.0:LRA=11.0,"
      "alimiter=limit=0.98:level=false:latency=1,aformat=channel_layouts=stereo";
  EXPECT_EQ(_mastering_filter_graph(_resolve_mastering_settings(json{{"target", "narration"}})),
            narration);

  // -14.25 keeps both decimals while whole values keep one, as in 2.0 and -1.0.
  const std::string odd = _mastering_filter_graph({-14.25, -1.0, 8.0, 2.0});
  EXPECT_NE(odd.find("extrastereo=m=2.0:c=0,loudnorm=I=-14.25:TP=-1.0:LRA=8.0,alimiter"),
            std::string::npos)
      << odd;
}

}  // namespace
}  // namespace server::music_mastering
