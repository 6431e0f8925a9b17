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
  g_autoptr(GHashTable) attributes =
      secret_attributes_build(&schema, kAccount, key.c_str(), nullptr);
  // A search without SECRET_SEARCH_UNLOCK lists a locked item but leaves it locked, where a
  // lookup would have the keyring ask the user for the password: the agent reads the token again
  // later, and a prompt at every try would be a prompt every half minute.
  GList* found =
      secret_service_search_sync(nullptr, &schema, attributes, SECRET_SEARCH_NONE, nullptr, &e);
  if (e) return failed("read from", e);
  if (!found) return std::optional<std::string>();
  g_autoptr(SecretItem) item = SECRET_ITEM(g_object_ref(found->data));
  g_list_free_full(found, g_object_unref);
  if (secret_item_get_locked(item)) {
    return error("cannot read from the Secret Service: the item is locked");
  }
  if (!secret_item_load_secret_sync(item, nullptr, &e)) return failed("read from", e);
  g_autoptr(SecretValue) value = secret_item_get_secret(item);
  const gchar* text = value ? secret_value_get_text(value) : nullptr;
  if (!text) return error("cannot read from the Secret Service: the item holds no text");
  return std::optional<std::string>(text);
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
