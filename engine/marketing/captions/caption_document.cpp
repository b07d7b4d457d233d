/*
 * Turns timed words into the text of one ASS subtitle document. build_ass checks the settings,
 * sorts the words by start, has _group_words cut them into phrases, and writes Dialogue events for
 * each phrase according to the chosen style. Styles that place words one by one ask a
 * PositionsSource for pixel positions and draw inline tags instead when it gives none. Styles
 * reckon in plain seconds; Document::add alone snaps times to frames. Narration text must pass
 * through _ass_text before it reaches an event, while widths are measured on the unescaped tokens.
 */
#include "marketing/captions/caption_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/numbers.h"
#include "domain/timeline/frames.h"
#include "marketing/captions/font_metrics.h"
#include "marketing/captions/unicode_words.h"
#include "server/models/render_profiles.h"

namespace marketing::captions {
namespace {

// A number with one decimal, or none, an exact half going to the even digit.
std::string fixed(double value, int digits) {
  // The value is rounded before printing, so snprintf has no rounding of its own left to decide.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, base::round_half_even(value, digits));
  return buf;
}
std::string f1(double value) { return fixed(value, 1); }
std::string f0(double value) { return fixed(value, 0); }

// Halves go to the even neighbour here too: 2.5 becomes 2 and 3.5 becomes 4.
long long round_int(double value) { return static_cast<long long>(base::round_half_even(value, 0)); }

// The shortest decimal text that reads back to `value` ("2", "1.5").
std::string shortest(double value) {
  char buf[64];
  // The fixed format keeps an exponent such as "1e-05" out of the document.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return fixed(value, 6);
  return std::string(buf, end);
}

// The cast matters for non-ASCII bytes: where char is signed they are negative, and isxdigit is
// undefined for those.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The six hex digits of "#RRGGBB" or "RRGGBB"; CaptionValueError otherwise.
std::string hex_digits(const std::string& colour, const std::string& setting) {
  std::string digits = colour;
  // Only one "#" is dropped, so "##112233" still has seven characters and is refused.
  if (!digits.empty() && digits.front() == '#') digits.erase(0, 1);
  if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), is_hex)) {
    throw CaptionValueError(setting + " must be a #RRGGBB colour -- got '" + colour + "'");
  }
  return digits;
}

// Splits at the first "x" and needs a whole positive number on both sides: "1080x1920" gives
// {1080, 1920}, while "1920x", "0x1080" and "1920x1080x2" throw.
std::pair<int, int> parse_resolution(const std::string& resolution) {
  const auto x = resolution.find('x');
  auto number = [&](std::string_view part) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars stops quietly at the first foreign character, so "1080p" would read as 1080
    // without the test of `end`. A number too large for int sets `ec`.
    if (ec != std::errc{} || end != part.data() + part.size() || v <= 0) return std::nullopt;
    return v;
  };
  if (x != std::string::npos) {
    const std::string_view text(resolution);
    auto w = number(text.substr(0, x));
    auto h = number(text.substr(x + 1));
    if (w && h) return {*w, *h};
  }
  throw CaptionValueError("caption resolution must be WIDTHxHEIGHT -- got '" + resolution + "'");
}

// Joins the first `count` parts with single spaces; a count beyond the list is capped. The
// typewriter style uses it to show a growing line.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}
std::string join(const std::vector<std::string>& parts) { return join(parts, parts.size()); }

// The tokens with token `index` replaced by `replacement`.
std::string join_replacing(std::vector<std::string> tokens, std::size_t index, std::string replacement) {
  // `index` must lie inside the list. The list is taken by value, so the caller's tokens stay as
  // they were for the next word.
  tokens[index] = std::move(replacement);
  return join(tokens);
}

struct Span {
  double start;
  double end;
};

// Styles that light a whole phrase read a missing end as 0; styles that
// light one word at a time give it 0.3 s. Either way a word lasts at least
// 0.2 s when its end is not after its start.
Span phrase_style_times(const Word& w) {
  // A missing end becomes 0, which is not after a start of 0 or later, so a word at 3.0 s without
  // an end runs to 3.2 s.
  double end = w.end.value_or(0.0);
  if (!(end > w.start)) end = w.start + 0.2;
  return {w.start, end};
}
Span word_style_times(const Word& w) {
  // A word at 3.0 s runs to 3.3 s without an end, and to 3.2 s with an end of 2.5 s.
  double end = w.end.value_or(w.start + 0.3);
  if (!(end > w.start)) end = w.start + 0.2;
  return {w.start, end};
}

// `seconds` as the burn shows it: on the frame nearest it, as the join lays
// the scenes, written as the centisecond at or before that frame's time. A
// frame's time rounded to the nearest centisecond (frame 32, 1.0667 s, as
// 1.07) lies after the frame's own timestamp and showed a frame late.
double on_shown_frame(double seconds) {
  const long frame = domain::timeline::nearest_frame(seconds);
  // Frame 32 gives 106.67 centiseconds, floored to 1.06 s. The added 1e-6 keeps a frame that falls
  // on a whole centisecond from dropping to the one before through floating-point error.
  return std::floor(static_cast<double>(frame) * 100.0 / server::models::RENDER_FPS + 1e-6) / 100.0;
}

// Collects Dialogue lines in the order they are added. The text is written as given, so callers
// escape narration and build tags beforehand.
class Document {
 public:
  void add(int layer, double start, double end, const std::string& text) {
    // Start and end snap the same way, so an event that ends at the very second another starts
    // meets it on the same frame, with no gap or overlap. "Cap" must match the style name in the
    // header.
    events_.push_back("Dialogue: " + std::to_string(layer) + "," + _ts(on_shown_frame(start)) + "," +
                      _ts(on_shown_frame(end)) + ",Cap,,0,0,0,," + text);
  }
  // The header already ends with a newline, so the events follow directly; without events the
  // header alone is returned.
  std::string text(const std::string& header) const {
    std::string out = header;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (i) out += '\n';
      out += events_[i];
    }
    if (!events_.empty()) out += '\n';
    return out;
  }

 private:
  std::vector<std::string> events_;
};

// The Style line in build_ass gives its values in exactly this order; a field moved here must move
// there too.
const char* const kStyleFormat =
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding";

}  // namespace

std::string _ass_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is sound for UTF-8, since "{", "}" and "\" never occur inside a multi-byte
  // character.
  for (char c : text) {
    // The backslash added here gets no joiner, because the check below looks only at the source
    // character; a joiner would part it from its brace and undo the escape.
    if (c == '{' || c == '}') out += '\\';
    out += c;
    // libass reads a backslash with the next letter as a break or a hard
    // space; the invisible joiner parts them so both stay text.
    if (c == '\\') out += "\u2060";
  }
  return out;
}

std::string _hex_to_ass_colour(const std::string& colour, const std::string& setting) {
  const std::string d = hex_digits(colour, setting);
  // ASS puts blue first and an alpha byte in front, where 00 is opaque: "#22d3ee" becomes
  // "&H00EED322".
  std::string out = "&H00" + d.substr(4, 2) + d.substr(2, 2) + d.substr(0, 2);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string _gradient_word(const std::string& word, const std::string& start_colour, const std::string& end_colour) {
  const std::string a = hex_digits(start_colour, "caption_gradient_start_color");
  const std::string b = hex_digits(end_colour, "caption_gradient_end_color");
  // stoi cannot fail here, since hex_digits has already let through only six hex digits.
  auto channel = [](const std::string& d, int i) { return std::stoi(d.substr(2 * i, 2), nullptr, 16); };
  const auto letters = text::code_points(word);
  const std::size_t n = letters.size();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // The first letter gets the start colour and the last the end colour. A one-letter word takes
    // the start colour, which also avoids dividing by zero.
    const double t = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
    // Exactly enough for "#rrggbb" and the closing zero.
    char hex[8];
    int rgb[3];
    for (int c = 0; c < 3; ++c) {
      const int from = channel(a, c), to = channel(b, c);
      // A channel going from 0 to 255 over three letters passes 127.5 in the middle, which rounds
      // to 128.
      rgb[c] = static_cast<int>(round_int(from + (to - from) * t));
    }
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    // Each letter is escaped on its own after its colour tag, so callers pass the raw word; an
    // escaped one would be escaped twice.
    out += "{\\c" + _hex_to_ass_colour(hex) + "}" + _ass_text(letters[i]);
  }
  return out;
}

std::string _ts(double seconds) {
  const double t = std::max(0.0, seconds);
  const double whole = std::floor(t);
  long long cs = round_int((t - whole) * 100.0);
  auto total = static_cast<long long>(whole);
  // Rounding can fill the whole second: 59.996 gives 100 centiseconds, carried over so that the
  // text is "0:01:00.00" and not "0:00:59.100".
  if (cs >= 100) {
    cs -= 100;
    total += 1;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", total / 3600, (total % 3600) / 60, total % 60, cs);
  return buf;
}

// Alignments 8, 5 and 2 are top, middle and bottom centre in ASS, and the margin counts from the
// edge the line is anchored to. In a frame 1080 tall, 0.25 gives {8, 270}, 0.75 gives {2, 270} and
// "bottom" gives {2, 237}. _line_vertical_center relies on the same split at 0.5.
std::pair<int, int> _position_params(const Position& position, int height) {
  if (const auto* p = std::get_if<double>(&position)) {
    if (*p < 0.5) return {8, static_cast<int>(*p * height)};
    return {2, static_cast<int>((1.0 - *p) * height)};
  }
  const auto& name = std::get<std::string>(position);
  if (name == "top") return {8, static_cast<int>(height * 0.08)};
  if (name == "center") return {5, 0};
  return {2, static_cast<int>(height * 0.22)};
}

std::vector<std::vector<Word>> _group_words(const std::vector<Word>& words, int max_per_line) {
  std::vector<std::vector<Word>> phrases;
  std::vector<Word> current;
  auto close = [&] {
    // An empty phrase is never stored, so build_ass may use front() and back() of a phrase
    // unchecked. The clear() puts the moved-from vector back into a known empty state.
    if (!current.empty()) phrases.push_back(std::move(current));
    current.clear();
  };
  for (const auto& w : words) {
    const std::string trimmed = text::trim(w.word);
    if (trimmed.empty()) continue;
    // The limit is tested before the word is added, and only on a phrase that has words, so a
    // limit of 0 or less still gives phrases of one word.
    if (!current.empty() &&
        (static_cast<int>(current.size()) >= max_per_line || w.seg != current.back().seg)) {
      close();
    }
    // The word is kept as it came, with its blanks; the trimmed copy only serves the tests, and
    // build_ass trims again.
    current.push_back(w);
    const char last = trimmed.back();
    if (last == '.' || last == '!' || last == '?') close();
  }
  close();
  return phrases;
}

std::string build_ass(const std::vector<Word>& words, const CaptionOptions& options) {
  return build_ass(words, options, [](const std::vector<std::string>& tokens, const LineGeometry& geometry) {
    return _word_overlay_positions(tokens, geometry);
  });
}

// All settings are checked before the first word is looked at, so an unusable one throws even for
// an empty word list.
std::string build_ass(const std::vector<Word>& words, const CaptionOptions& o, const PositionsSource& positions) {
  if (o.gradient_start_colour.has_value() != o.gradient_end_colour.has_value()) {
    throw CaptionValueError(
        "caption gradient needs both endpoint colors, or neither -- got only one of "
        "gradient_start_color_hex/gradient_end_color_hex");
  }
  const auto [w, h] = parse_resolution(o.resolution);
  const std::string accent = _hex_to_ass_colour(o.accent_colour, "caption_accent");
  const std::string base = o.base_colour ? _hex_to_ass_colour(*o.base_colour, "caption_base_color") : "&H00FFFFFF";
  // Stays empty when neither setting is given, and the outline of the Cap style then applies
  // unchanged.
  std::string border_tag;
  if (o.border_colour) border_tag = "\\3c" + _hex_to_ass_colour(*o.border_colour, "caption_border_color");
  if (o.outline_width) border_tag += "\\bord" + std::to_string(*o.outline_width);
  std::optional<std::string> box;
  if (o.highlight_box_colour) box = _hex_to_ass_colour(*o.highlight_box_colour, "caption_highlight_box_color");
  const bool gradient = o.gradient_start_colour.has_value();
  if (gradient) {
    // Called only for the exception: a bad gradient colour is refused even when the chosen style
    // never draws the gradient.
    hex_digits(*o.gradient_start_colour, "caption_gradient_start_color");
    hex_digits(*o.gradient_end_colour, "caption_gradient_end_color");
  }
  // Without a weight the text is bold; otherwise 600 and above is. The same flag goes to the
  // measurement, so widths belong to the weight drawn.
  const bool bold = !o.font_weight || *o.font_weight >= 600;
  const std::string spacing = o.letter_spacing ? shortest(*o.letter_spacing) : "0";
  const auto [alignment, margin] = _position_params(o.position, h);
  // Sizes are given for a frame 1920 wide and follow the width: at 1080x1920 the scale is 0.5625,
  // a font size of 54 becomes 30 and the side margins 45. A square frame takes six words a line,
  // like a landscape one.
  const double scale = w / 1920.0;
  const int side = static_cast<int>(80 * scale);
  const int font_size = static_cast<int>(o.font_size * scale);
  const int max_words = o.max_words_per_line.value_or(h > w ? 4 : 6);

  // PlayRes equals the frame, so every position and size below is in output pixels. WrapStyle 2
  // turns automatic wrapping off, which keeps a phrase on the single line the measured positions
  // assume.
  const std::string header =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(w) + "\nPlayResY: " + std::to_string(h) +
      "\nWrapStyle: 2\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n" + kStyleFormat + "\nStyle: Cap," +
      o.font_name + "," + std::to_string(font_size) + "," + base + ",&H00FFFFFF,&H00000000,&H64000000," +
      (bold ? "-1" : "0") + ",0,0,0,100,100," + spacing + ",0,1,3,4," + std::to_string(alignment) + "," +
      std::to_string(side) + "," + std::to_string(side) + "," + std::to_string(margin) +
      ",1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

  // A source that cannot place every token counts as no font.
  auto measure = [&](const std::vector<std::string>& tokens) {
    auto pos = positions(tokens, LineGeometry{o.font_name, font_size, w, h, alignment, margin, bold, o.position});
    // This size check is what lets the styles index x_centres and widths by token without further
    // tests.
    if (pos && (pos->x_centres.size() != tokens.size() || pos->widths.size() != tokens.size())) pos.reset();
    return pos;
  };
  auto in_window = [&](double t) {
    // No list lets every moment through, but a list that is present and empty lets none through,
    // so no caption is drawn.
    if (!o.voice_windows) return true;
    return std::any_of(o.voice_windows->begin(), o.voice_windows->end(),
                       [t](const auto& win) { return win.first <= t && t <= win.second; });
  };
  const bool pop_up = o.pop_direction == "up";

  // Phrases are cut from neighbouring words and take their start from the first one, so the order
  // must be by time. The stable sort keeps words with equal starts in the order given.
  std::vector<Word> sorted = words;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Word& a, const Word& b) { return a.start < b.start; });

  Document doc;
  for (const auto& phrase : _group_words(sorted, max_words)) {
    std::vector<std::string> tokens;
    for (const auto& word : phrase) {
      std::string token = text::trim(word.word);
      // The case changes before measuring, since capitals have other widths. Any value except
      // "uppercase" leaves the word as it is.
      tokens.push_back(o.text_transform == "uppercase" ? text::upper(token) : token);
    }
    // Words are measured as written and drawn escaped.
    std::vector<std::string> shown;
    for (const auto& token : tokens) shown.push_back(_ass_text(token));
    const std::size_t n = phrase.size();

    if (o.style == "word_pop" || o.style == "stationary") {
      const bool animated = o.style == "word_pop";
      const auto pos = measure(tokens);
      for (std::size_t i = 0; i < n; ++i) {
        const auto [st, en] = word_style_times(phrase[i]);
        // A word counts as spoken where its midpoint lies. One outside the windows draws nothing
        // at all, not even its neighbours during its time.
        if (!in_window((st + en) / 2)) continue;
        const std::string emphasised =
            gradient ? _gradient_word(tokens[i], *o.gradient_start_colour, *o.gradient_end_colour) : shown[i];
        // Gradient letters carry their own colour tags, so the accent is left out.
        const std::string colour_tag = gradient ? "" : "\\c" + accent;
        // The two parts take at most 45% and 55% of the word, so the motion always ends within it:
        // 100 ms splits into 45 and 55, while 400 ms hits the caps of 90 and 110 and rests from
        // 200 ms on.
        const double d = std::max(1.0, (en - st) * 1000.0);
        const double pop = std::min(90.0, 0.45 * d);
        const double settle = std::min(110.0, 0.55 * d);
        const std::string motion = "\\t(0," + f0(pop) + ",0.5,\\fscy145)\\t(" + f0(pop) + "," + f0(pop + settle) +
                                   ",0.5,\\fscy130)";
        if (!pos) {
          const std::string tagged =
              animated ? "{\\fscx100\\fscy100" + colour_tag + border_tag + motion + "}" + emphasised + "{\\r}"
                       : "{" + colour_tag + border_tag + "}" + emphasised + "{\\r}";
          doc.add(0, st, en, join_replacing(shown, i, tagged));
          continue;
        }
        // The spoken word is made transparent but stays in the line and keeps its width, so its
        // neighbours hold their places while layer 1 draws it in the gap.
        doc.add(0, st, en, join_replacing(shown, i, "{\\alpha&HFF&}" + shown[i] + "{\\alpha&H00&}"));
        const double x = pos->x_centres[i];
        if (box) {
          // With a font size of 54 and a word 100 wide, the padding is 8.1 and the box 116.2 by
          // 81. It lies on layer 0, under the emphasised word on layer 1.
          const double pad = 0.15 * font_size;
          const double bw = pos->widths[i] + 2 * pad;
          const double bh = 1.2 * font_size + 2 * pad;
          const double left = x - bw / 2;
          const double top = pos->bottom_y - bh;
          doc.add(0, st, en,
                  "{\\an7\\pos(" + f1(left) + "," + f1(top) + ")\\bord0\\shad0\\1c" + *box + "\\p1}m 0 0 l " +
                      f1(bw) + " 0 l " + f1(bw) + " " + f1(bh) + " l 0 " + f1(bh) + "{\\p0}");
        }
        if (animated) {
          // The anchor decides which edge stays put while the height grows: the bottom edge for
          // "up", the top edge for any other direction.
          const std::string anchor = pop_up ? "\\an2" : "\\an8";
          const double y = pop_up ? pos->bottom_y : pos->top_y;
          const std::string at = f1(x) + "," + f1(y);
          doc.add(1, st, en,
                  "{" + anchor + "\\pos(" + at + ")\\org(" + at + ")\\fscx100\\fscy100" + colour_tag + border_tag +
                      motion + "}" + emphasised + "{\\r}");
        } else {
          doc.add(1, st, en,
                  "{\\an2\\pos(" + f1(x) + "," + f1(pos->bottom_y) + ")" + colour_tag + border_tag + "}" +
                      emphasised + "{\\r}");
        }
      }
      continue;
    }

    if (o.style == "karaoke" || o.style == "rise_in" || o.style == "typewriter") {
      std::vector<Span> spans;
      for (const auto& word : phrase) spans.push_back(phrase_style_times(word));
      const double ps = spans.front().start;
      const double pe = spans.back().end;
      // Karaoke and rise_in draw a phrase as a whole, so one word outside the windows drops all of
      // it; typewriter tests each step by itself.
      const bool all_inside =
          std::all_of(spans.begin(), spans.end(), [&](const Span& s) { return in_window((s.start + s.end) / 2); });

      if (o.style == "karaoke") {
        if (!all_inside) continue;
        const auto pos = measure(tokens);
        if (pos) {
          std::vector<std::string> fading;
          for (std::size_t i = 0; i < n; ++i) {
            // "\t" counts milliseconds from the start of its event, here the phrase. A word 0.5 s
            // in gives "\t(500,501)": its waiting copy vanishes just as the layer 1 copy begins.
            const long long r = round_int((spans[i].start - ps) * 1000.0);
            fading.push_back("{\\alpha&H00&\\t(" + std::to_string(r) + "," + std::to_string(r + 1) +
                             ",\\alpha&HFF&)}" + shown[i]);
          }
          doc.add(0, ps, pe, join(fading));
          const std::string anchor = pop_up ? "\\an2" : "\\an8";
          const double y = pop_up ? pos->bottom_y : pos->top_y;
          for (std::size_t i = 0; i < n; ++i) {
            const double length = spans[i].end - spans[i].start;
            const long long dur = round_int(length * 1000.0);
            const std::string b = f0(std::min(60.0, 0.4 * static_cast<double>(dur)));
            // "\kf" counts centiseconds and sweeps from the secondary colour, white, to the
            // accent. The minimum of 1 keeps a very short word from a zero-length sweep.
            const long long cs = std::max(1LL, round_int(length * 100.0));
            // Each word's event lasts to the end of the phrase, so words already spoken stay
            // visible.
            doc.add(1, spans[i].start, pe,
                    "{" + anchor + "\\pos(" + f1(pos->x_centres[i]) + "," + f1(y) + ")\\1c" + accent +
                        "\\2c&H00FFFFFF&" + border_tag + "\\t(0," + b + ",0.4,\\fscy116)\\t(" + b + "," +
                        std::to_string(dur) + ",0.5,\\fscy100)\\kf" + std::to_string(cs) + "}" + shown[i]);
          }
        } else {
          std::string line = "{\\1c" + accent + "\\2c&H00FFFFFF&" + border_tag + "}";
          for (std::size_t i = 0; i < n; ++i) {
            const long long a = round_int((spans[i].start - ps) * 1000.0);
            const long long e = round_int((spans[i].end - ps) * 1000.0);
            // All words share one event here, so the times are offsets in the phrase: a word from
            // 500 to 600 ms peaks at 540.
            const std::string peak = f0(static_cast<double>(a) + std::min(60.0, 0.4 * static_cast<double>(e - a)));
            const long long cs = std::max(1LL, round_int((spans[i].end - spans[i].start) * 100.0));
            line += "{\\t(" + std::to_string(a) + "," + peak + ",0.4,\\fscy116)\\t(" + peak + "," +
                    std::to_string(e) + ",0.5,\\fscy100)\\kf" + std::to_string(cs) + "}" + shown[i];
            if (i + 1 < n) {
              // "\kf" times run one after another, so a pause needs its own on the blank, or later
              // words would light too early: an end at 1.2 s and a start at 1.5 s give 30.
              // Overlapping words give 0 and a plain blank.
              const long long g = std::max(0LL, round_int((spans[i + 1].start - spans[i].end) * 100.0));
              line += g > 0 ? "{\\kf" + std::to_string(g) + "} " : " ";
            }
          }
          doc.add(0, ps, pe, line);
        }
      } else if (o.style == "rise_in") {
        if (!all_inside) continue;
        // The fade takes 30% of the phrase up to 300 ms, so half a second fades in over 150 ms;
        // there is no fade at the end.
        doc.add(0, ps, pe, "{\\fad(" + f0(std::min(300.0, 0.3 * (pe - ps) * 1000.0)) + ",0)}" + join(shown));
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          const double st = spans[i].start;
          // Each step lasts until the next word starts, so the line does not blink in pauses; a
          // word's own end counts only for the last one.
          const double en = i + 1 < n ? spans[i + 1].start : pe;
          if (!in_window((st + en) / 2)) continue;
          doc.add(0, st, en, join(shown, i + 1));
        }
      }
      continue;
    }

    // Any style name not matched above lands here: the spoken word goes from half transparent to
    // opaque in the accent colour, within 40% of its time and at most 150 ms. A 200 ms word takes
    // 80.
    for (std::size_t i = 0; i < n; ++i) {
      const auto [st, en] = word_style_times(phrase[i]);
      if (!in_window((st + en) / 2)) continue;
      const std::string f = f0(std::min(150.0, 0.4 * std::max(1.0, (en - st) * 1000.0)));
      doc.add(0, st, en,
              join_replacing(shown, i,
                             "{\\alpha&H80&\\c" + accent + "\\t(0," + f + ",0.3,\\alpha&H00&)}" + shown[i] + "{\\r}"));
    }
  }
  return doc.text(header);
}

}  // namespace marketing::captions
