#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrova::os {

// The platform's credential store: one secret per key. No call ever asks the user anything (to
// unlock the store, say): a store that cannot be used without that answers an error.
class CredentialStore {
 public:
  // The longest that any call waits for the store: long enough for a keyring on a loaded machine,
  // short enough that a keyring that does not answer holds up nothing for long.
  static constexpr std::chrono::milliseconds kCallLimit{10'000};

  virtual ~CredentialStore() = default;
  // Absent when there is no item for the key; an item that cannot be read (a locked keyring) is
  // an error, never absent.
  virtual Result<std::optional<std::string>> read(const std::string& key) = 0;
  // Creates or replaces the item.
  virtual Status write(const std::string& key, const std::string& secret) = 0;
  // A missing item counts as removed; one that is there but cannot be removed now is an error.
  virtual Status remove(const std::string& key) = 0;
};

// Everything the agent asks of the operating system, behind one interface so that tests can
// substitute a fake or inject faults. Safe to use from any thread.
class Env {
 public:
  virtual ~Env() = default;

  // The per-user configuration directory; absent when the platform has none.
  virtual std::optional<std::filesystem::path> user_config_dir() = 0;
  // The computer's name as valid UTF-8 (ill-formed bytes replaced); absent when unreadable.
  virtual std::optional<std::string> host_name() = 0;
  virtual CredentialStore& credentials() = 0;
  // A random version-4 UUID, lower-case hyphenated.
  virtual std::string random_uuid_v4() = 0;
  // Opens a URL in the user's default browser without waiting for it.
  virtual Status open_url(const std::string& url) = 0;

  // Files. Directories are created 0700 and files 0600: they hold the family's data.
  // True when the metadata of `p` can be read.
  virtual bool exists(const std::filesystem::path& p) = 0;
  virtual Result<std::string> read_file(const std::filesystem::path& p) = 0;
  // Creates or truncates `p` and writes `data`; with `sync`, flushes it to stable storage.
  virtual Status write_file(const std::filesystem::path& p, std::string_view data, bool sync) = 0;
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A missing file counts as removed.
  virtual Status remove(const std::filesystem::path& p) = 0;
  // Creates `p` and every missing parent; directories that exist already are left as they are.
  virtual Status create_directories(const std::filesystem::path& p) = 0;
  // Writes a whole file so that a crash leaves either the old or the new content: a temporary
  // file in the same directory (`p` with ".tmp" appended), flushed, then renamed over `p`. On
  // failure `p` keeps its old content and the temporary file is removed.
  Status replace_file(const std::filesystem::path& p, std::string_view data);
};

// The process's environment: the real one unless a test installed another.
Env& env();
// Installs `e` for the whole process (nullptr restores the real one). Tests only.
void set_env(Env* e);

}  // namespace kestrova::os
