#pragma once

#include <chrono>
#include <string>

#include "os/env.h"

namespace kestrova::os {

// Credentials in the desktop's Secret Service: one item per key in the default collection, under a
// schema of its own with a single attribute, "account", that holds the key.
// No call ever unlocks the keyring or has it ask the user anything: an item or a collection that
// is locked is an error, and stays locked. No call waits longer than the limit, and none holds a
// lock while it waits: each opens a connection of its own, so calls share nothing.
class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string schema_name, std::string label,
                     std::chrono::milliseconds call_limit = kCallLimit);

  Result<std::optional<std::string>> read(const std::string& key) override;
  Status write(const std::string& key, const std::string& secret) override;
  // Every item of the key; a locked one is an error, never taken as removed.
  Status remove(const std::string& key) override;

 private:
  const std::string schema_name_;
  const std::string label_;
  const std::chrono::milliseconds call_limit_;
};

}  // namespace kestrova::os
