#pragma once
// The program's icon: a 32 x 32 RGBA image compiled in, used for the window
// and the tray.
#include <filesystem>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace shell {

// The 4,096 bytes of the icon, row by row, RGBA.
const unsigned char* default_icon_rgba();

// The icon as a new pixbuf (the caller owns it), or nullptr when it cannot be made.
GdkPixbuf* default_window_icon();

// Saves `icon` as quorvane.png into the user's cache folder of the program
// and returns that folder (the tray names icons by file in a folder).
std::filesystem::path write_tray_icon(GdkPixbuf* icon);

}  // namespace shell
