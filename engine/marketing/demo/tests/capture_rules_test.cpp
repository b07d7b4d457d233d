/*
 * Checks the browser-free rules of a capture by calling them directly with literal input, so no
 * browser, server or file is needed. Small tables pair an input with its expected result: first
 * single values and addresses, then single steps, then whole choreography documents, where the
 * same step and address rules apply again. The refusal of local files is tried through the
 * document reader and through its two address predicates. The last test follows recorded times in
 * working order: the trim is computed, subtracted from the lists in place, and the shifted lists
 * become the track text.
 */
#include "marketing/demo/capture_rules.h"

#include <gtest/gtest.h>

namespace marketing::demo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The two halfway values pin the rounding together: 2.5 × 1.4 = 3.5 gives 4 under round-half-up as
// well, but 7.5 × 1.4 = 10.5 gives 10 only when halves go to the even neighbour.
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

// Each step gives only a few members, so the table records the defaults. Expected waits are the
// paced values: a click's 420 is 300 × 1.4, and a scroll's 560 is 400 × 1.4.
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
    // Reset for every case, because resolve_step takes the number by reference and a screenshot
    // step advances it; a shared counter would make the expected file names depend on the order of
    // the table.
    int number = 2;
    auto step = resolve_step(c.step, 4, base, number);
    EXPECT_EQ(step.line, "  [capture] step 4 " + c.line) << c.step.dump();
    // Only the members listed in the case are compared, so an instruction may carry more. `at`
    // throws on a missing member, which fails the test instead of comparing with null.
    for (const auto& [name, value] : c.expected.items())
      EXPECT_EQ(step.instruction.at(name), value) << c.step.dump() << " member " << name;
  }
  // An empty selector is replaced like a wrong one, but here the replacement must also be
  // announced. A step without an action is the one input of this test that has to throw.
  int number = 0;
  auto wait_for = resolve_step({{"action", "wait_for"}, {"selector", ""}}, 0, base, number);
  EXPECT_EQ(wait_for.notice.value_or(""), "  [capture] empty wait_for selector; waiting for body");
  EXPECT_THROW(resolve_step({{"selector", "#x"}}, 3, base, number), CaptureError);
}

TEST(CaptureRules, ChoreographyDocuments) {
  // A bare list has no place for settings, so base address and viewport must come from the
  // defaults.
  auto listed = read_choreography(json::array({{{"action", "wait"}}}), std::nullopt);
  EXPECT_EQ(listed.base_url, DEFAULT_CAPTURE_BASE_URL);
  ASSERT_EQ(listed.steps.size(), 1u);
  EXPECT_EQ(listed.viewport_width, 1920);

  json doc = {{"base_url", "http://own.test"}, {"viewport", {{"width", 800}, {"height", 600}}}, {"path", "start"},
              {"auth", {{"path", "/login"}}}};
  // The override is present but empty, which must count as no override: the document's own
  // "base_url" wins.
  auto own = read_choreography(doc, std::string());
  EXPECT_EQ(own.base_url, "http://own.test");
  EXPECT_EQ(own.viewport_height, 600);
  ASSERT_TRUE(own.auth.has_value());
  EXPECT_EQ(own.auth->url, "http://own.test/login");
  // No wait is given in the login, so this is its default after pacing: 2500 × 1.4 = 3500.
  EXPECT_EQ(own.auth->wait_after_ms, 3500);
  EXPECT_EQ(own.first_url, "http://own.test/start");
  // A "file:" base is accepted only because the third argument names the same file; the address
  // has three slashes since the path itself starts with one.
  EXPECT_EQ(read_choreography(json::object(), std::string("file:///d.html"), fs::path("/d.html")).base_url,
            "file:///d.html");

  // The name shares the QUORVANE_ prefix with the allowed names but not QUORVANE_DEMO_, so a check
  // on the shorter prefix would let it through. The exception is caught by hand because its full
  // text matters, including the base address it names.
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
  // A JSON string is neither an object nor a list, so it is refused and not taken as the path of a
  // file to load.
  EXPECT_THROW(read_choreography(json("file.json"), std::nullopt), CaptureError);
}

// A capture opens web addresses and, of the local files, only the capture
// document the engine wrote for its scene: every address it would open
// (first page, login page, "navigate" steps) that names another local file
// is refused before any browser starts, however the address is spelt.
TEST(CaptureRules, NoAddressOpensALocalFileButTheCaptureDocument) {
  // The folder has a blank on purpose: the address spells it "%20", so the two match only when the
  // address is percent-decoded before the comparison.
  const fs::path doc = "/work/s 1/capture_document_d.html";
  const std::string doc_url = "file:///work/s%201/capture_document_d.html";
  const auto navigate = [](const std::string& path) {
    return json{{"steps", json::array({{{"action", "navigate"}, {"path", path}}})}};
  };
  struct Case {
    const char* name;
    json document;
    std::optional<std::string> base;
    std::string refused;  // the address named, or "" when the choreography reads
  };
  const std::vector<Case> cases = {
      {"a web page", navigate("/next"), "http://app.test", ""},
      {"the capture document", json::object(), doc_url + "?tab=2", ""},
      {"the capture document from a web page", navigate(doc_url + "#top"), "http://app.test", ""},
      {"its own base", {{"base_url", "file:///home/me/notes.html"}}, std::nullopt, "file:///home/me/notes.html"},
      {"an overriding base", json::object(), "file:///etc/passwd", "file:///etc/passwd"},
      {"a first path", {{"path", "file:///etc/passwd"}}, "http://app.test", "file:///etc/passwd"},
      {"a path under a file base", {{"path", "notes.html"}}, "file:///home/me", "file:///home/me/notes.html"},
      {"a login page", {{"auth", {{"path", "file:///etc/passwd"}}}}, "http://app.test", "file:///etc/passwd"},
      {"a navigate step", navigate("file:///etc/passwd"), "http://app.test", "file:///etc/passwd"},
      {"a file beside the document", navigate("file:///work/s%201/other.html"), doc_url,
       "file:///work/s%201/other.html"},
      {"a path under the document", navigate("x"), doc_url, doc_url + "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One block serves both outcomes. If reading succeeds, `refused` must be empty; if it throws,
    // the message must contain exactly the expected address, so an unexpected refusal fails as
    // well as a missing one.
    try {
      read_choreography(c.document, c.base, doc);
      EXPECT_EQ(c.refused, "");
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.what(), "capture refused to open the local file " + c.refused +
                              ": a capture opens web addresses and its scene's capture document only");
    }
  }
  // Without a capture document no local file is opened at all.
  EXPECT_THROW(read_choreography(json::object(), doc_url, std::nullopt), CaptureError);

  // As a browser reads an address: blanks and controls around it, tabs and
  // line breaks inside, any case, behind "view-source:".
  for (const std::string address : {"file:///etc/passwd", " FILE:/etc/passwd", "\tfi\nle:///x", "File://localhost/x",
                                    "view-source:file:///etc/passwd", "VIEW-SOURCE: file:///x"})
    EXPECT_TRUE(names_local_file(address)) << address;
  // Near misses that must stay allowed: "file:" in the middle of a web address, another scheme,
  // and "files.html", which starts with the right letters but has no such scheme.
  for (const std::string address : {"http://app.test/file:///x", "sql://capture-document/d", "files.html", "",
                                    "view-source:http://app.test", "https://x.test"})
    EXPECT_FALSE(names_local_file(address)) << address;
  // The match is strict about spelling. A query and a fragment are ignored, but a host name or a
  // ".." detour is rejected even where it would lead to the same file.
  EXPECT_TRUE(names_file(doc_url + "?a=1#b", doc));
  EXPECT_FALSE(names_file("file://localhost/work/s%201/capture_document_d.html", doc));
  EXPECT_FALSE(names_file("file:///work/s%201/../s%201/capture_document_d.html", doc));
}

TEST(CaptureRules, TrimRebaseAndTrackText) {
  ordered_json shots = ordered_json::array({{{"id", "a"}, {"file", "f.png"}, {"t", 2.5}}, {{"id", "b"}, {"file", "g.png"}, {"t", 4.0}}});
  // Without video the earliest screenshot, 2.5, sets the trim and the settling time 1.2 is
  // ignored; with video it is the reverse.
  EXPECT_DOUBLE_EQ(_compute_trim_start(false, 1.2, shots), 2.5);
  EXPECT_DOUBLE_EQ(_compute_trim_start(false, 1.2, ordered_json::array()), 0.0);
  EXPECT_DOUBLE_EQ(_compute_trim_start(true, 1.2, shots), 1.2);

  ordered_json markers = ordered_json::array({{{"id", "m"}, {"t", 5.0}}});
  ordered_json cursor = ordered_json::array({{{"t", 0.5}, {"x", 1}, {"y", 2}}, {{"t", 2.5}, {"x", 3}, {"y", 4}, {"action", "click"}}});
  // Changes the three lists in place, and the text check further down uses the shifted values. The
  // pointer event at 0.5 came before the first shot and becomes 0.5 - 2.5 = -2.0; it is kept, not
  // dropped or clamped to zero.
  _rebase_timestamps(2.5, markers, cursor, shots);
  EXPECT_DOUBLE_EQ(shots[0]["t"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(cursor[0]["t"].get<double>(), -2.0);
  EXPECT_DOUBLE_EQ(markers[0]["t"].get<double>(), 2.5);
  ordered_json video_markers = ordered_json::array({{{"id", "m"}, {"t", 5.0}}});
  ordered_json none = ordered_json::array();
  // 5.0 - 1.2 must come out as 3.8. The same empty array stands in for both other lists, which
  // shows that empty lists are accepted.
  _rebase_timestamps(1.2, video_markers, none, none);
  EXPECT_DOUBLE_EQ(video_markers[0]["t"].get<double>(), 3.8);

  ordered_json all_markers = ordered_json::array({{{"id", "record_begin"}, {"t", 0.0}}});
  const auto text = cursor_track_text(cursor_track(1920, 1080, shots, cursor, all_markers, std::nullopt, 2.5));
  // The whole text is compared, so member order, indentation and number format are all fixed.
  // Times are reals and keep their point even when whole ("0.0"), while the integer coordinates
  // stay "1" and "2"; a missing video is written as null.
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
