#include "os/linux/secret_store.h"

#include <libsecret/secret.h>

#include <utility>

namespace kestrova::os {
namespace {

constexpr const char* kAccount = "account";

SecretSchema schema_named(const std::string& name) {
  SecretSchema schema{};
  schema.name = name.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {kAccount, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

Error failed(const char* what, const GError* e) {
  return error(std::string("cannot ") + what +
               " the Secret Service: " + (e ? e->message : "unknown error"));
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string schema_name, std::string label)
    : schema_name_(std::move(schema_name)), label_(std::move(label)) {}

Result<std::optional<std::string>> SecretServiceStore::read(const std::string& key) {
  std::lock_guard lock(mu_);
  SecretSchema schema = schema_named(schema_name_);
  g_autoptr(GError) e = nullptr;
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, &e, kAccount, key.c_str(), nullptr);
  if (e) return failed("read from", e);
  if (!secret) {
    // The lookup answers nothing, and no error, also for an item that stays locked (a keyring not
    // yet unlocked at login): only a search that lists locked items too tells that from none.
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &e, kAccount,
                                               key.c_str(), nullptr);
    const bool locked = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (e) return failed("read from", e);
    if (locked) return error("cannot read from the Secret Service: the item is locked");
    return std::optional<std::string>();
  }
  std::optional<std::string> value(secret);
  secret_password_free(secret);
  return value;
}

Status SecretServiceStore::write(const std::string& key, const std::string& secret) {
  std::lock_guard lock(mu_);
  SecretSchema schema = schema_named(schema_name_);
  g_autoptr(GError) e = nullptr;
  if (!secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, label_.c_str(),
                                  secret.c_str(), nullptr, &e, kAccount, key.c_str(), nullptr)) {
    return failed("write to", e);
  }
  return ok();
}

Status SecretServiceStore::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  SecretSchema schema = schema_named(schema_name_);
  g_autoptr(GError) e = nullptr;
  // FALSE without an error means there was no such item, which counts as removed.
  secret_password_clear_sync(&schema, nullptr, &e, kAccount, key.c_str(), nullptr);
  if (e) return failed("remove from", e);
  return ok();
}

}  // namespace kestrova::os
