// shell-sni-watcher: a StatusNotifierWatcher on the session bus for tests,
// standing in for a desktop's tray host. It prints "item <bus name> <object
// path>" on standard output for every tray icon that registers.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks incoming calls against this XML before dispatching, so on_call sees just the two
// methods declared here, each with one string argument, and on_get just the three readable
// properties.
constexpr const char* INTROSPECTION = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Owns its strings, which g_free releases. Entries are appended and never removed, so an icon that
// registers twice is listed twice. The callbacks run on the main loop's thread, so no lock is
// needed.
GPtrArray* items = g_ptr_array_new_with_free_func(g_free);

void on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    // "&s" borrows the string from `parameters`, so it must not be freed here.
    g_variant_get(parameters, "(&s)", &service);
    // From sender ":1.42", "/org/x/Item" gives ":1.42/org/x/Item", while "org.x" gives
    // "org.x/StatusNotifierItem".
    std::string name = sender, path = service;
    if (!path.empty() && path[0] != '/') {  // a bus name was given instead of a path
      name = path;
      path = "/StatusNotifierItem";
    }
    g_ptr_array_add(items, g_strdup((name + path).c_str()));
    std::printf("item %s %s\n", name.c_str(), path.c_str());
    // Standard output to a pipe is block buffered, so without the flush a reader would wait for
    // the line while the loop runs.
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()), nullptr);
  }
  // Every call needs a reply or its caller waits until it times out. A host registration gets this
  // same empty reply and leaves no record.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is the list of items. Giving the builder its type lets an empty list still form a
  // valid "as".
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; ++i) g_variant_builder_add(&builder, "s", g_ptr_array_index(items, i));
  return g_variant_builder_end(&builder);
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  // Registered before the name is requested, so a client that sees the name appear finds the
  // object already there.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // "ready" is printed only once the name is held. If another process owns it, the lost callback
  // quits the loop and the program exits with 0.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop,
      nullptr);
  g_main_loop_run(loop);
  return 0;
}
