#include "os/linux/session_bus.h"

#include <string_view>

namespace kestrova::os {
namespace {

std::string failure_text(GError* e) {
  std::string out;
  if (gchar* name = g_dbus_error_get_remote_error(e)) {
    out = std::string(name) + ": ";
    g_free(name);
    g_dbus_error_strip_remote_error(e);
  }
  out += e->message;
  g_error_free(e);
  return out;
}

}  // namespace

Result<Connection> SessionBus::connection() {
  std::lock_guard lock(mu_);
  if (connection_ && g_dbus_connection_is_closed(connection_.get())) connection_.reset();
  if (!connection_) {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!address) return error("no session bus: " + failure_text(e));
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
    if (!c) return error("cannot connect to the session bus: " + failure_text(e));
    g_dbus_connection_set_exit_on_close(c, FALSE);
    connection_.reset(c);
  }
  return Connection(static_cast<GDBusConnection*>(g_object_ref(connection_.get())));
}

Result<Variant> SessionBus::call(const BusCall& call) {
  if (call.args) g_variant_ref_sink(call.args);
  Variant args(call.args);
  auto c = connection();
  if (!c) return std::move(c).take_error();
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c->get(), call.service, call.path, call.interface, call.method, args.get(),
      call.reply_type ? G_VARIANT_TYPE(call.reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(call.timeout.count()), nullptr, &e);
  if (!reply) return error(failure_text(e));
  return Variant(reply);
}

bool nobody_answers(const std::string& failure) {
  for (std::string_view name :
       {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.UnknownMethod",
        "org.freedesktop.DBus.Error.UnknownInterface"}) {
    if (failure.starts_with(name)) return true;
  }
  return false;
}

}  // namespace kestrova::os
