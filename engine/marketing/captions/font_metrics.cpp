/*
 * Works out where the words of a caption line land in pixels when libass draws them. FontMetrics
 * finds the font file through fc_match, opens it with FreeType and sums glyph advances, then
 * multiplies by a factor found by rendering a sample line with ffmpeg and measuring its ink.
 * Files, faces and factors, failures included, are cached in State under one mutex. The free
 * functions share one process-wide instance, and a font that cannot be opened yields no positions,
 * which makes build_ass draw its inline forms.
 */
#include "marketing/captions/font_metrics.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>

#include "base/files.h"
#include "base/media_tools.h"
#include "base/process.h"
#include "marketing/captions/unicode_words.h"
#include "domain/rendering/ffmpeg_tools.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace marketing::captions {
namespace fs = std::filesystem;
namespace {

// A small least-recently-used map.
template <typename K, typename V>
class Lru {
 public:
  explicit Lru(std::size_t capacity) : capacity_(capacity) {}
  const V* find(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Splicing moves the node to the front without invalidating iterators, so index_ needs no
    // update. The pointer returned holds until that entry is replaced or evicted.
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  const V& put(const K& key, V value) {
    // An existing entry is removed first, so a key never has two nodes in the list.
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    // The index entry goes first, because its key is read from the node about to be dropped. The
    // capacity must be at least 1, or the new entry itself would go and the returned reference
    // dangle.
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second;
  }

 private:
  std::size_t capacity_;
  std::list<std::pair<K, V>> order_;
  std::map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

// One font opened at one pixel size.
class Face {
 public:
  // Takes ownership of the FT_Face, which is why copying is deleted: two owners would release it
  // twice.
  Face(FT_Face face) : face_(face) {}
  ~Face() { FT_Done_Face(face_); }
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // FreeType gives these metrics in 1/64 pixel. The descender is negative below the baseline, so
  // its sign is turned and both heights are positive and can be added.
  double ascent() const { return static_cast<double>(face_->size->metrics.ascender) / 64.0; }
  double descent() const { return -static_cast<double>(face_->size->metrics.descender) / 64.0; }

  // Advance width of `s` in pixels: glyph advances plus the font's pair
  // kerning, no shaping.
  double advance(const std::string& s) const {
    double total = 0;
    FT_UInt previous = 0;
    const bool kerning = FT_HAS_KERNING(face_);
    for (const auto& cp : text::code_points(s)) {
      const auto c = decode(cp);
      const FT_UInt glyph = FT_Get_Char_Index(face_, c);
      // Glyph 0 means the font lacks the character, so pairs with such a glyph are not kerned.
      if (kerning && previous && glyph) {
        FT_Vector delta{};
        if (FT_Get_Kerning(face_, previous, glyph, FT_KERNING_UNFITTED, &delta) == 0) total += delta.x / 64.0;
      }
      FT_Fixed adv = 0;
      // Scaled advances come in 1/65536 pixel, unlike the 1/64 of kerning. A glyph whose advance
      // cannot be read adds nothing.
      if (FT_Get_Advance(face_, glyph, FT_LOAD_NO_HINTING, &adv) == 0) total += adv / 65536.0;
      previous = glyph;
    }
    return total;
  }

 private:
  // Expects one complete UTF-8 character of one to four bytes: E2 82 AC becomes 0x20AC. The lead
  // byte is not checked against the length.
  static FT_ULong decode(const std::string& cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(cp.data());
    if (cp.size() == 1) return p[0];
    if (cp.size() == 2) return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    if (cp.size() == 3) return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
  FT_Face face_;
};

using FontKey = std::tuple<std::string, int, bool>;

// A fresh folder under the system temp folder, removed with its content.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a modifiable
    // string and is read back afterwards.
    std::string pattern = (fs::temp_directory_path() / "q-caption-calib-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a calibration folder");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which matters inside a
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The Style line in measure_libass_rendered_width lists its values in this order.
const char* const kFontMetricsStyleFormat =
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding";
const char* const kSampleLine = "The quick brown fox jumps";


// A timeout, empty output or an exception all come back as nullopt, so callers handle a single
// kind of failure. Error output is kept apart so that a warning cannot end up in the path.
std::optional<std::string> run_fc_match(const std::string& program, const std::string& font_name, bool bold) {
  try {
    base::ProcessSpec spec;
    spec.argv = {program, "-f", "%{file}", font_name + (bold ? ":bold" : "")};
    spec.merge_stderr = false;
    auto result = base::run_process(spec, std::chrono::seconds(5));
    if (result.timed_out) return std::nullopt;
    std::string file = text::trim(result.output);
    if (file.empty()) return std::nullopt;
    return file;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The font file opened at `size` pixels; null when it cannot be.
std::shared_ptr<Face> open_face(FT_Library library, const std::optional<std::string>& file, int size) {
  if (!library || !file || size <= 0) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(library, file->c_str(), 0, &face) != 0) return nullptr;
  // The handle takes the face before the size is set, so a failure there still releases it.
  auto handle = std::make_shared<Face>(face);
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) != 0) return nullptr;
  return handle;
}

}  // namespace

// Everything below runs under `mu`: FreeType faces are not thread-safe, and
// holding the lock through a calibration makes concurrent builds wait for
// the one measurement instead of each running ffmpeg.
struct FontMetrics::State {
  std::mutex mu;
  FT_Library library = nullptr;
  Lru<std::pair<std::string, bool>, std::optional<std::string>> files{8};
  Lru<FontKey, std::shared_ptr<Face>> faces{32};
  Lru<FontKey, double> factors{16};

  // Members are destroyed only after this body, so the faces are dropped by hand first:
  // FT_Done_FreeType frees the faces of its library, and a later FT_Done_Face would touch freed
  // memory.
  ~State() {
    faces = Lru<FontKey, std::shared_ptr<Face>>{32};
    if (library) FT_Done_FreeType(library);
  }

  // A failed lookup is stored as well, so a missing font does not start the program for each
  // phrase. The reference lasts only until a later put replaces or evicts the entry.
  const std::optional<std::string>& file(const FontTools& tools, const std::string& name, bool bold) {
    const auto key = std::make_pair(name, bold);
    if (const auto* hit = files.find(key)) return *hit;
    return files.put(key, run_fc_match(tools.fc_match, name, bold));
  }

  // The size is part of the key because a FreeType face carries one current size; sharing a face
  // between sizes would change the other's widths.
  std::shared_ptr<Face> face(const FontTools& tools, const std::string& name, int size, bool bold) {
    const FontKey key{name, size, bold};
    if (const auto* hit = faces.find(key)) return *hit;
    return faces.put(key, open_face(library, file(tools, name, bold), size));
  }

  // The ratio of rendered to predicted width: 540 measured against 600 predicted gives 0.9. When
  // either cannot be had the factor is 1.0, and that is cached too, so a failing ffmpeg is not run
  // again for every phrase.
  double factor(FontMetrics& self, const FontTools& tools, const std::string& name, int size, bool bold) {
    const FontKey key{name, size, bold};
    if (const auto* hit = factors.find(key)) return *hit;
    double k = 1.0;
    if (auto f = face(tools, name, size, bold)) {
      const double predicted = f->advance(kSampleLine);
      if (predicted > 0) {
        // Runs with `mu` already held. The measurement must not take the lock itself, since a
        // std::mutex locked twice by one thread is undefined behaviour.
        const auto measured = self.measure_libass_rendered_width(name, size, bold, kSampleLine);
        if (measured && *measured > 0) k = *measured / predicted;
      }
    }
    return factors.put(key, k);
  }
};

FontMetrics::FontMetrics(FontTools tools) : tools_(std::move(tools)), state_(std::make_unique<State>()) {
  // With a null library open_face returns null for every font, so a failed start of FreeType shows
  // up as missing positions and not as an error.
  if (FT_Init_FreeType(&state_->library) != 0) state_->library = nullptr;
}

FontMetrics::~FontMetrics() = default;

std::optional<std::string> FontMetrics::resolve_font_file(const std::string& font_name, bool bold) {
  // The public methods take the lock and State's methods expect it held, so a State method must
  // not call back into one that locks.
  std::lock_guard lock(state_->mu);
  return state_->file(tools_, font_name, bold);
}

bool FontMetrics::load_font(const std::string& font_name, int size, bool bold) {
  std::lock_guard lock(state_->mu);
  return state_->face(tools_, font_name, size, bold) != nullptr;
}

double FontMetrics::libass_glyph_scale(const std::string& font_name, int size, bool bold) {
  std::lock_guard lock(state_->mu);
  return state_->factor(*this, tools_, font_name, size, bold);
}

// Draws the text white on black in one frame and returns the distance between the outermost lit
// columns. Any failure, exceptions included, gives nullopt, so trouble with the calibration does
// not stop a document from being built.
std::optional<double> FontMetrics::measure_libass_rendered_width(const std::string& font_name, int size, bool bold,
                                                                 const std::string& text) {
  try {
    ScratchDir dir;
    // Outline and shadow are 0, so only the glyphs themselves are measured, and alignment 5
    // centres them in the wide frame.
    const std::string document =
        std::string("[Script Info]\nScriptType: v4.00+\nPlayResX: 3840\nPlayResY: 200\n\n[V4+ Styles]\n") +
        kFontMetricsStyleFormat + "\nStyle: Cap," + font_name + "," + std::to_string(size) +
        ",&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000," + (bold ? "-1" : "0") +
        ",0,0,0,100,100,0,0,1,0,0,5,0,0,0,1\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:00.00,0:00:01.00,Cap,,0,0,0,," +
        text + "\n";
    base::atomic_write(dir.path() / "calib.ass", document);
    base::ProcessSpec spec;
    spec.argv = base::media_tool_argv({tools_.ffmpeg, "-y", "-f", "lavfi", "-i", "color=c=black:size=3840x200:rate=1:duration=1",
                 "-vf", _ass_filter("calib.ass"), "-frames:v", "1", "calib.png"});
    // ffmpeg runs inside the scratch folder, so the filter gets a bare file name and the folder's
    // path never needs escaping.
    spec.cwd = dir.path();
    spec.merge_stderr = false;
    const auto result = base::run_process(spec, std::chrono::seconds(15));
    const fs::path picture = dir.path() / "calib.png";
    if (result.timed_out || result.exit_code != 0 || !fs::exists(picture)) return std::nullopt;
    int width = 0, height = 0, channels = 0;
    // The last argument asks for a single grey channel, which is why the scan below reads one byte
    // per pixel.
    unsigned char* pixels = stbi_load(picture.c_str(), &width, &height, &channels, 1);
    if (!pixels) return std::nullopt;
    int first = -1, last = -1;
    for (int x = 0; x < width; ++x) {
      for (int y = 0; y < height; ++y) {
        // Faint smoothing at the glyph edges, 40 of 255 or less, does not count as ink. One lit
        // pixel settles a column, hence the break.
        if (pixels[static_cast<std::size_t>(y) * width + x] > 40) {
          if (first < 0) first = x;
          last = x;
          break;
        }
      }
    }
    stbi_image_free(pixels);
    // A picture without ink means nothing was drawn, and a width of 0 would be misleading.
    if (first < 0) return std::nullopt;
    return static_cast<double>(last - first);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<OverlayPositions> FontMetrics::word_overlay_positions(const std::vector<std::string>& tokens,
                                                                    const LineGeometry& g) {
  std::lock_guard lock(state_->mu);
  // The copied shared_ptr keeps the face alive for this call whatever the cache drops meanwhile.
  const auto face = state_->face(tools_, g.font_name, g.font_size, g.bold);
  if (!face) return std::nullopt;
  const double k = state_->factor(*this, tools_, g.font_name, g.font_size, g.bold);
  const double line_height = _line_height(face->ascent(), face->descent(), k);
  const double centre = _line_vertical_center(g.position, g.alignment, g.margin, g.frame_height, line_height);
  OverlayPositions out;
  // Words, the blank between them and the line height all take the same factor, so the line keeps
  // its proportions.
  for (const auto& token : tokens) out.widths.push_back(face->advance(token) * k);
  out.x_centres = _word_x_centers(out.widths, face->advance(" ") * k, g.frame_width);
  // y grows downwards, so the bottom edge is the larger value.
  out.bottom_y = centre + line_height / 2;
  out.top_y = centre - line_height / 2;
  return out;
}

FontMetrics& process_font_metrics() {
  // Built on the first call, with initialisation that C++ makes thread-safe; its caches then serve
  // every later document in the process.
  static FontMetrics metrics;
  return metrics;
}

std::optional<std::string> _resolve_font_file(const std::string& font_name, bool bold) {
  return process_font_metrics().resolve_font_file(font_name, bold);
}
bool _load_font(const std::string& font_name, int size, bool bold) {
  return process_font_metrics().load_font(font_name, size, bold);
}
double _libass_glyph_scale(const std::string& font_name, int size, bool bold) {
  return process_font_metrics().libass_glyph_scale(font_name, size, bold);
}
std::optional<double> _measure_libass_rendered_width(const std::string& font_name, int size, bool bold,
                                                     const std::string& text) {
  return process_font_metrics().measure_libass_rendered_width(font_name, size, bold, text);
}
std::optional<OverlayPositions> _word_overlay_positions(const std::vector<std::string>& tokens,
                                                        const LineGeometry& geometry) {
  return process_font_metrics().word_overlay_positions(tokens, geometry);
}

double _line_height(double ascent, double descent, double scale) { return (ascent + descent) * scale; }

double _line_vertical_center(const Position& position, int alignment, int margin, int frame_height,
                             double line_height) {
  if (const auto* p = std::get_if<double>(&position)) {
    const double edge = *p * frame_height;
    return *p < 0.5 ? edge + line_height / 2 : edge - line_height / 2;
  }
  if (alignment == 8) return margin + line_height / 2;
  if (alignment == 5) return frame_height / 2.0;
  return frame_height - margin - line_height / 2;
}

std::vector<double> _word_x_centers(const std::vector<double>& widths, double blank_width, int frame_width) {
  // The empty case is tested because size() - 1 would wrap round to a huge number.
  const double total = std::accumulate(widths.begin(), widths.end(), 0.0) +
                       blank_width * static_cast<double>(widths.empty() ? 0 : widths.size() - 1);
  // Widths 100 and 200 with a blank of 20 in a frame of 1920 total 320, so the line starts at 800
  // and the centres are 850 and 1020. A line wider than the frame starts at a negative x and
  // overhangs both sides equally.
  double cursor = (frame_width - total) / 2;
  std::vector<double> centres;
  for (double w : widths) {
    centres.push_back(cursor + w / 2);
    cursor += w + blank_width;
  }
  return centres;
}

std::string _ass_filter(const std::string& file_name) {
  // Inside the option value "\", "'" and ":" are special; the graph then
  // reads "\", "'", "[", "]", "," and ";" once more.
  return "ass=" + domain::rendering::filter_option_value(file_name);
}

}  // namespace marketing::captions
