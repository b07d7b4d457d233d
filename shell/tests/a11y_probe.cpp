// shell-a11y: what a person's screen reader hears of the window program, for
// the window tests to find the page's controls by their role and label and
// to read its visible text, over the session's accessibility bus.
//
//   shell-a11y tree             every node of the application "quorvane", one
//                               a line: role, name, x, y, width, height (screen
//                               pixels), value (a slider's; else empty) and
//                               text (a drop-down list's chosen entry),
//                               separated by tabs
//   shell-a11y show ROLE NAME   scrolls the first node with that role and name
//                               into view and prints "x y width height";
//                               exits 1 when there is none
#include <atspi/atspi.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Tabs and line breaks of a node's text would split its line.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

Box extents(AtspiAccessible* node) {
  Box box;
  AtspiComponent* component = atspi_accessible_get_component_iface(node);
  if (!component) return box;
  GError* error = nullptr;
  if (AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
    box = {rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
  }
  g_clear_error(&error);
  g_object_unref(component);
  return box;
}

// The current value of a node that has one (a slider), as text; else "".
std::string value_of(AtspiAccessible* node) {
  AtspiValue* value = atspi_accessible_get_value_iface(node);
  if (!value) return "";
  GError* error = nullptr;
  const double now = atspi_value_get_current_value(value, &error);
  const bool read = !error;
  g_clear_error(&error);
  g_object_unref(value);
  if (!read) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", now);
  return text;
}

std::string text_of(AtspiAccessible* node) {
  AtspiText* text = atspi_accessible_get_text_iface(node);
  if (!text) return "";
  GError* error = nullptr;
  const int length = atspi_text_get_character_count(text, &error);
  g_clear_error(&error);
  std::string out = take(atspi_text_get_text(text, 0, length, &error));
  g_clear_error(&error);
  g_object_unref(text);
  return out;
}

bool walk(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& visit, int depth = 0);

bool selected(AtspiAccessible* node) {
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  const bool on = states && atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
  if (states) g_object_unref(states);
  return on;
}

// What a drop-down list shows: the name of its selected entry; else "".
std::string chosen_of(AtspiAccessible* list) {
  std::string chosen;
  walk(list, [&](AtspiAccessible* node) {
    if (node == list || !selected(node)) return true;
    GError* error = nullptr;
    chosen = take(atspi_accessible_get_name(node, &error));
    g_clear_error(&error);
    return false;
  });
  return chosen;
}

// Calls `visit` on `node` and every node below it until it answers false.
bool walk(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& visit, int depth) {
  if (!visit(node)) return false;
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(node, &error);
  g_clear_error(&error);
  for (int i = 0; i < count && depth < 200; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    g_clear_error(&error);
    if (!child) continue;
    const bool more = walk(child, visit, depth + 1);
    g_object_unref(child);
    if (!more) return false;
  }
  return true;
}

AtspiAccessible* application(const char* name) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  AtspiAccessible* found = nullptr;
  for (int i = 0; i < count && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    if (take(atspi_accessible_get_name(app, &error)) == name) found = app;
    else g_object_unref(app);
    g_clear_error(&error);
  }
  g_object_unref(desktop);
  return found;
}

std::string role_of(AtspiAccessible* node) {
  GError* error = nullptr;
  std::string role = take(atspi_accessible_get_role_name(node, &error));
  g_clear_error(&error);
  return role;
}

std::string name_of(AtspiAccessible* node) {
  GError* error = nullptr;
  std::string name = take(atspi_accessible_get_name(node, &error));
  g_clear_error(&error);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tree = argc == 2 && std::strcmp(argv[1], "tree") == 0;
  const bool show = argc == 4 && std::strcmp(argv[1], "show") == 0;
  if (!tree && !show) {
    std::fprintf(stderr, "usage: shell-a11y tree | shell-a11y show ROLE NAME\n");
    return 2;
  }
  if (atspi_init() < 0) return 3;
  AtspiAccessible* app = application("quorvane");
  if (!app) return 1;
  int status = tree ? 0 : 1;
  walk(app, [&](AtspiAccessible* node) {
    const std::string role = role_of(node), name = name_of(node);
    if (tree) {
      const Box box = extents(node);
      std::printf("%s\t%s\t%d\t%d\t%d\t%d\t%s\t%s\n", role.c_str(), one_line(name).c_str(), box.x, box.y,
                  box.width, box.height, value_of(node).c_str(),
                  one_line(role == "combo box" ? chosen_of(node) : text_of(node)).c_str());
      return true;
    }
    if (role != argv[2] || name != argv[3]) return true;
    if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
      GError* error = nullptr;
      atspi_component_scroll_to(component, ATSPI_SCROLL_ANYWHERE, &error);
      g_clear_error(&error);
      g_object_unref(component);
    }
    const Box box = extents(node);
    std::printf("%d %d %d %d\n", box.x, box.y, box.width, box.height);
    status = 0;
    return false;
  });
  g_object_unref(app);
  std::fflush(stdout);
  return status;
}
