// shell-x-cursor: prints the name of the cursor the X pointer shows now
// ("dnd-move", "dnd-none", ...; an empty line for an unnamed one). The
// toolkit shows a drag's cursor while a drag runs, named after what the
// place under the pointer would do with a drop: the window tests wait on it
// between a drag's steps.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) return 1;
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  std::printf("%s\n", cursor && cursor->name ? cursor->name : "");
  if (cursor) XFree(cursor);
  XCloseDisplay(display);
  return 0;
}
