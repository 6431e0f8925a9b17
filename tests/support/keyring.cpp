/*
 * Drives the session's Secret Service for tests. DefaultCollection looks up the service and its
 * default-alias collection, and the three free functions each make a fresh one to lock, unlock or
 * query that collection. PromptWatch opens a session-bus connection of its own, installs a message
 * filter, then asks for the prompter's well-known name. Every incoming method call is counted and
 * recorded by the filter on GDBus's worker thread, while calls() copies the record under mu_.
 */
#include "keyring.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace kestrova::testing {
namespace {

std::string text(const GError* e, const char* otherwise) { return e ? e->message : otherwise; }

// The session's default collection, as the agent's items find it.
struct DefaultCollection {
  DefaultCollection() {
    g_autoptr(GError) e = nullptr;
    // SECRET_SERVICE_NONE opens no transfer session; unlock_default_collection opens its own.
    service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
    if (!service) {
      found = error(text(e, "no Secret Service"));
      return;
    }
    // The same GError is reused, which works because it is still null whenever the service was
    // found.
    collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                  SECRET_COLLECTION_NONE, nullptr, &e);
    if (!collection) found = error(text(e, "no default collection"));
  }
  ~DefaultCollection() {
    g_clear_object(&collection);
    g_clear_object(&service);
  }
  DefaultCollection(const DefaultCollection&) = delete;
  DefaultCollection& operator=(const DefaultCollection&) = delete;

  GDBusConnection* bus() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service)); }
  const char* path() const { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)); }

  Status found = ok();
  SecretService* service = nullptr;
  SecretCollection* collection = nullptr;
};

}  // namespace

Status lock_default_collection() {
  DefaultCollection d;
  if (!d.found) return d.found;
  g_autoptr(GError) e = nullptr;
  // A one-element list on the stack, with no allocation to free afterwards.
  GList objects{d.collection, nullptr, nullptr};
  // The call returns how many objects it locked, so anything but 1 covers both an error and a
  // collection left unlocked.
  if (secret_service_lock_sync(d.service, &objects, nullptr, nullptr, &e) != 1) {
    return error(text(e, "not locked"));
  }
  return ok();
}

// The standard Unlock would have the keyring prompt for the password; gnome-keyring takes it
// directly through its own interface, sent through a session of the "plain" algorithm.
Status unlock_default_collection() {
  const char* password = std::getenv("KESTROVA_TEST_KEYRING_PASSWORD");
  if (!password) return error("tests/with-desktop names the keyring's password");
  DefaultCollection d;
  if (!d.found) return d.found;
  g_autoptr(GError) e = nullptr;
  // The empty string is the input that the plain algorithm expects; the reply's variant half is
  // ignored.
  g_autoptr(GVariant) opened = g_dbus_connection_call_sync(
      d.bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!opened) return error(text(e, "no session"));
  const gchar* session = nullptr;
  // The session path is borrowed from opened and stays valid only while opened is alive, which it
  // is until the function returns.
  g_variant_get(opened, "(v&o)", nullptr, &session);
  // The secret struct holds the session, empty parameters, the password bytes without a terminator
  // and the content type, and the call below takes ownership of its floating reference.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
      "text/plain");
  g_autoptr(GVariant) unlocked = g_dbus_connection_call_sync(
      d.bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", d.path(), secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &e);
  if (!unlocked) return error(text(e, "not unlocked"));
  return ok();
}

Result<bool> default_collection_locked() {
  DefaultCollection d;
  if (!d.found) return Error{d.found.error()};
  g_autoptr(GError) e = nullptr;
  // The property is read from the keyring directly rather than from the proxy's cached value.
  g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
      d.bus(), "org.freedesktop.secrets", d.path(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!answer) return error(text(e, "no answer"));
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(answer, "(v)", &value);
  // Assumes the property holds a boolean, as a collection's Locked does.
  return static_cast<bool>(g_variant_get_boolean(value));
}

PromptWatch::PromptWatch(std::function<void(const std::string&)> on_call)
    : on_call_(std::move(on_call)) {
  g_autoptr(GError) e = nullptr;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (address) {
    // A connection of its own, rather than the shared session bus, so that closing it in the
    // destructor gives the name up at once.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
  }
  if (!connection_) {
    held_ = error(text(e, "no session bus"));
    return;
  }
  // The filter goes in before the name is asked for, so no call that comes after ownership is
  // missed.
  filter_ = g_dbus_connection_add_filter(connection_, &PromptWatch::on_message, this, nullptr);
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", kDoNotQueue),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  guint32 result = 0;
  if (reply) g_variant_get(reply, "(u)", &result);
  // A failed call leaves result at 0 and is reported the same way as a name that someone else
  // holds.
  if (result != kPrimaryOwner) held_ = error("the prompter's name is taken");
}

PromptWatch::~PromptWatch() {
  if (!connection_) return;
  // The filter is removed before the connection closes, so on_message cannot run against a watch
  // being destroyed.
  g_dbus_connection_remove_filter(connection_, filter_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

std::vector<std::string> PromptWatch::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// On GDBus's worker thread; the message goes on to GDBus, which answers that nothing is here.
GDBusMessage* PromptWatch::on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                      gpointer self) {
  // Replies, signals and outgoing messages pass through unrecorded.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  auto name = [](const gchar* s) { return std::string(s ? s : ""); };
  auto* watch = static_cast<PromptWatch*>(self);
  // Counted before anything that can throw, so count() includes a call even when its callback or
  // recording fails.
  ++watch->count_;
  try {
    std::string call = name(g_dbus_message_get_interface(message)) + "." +
                       name(g_dbus_message_get_member(message));
    if (watch->on_call_) watch->on_call_(call);
    std::lock_guard lock(watch->mu_);
    watch->calls_.push_back(std::move(call));
  } catch (...) {
    // The count holds the call all the same.
  }
  // Handing the message back lets GDBus go on to answer it.
  return message;
}

}  // namespace kestrova::testing
