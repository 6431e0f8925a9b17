#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"

namespace kestrova::config {

// "en": the interface language until the service names another.
std::string default_language();

// The agent's persisted settings, one record per process, saved after every change.
// Every field has an initializer, so records can be spelt with designated initializers.
struct AgentConfig {
  std::string device_id{};
  std::optional<std::string> agent_token{};
  bool is_paired = false;
  std::optional<std::string> parent_user_id{};
  std::optional<std::string> child_name{};
  std::optional<std::string> parent_name{};
  std::optional<std::string> parent_email{};
  std::optional<std::string> pairing_code{};
  bool is_paused = false;
  std::optional<std::string> last_report_at{};
  std::optional<std::string> pending_action_id{};
  std::optional<std::string> pending_action_type{};
  std::string language = default_language();
  bool quit_approved = false;
  // The credential store may still hold a token that the device no longer has: an unpairing, or
  // a fresh record, whose removal the store refused (a locked keyring). That token is never read
  // back or sent, and is removed once the store lets it. Saved only while set ("agent_token_void"),
  // so that files without it read as before; config.json also says so while the record's token is
  // not known to be in the store (see TokenCopies).
  bool agent_token_void = false;
  // Not saved: advanced by every pairing, so that with is_paired it names the pairing that a
  // service call was asked about. An answer about one that has ended by the time it arrives is not
  // written: it would bring back the family and the token that an unpairing removed.
  std::uint64_t pairing_generation = 0;
  // Not saved: what the credential store and config.json are known to hold of the token; kept by
  // Settings and by saves. A save made before the store has taken a new token marks the token void
  // in config.json, so that a start after a refusal, or after an end between config.json's write
  // and the store's, never reads the older token back. It tells of the store and the file, not of
  // the record: records compare equal whatever it holds, and a record assigned over the kept one
  // leaves it as it is.
  struct TokenCopies {
    // What the store holds (an absent token included), once one of its answers told.
    std::optional<std::optional<std::string>> stored;
    // Whether config.json marks the store's token void, as last read or written.
    mutable bool marked_void = false;

    TokenCopies() = default;
    TokenCopies(const TokenCopies&) = default;
    TokenCopies& operator=(const TokenCopies&) { return *this; }
    bool operator==(const TokenCopies&) const { return true; }
  } token_copies{};

  bool operator==(const AgentConfig&) const = default;

  // The per-user configuration directory joined with the application identifier, or a folder of
  // that name in the working directory when the platform has none. Creates nothing.
  static std::filesystem::path config_dir();
  // Never fails: a missing or unreadable config.json yields a fresh default record, saved at once.
  // Reads config.json alone: the token, when the file does not hold it, is the credential store's,
  // which Settings asks.
  static AgentConfig load();
  // A fresh record: a new "mac_" device id, nothing paired, language "en".
  static AgentConfig defaults();
  // Writes config.json, with null for the token; failures are logged. The credential store is
  // left to Settings, which never calls it under the settings lock.
  void save() const;
  // Applies a change, then saves. The caller holds the settings lock for the whole call.
  template <class Change>
  void update(Change&& change) {
    change(*this);
    save();
  }

  // config.json's content: the 14 keys in declaration order, indented, "agent_token" null; then
  // "agent_token_void" while the store's token may not be the record's.
  std::string file_text() const;
  // Whether the credential store's token, if any, may be another than the record's: the store
  // refused or has not yet taken a token of the record, or still holds one the record gave up.
  bool token_void() const;
  // Reads config.json's content by its strict rules; the token is whatever the file holds.
  static Result<AgentConfig> from_file_text(std::string_view text);
};

// The one settings record of the process behind its one lock, and the agent token's copy in the
// credential store. The store is another program (a keyring, which may be locked), so it is never
// called under the lock: a guard that let go of a changed token writes it, or removes the old one,
// after the lock is released, and a call that needs the token first brings a store that refused
// earlier up to date, at most once a period. A store that refuses leaves the token in memory, where
// the agent goes on using it; one warning tells.
class Settings : private Guarded<AgentConfig> {
 public:
  // How often a credential store that refused (a locked keyring) is asked again.
  static constexpr std::chrono::seconds kTokenRetryPeriod{30};

  // The record's guard. Released, it writes a token changed under it to the credential store (or
  // removes the old one), on the releasing thread, outside the lock.
  class Lock {
   public:
    AgentConfig& operator*() const { return **guard_; }
    AgentConfig* operator->() const { return &**guard_; }
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    ~Lock();

   private:
    friend class Settings;
    Lock(Settings& owner, Guard guard);

    Settings* owner_;
    std::optional<Guard> guard_;
    std::optional<std::string> token_before_;
    bool void_before_;
  };

  // The token of the record is the credential store's until it is read: the first call that needs
  // it reads it.
  Settings(AgentConfig record, Clock& clock);

  Lock lock();
  std::optional<Lock> try_lock();

  // The token that a service call sends. A credential store that could not yet be read, written or
  // cleared is asked again first when the period since it refused has passed. While another caller
  // reads the store's token, which memory does not hold yet, this waits for that read up to the
  // store's call limit, holding no lock: so it is never called on the main thread. The lock is held
  // only to look and to settle, never across the store's call.
  std::optional<std::string> call_token();

 private:
  enum class Op { none, read, write, remove };
  // What the credential store needs now to match the record; under the lock.
  Op next_op(const AgentConfig& c) const;
  bool due(const AgentConfig& c) const;
  // Brings the store in step, one call after the other, until it matches or refuses; leaves the
  // store to a caller already at it.
  void keep_token();
  // One call; false when there is nothing to do now, or another caller is at it.
  bool keep_token_step();
  // One call to the store; its value is what the store holds afterwards.
  static Result<std::optional<std::string>> ask_store(Op op,
                                                      const std::optional<std::string>& token);
  // Takes the store's answer into the record; under the lock.
  void settle(AgentConfig& c, Op op, const Result<std::optional<std::string>>& answer,
              std::uint64_t changes_before);

  Clock& clock_;
  // The rest is under the record's lock. When no call to the store may be made before the next
  // try.
  Clock::Steady next_try_;
  // Whether the store's last answer was a refusal, which has been logged as a warning.
  bool refused_ = false;
  // Set while a caller talks to the store: one at a time, and the others go on without waiting,
  // but for a read (below).
  bool keeping_ = false;
  // Counts the changes of the token, so that a refusal can tell whether it is still the last word.
  std::uint64_t token_changes_ = 0;
  // Set, by the reader, once a read under way has been settled or has failed; callers that need
  // its token sleep on it.
  std::shared_ptr<std::atomic<bool>> read_under_way_;
};
using SharedConfig = std::shared_ptr<Settings>;

}  // namespace kestrova::config
