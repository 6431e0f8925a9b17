#pragma once

#include <mutex>
#include <string>

#include "os/env.h"

namespace kestrova::os {

// Credentials in the desktop's Secret Service: one item per key in the default collection, under a
// schema of its own with a single attribute, "account", that holds the key.
class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string schema_name, std::string label);

  Result<std::optional<std::string>> read(const std::string& key) override;
  Status write(const std::string& key, const std::string& secret) override;
  Status remove(const std::string& key) override;

 private:
  const std::string schema_name_;
  const std::string label_;
  // libsecret shares one lazily made service connection between callers; one call at a time
  // keeps threads from racing its set-up, and the token has a single writer anyway.
  std::mutex mu_;
};

}  // namespace kestrova::os
