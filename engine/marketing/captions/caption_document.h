#pragma once
// The caption document: timed words become one ASS subtitle document for
// libass in one of six styles, sized to the output frame.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"

namespace marketing::captions {

// A caption setting that cannot be used (a colour that is not "#RRGGBB", a
// gradient with one end, a resolution that is not "WxH").
Q_ERROR(CaptionValueError, base::Error);

// One timed word; times in seconds from the start of the video. `seg` is the
// narration (or recognition) segment it came from.
struct Word {
  std::string word;
  double start = 0.0;
  std::optional<double> end;
  int seg = 0;
};

// (start, end) pairs in seconds; a moment is inside when start <= t <= end
// for some pair. No list means every moment is inside.
using VoiceWindows = std::vector<std::pair<double, double>>;

// "top", "center", "bottom" (any other text counts as "bottom") or a
// fraction from 0.0 (top edge) to 1.0 (bottom edge).
using Position = std::variant<std::string, double>;

struct CaptionOptions {
  std::string resolution = "1920x1080";
  std::string accent_colour = "#22d3ee";
  std::optional<int> max_words_per_line;
  int font_size = 54;
  std::string font_name = "Inter";
  std::optional<VoiceWindows> voice_windows;
  std::string style = "word_pop";
  Position position = std::string("bottom");
  std::optional<std::string> base_colour;
  std::optional<std::string> border_colour;
  std::optional<int> font_weight;
  std::optional<std::string> text_transform;
  std::optional<int> outline_width;
  std::optional<double> letter_spacing;
  std::optional<std::string> highlight_box_colour;
  std::optional<std::string> gradient_start_colour;
  std::optional<std::string> gradient_end_colour;
  std::string pop_direction = "up";
};

// Where each word of a phrase line sits in the frame: x centres and widths
// per token, and the line's bottom and top edges.
struct OverlayPositions {
  std::vector<double> x_centres;
  double bottom_y = 0.0;
  double top_y = 0.0;
  std::vector<double> widths;
};

// What the positioned styles ask for each phrase; nullopt when the font
// cannot be measured (the styles then draw their inline forms).
struct LineGeometry {
  std::string font_name;
  int font_size = 0;  // already scaled to the frame
  int frame_width = 0;
  int frame_height = 0;
  int alignment = 2;
  int margin = 0;
  bool bold = true;
  Position position;
};
using PositionsSource =
    std::function<std::optional<OverlayPositions>(const std::vector<std::string>& tokens, const LineGeometry&)>;

// The whole document text, word places measured with the process's fonts.
// Throws CaptionValueError for an unusable setting.
std::string build_ass(const std::vector<Word>& words, const CaptionOptions& options = {});
// The same with word places taken from `positions`.
std::string build_ass(const std::vector<Word>& words, const CaptionOptions& options,
                      const PositionsSource& positions);

// Phrases of at most `max_per_line` words, broken where the segment changes
// and after a word ending in ".", "!" or "?"; blank words are dropped.
std::vector<std::vector<Word>> _group_words(const std::vector<Word>& words, int max_per_line);

// (alignment, vertical margin) of a position in a frame `height` tall.
std::pair<int, int> _position_params(const Position& position, int height);

// H:MM:SS.cc; negative times as 0.
std::string _ts(double seconds);

// `text` as dialogue text that libass shows as written: "{" and "}" as
// "\{" and "\}", and a word joiner (U+2060) after every backslash so that
// "\N", "\n", "\h" and "\{" in the narration stay text.
std::string _ass_text(const std::string& text);

// "#RRGGBB" (the "#" optional) as "&H00BBGGRR". Throws CaptionValueError
// naming `setting` for anything else.
std::string _hex_to_ass_colour(const std::string& colour, const std::string& setting = "colour");

// Each letter of `word` (as _ass_text shows it) preceded by its colour on a
// ramp from `start_colour` to `end_colour`; the caller closes the run with
// "{\r}".
std::string _gradient_word(const std::string& word, const std::string& start_colour,
                           const std::string& end_colour);

}  // namespace marketing::captions
