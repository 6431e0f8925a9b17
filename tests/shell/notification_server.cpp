// A stand-in notification server for the end-to-end tests, run on a session bus of its own: it
// announces the capabilities named on its command line, or answers the question with an error when
// the command line is "--refuse-capabilities", and prints every notification it is sent as one
// line, "NOTIFY" and a JSON object of its summary and body. With "--hold-first" it never answers
// the first notification, as a server that hangs would. It prints "READY" once it owns the name.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

std::vector<std::string> g_caps;
bool g_refuse_caps = false;
bool g_hold_first = false;
// The first notification's call when it is held: its reference is kept and never answered.
GDBusMethodInvocation* g_held = nullptr;
guint32 g_last_id = 0;

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
  std::string_view m = method;
  if (m == "GetCapabilities" && g_refuse_caps) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed",
                                               "capabilities refused");
  } else if (m == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    for (const auto& c : g_caps) g_variant_builder_add(&caps, "s", c.c_str());
    g_dbus_method_invocation_return_value(call, g_variant_new("(as)", &caps));
  } else if (m == "Notify") {
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    // The bus hands over valid UTF-8 only, so the JSON writer cannot throw here.
    print_line("NOTIFY " + kestrova::json::compact(
                               kestrova::json::Value{{"summary", summary}, {"body", body}}));
    if (g_hold_first && !g_held) {
      g_held = call;
      return;
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", ++g_last_id));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(ssss)", "stand-in", "kestrova tests", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_caps.assign(argv + 1, argv + argc);
  g_hold_first = std::erase(g_caps, "--hold-first") > 0;
  g_refuse_caps = g_caps == std::vector<std::string>{"--refuse-capabilities"};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  auto on_bus = +[](GDBusConnection* bus, const gchar*, gpointer node) {
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                      static_cast<GDBusNodeInfo*>(node)->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
  };
  auto on_name = +[](GDBusConnection*, const gchar*, gpointer) { print_line("READY"); };
  auto on_lost = +[](GDBusConnection*, const gchar*, gpointer) {
    std::fprintf(stderr, "cannot own %s on the session bus\n", kName);
    std::exit(1);
  };
  g_bus_own_name(G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus, on_name,
                 on_lost, node, nullptr);
  g_main_loop_run(loop);
}
