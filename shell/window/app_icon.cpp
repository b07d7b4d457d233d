/*
 * Computes the icon's pixels in code once, then serves them as raw bytes or as a pixbuf. The
 * window icon is built from those shared static bytes, while the tray writer saves whatever pixbuf
 * it is given. The tray folder is returned whether or not the save succeeds.
 */
#include "window/app_icon.h"

#include <glib.h>

#include <array>
#include <algorithm>
#include <cmath>

#include "window/app_context.h"

namespace shell {

namespace {

constexpr int SIZE = 32;

// A dark rounded square carrying a clapperboard outline in the accent colour.
std::array<unsigned char, SIZE * SIZE * 4> draw_icon() {
  std::array<unsigned char, SIZE * SIZE * 4> px{};
  auto inside_rounded = [](int x, int y) {
    const double r = 7;
    // Clamping the pixel centre to 7..25 leaves a distance only in the corners: (0,0) is 9.2 from
    // (7,7) and falls outside, (2,2) is 6.4 away and stays in.
    double cx = std::clamp(x + 0.5, r, SIZE - r), cy = std::clamp(y + 0.5, r, SIZE - r);
    return std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= r;
  };
  auto stroke = [](int x, int y) {
    bool body = (x >= 7 && x <= 24 && (y == 13 || y == 14 || y == 24 || y == 25) ) ||
                ((x == 7 || x == 8 || x == 23 || x == 24) && y >= 13 && y <= 25);
    bool bar = (y == 8 || y == 9) && x >= 9 && x <= 24;
    // Integer division slants the stripes: the left one is at x = 12, 11, 11, 10 for y = 9 to 12.
    bool stripes = y > 8 && y < 13 && ((x - (12 - (y - 8) / 2)) == 0 || (x - (18 - (y - 8) / 2)) == 0);
    return body || bar || stripes;
  };
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) {
      unsigned char* p = &px[(y * SIZE + x) * 4];
      // Skipped pixels keep their zero alpha, so the corners are transparent.
      if (!inside_rounded(x, y)) continue;
      if (stroke(x, y)) {
        p[0] = 0x06, p[1] = 0xb6, p[2] = 0xd4;
      } else {
        p[0] = 0x0a, p[1] = 0x0a, p[2] = 0x0b;
      }
      p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace

const unsigned char* default_icon_rgba() {
  static const auto pixels = draw_icon();
  return pixels.data();
}

GdkPixbuf* default_window_icon() {
  GdkPixbuf* wrapped = gdk_pixbuf_new_from_data(default_icon_rgba(), GDK_COLORSPACE_RGB, TRUE, 8, SIZE, SIZE,
                                                SIZE * 4, nullptr, nullptr);
  if (!wrapped) return nullptr;
  // The wrapper only borrows the static pixels; the copy owns its own.
  GdkPixbuf* copy = gdk_pixbuf_copy(wrapped);
  g_object_unref(wrapped);
  return copy;
}

std::filesystem::path write_tray_icon(GdkPixbuf* icon) {
  std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / APPLICATION_ID / "icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  gdk_pixbuf_save(icon, (dir / "quorvane.png").c_str(), "png", nullptr, nullptr);
  return dir;
}

}  // namespace shell
