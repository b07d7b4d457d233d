/*
 * Holds the list of plug-in commands the page may call and carries out some of them. The grants
 * table is flattened once into full names such as "plugin:path|join", and a set built from these
 * answers whether a name is allowed. run_plugin_command asks that set first, then splits the name
 * and either answers itself, hands path commands to run_path_command or fails.
 */
#include "lib/permissions.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "engine_sidecar/engine_state.h"
#include "tessarine_paths/data_location.h"
#include "tessarine_paths/family_dir.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

struct Grant {
  const char* plugin;
  std::vector<const char*> commands;
};

// An entry here only permits a command. Without code in run_plugin_command it is still answered as
// not supported.
const std::vector<Grant>& grants() {
  static const std::vector<Grant> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "tauri_version"}},
      {"deep-link", {"get_current", "is_registered", "register"}},
      {"dialog", {"message", "open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return table;
}

using R = Result<nlohmann::json>;

// A string argument, or the dispatcher's argument error.
std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Has the same wording as the argument error in dispatch_command, so the page sees one form for
// both kinds of command.
R bad_arg(const std::string& name, const char* key) {
  return R::fail(std::string("invalid argument \"") + key + "\" for " + name);
}

// One element that is not a string rejects the whole list; an empty array is valid and gives an
// empty vector.
std::optional<std::vector<std::string>> strings_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (auto& v : args[key]) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The folders the page may ask for, by the framework's base-directory number.
std::optional<fs::path> base_directory(int64_t id) {
  auto home = home_dir();
  auto xdg = [&](const char* var, const char* fallback) -> std::optional<fs::path> {
    // A variable that is set but empty counts as unset. With XDG_CACHE_HOME empty and the home
    // folder /home/u, the result is /home/u/.cache; the home folder is needed only for this
    // fallback.
    auto v = process_env(var);
    if (v && !v->empty()) return fs::path(*v);
    if (!home) return std::nullopt;
    return *home / fallback;
  };
  switch (id) {
    case 2:  // cache
      return xdg("XDG_CACHE_HOME", ".cache");
    case 3:  // config
      return xdg("XDG_CONFIG_HOME", ".config");
    case 4:  // data
    case 5:  // local data
      return xdg("XDG_DATA_HOME", ".local/share");
    case 11: {  // resources
      auto dir = executable_dir();
      if (!dir.has_value()) return std::nullopt;
      return *dir.value;
    }
    case 12:  // temporary files
      return fs::temp_directory_path();
    case 13:  // application config
      // The application folders build on the user folders by calling this function again, so the
      // XDG variables apply to them too.
      if (auto d = base_directory(3)) return *d / APP_IDENTIFIER;
      return std::nullopt;
    case 14:  // application data
    case 15:  // application local data
      if (auto d = base_directory(4)) return *d / APP_IDENTIFIER;
      return std::nullopt;
    case 16:  // application cache
      if (auto d = base_directory(2)) return *d / APP_IDENTIFIER;
      return std::nullopt;
    case 17:  // application logs
      // Logs lie inside the application data folder: number 17 asks for 4 and adds the identifier
      // and "logs".
      if (auto d = base_directory(4)) return *d / APP_IDENTIFIER / "logs";
      return std::nullopt;
    case 21:  // home
      return home;
    // An unlisted number gives the same nullopt as a missing home folder, and resolve_directory
    // answers both with "unknown path".
    default:
      return std::nullopt;
  }
}

// Commands are matched one after another, and whatever is left at the end is handled as basename.
// A newly granted path command therefore needs its own branch before that point.
R run_path_command(const std::string& name, const std::string& command, const nlohmann::json& args) {
  if (command == "join" || command == "resolve") {
    auto parts = strings_arg(args, "paths");
    if (!parts) return bad_arg(name, "paths");
    fs::path p = command == "resolve" ? fs::current_path() : fs::path();
    // An absolute part replaces all that came before it, so "a" and "/b" give "/b".
    for (auto& part : *parts) p /= part;
    // Only resolve is normalised: "a", "..", "b" joins to "a/../b", but resolves to "/w/b" when
    // the current folder is /w.
    return R::ok(command == "resolve" ? p.lexically_normal().string() : p.string());
  }
  if (command == "resolve_directory") {
    if (!args.is_object() || !args.contains("directory") || !args["directory"].is_number_integer())
      return bad_arg(name, "directory");
    auto base = base_directory(args["directory"].get<int64_t>());
    if (!base) return R::fail("unknown path");
    // The sub-path is optional, and an absent or non-string one is ignored. An empty one is
    // skipped because appending it would add a trailing slash.
    if (auto sub = string_arg(args, "path"); sub && !sub->empty()) *base /= *sub;
    return R::ok(base->string());
  }
  auto path = string_arg(args, "path");
  if (!path) return bad_arg(name, "path");
  fs::path p(*path);
  if (command == "is_absolute") return R::ok(p.is_absolute());
  // Works on the text alone, without reading the disk or following symbolic links: "a/./b/../c"
  // becomes "a/c".
  if (command == "normalize") return R::ok(p.lexically_normal().string());
  if (command == "dirname") {
    // The root is its own parent, so the comparison is needed to refuse "/"; a bare name such as
    // "a" fails the first test.
    if (!p.has_parent_path() || p.parent_path() == p) return R::fail("path does not have a parent");
    return R::ok(p.parent_path().string());
  }
  if (command == "extname") {
    if (!p.has_extension()) return R::fail("path does not have an extension");
    // The extension starts with its dot, which is cut off: "a.tar.gz" gives "gz". A name like
    // ".profile" has no extension and has already failed above.
    return R::ok(p.extension().string().substr(1));
  }
  // basename, with an optional extension to cut off.
  std::string base = p.filename().string();
  // A trailing slash leaves the file name empty, so "/a/b/" takes the name from its parent path
  // "/a/b" and gives "b". For "/" both are empty.
  if (base.empty()) base = p.parent_path().filename().string();
  if (base.empty()) return R::fail("path does not have a basename");
  // The name must be longer than the extension, which keeps the subtraction from wrapping and the
  // result from becoming empty. The text is compared as given: "a.txt" loses ".txt" to become "a",
  // but with "txt" it becomes "a.".
  if (auto ext = string_arg(args, "ext"); ext && base.size() > ext->size() &&
                                          base.compare(base.size() - ext->size(), ext->size(), *ext) == 0)
    base.resize(base.size() - ext->size());
  return R::ok(base);
}

}  // namespace

const std::vector<std::string>& granted_plugin_commands() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (auto& g : grants())
      for (auto* c : g.commands) out.push_back(std::string("plugin:") + g.plugin + "|" + c);
    return out;
  }();
  return names;
}

bool plugin_command_allowed(std::string_view name) {
  // The transparent comparison lets a string_view be looked up without making a string. Both
  // iterators come from the same static vector, as a range requires.
  static const std::set<std::string, std::less<>> names(granted_plugin_commands().begin(),
                                                        granted_plugin_commands().end());
  return names.count(name) > 0;
}

R run_plugin_command(const std::string& name, const nlohmann::json& args) {
  // This check must come before the split below, which relies on a granted name having the
  // seven-character prefix and a bar.
  if (!plugin_command_allowed(name)) return R::fail(name + " not allowed");
  auto bar = name.find('|');
  // In "plugin:path|join" the bar is at 11, so four characters from position 7 give "path" and the
  // rest gives "join".
  std::string plugin = name.substr(7, bar - 7), command = name.substr(bar + 1);
  if (plugin == "app") {
    if (command == "name") return R::ok("Quorvane");
    if (command == "version") return R::ok("0.2.1");
    if (command == "identifier") return R::ok(APP_IDENTIFIER);
  }
  if (plugin == "path") return run_path_command(name, command, args);
  // Reached by granted commands that have no code here, including the app commands other than the
  // three above.
  return R::fail(name + " is not supported by this shell");
}

}  // namespace shell
