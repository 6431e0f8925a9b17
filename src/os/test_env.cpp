/*
 * Implements an in-memory credential store and a test environment built on the real file system.
 * MemoryCredentialStore answers each call from its map or from an injected error, and records the
 * call's name, all under mu_. It then runs the during-call hook with the lock released. TestEnv
 * creates a fresh temporary directory and installs itself with set_env. Each of its file
 * operations goes through enter(), which journals the call and returns any injected failure before
 * the LinuxEnv operation runs. Its other answers come from fields a test sets.
 */
#include "os/test_env.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace kestrova::os::testing {

Result<std::optional<std::string>> MemoryCredentialStore::read(const std::string& key) {
  // A key that is absent gives an empty optional, not an error.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  {
    std::lock_guard lock(mu_);
    calls_.push_back("read");
    if (read_error_) {
      answer = error(*read_error_);
    } else if (auto it = items_.find(key); it != items_.end()) {
      answer = std::optional<std::string>(it->second);
    }
  }
  run_during_call();
  return answer;
}

Status MemoryCredentialStore::write(const std::string& key, const std::string& secret) {
  Status answer = ok();
  {
    std::lock_guard lock(mu_);
    calls_.push_back("write");
    if (write_error_) {
      answer = error(*write_error_);
    } else {
      items_[key] = secret;
    }
  }
  run_during_call();
  return answer;
}

Status MemoryCredentialStore::remove(const std::string& key) {
  Status answer = ok();
  {
    std::lock_guard lock(mu_);
    calls_.push_back("remove");
    // Removals fail with the same injected text as writes.
    if (write_error_) {
      answer = error(*write_error_);
    } else {
      items_.erase(key);
    }
  }
  run_during_call();
  return answer;
}

// The hook is copied under the lock and the copy is called without it. A hook that calls the
// store, or replaces itself through during_calls, therefore does not deadlock on mu_.
void MemoryCredentialStore::run_during_call() {
  std::function<void()> during;
  {
    std::lock_guard lock(mu_);
    during = during_call_;
  }
  if (during) during();
}

std::map<std::string, std::string> MemoryCredentialStore::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void MemoryCredentialStore::fail_reads(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  read_error_ = std::move(text);
}

void MemoryCredentialStore::fail_writes(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(text);
}

std::vector<std::string> MemoryCredentialStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void MemoryCredentialStore::during_calls(std::function<void()> action) {
  std::lock_guard lock(mu_);
  during_call_ = std::move(action);
}

TestEnv::TestEnv() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-test-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();  // no test can run without its directory
  root_ = pattern;
  config_dir_ = root_ / "config";
  set_env(this);
}

TestEnv::~TestEnv() {
  // The environment is uninstalled before the directory goes. Removal errors are ignored, so
  // destruction does not throw.
  set_env(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void TestEnv::set_user_config_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mu_);
  config_dir_ = std::move(dir);
}

void TestEnv::set_host_name(std::optional<std::string> name) {
  std::lock_guard lock(mu_);
  host_name_ = std::move(name);
}

void TestEnv::fail(Op op, const std::filesystem::path& path, std::string text) {
  std::lock_guard lock(mu_);
  failures_[{op, path}] = std::move(text);
}

void TestEnv::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

std::vector<TestEnv::Call> TestEnv::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> TestEnv::opened_urls() const {
  std::lock_guard lock(mu_);
  return opened_urls_;
}

std::optional<Error> TestEnv::enter(Op op, const std::filesystem::path& p, bool sync) {
  std::lock_guard lock(mu_);
  calls_.push_back({op, p, sync});
  // Failures are keyed on the exact path value, compared lexically. A failure set on one spelling
  // of a path does not match another spelling of the same file.
  if (auto it = failures_.find({op, p}); it != failures_.end()) return error(it->second);
  return std::nullopt;
}

std::optional<std::filesystem::path> TestEnv::user_config_dir() {
  std::lock_guard lock(mu_);
  return config_dir_;
}

std::optional<std::string> TestEnv::host_name() {
  std::lock_guard lock(mu_);
  return host_name_;
}

Status TestEnv::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_urls_.push_back(url);
  return ok();
}

Result<std::string> TestEnv::read_file(const std::filesystem::path& p) {
  // The call is journaled even when it then fails. An injected failure returns before the file
  // system is touched.
  if (auto e = enter(Op::read_file, p)) return *e;
  return LinuxEnv::read_file(p);
}

Status TestEnv::write_file(const std::filesystem::path& p, std::string_view data, bool sync) {
  if (auto e = enter(Op::write_file, p, sync)) return *e;
  return LinuxEnv::write_file(p, data, sync);
}

Status TestEnv::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A rename is journaled, and matched against failures, by its source path only.
  if (auto e = enter(Op::rename, from)) return *e;
  return LinuxEnv::rename(from, to);
}

Status TestEnv::remove(const std::filesystem::path& p) {
  if (auto e = enter(Op::remove, p)) return *e;
  return LinuxEnv::remove(p);
}

Status TestEnv::create_directories(const std::filesystem::path& p) {
  if (auto e = enter(Op::create_directories, p)) return *e;
  return LinuxEnv::create_directories(p);
}

}  // namespace kestrova::os::testing
