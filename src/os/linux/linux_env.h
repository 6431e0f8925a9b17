#pragma once

#include <memory>

#include "os/env.h"

namespace kestrova::os {

// The operating system facilities of a Linux desktop: XDG directories, the Secret Service,
// xdg-open and POSIX files.
class LinuxEnv : public Env {
 public:
  LinuxEnv();
  ~LinuxEnv() override;

  // $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
  std::optional<std::filesystem::path> user_config_dir() override;
  std::optional<std::string> host_name() override;
  // The Secret Service, one item per key in the default collection.
  CredentialStore& credentials() override;
  std::string random_uuid_v4() override;
  // Starts xdg-open with the URL as its only argument and reaps it in the background.
  Status open_url(const std::string& url) override;

  bool exists(const std::filesystem::path& p) override;
  Result<std::string> read_file(const std::filesystem::path& p) override;
  Status write_file(const std::filesystem::path& p, std::string_view data, bool sync) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status remove(const std::filesystem::path& p) override;
  Status create_directories(const std::filesystem::path& p) override;

 private:
  std::unique_ptr<CredentialStore> credentials_;
};

}  // namespace kestrova::os
