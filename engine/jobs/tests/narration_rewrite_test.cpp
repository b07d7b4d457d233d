#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "campaign_fixture.h"
#include "marketing/hyperframes/generate_context.h"
#include "peer_standin.h"
#include "server/nimbrel_proposals_store.h"
#include "jobs/campaign/narration_rewrite.h"
#include "tessarine_shared/tests/test_support.h"

namespace {

using nlohmann::json;
namespace nr = jobs::campaign::narration_rewrite;
using marketing::hyperframes::code_point_length;

// A namespace-scope constant, so the call runs while the program's statics are initialised rather
// than inside a test body.
const bool narration_rewrite_registered = campaign_test::use_campaign_environment();

// Facts come back grouped by kind, not by position: names, then numbers, then domains. In the
// first case "example dot com" is spoken first but listed last. Sentence openers such as "Visit"
// are not names, "4k" is not a number, and "Quorvanes" does not count as the product name. A comma
// inside "3,000" stays while the full stop after it goes. "e.g" shows that the domain match is
// purely by shape.
TEST(NarrationRewrite, RequiredFactsKeepTheirOrderAndShape) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"Visit example dot com, try Quorvane at 3.5 times the speed, 50% off.",
       {"Quorvane", "3.5", "50%", "example dot com"}},
      {"We served 3,000. Then more.", {"3,000"}},
      {"Shot in 4k for 12 teams, Nimbrel and Quorvanes.", {"Nimbrel", "12"}},
      {"See docs.example.org or e.g. this", {"docs.example.org", "e.g"}},
      {"", {}},
  };
  for (const auto& [text, facts] : cases) EXPECT_EQ(nr::required_facts(text), facts) << text;
}

// Beats start where the durations before them end: 10, 12, 15 and 16. The beat at 15 has no text
// and is dropped, yet its second still pushes "fourth" to 16. Blank "v2" is dropped too, while
// blank "p1" survives as "(empty)" because it is the target. Music is left out. At equal times
// scene lines precede effects, and within a scene the order is spoken text, beat, tagline.
TEST(NarrationRewrite, ScriptLinesFollowTheTimeline) {
  json scenes = {{{"id", "s1"}, {"type", "hook"}, {"start", 10}, {"text", " Hello "}, {"tagline", "Tag"},
                  {"beats", {{{"text", "first"}, {"duration", 2}}, {{"text", "second"}, {"duration", 3}}, {{"text", ""}, {"duration", 1}}, {{"text", "fourth"}}}}},
                 {{"id", "s2"}, {"start", 0}, {"caption", "cap"}}};
  json effects = {{{"id", "v1"}, {"kind", "voiceover"}, {"start", 12}, {"text", "said"}},
                  {{"id", "v2"}, {"kind", "voiceover"}, {"start", 1}, {"text", "  "}},
                  {{"id", "p1"}, {"kind", "talking_head_pip"}, {"start", 65.9}, {"text", ""}},
                  {{"id", "m"}, {"kind", "music"}, {"start", 0}, {"text", "not spoken"}}};
  auto lines = nr::script_lines(scenes, effects, "p1");
  std::vector<std::string> got;
  // Four characters of the six-decimal string are enough to tell the times apart: 0.00, 10.0,
  // 65.9.
  for (const auto& l : lines) got.push_back(std::to_string(l.at).substr(0, 4) + "|" + l.label + "|" + l.text + (l.is_target ? "|T" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"0.00|scene caption (on screen)|cap", "10.0|hook (on camera)|Hello",
                                           "10.0|hook beat (on screen)|first", "10.0|hook (on screen)|Tag",
                                           "12.0|hook beat (on screen)|second", "12.0|voiceover|said", "16.0|hook beat (on screen)|fourth",
                                           "65.9|presenter PiP|(empty)|T"}));
  const std::string context = nr::build_context("Demo", std::string("Quorvane"), scenes, effects, "p1", std::nullopt, std::nullopt);
  // Everything before the first timestamp is compared, so an extra or missing header line fails
  // here.
  EXPECT_EQ(context.substr(0, context.find("[00:00]")),
            "# Project: Demo\nProduct: Quorvane\n\n## Script (timeline order -- rewrite only the line flagged as the target)\n");
  EXPECT_NE(context.find("[00:12] hook beat"), std::string::npos);
  // 65.9 seconds prints as 01:05: the fraction is cut off, not rounded up.
  EXPECT_NE(context.find("[01:05] presenter PiP: (empty)   >>> TARGET"), std::string::npos);
}

TEST(NarrationRewrite, ContextIsCutToTwentyThousandCodePoints) {
  json effects = {{{"id", "v"}, {"kind", "voiceover"}, {"text", "short line"}}};
  const std::string voice(30000, 'v');
  std::string context = nr::build_context("P", std::nullopt, json::array(), effects, "v", std::string("story"), voice);
  // The limit counts code points, and the closing ellipsis is inside it: three bytes, but one code
  // point. Comparing size() with 20000 would therefore fail.
  EXPECT_EQ(code_point_length(context), 20000u);
  EXPECT_EQ(context.substr(context.size() - 3), "\xE2\x80\xA6");
  EXPECT_NE(context.find("## Brand voice (design.md)\n"), std::string::npos);
  // The brand voice comes first and uses up the room, so the storyboard is left out entirely.
  EXPECT_EQ(context.find("## Storyboard"), std::string::npos);

  // Room left for both: the storyboard follows the voice whole.
  context = nr::build_context("P", std::nullopt, json::array(), effects, "v", std::string("the story"), std::string("calm"));
  EXPECT_EQ(context.substr(context.find("\n\n## Brand")), "\n\n## Brand voice (design.md)\ncalm\n\n## Storyboard\nthe story");

  json long_script = json::array();
  // 300 lines of 100 characters exceed the limit on their own, so the script itself is cut and no
  // later section is added.
  for (int i = 0; i < 300; ++i) long_script.push_back({{"id", "c" + std::to_string(i)}, {"kind", "voiceover"}, {"start", i}, {"text", std::string(100, 'x')}});
  context = nr::build_context("P", std::nullopt, json::array(), long_script, "c1", std::string("s"), std::string("b"));
  EXPECT_EQ(code_point_length(context), 20000u);
  EXPECT_EQ(context.find("## Brand"), std::string::npos);
}

TEST(NarrationRewrite, RequestBodyAndAnswerMapping) {
  json sent;
  // The answer is copied into the returned closure, while sent is captured by reference so that
  // the test can read the latest body.
  auto call = [&sent](const json& answer) {
    return [&sent, answer](const json& body) { sent = body; return answer; };
  };
  json request = {{"clip_id", "v1"}, {"text", "Ship 3 videos"}, {"speed", nullptr}, {"visual_seconds", 8.0},
                  {"speech_seconds", 4.0}, {"target_speech_seconds", 7.5}, {"mode", "expand"}};
  auto outcome = nr::rewrite_request(request, "ctx", std::nullopt,
                                     call({{"text", "t"}, {"estimatedSeconds", 7.12345}, {"inBand", true}}));
  // Whole objects are compared, so absent keys matter too: a null speed is omitted, as is a
  // provider the request lacks. The missing kind becomes "voiceover", and without a voice timing
  // the default rate is used.
  EXPECT_EQ(sent, json({{"text", "Ship 3 videos"}, {"mode", "expand"}, {"visualSeconds", 8.0},
                        {"secondsPerChar", server::timing::DEFAULT_SECONDS_PER_CHAR}, {"requiredFacts", {"3"}},
                        {"context", "ctx"}, {"kind", "voiceover"}}));
  EXPECT_EQ(outcome.generated_by, "local:unknown");
  EXPECT_EQ(outcome.attempts, 1);
  // 7.12345 is rounded to three decimals.
  EXPECT_DOUBLE_EQ(outcome.estimated_seconds, 7.123);
  EXPECT_TRUE(outcome.proposed_speed.is_null());

  request["speed"] = 1.1;
  request["kind"] = "talking_head_pip";
  request["provider"] = "x";
  request["target_speech_seconds"] = 4.0;
  server::timing::VoiceTiming timing;
  timing.seconds_per_char = 0.05;
  nr::rewrite_request(request, "ctx", timing, call({{"text", "t"}, {"estimatedSeconds", 1}, {"inBand", false}}));
  // The request still says "expand", so the mode sent is not a copy of that field. The target has
  // dropped from 7.5 to 4.0, equal to the current speech length.
  EXPECT_EQ(sent["mode"], "shrink");
  EXPECT_EQ(sent["speed"], 1.1);
  EXPECT_EQ(sent["kind"], "talking_head_pip");
  EXPECT_EQ(sent["provider"], "x");
  EXPECT_EQ(sent["secondsPerChar"], 0.05);

  // Covers a missing text, a text or estimate of the wrong type, and a missing or non-boolean
  // inBand.
  for (const json& bad : {json{{"estimatedSeconds", 1}, {"inBand", true}}, json{{"text", 5}, {"estimatedSeconds", 1}, {"inBand", true}},
                          json{{"text", "t"}, {"estimatedSeconds", "1"}, {"inBand", true}}, json{{"text", "t"}, {"estimatedSeconds", 1}},
                          json{{"text", "t"}, {"estimatedSeconds", 1}, {"inBand", "yes"}}})
    EXPECT_THROW(nr::rewrite_request(request, "ctx", std::nullopt, call(bad)), std::invalid_argument) << bad;
}

TEST(NarrationRewrite, PassStagesOneProposalPerLineAgainstTheStandIn) {
  e2e::PeerStandin peer({.role = "assistant"});
  base::env::set_overlay("NIMBREL_ENGINE_URL", peer.url());
  // One scripted answer per request, in order: "a" gets text opening with a filler word, "b" lacks
  // inBand, and "c" is valid but out of band.
  peer.script("/v1/narration/rewrite", json::array({{{"pass", true}, {"extra", {{"text", "um, Ship it fast"}}}},
                                                   {{"pass", true}, {"omit", {"inBand"}}},
                                                   {{"pass", true}, {"in_band", false}}}));
  json effects = json::array();
  json requests = json::array();
  for (const char* id : {"a", "b", "c"}) {
    effects.push_back({{"id", id}, {"kind", "voiceover"}, {"text", std::string("Line ") + id}});
    requests.push_back({{"clip_id", id}, {"text", std::string("Line ") + id}, {"voice", "v"}, {"speed", nullptr},
                        {"visual_seconds", 7.0}, {"speech_seconds", 7.0}, {"target_speech_seconds", 6.25}, {"mode", "shrink"}});
  }
  std::vector<std::optional<std::string>> voices;
  test_support::CapturedLog log;
  nr::run_narration_rewrites("proj", requests, "Demo", std::nullopt, json::array(), effects, std::nullopt, std::nullopt,
                             [&](const std::optional<std::string>& v) { voices.push_back(v); return server::timing::VoiceTiming{}; });
  // Replaced before the first ASSERT, whose early return would otherwise leave the overlay
  // pointing at this test's peer.
  base::env::set_overlay("NIMBREL_ENGINE_URL", "");

  auto progress = *nr::get_progress("proj");
  EXPECT_EQ(progress["status"], "done");
  // Counts lines handled, not lines that succeeded: "b" fails, yet the pass goes on to "c" and
  // ends as "done".
  EXPECT_EQ(progress["done"], 3);
  ASSERT_EQ(progress["errors"].size(), 1u);
  EXPECT_EQ(progress["errors"][0]["clip_id"], "b");
  EXPECT_EQ(voices.size(), 3u);
  EXPECT_EQ(log.of("quorvane.narration_rewrite"),
            std::vector<std::string>{"WARNING narration_rewrite_failed project=proj clip=b error=rewrite answer has no inBand"});

  auto first = server::nimbrel_proposals_store::list_proposals_for("effect", "a");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["title"], "Fit inside the 7.0s of picture");
  EXPECT_EQ(first[0]["payload"]["original"], "Line a");
  // The leading "um, " has been stripped before storing.
  EXPECT_EQ(first[0]["payload"]["proposed"], "Ship it fast");
  EXPECT_EQ(first[0]["payload"]["generated_by"], "standin:assistant");
  EXPECT_EQ(first[0]["summary"].get<std::string>().rfind("7.0s of speech \xE2\x86\x92 ~", 0), 0u);
  EXPECT_EQ(first[0]["summary"].get<std::string>().find("tail band"), std::string::npos);
  EXPECT_TRUE(server::nimbrel_proposals_store::list_proposals_for("effect", "b").empty());
  auto third = server::nimbrel_proposals_store::list_proposals_for("effect", "c");
  ASSERT_EQ(third.size(), 1u);
  // 31 is the length of the expected suffix. An out-of-band answer is still proposed, with this
  // note added.
  EXPECT_EQ(third[0]["summary"].get<std::string>().substr(third[0]["summary"].get<std::string>().size() - 31),
            " -- still outside the tail band");
  // The peer keeps each body as a string, so it needs parsing again. The clips have no start,
  // which places them at 00:00.
  auto sent = json::parse(peer.requests()[0]["body"].get<std::string>());
  EXPECT_FALSE(sent.contains("speed"));
  EXPECT_NE(sent["context"].get<std::string>().find("[00:00] voiceover: Line a   >>> TARGET"), std::string::npos);
}

}  // namespace
