#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/result.h"
#include "net/service_client.h"

// The service calls that concern the device's pairing with a parent's account. The module keeps
// no state: the pairing state lives in the shared settings, which every call reads and writes
// under the settings lock, never holding it while a request is on its way.
namespace kestrova::pairing {

// What the service is told about the platform. The service knows this agent as its macOS one,
// so these stay as they are on every platform the agent is built for.
inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::string_view kOsVersion = "macos";
// How often the pairing wait asks the service.
inline constexpr std::chrono::seconds kPairingPollPeriod{5};

// Answer of "/registerAgent".
struct RegisterResponse {
  bool success = false;
  std::optional<std::string> device_id;
  std::optional<std::string> pairing_code;
  std::optional<std::string> error;

  // Strict: exact keys, unknown keys skipped, no key twice, no wrong types, nothing after the
  // value; a JSON array of exactly the four values in this order is read as well.
  static Result<RegisterResponse> parse(std::string_view body);
};

// Answer of "/checkPairing".
struct PairingStatusResponse {
  bool is_paired = false;
  std::optional<std::string> parent_user_id;
  std::optional<std::string> child_name;
  std::optional<std::string> parent_name;
  std::optional<std::string> parent_email;
  std::optional<std::string> agent_token;
  std::optional<std::string> language;

  // As RegisterResponse::parse; the array form has seven values.
  static Result<PairingStatusResponse> parse(std::string_view body);
};

// Answer of "/requestAgentAction".
struct RequestActionResponse {
  bool success = false;
  std::optional<std::string> action_id;
  std::optional<std::string> error;

  // As RegisterResponse::parse; the array form has three values.
  static Result<RequestActionResponse> parse(std::string_view body);
};

// Answer of "/checkActionStatus" (the approval handling judges `status`).
struct ActionStatusResponse {
  std::string status;
  std::optional<std::string> action_type;

  // As RegisterResponse::parse; the array form has two values.
  static Result<ActionStatusResponse> parse(std::string_view body);
};

// The pairing state that a service call is made in. The answer is the service's word about that
// state alone: written once the device has been unpaired or paired again, it would bring back the
// family and the token that the unpairing removed, or undo the pairing made meanwhile. So an
// answer that writes pairing data is written only while the stamp still holds.
struct PairingStamp {
  bool paired = false;
  std::uint64_t generation = 0;

  static PairingStamp of(const config::AgentConfig& c) {
    return {c.is_paired, c.pairing_generation};
  }
  // The settings are still in the state the call was made in.
  bool holds(const config::AgentConfig& now) const { return of(now) == *this; }
  // The device is still paired, with the pairing the call was made under.
  bool holds_paired(const config::AgentConfig& now) const { return paired && holds(now); }
  bool operator==(const PairingStamp&) const = default;
};

// A child's or parent's name from the service as the settings keep it: trimmed, a blank one
// absent, at most 100 characters. Every writer clips alike, so that the same name never reads as
// a change.
std::optional<std::string> clip_name(const std::optional<std::string>& name);

// Registers the device and stores the new pairing code (and the device id when the service sends
// one), leaving the device unpaired. Returns the code, or an error text; status 409 means the
// service still counts the device as paired, and nothing changes, and so does an answer that comes
// after the device was paired or unpaired meanwhile.
Result<std::string> register_agent(const config::SharedConfig& config);

// Asks the service whether the device is paired, with the caller's client. Touches no settings
// and writes no log record.
Result<PairingStatusResponse> check_pairing(const net::ServiceClient& client,
                                            const std::string& device_id,
                                            const std::optional<std::string>& agent_token);

// One step of the pairing wait: true when the service reports the device paired, after the
// pairing data (names, e-mail, token, language) have been stored. A failed check is logged and
// answers false, and so does an answer that comes after the device was paired or unpaired
// meanwhile, which stores nothing.
bool check_pairing_once(const config::SharedConfig& config);

// Polls the pairing state at once and then every 5 seconds until the device is paired, for as long
// as `runtime` runs. False only when the runtime stopped first.
bool wait_for_pairing(const config::SharedConfig& config, Runtime& runtime);

// Takes over what the service now says about the family (names, e-mail, language, token) while
// the device is paired. Never clears a stored value; a failed check is logged at debug level and
// changes nothing, and so does an answer that comes after the pairing it was asked about ended.
void sync_device_info(const config::SharedConfig& config);

// Files a request for the parent's approval of `action_type` ("quit", "unpair" or "pause") and
// stores it as the one pending action, replacing any other. Returns the service's action id, or an
// error text.
Result<std::string> request_action(const config::SharedConfig& config,
                                   std::string_view action_type);

// Asks the service for the parent's decision on the request `action_id`. Touches no settings and
// writes no log record.
Result<ActionStatusResponse> check_action_status(const std::string& action_id,
                                                 const std::string& device_id,
                                                 const std::optional<std::string>& agent_token);

// Withdraws the pending action: the service is told when one is stored (its failures are only
// logged), and the local pending action is cleared whatever the service said.
void cancel_action(const config::SharedConfig& config);

// Tells the service that the agent is about to quit. Only logs its outcome.
void send_disconnect(const config::SharedConfig& config);

// True when `code` is one of the 15 interface languages, byte for byte ("sv", not "SV" or "sv-SE").
bool is_valid_language(std::string_view code);

// How a pairing code appears in log records: "***" and its last two characters.
std::string masked_pairing_code(std::string_view code);

}  // namespace kestrova::pairing
