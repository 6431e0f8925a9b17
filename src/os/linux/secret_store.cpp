#include "os/linux/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>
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

// A Secret Service connection that never has the keyring ask the user anything. Wherever
// libsecret would show a prompt (to unlock a collection, or to confirm a change), the prompt fails
// at once as locked, before the keyring is told to show it: the agent runs unattended, and a
// locked keyring only means "not now".
struct UnpromptedService {
  SecretService parent;
};
struct UnpromptedServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(UnpromptedService, unprompted_service, SECRET_TYPE_SERVICE)

constexpr const char* kWouldPrompt =
    "the keyring is locked, and the agent does not ask to unlock it";

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                             GError** e) {
  g_set_error_literal(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kWouldPrompt);
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data,
                          reinterpret_cast<gpointer>(refuse_prompt_async), SECRET_ERROR,
                          SECRET_ERROR_IS_LOCKED, "%s", kWouldPrompt);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** e) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), e));
}

void unprompted_service_class_init(UnpromptedServiceClass* klass) {
  klass->parent_class.prompt_sync = refuse_prompt_sync;
  klass->parent_class.prompt_async = refuse_prompt_async;
  klass->parent_class.prompt_finish = refuse_prompt_finish;
}

void unprompted_service_init(UnpromptedService*) {}

// Cancels the calls made with its cancellable once the time is up, so that a keyring that does
// not answer holds the caller no longer than that.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watch_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    watch_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

// A connection of its own for each use: the locked state of what it finds is then the keyring's
// at that moment, not one cached from an earlier call.
SecretService* open_service(const Deadline& deadline, GError** e) {
  return secret_service_open_sync(unprompted_service_get_type(), nullptr, SECRET_SERVICE_NONE,
                                  deadline.cancellable(), e);
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string schema_name, std::string label,
                                       std::chrono::milliseconds call_limit)
    : schema_name_(std::move(schema_name)), label_(std::move(label)), call_limit_(call_limit) {}

Result<std::optional<std::string>> SecretServiceStore::read(const std::string& key) {
  Deadline deadline(call_limit_);
  SecretSchema schema = schema_named(schema_name_);
  g_autoptr(GError) e = nullptr;
  g_autoptr(SecretService) service = open_service(deadline, &e);
  if (!service) return failed("read from", e);
  g_autoptr(GHashTable) attributes =
      secret_attributes_build(&schema, kAccount, key.c_str(), nullptr);
  // A search without SECRET_SEARCH_UNLOCK lists a locked item but leaves it locked.
  GList* found = secret_service_search_sync(service, &schema, attributes, SECRET_SEARCH_NONE,
                                            deadline.cancellable(), &e);
  if (e) return failed("read from", e);
  if (!found) return std::optional<std::string>();
  g_autoptr(SecretItem) item = SECRET_ITEM(g_object_ref(found->data));
  g_list_free_full(found, g_object_unref);
  if (secret_item_get_locked(item)) {
    return error("cannot read from the Secret Service: the item is locked");
  }
  if (!secret_item_load_secret_sync(item, deadline.cancellable(), &e)) {
    return failed("read from", e);
  }
  g_autoptr(SecretValue) value = secret_item_get_secret(item);
  const gchar* text = value ? secret_value_get_text(value) : nullptr;
  if (!text) return error("cannot read from the Secret Service: the item holds no text");
  return std::optional<std::string>(text);
}

Status SecretServiceStore::write(const std::string& key, const std::string& secret) {
  Deadline deadline(call_limit_);
  SecretSchema schema = schema_named(schema_name_);
  g_autoptr(GError) e = nullptr;
  g_autoptr(SecretService) service = open_service(deadline, &e);
  if (!service) return failed("write to", e);
  g_autoptr(GHashTable) attributes =
      secret_attributes_build(&schema, kAccount, key.c_str(), nullptr);
  g_autoptr(SecretValue) value = secret_value_new(secret.c_str(), -1, "text/plain");
  // The service refuses to store into a locked collection, or asks for a prompt that the
  // connection declines: either way the collection stays locked.
  if (!secret_service_store_sync(service, &schema, attributes, SECRET_COLLECTION_DEFAULT,
                                 label_.c_str(), value, deadline.cancellable(), &e)) {
    return failed("write to", e);
  }
  return ok();
}

Status SecretServiceStore::remove(const std::string& key) {
  Deadline deadline(call_limit_);
  SecretSchema schema = schema_named(schema_name_);
  g_autoptr(GError) e = nullptr;
  g_autoptr(SecretService) service = open_service(deadline, &e);
  if (!service) return failed("remove from", e);
  g_autoptr(GHashTable) attributes =
      secret_attributes_build(&schema, kAccount, key.c_str(), nullptr);
  // Every item, the locked ones too: a locked item is one not removed, never one that is gone.
  GList* found = secret_service_search_sync(service, &schema, attributes, SECRET_SEARCH_ALL,
                                            deadline.cancellable(), &e);
  if (e) return failed("remove from", e);
  Status removed = ok();
  for (GList* l = found; l && removed; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) {
      removed = error("cannot remove from the Secret Service: the item is locked");
    } else if (!secret_item_delete_sync(item, deadline.cancellable(), &e)) {
      removed = failed("remove from", e);
    }
  }
  g_list_free_full(found, g_object_unref);
  return removed;
}

}  // namespace kestrova::os
