#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/linux/linux_env.h"

namespace kestrova::os::testing {

// Credentials kept in memory; calls can be made to fail.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& key) override;
  Status write(const std::string& key, const std::string& secret) override;
  Status remove(const std::string& key) override;

  std::map<std::string, std::string> items() const;
  // While set, reads (or writes and removals) fail with this text.
  void fail_reads(std::optional<std::string> text);
  void fail_writes(std::optional<std::string> text);
  // The calls asked for so far, failed ones too: "read", "write" or "remove".
  std::vector<std::string> calls() const;
  // Runs in every later call once the store has answered, before the answer returns, outside the
  // store's lock: what happens elsewhere while a call is under way.
  void during_calls(std::function<void()> action);

 private:
  void run_during_call();

  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;
  std::optional<std::string> read_error_;
  std::optional<std::string> write_error_;
  std::vector<std::string> calls_;
  std::function<void()> during_call_;
};

// The real file system under a fresh temporary directory, an in-memory credential store and
// recorded URL openings. Installs itself as os::env() for its lifetime (one at a time) and removes
// the directory at the end. File operations are journaled and can be made to fail per path, so
// tests can show what a write does when the disk refuses it.
class TestEnv final : public LinuxEnv {
 public:
  enum class Op { read_file, write_file, rename, remove, create_directories };
  struct Call {
    Op op;
    std::filesystem::path path;  // the source of a rename
    bool sync = false;           // write_file only
    bool operator==(const Call&) const = default;
  };

  TestEnv();
  ~TestEnv() override;

  const std::filesystem::path& root() const { return root_; }
  // user_config_dir() answers root()/"config" (not created) until a test sets another.
  void set_user_config_dir(std::optional<std::filesystem::path> dir);
  // host_name() answers "test-pc" until a test sets another.
  void set_host_name(std::optional<std::string> name);
  // Every later call of `op` on `path` fails with `text`, until clear_failures().
  void fail(Op op, const std::filesystem::path& path, std::string text);
  void clear_failures();
  std::vector<Call> calls() const;
  std::vector<std::string> opened_urls() const;
  MemoryCredentialStore& memory_credentials() { return credentials_; }

  std::optional<std::filesystem::path> user_config_dir() override;
  std::optional<std::string> host_name() override;
  CredentialStore& credentials() override { return credentials_; }
  Status open_url(const std::string& url) override;
  Result<std::string> read_file(const std::filesystem::path& p) override;
  Status write_file(const std::filesystem::path& p, std::string_view data, bool sync) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status remove(const std::filesystem::path& p) override;
  Status create_directories(const std::filesystem::path& p) override;

 private:
  // Journals the call and answers the injected failure, if any.
  std::optional<Error> enter(Op op, const std::filesystem::path& p, bool sync = false);

  std::filesystem::path root_;
  MemoryCredentialStore credentials_;
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> config_dir_;
  std::optional<std::string> host_name_ = "test-pc";
  std::map<std::pair<Op, std::filesystem::path>, std::string> failures_;
  std::vector<Call> calls_;
  std::vector<std::string> opened_urls_;
};

}  // namespace kestrova::os::testing
