#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"

// The keyring of a private session of tests/with-desktop, handled as a login and a screen lock
// would: tests lock and unlock its default collection and see whether anything asked for its
// password.
namespace kestrova::testing {

// Locks the session's default collection, as a keyring is until the user unlocks it at login.
Status lock_default_collection();

// Unlocks it with its password (KESTROVA_TEST_KEYRING_PASSWORD), as a login does.
Status unlock_default_collection();

// Whether the default collection is locked, as the keyring itself tells it.
Result<bool> default_collection_locked();

// Takes the bus name of the keyring's password prompter before anyone starts the real one, and
// records every call made to it: a read that had the keyring prompt for the password shows here.
// The calls are answered with an error, so such a prompt ends at once as dismissed. `on_call`, if
// given, hears of each call ("interface.method") on GDBus's worker thread.
class PromptWatch {
 public:
  explicit PromptWatch(std::function<void(const std::string&)> on_call = {});
  ~PromptWatch();
  PromptWatch(const PromptWatch&) = delete;
  PromptWatch& operator=(const PromptWatch&) = delete;

  // Whether the name is held; an error says why not.
  const Status& held() const { return held_; }
  int count() const { return count_; }
  std::vector<std::string> calls() const;

 private:
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer self);

  std::function<void(const std::string&)> on_call_;
  Status held_ = ok();
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::atomic<int> count_{0};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace kestrova::testing
