/*
 * Checks how campaign text documents (a storyboard, a spoken script and the music part of a brief)
 * turn into typed values plus a list of warnings. Most tests feed a small literal document to a
 * parser, then compare the fields and the warning texts, so wording, line numbers and often the
 * order of warnings are part of what is pinned. Bad input is normally reported as a warning while
 * the rest of the document is still read; YAML aliases are the exception and end the parse with an
 * exception. The environment constant is initialised ahead of the test registrations, and the
 * small helpers turn warnings into strings so that failures print readably.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

#include "campaign_fixture.h"
#include "jobs/campaign/storyboard.h"

namespace {

using namespace jobs::campaign;

// The constant exists for the effect of its initialiser: the call runs during static
// initialisation, before the tests below are registered and run. Keep it above the tests, since
// initialisation within one source file follows the order of definition.
const bool campaign_storyboard_env = campaign_test::use_campaign_environment();

// Keeps the order and any duplicates, so comparing the result with a full vector pins the number,
// order and wording of the warnings at once.
std::vector<std::string> campaign_storyboard_texts(const std::vector<ParseWarning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.text());
  return out;
}

// Matches the whole text, prefix and line number included, and not a part of it. Other warnings in
// the list do not matter, which suits inputs that trigger several.
bool campaign_storyboard_has(const std::vector<ParseWarning>& warnings, const std::string& text) {
  for (const auto& w : warnings)
    if (w.text() == text) return true;
  return false;
}

// A storyboard with an empty front matter and the given body.
StoryboardManifest board(const std::string& body) { return parse_storyboard("---\n---\n" + body); }

TEST(CampaignWarnings, TextFormNamesPanelOrStoryboard) {
  // The braces fill message, line and panel in that order, so 41 is the line and 3 the panel,
  // although the text prints the panel first.
  EXPECT_EQ((ParseWarning{"could not read duration 'ten'", 41, 3}).text(),
            "panel 3 (line 41): could not read duration 'ten'");
  // Without a panel the word "storyboard" takes its place, and without a line the parenthesis is
  // left out; the two cases below cover each absence alone.
  EXPECT_EQ((ParseWarning{"no panels found", {}, {}}).text(), "storyboard: no panels found");
  EXPECT_EQ((ParseWarning{"x", 7, {}}).text(), "storyboard (line 7): x");
  EXPECT_EQ((ParseWarning{"x", {}, 2}).text(), "panel 2: x");
}

TEST(CampaignQuotedForm, EscapesAsAuthorsReadThem) {
  // Single quotes are the default. Text with an apostrophe switches to double quotes, unless it
  // holds double quotes too; then single quotes return and the apostrophe is escaped. Control
  // characters, the no-break space and the line separator are escaped, while a printable letter
  // such as é stays as it is. Python's repr gives the same forms.
  const std::pair<std::string, std::string> cases[] = {
      {"ten", "'ten'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\tb", "'a\\tb'"},
      {"back\\slash", "'back\\\\slash'"},
      {"two\nlines", "'two\\nlines'"},
      {std::string("\x01", 1), "'\\x01'"},
      {"\xC2\xA0", "'\\xa0'"},
      {"sep\xE2\x80\xA8", "'sep\\u2028'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"", "''"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_form(text), quoted) << text;
}

TEST(CampaignSeconds, SecondsAndSpanRules) {
  // Colon forms count in base 60 from the right: 1:02:03 is 3600 + 120 + 3 = 3723. Units ignore
  // case and outer spaces, and 1500ms is 1.5. A negative number, a fourth colon part, the unit
  // "m", words and empty text all give no value rather than zero.
  const std::pair<std::string, std::optional<double>> seconds[] = {
      {"10", 10.0},     {"10 SEC", 10.0}, {"10s", 10.0}, {"0:10", 10.0},       {"1:05", 65.0},
      {"1:02:03", 3723.0}, {"1500ms", 1.5}, {" 2.5 seconds ", 2.5}, {"-5", std::nullopt}, {"5m", std::nullopt},
      {"", std::nullopt}, {"ten", std::nullopt}, {"1:2:3:4", std::nullopt}};
  for (const auto& [text, expected] : seconds) EXPECT_EQ(parse_seconds(ojson(text)), expected) << text;
  // The parser takes a JSON value and not just a string, so null has to give no value as well.
  EXPECT_EQ(parse_seconds(ojson(nullptr)), std::nullopt);

  // A span is its end minus its start: 0:15 to 0:25 gives 25 - 15 = 10. En dash, em dash, hyphen
  // and "to" all separate the ends, and a unit may stand on one end only. The result must be above
  // zero, so both 10-5 and 5 - 5 give nothing.
  const std::pair<std::string, std::optional<double>> spans[] = {
      {"0:15 – 0:25", 10.0}, {"0:15—0:25", 10.0}, {"5 to 10", 5.0}, {"5-10s", 5.0},
      {"10-5", std::nullopt}, {"5 - 5", std::nullopt}, {"5", std::nullopt}, {"a to b", std::nullopt}};
  for (const auto& [text, expected] : spans) EXPECT_EQ(parse_timing_span(text), expected) << text;
}

TEST(CampaignStoryboard, HeadingsOpenPanels) {
  struct Case {
    std::string heading;
    bool is_panel;
    // Empty for a heading that opens a panel without giving a number, as "## Scene" does; that
    // differs from a heading that opens no panel.
    std::optional<int> number;
    std::optional<std::string> title;
  };
  // Two or three hashes open a panel, one or four do not. The keyword ignores case and needs no
  // space before the number, but "Panels" is a different word. Titles are trimmed, and one that is
  // blank after the dash counts as absent.
  const Case cases[] = {
      {"## Panel 3 — Hook", true, 3, "Hook"},
      {"### beat 2 - Proof", true, 2, "Proof"},
      {"## frame 7 –  Close  ", true, 7, "Close"},
      {"## panel3", true, 3, std::nullopt},
      {"## Scene", true, std::nullopt, std::nullopt},
      {"## Panel 4 —   ", true, 4, std::nullopt},
      {"#### Panel 1", false, {}, {}},
      {"# Panel 1", false, {}, {}},
      {"## Panels of note", false, {}, {}},
  };
  for (const auto& c : cases) {
    // Panel 9 comes first so that a heading which opens no panel has somewhere to land. The
    // duration bullet after the heading then shows who owns it: the new panel, or the narrative of
    // panel 9.
    auto m = board("## Panel 9 — Before\n- duration: 1\n- renderer: hyperframes\n- block: x\n" + c.heading +
                   "\n- duration: 5\n");
    if (!c.is_panel) {
      ASSERT_EQ(m.panels.size(), 1u) << c.heading;
      // A rejected heading is prose, and prose ends the metadata of the panel. The duration bullet
      // after it is therefore kept as narrative text and not read as a field.
      EXPECT_EQ(m.panels[0].narrative, c.heading + "\n- duration: 5") << c.heading;
      continue;
    }
    ASSERT_EQ(m.panels.size(), 2u) << c.heading;
    // The index is the zero-based position in the document, whatever number the heading carries:
    // "Panel 3" as the second panel has index 1 and number 3.
    EXPECT_EQ(m.panels[1].index, 1);
    EXPECT_EQ(m.panels[1].number, c.number) << c.heading;
    EXPECT_EQ(m.panels[1].title, c.title) << c.heading;
    EXPECT_EQ(m.panels[1].duration_seconds, 5.0) << c.heading;
  }
}

TEST(CampaignStoryboard, BulletsFillThePanelUntilProse) {
  // The blank line after the renderer does not end the metadata. `vo` and `caption` are other
  // spellings of the voiceover and scene fields, and `Renderer` shows that case is ignored. The
  // `on-screen` line is not read as a field, so it and the `track` bullet after it become
  // narrative.
  auto m = board(
      "Text before the first heading is ignored.\n"
      "## Panel 1 — Hook\n"
      "- Renderer: hyperframes\n"
      "\n"
      "- vo: \"Meet the new way\"\n"
      "- caption: A city at dawn\n"
      "- block: '5'\n"
      "- script_line:  2 \n"
      "- effects: [lower-third, {name: logo, at: 1.5}]\n"
      "- tag_words: solo\n"
      "- capture_steps:\n"
      "- avatar: {mode: keyed, size: 0.3}\n"
      "- weird_key: [unclosed\n"
      "- src: clip.mp4\n"
      "- poster: 1:05\n"
      "- duration: 1500ms\n"
      "- timing: 0:15 – 0:25\n"
      "- on-screen: ends the metadata\n"
      "- track: 9\n"
      "\n"
      "Prose line.\n");
  ASSERT_EQ(m.panels.size(), 1u);
  const Panel& p = m.panels[0];
  EXPECT_EQ(p.renderer, "hyperframes");
  EXPECT_EQ(p.voiceover, "Meet the new way");
  EXPECT_EQ(p.scene, "A city at dawn");
  EXPECT_EQ(p.block, "5");  // scalars stay text
  EXPECT_EQ(p.script_line, 2);
  // Numbers inside inline YAML stay text too, hence "1.5" as a string.
  EXPECT_EQ(p.effects, ojson::parse(R"(["lower-third", {"name": "logo", "at": "1.5"}])"));
  // A single value given to a list field becomes a list of one, and an empty value, as for
  // capture_steps below, becomes an empty list and not null.
  EXPECT_EQ(p.tag_words, ojson::parse(R"(["solo"])"));
  EXPECT_EQ(p.capture_steps, ojson::array());
  EXPECT_EQ(p.avatar, ojson::parse(R"({"mode": "keyed", "size": "0.3"})"));
  EXPECT_EQ(p.avatar_mode(), "keyed");
  EXPECT_EQ(p.extra["weird_key"], "[unclosed");  // bad inline YAML keeps the text
  EXPECT_EQ(p.extra["src"], "clip.mp4");
  // Keys without a field of their own land in `extra`, but not all as raw text: the poster is read
  // as a time, 1:05 being 60 + 5 = 65 seconds.
  EXPECT_EQ(p.extra["poster"], 65.0);
  // The duration came first, so the timing's span does not replace it.
  EXPECT_EQ(p.duration, "1500ms");
  EXPECT_EQ(p.timing, "0:15 – 0:25");
  EXPECT_EQ(p.duration_seconds, 1.5);
  EXPECT_EQ(p.track, std::nullopt);  // after the phase ended: narrative
  // The blank line inside the narrative survives while the newline at the end is trimmed.
  EXPECT_EQ(p.narrative, "- on-screen: ends the metadata\n- track: 9\n\nProse line.");

  // A timing first, then a duration: the duration replaces it.
  auto later = board("## Panel 1\n- timing: 5 to 10\n- duration: 1:05\n");
  EXPECT_EQ(later.panels[0].duration_seconds, 65.0);
  auto span_only = board("## Panel 1\n- timing: 0:15 – 0:25\n");
  EXPECT_EQ(span_only.panels[0].duration_seconds, 10.0);
  auto card = board("## Panel 1\n- avatar: card\n");
  // A bare word is short for a mapping with only a mode, so code reading the avatar finds the same
  // shape in both spellings.
  EXPECT_EQ(card.panels[0].avatar, ojson::parse(R"({"mode": "card"})"));
}

TEST(CampaignStoryboard, UnreadableValuesWarnWithTheirLine) {
  auto m = board(
      "## Panel 3 — Hook\n"                 // line 3
      "- duration: ten\n"                   // 4
      "- timing: 10-5\n"                    // 5
      "- script_line: 4b\n"                 // 6
      "- avatar: [a]\n"                     // 7
      "- start: soon\n"                     // 8
      "- renderer: [remotion, hyperframes]\n"  // 9
      "- status: {a: b}\n");                // 10
  const auto& w = m.warnings;
  EXPECT_TRUE(campaign_storyboard_has(w, "panel 3 (line 4): could not read duration 'ten'")) << ::testing::PrintToString(campaign_storyboard_texts(w));
  EXPECT_TRUE(campaign_storyboard_has(w, "panel 3 (line 5): could not read timing '10-5'"));
  EXPECT_TRUE(campaign_storyboard_has(w, "panel 3 (line 6): could not read script_line '4b'"));
  // The echo is the text as written in the bullet, brackets included, and not a re-serialised
  // value.
  EXPECT_TRUE(campaign_storyboard_has(w, "panel 3 (line 7): could not read avatar '[a]'"));
  EXPECT_TRUE(campaign_storyboard_has(w, "panel 3 (line 8): could not read start 'soon'"));
  EXPECT_TRUE(campaign_storyboard_has(w, "panel 3 (line 9): could not read renderer '[remotion, hyperframes]'"));
  EXPECT_TRUE(campaign_storyboard_has(w, "panel 3 (line 10): could not read status '{a: b}'"));
  // An unreadable value is dropped rather than kept as text: the renderer stays unset, while
  // status keeps its default, "outline".
  EXPECT_EQ(m.panels[0].renderer, std::nullopt);
  EXPECT_EQ(m.panels[0].status, "outline");
}

TEST(CampaignStoryboard, FrontMatterCases) {
  struct Case {
    std::string text;
    // Only the leading warnings are listed, so later ones are tolerated. An empty list is
    // stricter: it demands that there are no warnings whatsoever.
    std::vector<std::string> first_warnings;
    ojson globals;
    size_t panels;
  };
  const std::string panel = "## Panel 1\n- duration: 5\n- renderer: hyperframes\n- block: headline-card\n";
  const Case cases[] = {
      {"", {"storyboard: no frontmatter block — format, brand and voice will fall back to defaults",
            "storyboard: no panels found"}, ojson::object(), 0},
      {"\n\n" + panel, {"storyboard: no frontmatter block — format, brand and voice will fall back to defaults"},
       ojson::object(), 1},
      {"\n\n---\n" + panel, {"storyboard (line 3): frontmatter block was opened but never closed; ignored"},
       ojson::object(), 1},
      {"---\n- a\n- b\n---\n" + panel, {"storyboard (line 1): frontmatter must be a mapping; ignored"},
       ojson::object(), 1},
      {"---  \n---\n" + panel, {}, ojson::object(), 1},
      {"---\nduration: 5\nbrand: Launch Team\nrender_profiles: [a, b]\n---\n" + panel, {},
       ojson::parse(R"({"duration": "5", "brand": "Launch Team", "render_profiles": ["a", "b"]})"), 1},
  };
  for (const auto& c : cases) {
    auto m = parse_storyboard(c.text);
    auto got = campaign_storyboard_texts(m.warnings);
    // Must stay an ASSERT: with fewer warnings than expected, the iterator range below would run
    // past the end of `got`.
    ASSERT_GE(got.size(), c.first_warnings.size()) << c.text;
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.first_warnings.size()), c.first_warnings)
        << c.text;
    if (c.first_warnings.empty()) EXPECT_TRUE(got.empty()) << ::testing::PrintToString(got);
    EXPECT_EQ(m.globals, c.globals) << c.text;
    EXPECT_EQ(m.panels.size(), c.panels) << c.text;
  }
  auto bad = parse_storyboard("\n---\nkey: [unclosed\n---\n" + panel);
  ASSERT_FALSE(bad.warnings.empty());
  EXPECT_EQ(bad.warnings[0].line, 2);
  // Only the start of the message is compared, because a reason follows it; `rfind` with position
  // 0 is a starts-with test.
  EXPECT_EQ(bad.warnings[0].message.rfind("frontmatter is not valid YAML and was ignored: ", 0), 0u)
      << bad.warnings[0].message;
  EXPECT_EQ(bad.panels.size(), 1u);
}

TEST(CampaignStoryboard, YamlAliasesAreRefusedWithTheirLine) {
  // Nine levels of nine aliases each: a few hundred bytes that would expand
  // to hundreds of millions of nodes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before it nine times. Level a holds 9 values and eight more levels
  // follow, so full expansion would give 9^9 = 387,420,489 values.
  for (char level = 'b'; level <= 'i'; ++level) {
    const std::string prev(1, static_cast<char>(level - 1));
    bomb += std::string(1, level) + ": &" + std::string(1, level) + " [*" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  // The text is 34 + 8 * 43 = 378 bytes, so its size gives no hint of what it expands to.
  ASSERT_LT(bomb.size(), 600u);
  const std::string panel = "## Panel 1\n- duration: 5\n- block: title-card\n";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"nested aliases in the front matter", "---\n" + bomb + "---\n" + panel,
       "line 3: YAML aliases (*name) are not accepted; write the value out in full"},
      {"an alias in an effects bullet", "---\n---\n## Panel 1\n- duration: 5\n- effects: [&b badge, *b, *b]\n",
       "line 5: YAML aliases (*name) are not accepted; write the value out in full"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    // Refusal is an exception and not a warning, so no manifest is returned. Reaching the line
    // after the call is the failure, and an exception of another type also fails the test.
    try {
      parse_storyboard(c.text);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const StoryboardRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    // Bounds the time as well as the outcome: a parser that expanded the aliases before refusing
    // them would give the right message but far too late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
  }
  // An anchor alone repeats nothing and stays allowed.
  auto anchored = parse_storyboard("---\nbrand: &b Launch\n---\n" + panel);
  EXPECT_EQ(anchored.globals["brand"], "Launch");
}

TEST(CampaignStoryboard, WarningsEchoOnlyAnExcerptOfTheInput) {
  const std::string long_entry(5000, 'x');
  auto m = board("## Panel 1\n- duration: " + long_entry + "\n- effects: [{name: [" + long_entry + "]}]\n");
  // Covers the effects bullet too, whose long text is nested two levels deep inside the value.
  for (const auto& w : m.warnings) EXPECT_LT(w.message.size(), 300u) << w.message.substr(0, 300);
  EXPECT_TRUE(campaign_storyboard_has(m.warnings, "panel 1 (line 4): could not read duration '" + std::string(120, 'x') + "\u2026'"))
      << ::testing::PrintToString(campaign_storyboard_texts(m.warnings));
  EXPECT_EQ(input_excerpt("short"), "short");
  // A cut never splits a character.
  const std::string accents(200, 'a');
  // The limit counts bytes. After 119 letters the two-byte é fills bytes 120 and 121, so a cut at
  // 120 would halve it; the whole character is dropped and the ellipsis follows the 119 letters.
  EXPECT_EQ(input_excerpt(std::string(119, 'a') + "\u00e9" + accents), std::string(119, 'a') + "\u2026");
}

TEST(CampaignStoryboard, EveryLineBreakReadsTheSame) {
  const std::string lf =
      "---\nduration: 30\n---\n## Panel 1 — Hook\n- duration: 5\n- renderer: remotion\n- block: TitleCard\n\n"
      "First prose.\n\nSecond prose.\n## Panel 2\n- duration: ten\n";
  auto reference = parse_storyboard(lf);
  // Carriage return with line feed, carriage return alone, line separator, form feed and next line
  // (U+0085).
  for (const std::string br : {"\r\n", "\r", "\xE2\x80\xA8", "\x0c", "\xC2\x85"}) {
    std::string text;
    for (char c : lf) text += c == '\n' ? br : std::string(1, c);
    auto m = parse_storyboard(text);
    EXPECT_EQ(campaign_storyboard_texts(m.warnings), campaign_storyboard_texts(reference.warnings));
    EXPECT_EQ(m.globals, reference.globals);
    ASSERT_EQ(m.panels.size(), reference.panels.size());
    for (size_t i = 0; i < m.panels.size(); ++i) {
      EXPECT_EQ(m.panels[i].title, reference.panels[i].title);
      EXPECT_EQ(m.panels[i].block, reference.panels[i].block);
      EXPECT_EQ(m.panels[i].duration_seconds, reference.panels[i].duration_seconds);
      // Equal narratives mean that the parser joins lines with a plain newline, whichever break
      // the input used.
      EXPECT_EQ(m.panels[i].narrative, reference.panels[i].narrative);
    }
  }
  EXPECT_EQ(reference.panels[0].narrative, "First prose.\n\nSecond prose.");
}

TEST(CampaignStoryboard, ValidationInOrder) {
  // Warnings come panel by panel, and within a panel in a fixed order of checks. The full list is
  // compared, so a new check or a changed order shows up here. Panel 3 has a brief and so gets no
  // warning about one, but `generate` does not excuse its missing capture steps. Panel 5 shows
  // that an empty status bullet is reported as None, whereas leaving the bullet out raises
  // nothing.
  auto m = parse_storyboard(
      "---\nbrand: x\n---\n"
      "## Panel 1\n"
      "## Panel 2\n- duration: 5\n- renderer: flipbook\n- generate: wild\n- reasoning_effort: extreme\n"
      "- status: done\n- avatar: floating\n"
      "## Panel 3\n- duration: 5\n- renderer: demo-capture\n- generate: yolo\n- brief: a brief\n"
      "## Panel 4\n- duration: 5\n- renderer: remotion\n"
      "## Panel 5\n- duration: 5\n- renderer: hyperframes\n- status:\n");
  EXPECT_EQ(campaign_storyboard_texts(m.warnings),
            (std::vector<std::string>{
                "panel 1: no duration — the compile cannot place this panel",
                "panel 1: no renderer set",
                "panel 2: unknown renderer 'flipbook' — expected one of demo-capture, hyperframes, media_card, "
                "remotion, talking_head",
                "panel 2: unknown generate mode 'wild' — expected one of brainstorm, copy, fine-tune, yolo",
                "panel 2: generate is set but no brief — the panel narrative will be used as the brief",
                "panel 2: unknown reasoning_effort 'extreme'",
                "panel 2: unknown status 'done'",
                "panel 2: unknown avatar mode 'floating' — expected hidden, card or keyed",
                "panel 3: demo-capture panel has no capture_steps — a URL is not a choreography; the compile will "
                "write a stub for a human to fill in",
                "panel 4: remotion panel names no block or composition_id, and does not ask for one to be "
                "generated (set `generate:`)",
                "panel 5: hyperframes panel names no block or composition_id, and does not ask for one to be "
                "generated (set `generate:`)",
                "panel 5: unknown status None",
            }));
}

TEST(CampaignStoryboard, PresenterGuidanceAndDrift) {
  // Three presenter panels exceed the guidance of two, and the word and mapping forms of avatar
  // count alike. As the list is exact, it also shows that a talking_head panel needs no block.
  auto presenters = board(
      "## Panel 1\n- duration: 2\n- renderer: talking_head\n- avatar: card\n"
      "## Panel 2\n- duration: 2\n- renderer: talking_head\n- avatar: keyed\n"
      "## Panel 3\n- duration: 2\n- renderer: talking_head\n- avatar: {mode: card}\n");
  EXPECT_EQ(campaign_storyboard_texts(presenters.warnings),
            (std::vector<std::string>{"storyboard: 3 panels show the presenter — the house guidance is at most two "
                                      "(typically hook and CTA); confirm this is deliberate"}));

  struct Case {
    std::string expected;
    std::vector<std::string> durations;
    std::string warning;  // empty: none
  };
  // Against 30 seconds a total of 34 passes and 35 warns. The total is printed to one decimal and
  // the expected length to none, with 24.25 shown as 24.2 and 20.5 as 20. Clock notation works for
  // the expected length, and an unreadable one skips the comparison without a warning.
  const Case cases[] = {
      {"30", {"20", "14"}, ""},
      {"30", {"20", "15"}, "storyboard: panels total 35.0s against an expected 30s — judge whether the drift serves "
                           "the piece, then update the frontmatter"},
      {"20.5", {"20", "4.25"}, "storyboard: panels total 24.2s against an expected 20s — judge whether the drift "
                               "serves the piece, then update the frontmatter"},
      {"0:30", {"60"}, "storyboard: panels total 60.0s against an expected 30s — judge whether the drift serves the "
                       "piece, then update the frontmatter"},
      {"none", {"60"}, ""},
  };
  for (const auto& c : cases) {
    std::string text = "---\nduration: " + c.expected + "\n---\n";
    for (size_t i = 0; i < c.durations.size(); ++i)
      text += "## Panel " + std::to_string(i + 1) + "\n- duration: " + c.durations[i] +
              "\n- renderer: remotion\n- block: TitleCard\n";
    auto got = campaign_storyboard_texts(parse_storyboard(text).warnings);
    EXPECT_EQ(got, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.expected;
  }
}

TEST(CampaignStoryboard, InvalidUtf8NeverFails) {
  // Each invalid byte is replaced by U+FFFD before the value is read, so "5\xff" is no longer a
  // number and ends as an ordinary unreadable duration instead of an exception.
  auto m = parse_storyboard("---\n---\n## Panel 1 — Hook \xff\xfe\n- duration: 5\xff\n");
  ASSERT_EQ(m.panels.size(), 1u);
  EXPECT_TRUE(campaign_storyboard_has(m.warnings, "panel 1 (line 4): could not read duration '5\xEF\xBF\xBD'"))
      << ::testing::PrintToString(campaign_storyboard_texts(m.warnings));
}

TEST(CampaignScript, SpokenLinesFieldsAndWarnings) {
  // Bold fields before the first line heading describe the whole script; inside a spoken line the
  // same **Voice:** field is ignored. Only text indented by spaces or a tab is spoken, and its
  // lines are joined with one space.
  auto s = parse_script(
      "# Script\n"
      "**Voice:** voice-07 (Narrator) — chosen\n"
      "**Voice settings:** warm\n"
      "## Line 1 — Hook (panel 2)\n"          // line 4
      "**Delivery:** bright\n"
      "    Meet the\n"
      "\tnew way.\n"
      "not indented, ignored\n"
      "**Voice:** ignored-voice\n"
      "## Line 4b\n"                          // line 10
      "    dropped text\n"
      "## Line 2\n"
      "    For example, e.g. this.\n"
      "## Line\n");
  EXPECT_EQ(s.voice, "voice-07 (Narrator) — chosen");
  EXPECT_EQ(s.voice_settings, "warm");
  ASSERT_EQ(s.lines.size(), 3u);
  EXPECT_EQ(s.lines[0].number, 1);
  EXPECT_EQ(s.lines[0].label, "Hook");
  EXPECT_EQ(s.lines[0].panel, 2);
  EXPECT_EQ(s.lines[0].delivery, "bright");
  EXPECT_EQ(s.lines[0].text, "Meet the new way.");
  EXPECT_EQ(s.lines[1].number, 2);
  EXPECT_EQ(s.lines[2].number, std::nullopt);
  EXPECT_EQ(s.lines[2].index, 2);
  EXPECT_EQ(campaign_storyboard_texts(s.warnings),
            (std::vector<std::string>{
                "storyboard (line 10): '## Line 4b' looks like a spoken-line heading but could not be read as one; "
                "give each line a plain whole number (`## Line 4 — Label`). Its spoken text is being dropped rather "
                "than folded into the previous line.",
                // The cached policy's "warn" rule, read from the engine's cache.
                "storyboard: 'e.g.' may not read well aloud: abbreviations are read letter by letter",
                "storyboard: no indented spoken text — only indented blocks are fed to TTS",
            }));

  EXPECT_EQ(campaign_storyboard_texts(parse_script("nothing here").warnings),
            (std::vector<std::string>{"storyboard: no spoken lines found in SCRIPT.md",
                                      "storyboard: no **Voice:** header — the storyboard frontmatter voice will be "
                                      "used"}));
}

TEST(CampaignBrief, MusicSectionOnly) {
  // The section runs to the next heading of its own level, so the deeper "####" heading stays
  // inside it. Keys are trimmed and ignore case but must match whole, hence `keyboard` is not
  // `key`. A value in backticks drops the remark after it, and the placeholder `<bpm>` counts as
  // not filled in, without a warning.
  auto b = parse_brief_music(
      "# Brief\n- mood: not this one\n"
      "## Music\n"
      "- Mood: `uplifting` (chosen by the team)\n"
      "- genre: synthwave\n"
      "- BPM: <bpm>\n"
      "#### Deeper notes stay inside\n"
      "- key: A minor\n"
      "-  energy arc : builds\n"
      "- Reference Track: Song X\n"
      "- keyboard: ignored\n"
      "## Audience\n"
      "- genre: outside\n");
  EXPECT_EQ(b.mood, "uplifting");
  EXPECT_EQ(b.genre, "synthwave");
  EXPECT_EQ(b.bpm, std::nullopt);
  EXPECT_EQ(b.key, "A minor");
  EXPECT_EQ(b.energy_arc, "builds");
  EXPECT_EQ(b.reference_track, "Song X");
  EXPECT_TRUE(b.warnings.empty());

  // The unreadable tempo only warns, and the later bullet still supplies 96, taken out of the
  // surrounding words.
  auto words = parse_brief_music("## music\n- bpm: about ninety\n- bpm: ~ 96 or so\n- mood: calm\n");
  EXPECT_EQ(words.bpm, 96);
  EXPECT_EQ(campaign_storyboard_texts(words.warnings), (std::vector<std::string>{"storyboard (line 2): could not read BPM 'about ninety'"}));

  EXPECT_EQ(campaign_storyboard_texts(parse_brief_music("# Brief\n").warnings),
            (std::vector<std::string>{"storyboard: BRIEF.md has no Music section — no music will be generated"}));
  // A level-three heading opens the section as well. Since the second bullet clears the mood,
  // nothing is left and the section is reported as empty, which is a different warning from a
  // missing section.
  auto empty = parse_brief_music("### Music\n- mood: calm\n- mood:\n");
  EXPECT_EQ(empty.mood, std::nullopt);  // a later empty bullet replaces the value
  EXPECT_EQ(campaign_storyboard_texts(empty.warnings),
            (std::vector<std::string>{"storyboard: BRIEF.md's Music section is empty — no music will be generated"}));
}

}  // namespace
