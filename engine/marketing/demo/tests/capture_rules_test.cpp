#include "marketing/demo/capture_rules.h"

#include <gtest/gtest.h>

namespace marketing::demo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(CaptureRules, PacingAndAddresses) {
  for (auto [ms, paced] : std::vector<std::pair<double, long long>>{
           {600, 840}, {300, 420}, {65, 91}, {2500, 3500}, {0, 0}, {1000, 1400},
           // 0.625 × 1.4 = 0.875 exactly... and 2.5 × 1.4 = 3.5: the tie goes to the even 4.
           {2.5, 4}, {7.5, 10}}) {
    EXPECT_EQ(_paced(ms), paced) << ms;
  }
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  for (const auto& c : std::vector<Case>{{"http://h:3000/", "/login", "http://h:3000/login"},
                                         {"http://h:3000///", "//a/b", "http://h:3000/a/b"},
                                         {"http://h", "", "http://h"},
                                         {"http://h", "https://x.test/p", "https://x.test/p"},
                                         {"http://h", "file:///tmp/a.html?x=1", "file:///tmp/a.html?x=1"},
                                         {"file:///tmp/doc.html", "rel", "file:///tmp/doc.html/rel"}})
    EXPECT_EQ(_abs_url(c.base, c.path), c.url) << c.base << " + " << c.path;
}

TEST(CaptureRules, StepsTakeTheirDefaultsAndLines) {
  const std::string base = "http://app.test";
  struct Case {
    json step;
    std::string line;
    json expected;  // members of the instruction that must match
  };
  const std::vector<Case> cases = {
      {{{"action", "navigate"}}, "action=navigate url=\"http://app.test/\"", {{"url", "http://app.test/"}, {"wait_ms", 840}}},
      {{{"action", "mark"}}, "action=mark id=\"mark_4\"", {{"id", "mark_4"}}},
      {{{"action", "mark"}, {"id", ""}}, "action=mark id=\"mark_4\"", {{"id", "mark_4"}}},
      {{{"action", "screenshot"}}, "action=screenshot id=\"step_002\"", {{"id", "step_002"}, {"file", "step_002_step_002.png"}}},
      {{{"action", "screenshot"}, {"id", "../x y"}}, "action=screenshot id=\"../x y\"", {{"file", "step_002_..-x-y.png"}}},
      {{{"action", "click"}, {"selector", "#go"}}, "action=click selector=\"#go\"", {{"wait_ms", 420}, {"coord", nullptr}}},
      {{{"action", "click"}, {"coord", {{"x", 10}, {"y", 20}}}}, "action=click selector=null", {{"coord", {{"x", 10}, {"y", 20}}}}},
      {{{"action", "type"}, {"text", "h\u00e9llo"}}, "action=type chars=5", {{"delay_ms", 91}, {"wait_ms", 0}}},
      {{{"action", "wait"}, {"ms", 1000}}, "action=wait ms=1000", {{"wait_ms", 1400}}},
      {{{"action", "wait"}}, "action=wait ms=500", {{"wait_ms", 700}}},
      {{{"action", "wait_for"}, {"selector", "#late"}}, "action=wait_for selector=\"#late\"", {{"timeout_ms", 8000}, {"wait_ms", 420}}},
      {{{"action", "wait_for"}, {"selector", 3}}, "action=wait_for selector=3", {{"selector", "body"}}},
      {{{"action", "scroll"}}, "action=scroll selector=null dy=400", {{"x", 960}, {"y", 540}, {"wait_ms", 560}}},
      {{{"action", "key"}}, "action=key key=\"Enter\"", {{"wait_ms", 280}}},
      {{{"action", "clear"}}, "action=clear selector=\"input:focus\"", {{"selector", "input:focus"}}},
      {{{"action", "drag"}, {"from_selector", "#a"}}, "action=drag from=\"#a\" to={\"x\": 960, \"y\": 540}", {{"steps", 12}}},
      {{{"action", "select_option"}, {"selector", "#s"}, {"value", "b"}}, "action=select_option selector=\"#s\" value=\"b\"", {{"wait_ms", 420}}},
      {{{"action", "annotate"}, {"selector", "#a"}}, "action=annotate selector=\"#a\"", {{"duration_ms", 1200.0}, {"wait_ms", 1680}}},
      {{{"action", "dance"}, {"mark", "m"}}, "action=dance", {{"mark", "m"}}},
  };
  for (const auto& c : cases) {
    int number = 2;
    auto step = resolve_step(c.step, 4, base, number);
    EXPECT_EQ(step.line, "  [capture] step 4 " + c.line) << c.step.dump();
    for (const auto& [name, value] : c.expected.items())
      EXPECT_EQ(step.instruction.at(name), value) << c.step.dump() << " member " << name;
  }
  int number = 0;
  auto wait_for = resolve_step({{"action", "wait_for"}, {"selector", ""}}, 0, base, number);
  EXPECT_EQ(wait_for.notice.value_or(""), "  [capture] empty wait_for selector; waiting for body");
  EXPECT_THROW(resolve_step({{"selector", "#x"}}, 3, base, number), CaptureError);
}

TEST(CaptureRules, ChoreographyDocuments) {
  auto listed = read_choreography(json::array({{{"action", "wait"}}}), std::nullopt);
  EXPECT_EQ(listed.base_url, DEFAULT_CAPTURE_BASE_URL);
  ASSERT_EQ(listed.steps.size(), 1u);
  EXPECT_EQ(listed.viewport_width, 1920);

  json doc = {{"base_url", "http://own.test"}, {"viewport", {{"width", 800}, {"height", 600}}}, {"path", "start"},
              {"auth", {{"path", "/login"}}}};
  auto own = read_choreography(doc, std::string());
  EXPECT_EQ(own.base_url, "http://own.test");
  EXPECT_EQ(own.viewport_height, 600);
  ASSERT_TRUE(own.auth.has_value());
  EXPECT_EQ(own.auth->url, "http://own.test/login");
  EXPECT_EQ(own.auth->wait_after_ms, 3500);
  EXPECT_EQ(own.first_url, "http://own.test/start");
  EXPECT_EQ(read_choreography(doc, std::string("file:///d.html")).base_url, "file:///d.html");

  doc["auth"]["password_env"] = "QUORVANE_ENGINE_TOKEN";
  try {
    read_choreography(doc, std::nullopt);
    FAIL() << "an engine variable was accepted as a login variable";
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(),
                 "capture auth failed for http://own.test: login variable QUORVANE_ENGINE_TOKEN is not a demo "
                 "variable (names must start with DEMO_ or QUORVANE_DEMO_)");
  }
  doc["auth"]["password_env"] = "QUORVANE_DEMO_PASS";
  EXPECT_NO_THROW(read_choreography(doc, std::nullopt));
  EXPECT_THROW(read_choreography(json("file.json"), std::nullopt), CaptureError);
}

TEST(CaptureRules, TrimRebaseAndTrackText) {
  ordered_json shots = ordered_json::array({{{"id", "a"}, {"file", "f.png"}, {"t", 2.5}}, {{"id", "b"}, {"file", "g.png"}, {"t", 4.0}}});
  EXPECT_DOUBLE_EQ(_compute_trim_start(false, 1.2, shots), 2.5);
  EXPECT_DOUBLE_EQ(_compute_trim_start(false, 1.2, ordered_json::array()), 0.0);
  EXPECT_DOUBLE_EQ(_compute_trim_start(true, 1.2, shots), 1.2);

  ordered_json markers = ordered_json::array({{{"id", "m"}, {"t", 5.0}}});
  ordered_json cursor = ordered_json::array({{{"t", 0.5}, {"x", 1}, {"y", 2}}, {{"t", 2.5}, {"x", 3}, {"y", 4}, {"action", "click"}}});
  _rebase_timestamps(2.5, markers, cursor, shots);
  EXPECT_DOUBLE_EQ(shots[0]["t"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(cursor[0]["t"].get<double>(), -2.0);
  EXPECT_DOUBLE_EQ(markers[0]["t"].get<double>(), 2.5);
  ordered_json video_markers = ordered_json::array({{{"id", "m"}, {"t", 5.0}}});
  ordered_json none = ordered_json::array();
  _rebase_timestamps(1.2, video_markers, none, none);
  EXPECT_DOUBLE_EQ(video_markers[0]["t"].get<double>(), 3.8);

  ordered_json all_markers = ordered_json::array({{{"id", "record_begin"}, {"t", 0.0}}});
  const auto text = cursor_track_text(cursor_track(1920, 1080, shots, cursor, all_markers, std::nullopt, 2.5));
  EXPECT_EQ(text,
            "{\n  \"viewport\": {\n    \"width\": 1920,\n    \"height\": 1080\n  },\n  \"fps\": 30,\n"
            "  \"timing\": \"wall_clock\",\n  \"screenshots\": [\n    {\n      \"id\": \"a\",\n      \"file\": "
            "\"f.png\",\n      \"t\": 0.0\n    },\n    {\n      \"id\": \"b\",\n      \"file\": \"g.png\",\n      "
            "\"t\": 1.5\n    }\n  ],\n  \"cursor\": [\n    {\n      \"t\": -2.0,\n      \"x\": 1,\n      \"y\": 2\n    "
            "},\n    {\n      \"t\": 0.0,\n      \"x\": 3,\n      \"y\": 4,\n      \"action\": \"click\"\n    }\n  ],\n"
            "  \"markers\": [\n    {\n      \"id\": \"record_begin\",\n      \"t\": 0.0\n    }\n  ],\n  \"video\": "
            "null,\n  \"trim_start\": 2.5\n}");
  EXPECT_EQ(capture_summary_line(2, true, 3, "/w/cursor_track.json"),
            "  [capture] 2 screenshots + session video + 3 marker(s) \u2192 /w/cursor_track.json");
  EXPECT_EQ(capture_summary_line(0, false, 0, "p"), "  [capture] 0 screenshots \u2192 p");
}

}  // namespace
}  // namespace marketing::demo
