/*
 * Checks the one-line text form of render events: a fixed prefix followed directly by a compact
 * JSON object. format_render_event is compared byte for byte, with v and event ahead of the
 * caller's fields. parse_render_event gets whole and damaged lines and must answer with the object
 * or nullopt. The escaping test joins the two by reading back what was written.
 */
#include "domain/rendering/render_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/record.h"

namespace domain::rendering {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A std::string, so that expected lines can be joined with +. The first check below spells the
// prefix out instead, so a changed sentinel is noticed there.
const std::string kSentinel(EVENT_SENTINEL);

TEST(FormatRenderEvent, WritesTheLineByteForByte) {
  // Plain json sorts its keys and would put kind before node_id; ordered_json keeps the order of
  // insertion.
  ordered_json fields;
  fields["node_id"] = "intro";
  fields["kind"] = "composition";
  fields["reason_code"] = "exact_match";
  EXPECT_EQ(format_render_event("node_reused", fields),
            "@@render-event@@"
            R"({"v":1,"event":"node_reused","node_id":"intro","kind":"composition","reason_code":"exact_match"})");

  // The caller's order, null fields left out, numbers as numbers.
  ordered_json timing;
  timing["outcome"] = "succeeded";
  timing["bytes"] = nullptr;
  timing["elapsed_ms"] = 1250;
  timing["node_id"] = "assemble";
  EXPECT_EQ(format_render_event("phase_completed", timing),
            kSentinel + R"({"v":1,"event":"phase_completed","outcome":"succeeded","elapsed_ms":1250,"node_id":"assemble"})");
  EXPECT_EQ(format_render_event("node_started"), kSentinel + R"({"v":1,"event":"node_started"})");
}

TEST(FormatRenderEvent, EscapesEveryNonAsciiCharacter) {
  struct Case {
    const char* node_id;
    const char* written;
  };
  // The second name is one character, U+1F3AC, which does not fit in 16 bits. JSON writes it as a
  // surrogate pair: 0x1F3AC - 0x10000 = 0xF3AC, whose upper and lower ten bits give d83c and dfac.
  const Case cases[] = {
      {"intr\xC3\xB3", R"("intr\u00f3")"},
      {"\xF0\x9F\x8E\xAC", R"("\ud83c\udfac")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ordered_json fields;
    fields["node_id"] = c.node_id;
    std::string line = format_render_event("node_failed", fields);
    EXPECT_EQ(line, kSentinel + R"({"v":1,"event":"node_failed","node_id":)" + c.written + "}");
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the comparison.
    for (unsigned char ch : line) EXPECT_LT(ch, 0x80);
    auto parsed = parse_render_event(line);
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["node_id"], c.node_id);
  }
}

TEST(FormatRenderEvent, RefusesNamesOutsideTheSix) {
  for (const char* name : {"plan_created", "Node_started", ""}) {
    try {
      format_render_event(name);
      ADD_FAILURE() << name;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown render event: '") + name + "'");
    }
  }
  for (auto name : RENDER_EVENTS) EXPECT_NO_THROW(format_render_event(name));
}

TEST(ParseRenderEvent, ReadsOnlyWholeObjectLines) {
  const std::string good = kSentinel + R"({"v":1,"event":"node_reused","node_id":"intro"})";
  struct Case {
    std::string line;
    std::optional<json> expected;
  };
  // White space around the line is tolerated, but other text before the prefix is not. Valid JSON
  // that is not an object is refused too. Damaged input must give nullopt and never throw, so a
  // reader can pass any output line through.
  const Case cases[] = {
      {good, json{{"v", 1}, {"event", "node_reused"}, {"node_id", "intro"}}},
      {"  " + good + "\n", json{{"v", 1}, {"event", "node_reused"}, {"node_id", "intro"}}},
      {"\t" + good + "\r\n", json{{"v", 1}, {"event", "node_reused"}, {"node_id", "intro"}}},
      // Neither the version nor the name is checked here.
      {kSentinel + R"({"v":2,"event":"plan_exploded"})", json{{"v", 2}, {"event", "plan_exploded"}}},
      {kSentinel + "{}", json::object()},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {kSentinel, std::nullopt},
      {kSentinel + "[1,2]", std::nullopt},
      {kSentinel + "\"text\"", std::nullopt},
      {kSentinel + "{", std::nullopt},
      {kSentinel + R"({"v":1,"event":"node_re)", std::nullopt},  // truncated
      {kSentinel + R"({"v":1}{"v":1})", std::nullopt},            // two interleaved
      {kSentinel + "{\"id\":\"\xFF\"}", std::nullopt},            // not UTF-8
      {"[3/7] rendering scene intro", std::nullopt},
      {"progress " + good, std::nullopt},
      {"@@render-event {\"v\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_render_event(c.line), c.expected);
  }
}

}  // namespace
}  // namespace domain::rendering
