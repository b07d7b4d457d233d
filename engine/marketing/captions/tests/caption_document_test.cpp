/*
 * Checks the text of caption documents, and the small helpers behind it, by comparing strings
 * rather than drawing pictures. Most tests hand words and options to build_ass together with a
 * position source: fixed_places invents a place for each word, while no_font gives none and so
 * makes the positioned styles draw inline. The expected text is header, or its ready 1920x1080
 * form kHd, followed by the lines that events joins. The golden table serves twice, for exact
 * output and as the list of styles in the markup test.
 */
#include "marketing/captions/caption_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marketing/captions/font_metrics.h"

namespace marketing::captions {
namespace {

// The order of these fields gives the numbers in each expected style line their meaning, so a
// field added here needs a value at the same place in all of those lines.
const std::string kFormats =
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n";
const std::string kEvents =
    "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Splits the size at its "x", so "1920x1080" becomes PlayResX 1920 and PlayResY 1080. The result
// ends with the events' own Format line, which makes it the whole document when there are no
// words.
std::string header(const std::string& size, const std::string& style_line) {
  const auto x = size.find('x');
  return "[Script Info]\nScriptType: v4.00+\nPlayResX: " + size.substr(0, x) + "\nPlayResY: " + size.substr(x + 1) +
         "\nWrapStyle: 2\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n" + kFormats + style_line + "\n" + kEvents;
}

// The header for default options. Tests may compare against it only while they leave the
// resolution, font, base colour, position and spacing alone; those that change them build their
// own with header.
const std::string kHd = header(
    "1920x1080", "Style: Cap,Inter,54,&H00FFFFFF,&H00FFFFFF,&H00000000,&H64000000,-1,0,0,0,100,100,0,0,1,3,4,2,80,80,237,1");

// Adds the "Dialogue: " prefix and the line feed, so the expected lines start at the layer number.
// An empty list gives an empty string.
std::string events(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "Dialogue: " + l + "\n";
  return out;
}

// Three words: a phrase closed by its full stop, then a word of the next
// segment; a 0.1 s gap between the first two.
const std::vector<Word> kWords{
    {"Ship", 1.0, 1.4, 0},
    {"it.", 1.5, 1.9, 0},
    {"Now", 2.0, 2.1, 1},
};

// Word i sits at x = 100 (i + 1), width 40 + 10 i, between y 840 and 900.
std::optional<OverlayPositions> fixed_places(const std::vector<std::string>& tokens, const LineGeometry&) {
  // Places are counted within one call, and build_ass asks phrase by phrase: "Ship it." gets
  // centres 100 and 200, and "Now", alone in the next phrase, is back at 100. That is why its
  // golden line has the same \pos as "Ship".
  OverlayPositions p;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    p.x_centres.push_back(100.0 * static_cast<double>(i + 1));
    p.widths.push_back(40.0 + 10.0 * static_cast<double>(i));
  }
  p.bottom_y = 900;
  p.top_y = 840;
  return p;
}
// An empty answer is what a font that cannot be found gives, and the positioned styles must then
// fall back to one inline line per event instead of failing.
std::optional<OverlayPositions> no_font(const std::vector<std::string>&, const LineGeometry&) { return std::nullopt; }

CaptionOptions style(const std::string& name) {
  CaptionOptions o;
  o.style = name;
  return o;
}

// One style with one kind of position source; positioned picks fixed_places, otherwise no_font.
// The lines follow the order of the document, since the comparison covers the text as a whole.
struct Golden {
  const char* style;
  bool positioned;
  std::vector<std::string> lines;
};

// With places, the word styles write two layers: layer 0 draws the phrase with the spoken word
// transparent, and layer 1 draws that word alone on its own anchor. This lets the word grow
// without pushing its neighbours aside. Without places there is a single layer 0 line with the
// tags around the word. The last three styles draw whole lines in either case and appear once.
const std::vector<Golden>& goldens() {
  // Tag times are milliseconds from the start of the event, \kf lengths are centiseconds. "Ship"
  // lasts 400 ms and pops in steps of 90 and 200; "Now" lasts only 100 ms, so its steps shrink to
  // 45 and 100. Inline karaoke counts from the phrase: "it." starts at 1.5 - 1.0 s, hence 500, and
  // the 0.1 s gap becomes \kf10 on the blank. Rise-in fades over 0.3 of the phrase, 270 of 900 ms.
  // A typewriter step lasts until the next word starts, so "Ship" stays until 1.50, past its own
  // end.
  static const std::vector<Golden> cases{
      {"word_pop", true,
       {"0,0:00:01.00,0:00:01.40,Cap,,0,0,0,,{\\alpha&HFF&}Ship{\\alpha&H00&} it.",
        "1,0:00:01.00,0:00:01.40,Cap,,0,0,0,,{\\an2\\pos(100.0,900.0)\\org(100.0,900.0)\\fscx100\\fscy100"
        "\\c&H00EED322\\t(0,90,0.5,\\fscy145)\\t(90,200,0.5,\\fscy130)}Ship{\\r}",
        "0,0:00:01.50,0:00:01.90,Cap,,0,0,0,,Ship {\\alpha&HFF&}it.{\\alpha&H00&}",
        "1,0:00:01.50,0:00:01.90,Cap,,0,0,0,,{\\an2\\pos(200.0,900.0)\\org(200.0,900.0)\\fscx100\\fscy100"
        "\\c&H00EED322\\t(0,90,0.5,\\fscy145)\\t(90,200,0.5,\\fscy130)}it.{\\r}",
        "0,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\alpha&HFF&}Now{\\alpha&H00&}",
        "1,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\an2\\pos(100.0,900.0)\\org(100.0,900.0)\\fscx100\\fscy100"
        "\\c&H00EED322\\t(0,45,0.5,\\fscy145)\\t(45,100,0.5,\\fscy130)}Now{\\r}"}},
      {"word_pop", false,
       {"0,0:00:01.00,0:00:01.40,Cap,,0,0,0,,{\\fscx100\\fscy100\\c&H00EED322\\t(0,90,0.5,\\fscy145)"
        "\\t(90,200,0.5,\\fscy130)}Ship{\\r} it.",
        "0,0:00:01.50,0:00:01.90,Cap,,0,0,0,,Ship {\\fscx100\\fscy100\\c&H00EED322\\t(0,90,0.5,\\fscy145)"
        "\\t(90,200,0.5,\\fscy130)}it.{\\r}",
        "0,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\fscx100\\fscy100\\c&H00EED322\\t(0,45,0.5,\\fscy145)"
        "\\t(45,100,0.5,\\fscy130)}Now{\\r}"}},
      {"stationary", true,
       {"0,0:00:01.00,0:00:01.40,Cap,,0,0,0,,{\\alpha&HFF&}Ship{\\alpha&H00&} it.",
        "1,0:00:01.00,0:00:01.40,Cap,,0,0,0,,{\\an2\\pos(100.0,900.0)\\c&H00EED322}Ship{\\r}",
        "0,0:00:01.50,0:00:01.90,Cap,,0,0,0,,Ship {\\alpha&HFF&}it.{\\alpha&H00&}",
        "1,0:00:01.50,0:00:01.90,Cap,,0,0,0,,{\\an2\\pos(200.0,900.0)\\c&H00EED322}it.{\\r}",
        "0,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\alpha&HFF&}Now{\\alpha&H00&}",
        "1,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\an2\\pos(100.0,900.0)\\c&H00EED322}Now{\\r}"}},
      {"stationary", false,
       {"0,0:00:01.00,0:00:01.40,Cap,,0,0,0,,{\\c&H00EED322}Ship{\\r} it.",
        "0,0:00:01.50,0:00:01.90,Cap,,0,0,0,,Ship {\\c&H00EED322}it.{\\r}",
        "0,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\c&H00EED322}Now{\\r}"}},
      {"karaoke", true,
       {"0,0:00:01.00,0:00:01.90,Cap,,0,0,0,,{\\alpha&H00&\\t(0,1,\\alpha&HFF&)}Ship "
        "{\\alpha&H00&\\t(500,501,\\alpha&HFF&)}it.",
        "1,0:00:01.00,0:00:01.90,Cap,,0,0,0,,{\\an2\\pos(100.0,900.0)\\1c&H00EED322\\2c&H00FFFFFF&"
        "\\t(0,60,0.4,\\fscy116)\\t(60,400,0.5,\\fscy100)\\kf40}Ship",
        "1,0:00:01.50,0:00:01.90,Cap,,0,0,0,,{\\an2\\pos(200.0,900.0)\\1c&H00EED322\\2c&H00FFFFFF&"
        "\\t(0,60,0.4,\\fscy116)\\t(60,400,0.5,\\fscy100)\\kf40}it.",
        "0,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\alpha&H00&\\t(0,1,\\alpha&HFF&)}Now",
        "1,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\an2\\pos(100.0,900.0)\\1c&H00EED322\\2c&H00FFFFFF&"
        "\\t(0,40,0.4,\\fscy116)\\t(40,100,0.5,\\fscy100)\\kf10}Now"}},
      {"karaoke", false,
       {"0,0:00:01.00,0:00:01.90,Cap,,0,0,0,,{\\1c&H00EED322\\2c&H00FFFFFF&}"
        "{\\t(0,60,0.4,\\fscy116)\\t(60,400,0.5,\\fscy100)\\kf40}Ship{\\kf10} "
        "{\\t(500,560,0.4,\\fscy116)\\t(560,900,0.5,\\fscy100)\\kf40}it.",
        "0,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\1c&H00EED322\\2c&H00FFFFFF&}"
        "{\\t(0,40,0.4,\\fscy116)\\t(40,100,0.5,\\fscy100)\\kf10}Now"}},
      {"rise_in", true,
       {"0,0:00:01.00,0:00:01.90,Cap,,0,0,0,,{\\fad(270,0)}Ship it.",
        "0,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\fad(30,0)}Now"}},
      {"typewriter", true,
       {"0,0:00:01.00,0:00:01.50,Cap,,0,0,0,,Ship", "0,0:00:01.50,0:00:01.90,Cap,,0,0,0,,Ship it.",
        "0,0:00:02.00,0:00:02.10,Cap,,0,0,0,,Now"}},
      {"fade_emphasis", true,
       {"0,0:00:01.00,0:00:01.40,Cap,,0,0,0,,{\\alpha&H80&\\c&H00EED322\\t(0,150,0.3,\\alpha&H00&)}Ship{\\r} it.",
        "0,0:00:01.50,0:00:01.90,Cap,,0,0,0,,Ship {\\alpha&H80&\\c&H00EED322\\t(0,150,0.3,\\alpha&H00&)}it.{\\r}",
        "0,0:00:02.00,0:00:02.10,Cap,,0,0,0,,{\\alpha&H80&\\c&H00EED322\\t(0,40,0.3,\\alpha&H00&)}Now{\\r}"}},
  };
  return cases;
}

TEST(CaptionDocument, EachStyleWritesItsGoldenDocument) {
  for (const auto& c : goldens()) {
    const auto doc = build_ass(kWords, style(c.style), c.positioned ? PositionsSource(fixed_places) : no_font);
    // Header and events are compared together, so a stray line, a missing one or a changed order
    // fails as surely as a wrong tag.
    EXPECT_EQ(doc, kHd + events(c.lines)) << c.style << (c.positioned ? " positioned" : " inline");
  }
  // Any unknown style is drawn as fade_emphasis.
  EXPECT_EQ(build_ass(kWords, style("sparkle"), fixed_places), build_ass(kWords, style("fade_emphasis"), fixed_places));
  // Styles that draw whole phrases never ask for places.
  for (const char* name : {"rise_in", "typewriter", "fade_emphasis"}) {
    EXPECT_EQ(build_ass(kWords, style(name), fixed_places), build_ass(kWords, style(name), no_font)) << name;
  }
}

TEST(CaptionDocument, WithoutAFontFinderThePositionedStylesDrawInline) {
  // No fontconfig: the real measurements give nothing, never an error.
  FontMetrics metrics(FontTools{"/nonexistent/fc-match", "ffmpeg"});
  // The lambda holds metrics by reference, so metrics has to outlive each build_ass call that uses
  // it. It passes a nullopt straight on, which should lead to the same document as no_font.
  const PositionsSource measured = [&](const std::vector<std::string>& tokens, const LineGeometry& g) {
    return metrics.word_overlay_positions(tokens, g);
  };
  for (const char* name : {"word_pop", "stationary", "karaoke"}) {
    EXPECT_EQ(build_ass(kWords, style(name), measured), build_ass(kWords, style(name), no_font)) << name;
  }
  // With no font file there is nothing to compare, and the neutral factor 1.0 leaves predicted
  // widths unchanged.
  EXPECT_EQ(metrics.libass_glyph_scale("Inter", 54, true), 1.0);
}

// The options build up through the test: only the style changes between the three documents, so
// differences in the output come from how each style treats the same decorations.
TEST(CaptionDocument, EmphasisDecorations) {
  // A box behind the word, a border, a gradient and growth downwards.
  CaptionOptions o;
  o.highlight_box_colour = "#000000";
  o.border_colour = "#ff0000";
  o.outline_width = 2;
  o.gradient_start_colour = "#000000";
  // Written without "#" on purpose, as both forms are accepted and must give the same kind of
  // colour tag.
  o.gradient_end_colour = "ffffff";
  // Growing downwards pins the top edge: the popping word is anchored with \an8 at top_y 840,
  // where the default uses \an2 at bottom_y 900.
  o.pop_direction = "down";
  const std::vector<Word> go{{"Go", 0.0, 1.0, 0}};
  const std::string line = "0,0:00:00.00,0:00:01.00,Cap,,0,0,0,,{\\alpha&HFF&}Go{\\alpha&H00&}";
  // The box is worked out from the place of "Go", centre 100 and width 40, with 8.1 added on
  // either side: left is 100 - 20 - 8.1 = 71.9 and width 40 + 16.2 = 56.2. Its height of 81 runs
  // from 819 down to bottom_y 900. It shares layer 0 with the phrase and so lies beneath the word
  // on layer 1.
  const std::string box =
      "0,0:00:00.00,0:00:01.00,Cap,,0,0,0,,{\\an7\\pos(71.9,819.0)\\bord0\\shad0\\1c&H00000000\\p1}"
      "m 0 0 l 56.2 0 l 56.2 81.0 l 0 81.0{\\p0}";
  o.style = "word_pop";
  EXPECT_EQ(build_ass(go, o, fixed_places),
            kHd + events({line, box,
                          "1,0:00:00.00,0:00:01.00,Cap,,0,0,0,,{\\an8\\pos(100.0,840.0)\\org(100.0,840.0)"
                          "\\fscx100\\fscy100\\3c&H000000FF\\bord2\\t(0,90,0.5,\\fscy145)\\t(90,200,0.5,\\fscy130)}"
                          "{\\c&H00000000}G{\\c&H00FFFFFF}o{\\r}"}));
  // Nothing grows in this style, so the downward direction has no effect and the word keeps its
  // bottom anchor at 900.
  o.style = "stationary";
  EXPECT_EQ(build_ass(go, o, fixed_places),
            kHd + events({line, box,
                          "1,0:00:00.00,0:00:01.00,Cap,,0,0,0,,{\\an2\\pos(100.0,900.0)\\3c&H000000FF\\bord2}"
                          "{\\c&H00000000}G{\\c&H00FFFFFF}o{\\r}"}));
  // Inline karaoke has no place to put a box and fills with its own two colours, so of the
  // decorations only the border remains, in the opening tag block. The word lasts 1 s, hence
  // \kf100 and a settling step that ends at 1000.
  o.style = "karaoke";
  EXPECT_EQ(build_ass(go, o, no_font),
            kHd + events({"0,0:00:00.00,0:00:01.00,Cap,,0,0,0,,{\\1c&H00EED322\\2c&H00FFFFFF&\\3c&H000000FF\\bord2}"
                          "{\\t(0,60,0.4,\\fscy116)\\t(60,1000,0.5,\\fscy100)\\kf100}Go"}));
}

// Passing no words leaves the header alone, so each case checks only how the options become the
// style line.
TEST(CaptionDocument, FrameSizeDrivesTheStyleLine) {
  struct Case {
    const char* name;
    CaptionOptions options;
    std::string size;
    std::string style_line;
  };
  CaptionOptions portrait;
  portrait.resolution = "1080x1920";
  CaptionOptions uhd;
  uhd.resolution = "3840x2160";
  uhd.font_name = "DejaVu Sans";
  uhd.base_colour = "#102030";
  // The style line has just bold or not: weight 400 gives 0, while 600 in the centred case gives
  // -1.
  uhd.font_weight = 400;
  uhd.letter_spacing = 1.5;
  uhd.position = std::string("top");
  CaptionOptions centred;
  // A centred line has no use for a vertical margin, so alignment 5 comes with MarginV 0.
  centred.position = std::string("center");
  centred.font_weight = 600;
  centred.letter_spacing = 2.0;
  CaptionOptions half;
  half.position = 0.5;
  // Font size follows the frame's width against 1920: 54 x 1080 / 1920 = 30.375 is cut to 30, and
  // 3840 gives 108. Side margins are a 24th of the width, so 45, 80 and 160. Outline 3 and shadow
  // 4 stay the same at each size. Spacing drops needless decimals, 2.0 being written as 2.
  const Case cases[] = {
      {"portrait", portrait, "1080x1920",
       "Style: Cap,Inter,30,&H00FFFFFF,&H00FFFFFF,&H00000000,&H64000000,-1,0,0,0,100,100,0,0,1,3,4,2,45,45,422,1"},
      {"uhd", uhd, "3840x2160",
       "Style: Cap,DejaVu Sans,108,&H00302010,&H00FFFFFF,&H00000000,&H64000000,0,0,0,0,100,100,1.5,0,1,3,4,8,160,160,"
       "172,1"},
      {"centre", centred, "1920x1080",
       "Style: Cap,Inter,54,&H00FFFFFF,&H00FFFFFF,&H00000000,&H64000000,-1,0,0,0,100,100,2,0,1,3,4,5,80,80,0,1"},
      {"half", half, "1920x1080",
       "Style: Cap,Inter,54,&H00FFFFFF,&H00FFFFFF,&H00000000,&H64000000,-1,0,0,0,100,100,0,0,1,3,4,2,80,80,540,1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_ass({}, c.options, no_font), header(c.size, c.style_line)) << c.name;
  }
}

// A portrait frame holds four words in a phrase, square and landscape frames six, and an explicit
// maximum overrides the shape.
TEST(CaptionDocument, PhraseLengthFollowsTheFrameShape) {
  std::vector<Word> seven;
  // The words share one segment and have no full stops, so the count is the only thing that can
  // end a phrase here.
  for (int i = 0; i < 7; ++i) seven.push_back({"w" + std::to_string(i), i * 1.0, i + 1.0, 0});
  struct Case {
    const char* resolution;
    std::optional<int> max;
    std::vector<std::string> phrases;
  };
  const Case cases[] = {
      {"1080x1920", std::nullopt, {"w0 w1 w2 w3", "w4 w5 w6"}},
      {"1080x1080", std::nullopt, {"w0 w1 w2 w3 w4 w5", "w6"}},
      {"1920x1080", std::nullopt, {"w0 w1 w2 w3 w4 w5", "w6"}},
      {"1920x1080", 3, {"w0 w1 w2", "w3 w4 w5", "w6"}},
  };
  for (const auto& c : cases) {
    // Rise-in writes one event per phrase with a single \fad tag, which makes the phrases easy to
    // read back out of the document.
    CaptionOptions o = style("rise_in");
    o.resolution = c.resolution;
    o.max_words_per_line = c.max;
    const auto doc = build_ass(seven, o, no_font);
    std::vector<std::string> got;
    for (std::size_t at = doc.find("{\\fad("); at != std::string::npos; at = doc.find("{\\fad(", at + 1)) {
      // The phrase is what stands between the brace that closes the tag block and the end of the
      // line. This holds only while the words have no braces of their own.
      const auto text = doc.find('}', at) + 1;
      got.push_back(doc.substr(text, doc.find('\n', text) - text));
    }
    EXPECT_EQ(got, c.phrases) << c.resolution;
  }
}

TEST(CaptionDocument, PositionParams) {
  struct Case {
    Position position;
    int height;
    std::pair<int, int> expected;
  };
  // Each pair is alignment and margin. Named places take a share of the height cut to whole
  // pixels: 8% of 1080 is 86.4, so 86, and 22% is 237.6, so 237. An unknown name such as "middle"
  // counts as bottom. A number is measured from the nearer edge: below 0.5 it is a top margin
  // (0.25 x 1000 = 250, alignment 8), from 0.5 on a bottom one, so 1.0 leaves 1 - 1 = 0. The case
  // 0.4999999 pins down both the switch and the cut to 539.
  const Case cases[] = {
      {std::string("top"), 1080, {8, 86}},       {std::string("center"), 1080, {5, 0}},
      {std::string("bottom"), 1080, {2, 237}},   {std::string("middle"), 1080, {2, 237}},
      {std::string("bottom"), 1920, {2, 422}},   {0.5, 1080, {2, 540}},
      {0.4999999, 1080, {8, 539}},               {0.25, 1000, {8, 250}},
      {0.0, 1080, {8, 0}},                       {1.0, 1080, {2, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_position_params(c.position, c.height), c.expected)
        << (std::holds_alternative<double>(c.position) ? std::to_string(std::get<double>(c.position))
                                                       : std::get<std::string>(c.position));
  }
}

TEST(CaptionDocument, PhrasesBreakAtCountSegmentAndSentenceEnd) {
  // Keeps only the words' text, so that a mismatch prints as plain lists and times play no part in
  // the comparison.
  auto texts = [](const std::vector<std::vector<Word>>& phrases) {
    std::vector<std::vector<std::string>> out;
    for (const auto& p : phrases) {
      out.emplace_back();
      for (const auto& w : p) out.back().push_back(w.word);
    }
    return out;
  };
  using Texts = std::vector<std::vector<std::string>>;
  EXPECT_EQ(texts(_group_words({{"Ship"}, {"it."}, {"Now"}, {"we"}, {"test"}}, 6)),
            (Texts{{"Ship", "it."}, {"Now", "we", "test"}}));
  // Six words would fit the limit of six; the change of segment after "c" alone splits them.
  EXPECT_EQ(texts(_group_words({{"a", 0, {}, 0}, {"b", 0, {}, 0}, {"c", 0, {}, 0}, {"d", 0, {}, 1}, {"e", 0, {}, 1},
                                {"f", 0, {}, 1}},
                               6)),
            (Texts{{"a", "b", "c"}, {"d", "e", "f"}}));
  // "Go!" and "Why?" each close their phrase below the limit of two, and the blank word between
  // them is dropped without leaving an empty phrase. "so" keeps its blanks, as grouping does not
  // trim, and fills a phrase with "a", which leaves "b" over.
  EXPECT_EQ(texts(_group_words({{"Go!"}, {"  "}, {"Why?"}, {"  so "}, {"a"}, {"b"}}, 2)),
            (Texts{{"Go!"}, {"Why?"}, {"  so ", "a"}, {"b"}}));
}

// A word never shows for less than 0.2 s, even when its end equals its start or lies before it
// (0.5 against 1.0). Without an end, word_pop and fade_emphasis give it 0.3 s, while karaoke,
// rise_in and typewriter give 0.2 s.
TEST(CaptionDocument, WordTimesPerStyle) {
  struct Case {
    const char* style;
    std::optional<double> end;
    const char* span;
  };
  const Case cases[] = {
      {"word_pop", 1.0, "0:00:01.00,0:00:01.20"},      {"word_pop", std::nullopt, "0:00:01.00,0:00:01.30"},
      {"stationary", 0.5, "0:00:01.00,0:00:01.20"},    {"fade_emphasis", std::nullopt, "0:00:01.00,0:00:01.30"},
      {"karaoke", std::nullopt, "0:00:01.00,0:00:01.20"}, {"rise_in", std::nullopt, "0:00:01.00,0:00:01.20"},
      {"typewriter", 1.0, "0:00:01.00,0:00:01.20"},
  };
  for (const auto& c : cases) {
    const auto doc = build_ass({{"Hi", 1.0, c.end, 0}}, style(c.style), no_font);
    // Searches for layer 0 with its span and the comma after it, so the tags that differ from
    // style to style do not matter.
    EXPECT_NE(doc.find(std::string("Dialogue: 0,") + c.span + ","), std::string::npos) << c.style << "\n" << doc;
  }
  // Words are put in order of their start first.
  EXPECT_EQ(build_ass({{"b", 2.0, 2.5, 0}, {"a", 1.0, 1.5, 0}}, style("rise_in"), no_font),
            kHd + events({"0,0:00:01.00,0:00:02.50,Cap,,0,0,0,,{\\fad(300,0)}a b"}));
}

// The fade is 0.3 of the phrase: 500 ms gives 150, while 2000 ms would give 600 and is held at
// 300.
TEST(CaptionDocument, RiseInFadeGrowsWithThePhraseUpTo300ms) {
  EXPECT_EQ(build_ass({{"Hi", 0.0, 0.5, 0}}, style("rise_in"), no_font),
            kHd + events({"0,0:00:00.00,0:00:00.50,Cap,,0,0,0,,{\\fad(150,0)}Hi"}));
  EXPECT_EQ(build_ass({{"Hi", 0.0, 2.0, 0}}, style("rise_in"), no_font),
            kHd + events({"0,0:00:00.00,0:00:02.00,Cap,,0,0,0,,{\\fad(300,0)}Hi"}));
}

TEST(CaptionDocument, VoiceWindowsChooseWhatIsShown) {
  for (const char* name : {"word_pop", "stationary", "karaoke", "rise_in", "typewriter", "fade_emphasis"}) {
    CaptionOptions o = style(name);
    // The window opens well after the last word ends at 2.1 s, so each style must leave the header
    // with no events at all.
    o.voice_windows = VoiceWindows{{10.0, 11.0}};
    EXPECT_EQ(build_ass(kWords, o, fixed_places), kHd) << name;
  }
  // Only "Ship" (midpoint 1.2 s, typed span 1.0-1.5 s) is inside: word styles show it alone, phrase
  // styles drop its phrase because "it." is outside.
  CaptionOptions o = style("fade_emphasis");
  // Midpoints decide. For "it." it is 1.7 s and for "Now" 2.05 s, both past 1.3 and before 5.0;
  // the second window matches nothing and shows that several windows are allowed.
  o.voice_windows = VoiceWindows{{0.0, 1.3}, {5.0, 6.0}};
  EXPECT_EQ(build_ass(kWords, o, no_font),
            kHd + events({"0,0:00:01.00,0:00:01.40,Cap,,0,0,0,,{\\alpha&H80&\\c&H00EED322\\t(0,150,0.3,\\alpha&H00&)}"
                          "Ship{\\r} it."}));
  o.style = "karaoke";
  EXPECT_EQ(build_ass(kWords, o, no_font), kHd);
  o.style = "typewriter";
  // Each typing step is judged by its own span: "Ship" has midpoint 1.25 s and stays, "Ship it."
  // runs from 1.5 to 1.9 s with midpoint 1.7 and goes.
  EXPECT_EQ(build_ass(kWords, o, no_font), kHd + events({"0,0:00:01.00,0:00:01.50,Cap,,0,0,0,,Ship"}));
}

TEST(CaptionDocument, UppercaseFollowsUnicode) {
  CaptionOptions o = style("rise_in");
  o.text_transform = "uppercase";
  // Upper case may lengthen a word, as the sharp s becomes SS, and covers accented letters too.
  // The blanks around the first word are trimmed before the phrase is joined, so only one
  // separates the two words.
  EXPECT_EQ(build_ass({{" straße ", 0.0, 1.0, 0}, {"élan", 1.0, 2.0, 0}}, o, no_font),
            kHd + events({"0,0:00:00.00,0:00:02.00,Cap,,0,0,0,,{\\fad(300,0)}STRASSE ÉLAN"}));
  o.text_transform = "none";
  EXPECT_EQ(build_ass({{"élan", 0.0, 1.0, 0}}, o, no_font),
            kHd + events({"0,0:00:00.00,0:00:01.00,Cap,,0,0,0,,{\\fad(300,0)}élan"}));
}

TEST(CaptionDocument, NarrationMarkupIsDrawnAsText) {
  // The word joiner, an invisible character of no width, goes after a backslash so that the letter
  // behind it no longer completes a sequence such as \N or \h. Braces get a backslash of their own
  // instead.
  const std::string wj = "\u2060";
  EXPECT_EQ(_ass_text("{\\b1}x"), "\\{\\" + wj + "b1\\}x");
  EXPECT_EQ(_ass_text("C:\\new\\N\\h"), "C:\\" + wj + "new\\" + wj + "N\\" + wj + "h");
  EXPECT_EQ(_ass_text("\\{"), "\\" + wj + "\\{");
  EXPECT_EQ(_ass_text("plain, 100%: \"quoted\" 'word'"), "plain, 100%: \"quoted\" 'word'");
  // Escaping has to happen letter by letter, after the word is split for its colours. Were it done
  // first, a colour tag would land between a backslash and the brace it escapes.
  EXPECT_EQ(_gradient_word("{\\", "#000000", "#ffffff"), "{\\c&H00000000}\\{{\\c&H00FFFFFF}\\" + wj);

  // Whatever the style, no narration text opens a tag block or breaks a line.
  const std::vector<Word> words{{"{\\b1}bold", 1.0, 1.4, 0}, {"a\\Nb", 1.5, 1.9, 0}};
  // Goes through the golden table only for its pairs of style and position source; the lines
  // stored there belong to other words.
  for (const auto& golden : goldens()) {
    const std::string doc = build_ass(words, style(golden.style), golden.positioned ? fixed_places : no_font);
    // Cuts off the header by length, which works because default options always produce kHd here.
    const std::string events_text = doc.substr(kHd.size());
    EXPECT_EQ(events_text.find("{\\b1}"), std::string::npos) << golden.style << "\n" << events_text;
    EXPECT_EQ(events_text.find("\\N"), std::string::npos) << golden.style << "\n" << events_text;
    // The two checks above would also pass if the text were dropped, so this one makes sure the
    // first word is still drawn, in its escaped form.
    EXPECT_NE(events_text.find("\\{\\" + wj + "b1\\}bold"), std::string::npos) << golden.style << "\n" << events_text;
  }
}

TEST(CaptionDocument, Timestamps) {
  // Rounding happens before the split into fields, so 59.996 carries into the minute and 3599.999
  // into the hour rather than showing 60 seconds. A negative time becomes zero. 0.125 lies exactly
  // halfway and goes to the even .12, while 0.135 goes up to .14. Hours are not padded and may
  // take two digits.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0:00:00.00"},      {-5.0, "0:00:00.00"},   {59.996, "0:01:00.00"}, {3599.999, "1:00:00.00"},
      {3661.5, "1:01:01.50"},   {0.125, "0:00:00.12"},  {0.135, "0:00:00.14"},  {36000.0, "10:00:00.00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(_ts(seconds), text) << seconds;
}

TEST(CaptionDocument, Colours) {
  // The document stores blue, green, red behind a leading alpha byte, so the pairs of 22d3ee come
  // out reversed as EED322.
  EXPECT_EQ(_hex_to_ass_colour("#22d3ee"), "&H00EED322");
  EXPECT_EQ(_hex_to_ass_colour("abcdef"), "&H00EFCDAB");
  // The first letter takes the start colour and the last one the end colour; the middle of three
  // lies halfway, 127.5, written as 80 hex. A single letter keeps the start colour.
  EXPECT_EQ(_gradient_word("abc", "#000000", "#ffffff"), "{\\c&H00000000}a{\\c&H00808080}b{\\c&H00FFFFFF}c");
  EXPECT_EQ(_gradient_word("a", "#102030", "#ffffff"), "{\\c&H00302010}a");
  // An accented letter is two bytes in UTF-8 but must count as one step and never be cut, so "a"
  // is the second and last letter here.
  EXPECT_EQ(_gradient_word("éa", "#000000", "#0000ff"), "{\\c&H00000000}é{\\c&H00FF0000}a");
}

TEST(CaptionDocument, UnusableSettingsAreValueErrors) {
  struct Case {
    const char* name;
    CaptionOptions options;
    std::string message;
  };
  // Applies one change to fresh default options, so each case differs from a valid set only in the
  // setting it names.
  auto with = [](auto set) {
    CaptionOptions o;
    set(o);
    return o;
  };
  // A colour is checked before it is written because it lands inside a tag block: "#fff}{\p1"
  // would close the block and open another. Eight digits are refused as well, as the alpha byte is
  // fixed. The gradient end case sets a valid start colour too, or the rule that both are needed
  // would report first.
  const Case cases[] = {
      {"gradient start only", with([](auto& o) { o.gradient_start_colour = "#000000"; }),
       "caption gradient needs both endpoint colors, or neither -- got only one of "
       "gradient_start_color_hex/gradient_end_color_hex"},
      {"gradient end only", with([](auto& o) { o.gradient_end_colour = "#000000"; }),
       "caption gradient needs both endpoint colors, or neither -- got only one of "
       "gradient_start_color_hex/gradient_end_color_hex"},
      {"accent name", with([](auto& o) { o.accent_colour = "red"; }),
       "caption_accent must be a #RRGGBB colour -- got 'red'"},
      {"override tags in a border", with([](auto& o) { o.border_colour = "#fff}{\\p1"; }),
       "caption_border_color must be a #RRGGBB colour -- got '#fff}{\\p1'"},
      {"eight digits", with([](auto& o) { o.base_colour = "#11223344"; }),
       "caption_base_color must be a #RRGGBB colour -- got '#11223344'"},
      {"box", with([](auto& o) { o.highlight_box_colour = "#12345g"; }),
       "caption_highlight_box_color must be a #RRGGBB colour -- got '#12345g'"},
      {"gradient end", with([](auto& o) { o.gradient_start_colour = "#000000"; o.gradient_end_colour = "white"; }),
       "caption_gradient_end_color must be a #RRGGBB colour -- got 'white'"},
      {"resolution", with([](auto& o) { o.resolution = "1920"; }),
       "caption resolution must be WIDTHxHEIGHT -- got '1920'"},
  };
  for (const auto& c : cases) {
    try {
      build_ass(kWords, c.options, no_font);
      // Reports and goes on, so one setting that slips through does not hide the cases after it.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const CaptionValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace marketing::captions
