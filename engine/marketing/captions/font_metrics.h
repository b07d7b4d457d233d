#pragma once
// Where each caption word sits in the frame: the font that fontconfig picks
// for the style's font name, its FreeType metrics, and a per-font correction
// measured once by letting libass (through ffmpeg) draw a known line.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "marketing/captions/caption_document.h"

namespace marketing::captions {

// The outside programs the measurements run; names without "/" are looked up
// on PATH, and "ffmpeg" is the configured one (base::media_tool_program).
struct FontTools {
  std::string fc_match = "fc-match";
  std::string ffmpeg = "ffmpeg";
};

// Font lookups, opened fonts and correction factors, remembered for the life
// of the object (8 font files, 32 fonts, 16 factors, least recently used
// dropped first). Safe to share between threads.
class FontMetrics {
 public:
  explicit FontMetrics(FontTools tools = {});
  ~FontMetrics();
  FontMetrics(const FontMetrics&) = delete;
  FontMetrics& operator=(const FontMetrics&) = delete;

  // The file fontconfig picks for `font_name` (bold asks for ":bold"); nullopt
  // when it names none or cannot be run within 5 s.
  std::optional<std::string> resolve_font_file(const std::string& font_name, bool bold);
  // Whether the font opens at `size` pixels.
  bool load_font(const std::string& font_name, int size, bool bold);
  // libass's drawn width over FreeType's predicted width for a sample line;
  // 1.0 when either cannot be had.
  double libass_glyph_scale(const std::string& font_name, int size, bool bold);
  // The width of `text` as libass draws it (ffmpeg's "ass" filter, 15 s
  // limit): first to last lit column. nullopt when nothing can be measured.
  std::optional<double> measure_libass_rendered_width(const std::string& font_name, int size, bool bold,
                                                      const std::string& text);
  // Word centres, edges and widths of the line of `tokens`; nullopt when the
  // font cannot be found and opened.
  std::optional<OverlayPositions> word_overlay_positions(const std::vector<std::string>& tokens,
                                                         const LineGeometry& geometry);

 private:
  struct State;
  FontTools tools_;
  std::unique_ptr<State> state_;
};

// The process's one set of memos, used by build_ass.
FontMetrics& process_font_metrics();

std::optional<std::string> _resolve_font_file(const std::string& font_name, bool bold);
bool _load_font(const std::string& font_name, int size, bool bold);
double _libass_glyph_scale(const std::string& font_name, int size, bool bold);
std::optional<double> _measure_libass_rendered_width(const std::string& font_name, int size, bool bold,
                                                     const std::string& text);
std::optional<OverlayPositions> _word_overlay_positions(const std::vector<std::string>& tokens,
                                                        const LineGeometry& geometry);

// Line geometry from measured parts: the line height, the vertical centre of
// a line of that height, and word centres of a line centred on the frame.
double _line_height(double ascent, double descent, double scale);
double _line_vertical_center(const Position& position, int alignment, int margin, int frame_height,
                             double line_height);
std::vector<double> _word_x_centers(const std::vector<double>& widths, double blank_width, int frame_width);

// The "ass" filter argument that draws `file_name`, a plain name in ffmpeg's
// working folder, escaped for the option value and for the filter graph.
std::string _ass_filter(const std::string& file_name);

}  // namespace marketing::captions
