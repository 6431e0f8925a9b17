#pragma once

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
  // Not saved: the credential store could not be read at load, so an absent agent_token is not
  // known to be absent. Until a read (Settings::call_token), a new token or an unpairing settles
  // it, saves leave the store's item alone rather than delete a token they never saw (a keyring
  // not yet unlocked at login).
  bool token_unread = false;
  // Not saved: advanced by every pairing, so that with is_paired it names the pairing that a
  // service call was asked about. An answer about one that has ended by the time it arrives is not
  // written: it would bring back the family and the token that an unpairing removed.
  std::uint64_t pairing_generation = 0;

  bool operator==(const AgentConfig&) const = default;

  // The per-user configuration directory joined with the application identifier, or a folder of
  // that name in the working directory when the platform has none. Creates nothing.
  static std::filesystem::path config_dir();
  // Never fails: a missing or unreadable config.json yields a fresh default record, saved at once.
  static AgentConfig load();
  // A fresh record: a new "mac_" device id, nothing paired, language "en".
  static AgentConfig defaults();
  // Writes the token to the credential store and the rest to config.json; failures are logged.
  void save() const;
  // Applies a change, then saves. The caller holds the settings lock for the whole call.
  template <class Change>
  void update(Change&& change) {
    change(*this);
    if (agent_token) token_unread = false;
    save();
  }

  // config.json's content: the 14 keys in declaration order, indented, "agent_token" null.
  std::string file_text() const;
  // Reads config.json's content by its strict rules; the token is whatever the file holds.
  static Result<AgentConfig> from_file_text(std::string_view text);
};

// The one settings record of the process behind its one lock.
class Settings : public Guarded<AgentConfig> {
 public:
  // How often a token that the credential store could not give is asked for again.
  static constexpr std::chrono::seconds kTokenReadPeriod{30};

  // `clock` paces the reads of a token that could not be read at load; the first comes a period
  // after this.
  Settings(AgentConfig record, Clock& clock);

  // The token that a service call sends. While the record lacks it because the credential store
  // could not be read (a keyring not yet unlocked at login), the store is asked again, at most once
  // a period, until a read answers or a new token or an unpairing settles it. The lock is held only
  // to look and to settle, never across the read: that is a D-Bus call, which may take long.
  std::optional<std::string> call_token();

 private:
  Clock& clock_;
  // Under the record's lock.
  Clock::Steady next_token_read_;
};

using SharedConfig = std::shared_ptr<Settings>;

}  // namespace kestrova::config
