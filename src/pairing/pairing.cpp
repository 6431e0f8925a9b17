/*
 * Talks to the pairing service: registering the device for a pairing code, polling until the
 * device is paired, syncing family details, filing, checking and cancelling action requests, and
 * signalling a disconnect. Each call first copies the identity it needs from the shared settings
 * under their lock and lets the lock go. It then posts JSON through a freshly built ServiceClient
 * and parses the 2xx body into a response record. Registration, pairing checks and syncs store an
 * answer only if the PairingStamp taken before the request still holds once the lock is taken
 * again. A pairing or unpairing made meanwhile is therefore not undone by a stale answer. Names
 * and emails are clipped, and languages and tokens checked, before they are stored.
 */
#include "pairing/pairing.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "os/env.h"

namespace kestrova::pairing {
namespace {

constexpr std::string_view kLog = "kestrova_agent_lib::pairing";

// is_valid_language searches this list for an exact match, so "EN" or "en-US" is refused.
constexpr std::array<std::string_view, 15> kLanguages = {
    "ar", "de", "en", "es", "fr", "hi", "ja", "ko", "nl", "no", "pt", "ru", "sv", "tr", "zh"};

// The only action types request_action sends; any other is refused before a request is made.
constexpr std::array<std::string_view, 3> kActionTypes = {"quit", "unpair", "pause"};

// The service rejects longer tokens, and an empty one would authenticate nothing.
constexpr std::size_t kMaxTokenBytes = 128;

// Clip limits for names and emails. clip_name and clip_email hand an absent value to
// text::clip_optional as the empty string.
constexpr std::size_t kNameChars = 100;
constexpr std::size_t kEmailChars = 160;

std::optional<std::string> clip_email(const std::optional<std::string>& email) {
  return text::clip_optional(email.value_or(""), kEmailChars);
}

// Reads one answer record; the array form must carry every field, since nothing marks which
// trailing ones were left off.
template <class Fill>
auto read_record(std::string_view body, std::vector<std::string_view> keys, Fill fill)
    -> Result<decltype(fill(std::declval<json::RecordReader&>()))> {
  auto value = json::parse(body);
  if (!value) return std::move(value).take_error();
  const std::size_t n = keys.size();
  json::RecordReader r(*value, std::move(keys), n);
  auto record = fill(r);
  // Field reads inside fill return plain values. The reader's status after fill decides whether
  // the record is returned at all.
  if (auto s = r.status(); !s) return std::move(s).take_error();
  return record;
}

// The 2xx answer of a call as its record. A body that could not be read whole is an unreadable
// answer, described by the HTTP client, never a part of one that happens to parse.
template <class Record>
Result<Record> read_answer(const net::Response& response) {
  if (response.body_error) return error(*response.body_error);
  return Record::parse(response.body);
}

// Copied under the settings lock, which is let go before any request is made.
struct Identity {
  std::string device_id;
  std::optional<std::string> agent_token;
  PairingStamp asked_under{};
};

// The device id and the stamp come from one lock, so both describe the same settings.
Identity identity(const config::SharedConfig& config) {
  Identity id;
  {
    auto c = config->lock();
    id.device_id = c->device_id;
    id.asked_under = PairingStamp::of(*c);
  }
  // Read after the stamp: a token that changes from here on changes with the pairing, and the
  // stamp then no longer holds for the answer.
  id.agent_token = config->call_token();
  return id;
}

// An absent token is sent as JSON null rather than omitted, so every body that uses this carries
// the agentToken key.
json::Value token_value(const std::optional<std::string>& token) {
  return token ? json::Value(*token) : json::Value(nullptr);
}

// A client that cannot be built is reported like a transport failure: falling back to a client
// without the overall timeout could leave the calling task waiting for ever.
Result<net::Response> post(std::string_view path, const json::Value& body) {
  auto client = net::ServiceClient::create();
  if (!client) return std::move(client).take_error();
  return client->post(path, body);
}

// The pairing code goes to the log only as its last two characters.
std::string masked_code(std::string_view code) {
  std::size_t start = code.size();
  // Walks back from the end, counting each byte that is not a UTF-8 continuation byte (10xxxxxx)
  // as a character start, so multibyte characters stay whole. For example, "AB1234" gives start 4
  // and "***34". A one-character code gives "***" plus that character, and an empty code gives
  // "***".
  for (int chars = 0; chars < 2 && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(code[start]) & 0xC0) != 0x80) ++chars;
  }
  return "***" + std::string(code.substr(start));
}

// The body of the calls about one filed request.
json::Value action_body(const std::string& action_id, const Identity& id) {
  json::Value body = json::Value::object();
  body["actionId"] = action_id;
  body["agentToken"] = token_value(id.agent_token);
  body["deviceId"] = id.device_id;
  return body;
}

std::string debug_form(const std::optional<std::string>& s) {
  return s ? "Some(" + log::quoted(*s) + ")" : "None";
}

}  // namespace

Result<RegisterResponse> RegisterResponse::parse(std::string_view body) {
  return read_record(body, {"success", "deviceId", "pairingCode", "error"},
                     [](json::RecordReader& r) {
                       RegisterResponse out;
                       out.success = r.flag("success");
                       out.device_id = r.optional_text("deviceId");
                       out.pairing_code = r.optional_text("pairingCode");
                       out.error = r.optional_text("error");
                       return out;
                     });
}

Result<PairingStatusResponse> PairingStatusResponse::parse(std::string_view body) {
  return read_record(body,
                     {"isPaired", "parentUserId", "childName", "parentName", "parentEmail",
                      "agentToken", "language"},
                     [](json::RecordReader& r) {
                       PairingStatusResponse out;
                       out.is_paired = r.flag("isPaired");
                       out.parent_user_id = r.optional_text("parentUserId");
                       out.child_name = r.optional_text("childName");
                       out.parent_name = r.optional_text("parentName");
                       out.parent_email = r.optional_text("parentEmail");
                       out.agent_token = r.optional_text("agentToken");
                       out.language = r.optional_text("language");
                       return out;
                     });
}

Result<RequestActionResponse> RequestActionResponse::parse(std::string_view body) {
  return read_record(body, {"success", "actionId", "error"}, [](json::RecordReader& r) {
    RequestActionResponse out;
    out.success = r.flag("success");
    out.action_id = r.optional_text("actionId");
    out.error = r.optional_text("error");
    return out;
  });
}

Result<ActionStatusResponse> ActionStatusResponse::parse(std::string_view body) {
  return read_record(body, {"status", "actionType"}, [](json::RecordReader& r) {
    ActionStatusResponse out;
    // status is the one required text field of this record; actionType may be absent.
    out.status = r.text("status");
    out.action_type = r.optional_text("actionType");
    return out;
  });
}

Result<std::string> register_agent(const config::SharedConfig& config) {
  // Taken before the request, so the stamp reflects the settings the registration was asked under.
  const Identity id = identity(config);
  json::Value body = json::Value::object();
  body["agentToken"] = token_value(id.agent_token);
  body["deviceId"] = id.device_id;
  body["hostname"] = os::env().host_name().value_or("Unknown PC");
  body["osVersion"] = kOsVersion;
  body["platform"] = kPlatform;

  auto response = post("/registerAgent", body);
  if (!response) return error("Failed to register agent: " + response.error());
  // A 409 is handled before the general 2xx check, so the caller gets this message rather than the
  // raw body.
  if (response->status == 409) {
    log::warn(kLog, "Server reports this device is still paired; not re-registering");
    return error("Device is still paired. Ask a parent to approve unpairing first.");
  }
  // Any other non-2xx answer puts its status text and raw body into the error.
  if (!response->success()) {
    return error("Registration failed (" + net::status_text(response->status) +
                 "): " + response->body);
  }
  auto answer = read_answer<RegisterResponse>(*response);
  if (!answer) return error("Failed to parse registration response: " + answer.error());
  if (!answer->success) return error(answer->error.value_or("Unknown error"));
  // A success without a code is refused, and nothing is stored.
  if (!answer->pairing_code) return error("No pairing code in response");

  std::string code = *answer->pairing_code;
  // The lock is held from the stamp check through the update, so the pairing cannot change between
  // the two.
  auto c = config->lock();
  // A pairing made while the registration was on its way must not be set back to unpaired by it,
  // nor the code of a registration made after it overwritten with an older one.
  if (!id.asked_under.holds(*c)) {
    return error("Registration not stored: the device was paired or unpaired meanwhile");
  }
  c->update([&](config::AgentConfig& s) {
    // The device id is replaced only when the service sends one; otherwise the stored id stays.
    if (answer->device_id) s.device_id = *answer->device_id;
    s.pairing_code = code;
    // A stored registration always leaves the device unpaired and holding the new code.
    s.is_paired = false;
  });
  log::info(kLog, "Agent registered with pairing code: {}", masked_code(code));
  return code;
}

Result<PairingStatusResponse> check_pairing(const net::ServiceClient& client,
                                            const std::string& device_id,
                                            const std::optional<std::string>& agent_token) {
  json::Value body = json::Value::object();
  body["agentToken"] = token_value(agent_token);
  body["deviceId"] = device_id;

  // Uses the caller's client. The action calls instead build their own client through post().
  auto response = client.post("/checkPairing", body);
  if (!response) return error("HTTP error: " + response.error());
  if (!response->success()) {
    return error("Check pairing failed (" + net::status_text(response->status) +
                 "): " + response->body);
  }
  auto answer = read_answer<PairingStatusResponse>(*response);
  if (!answer) return error("Parse error: " + answer.error());
  return std::move(answer).value();
}

bool check_pairing_once(const config::SharedConfig& config) {
  // A client that cannot be built becomes the same "HTTP error" as a failed post: it is logged and
  // the check answers false.
  auto client = net::ServiceClient::create();
  const Identity id = identity(config);
  auto status = client ? check_pairing(*client, id.device_id, id.agent_token)
                       : Result<PairingStatusResponse>(error("HTTP error: " + client.error()));
  if (!status) {
    log::warn(kLog, "Pairing check failed: {}", status.error());
    return false;
  }
  // A device that is not paired yet is an ordinary false and is not logged.
  if (!status->is_paired) return false;

  auto c = config->lock();
  // The pairing changed while the check was in flight, so the answer may describe a state that no
  // longer applies; it is dropped.
  if (!id.asked_under.holds(*c)) {
    log::debug(kLog, "Pairing check dropped: the pairing changed while it was asked about");
    return false;
  }
  log::info(kLog, "Device paired! Parent: {}, Child: {}", debug_form(status->parent_user_id),
            debug_form(status->child_name));
  c->update([&](config::AgentConfig& s) {
    s.is_paired = true;
    // Bumped on each pairing stored here.
    ++s.pairing_generation;
    // Pairing replaces the family's data as a whole: what the answer lacks is cleared.
    s.parent_user_id = status->parent_user_id;
    s.child_name = clip_name(status->child_name);
    s.parent_name = clip_name(status->parent_name);
    s.parent_email = clip_email(status->parent_email);
    // A token is taken only when it is non-empty and at most kMaxTokenBytes long; otherwise the
    // stored one is kept. For example, a 200-byte token is ignored.
    if (status->agent_token && !status->agent_token->empty() &&
        status->agent_token->size() <= kMaxTokenBytes) {
      s.agent_token = status->agent_token;
    }
    // A new pairing carries over no earlier quit approval.
    s.quit_approved = false;
    // An absent or unknown language keeps the stored one.
    if (status->language && is_valid_language(*status->language)) s.language = *status->language;
  });
  return true;
}

void sync_device_info(const config::SharedConfig& config) {
  auto client = net::ServiceClient::create();
  config::AgentConfig stored;
  {
    auto c = config->lock();
    // Only a paired device syncs; the copy is taken under the same lock as this check.
    if (!c->is_paired) return;
    stored = *c;
  }
  const PairingStamp asked_under = PairingStamp::of(stored);
  // The token is read after the stamp, in the same order as identity().
  stored.agent_token = config->call_token();
  auto status = client ? check_pairing(*client, stored.device_id, stored.agent_token)
                       : Result<PairingStatusResponse>(error("HTTP error: " + client.error()));
  if (!status) {
    log::debug(kLog, "Device info sync failed: {}", status.error());
    return;
  }

  const auto child_name = clip_name(status->child_name);
  const auto parent_name = clip_name(status->parent_name);
  const auto parent_email = clip_email(status->parent_email);
  const std::optional<std::string> language =
      status->language && is_valid_language(*status->language) ? status->language : std::nullopt;
  const auto& token = status->agent_token;

  // A child name or token that the answer lacks differs from a stored one and so counts as a
  // change, though the write below never clears a field.
  const bool changed = child_name != stored.child_name ||
                       (parent_name && parent_name != stored.parent_name) ||
                       (parent_email && parent_email != stored.parent_email) ||
                       (language && *language != stored.language) || token != stored.agent_token;
  if (!changed) return;

  auto c = config->lock();
  // The check and the write below share one lock, so the stamp cannot change between them.
  if (!asked_under.holds_paired(*c)) {
    log::debug(kLog, "Device info sync dropped: the pairing changed while it was asked about");
    return;
  }
  c->update([&](config::AgentConfig& s) {
    // Each field is written only when the answer has it; absent values never clear stored ones.
    if (child_name) s.child_name = child_name;
    if (parent_name) s.parent_name = parent_name;
    if (parent_email) s.parent_email = parent_email;
    if (language) s.language = *language;
    // Unlike pairing, the sync takes whatever token the service now hands out.
    if (token) s.agent_token = token;
  });
  log::info(kLog, "Device info synced from server");
}

Result<std::string> request_action(const config::SharedConfig& config,
                                   std::string_view action_type) {
  // An unknown type fails before any settings are read or any request is sent.
  if (std::find(kActionTypes.begin(), kActionTypes.end(), action_type) == kActionTypes.end()) {
    return error("Invalid action type: " + std::string(action_type));
  }
  const Identity id = identity(config);
  json::Value body = json::Value::object();
  body["actionType"] = action_type;
  body["agentToken"] = token_value(id.agent_token);
  body["deviceId"] = id.device_id;

  auto response = post("/requestAgentAction", body);
  if (!response) return error("Failed to request action: " + response.error());
  if (!response->success()) {
    return error("Request action failed (" + net::status_text(response->status) +
                 "): " + response->body);
  }
  auto answer = read_answer<RequestActionResponse>(*response);
  if (!answer) return error("Failed to parse response: " + answer.error());
  if (!answer->success) return error(answer->error.value_or("Unknown error"));
  if (!answer->action_id) return error("No actionId in response");

  std::string action_id = *answer->action_id;
  // No stamp check is made here. The new action id overwrites any earlier pending action, whatever
  // changed meanwhile.
  auto c = config->lock();
  c->update([&](config::AgentConfig& s) {
    s.pending_action_id = action_id;
    s.pending_action_type = std::string(action_type);
  });
  log::info(kLog, "Action requested: type={}, id={}", action_type, action_id);
  return action_id;
}

Result<ActionStatusResponse> check_action_status(const std::string& action_id,
                                                 const std::string& device_id,
                                                 const std::optional<std::string>& agent_token) {
  // The Identity is built from the caller's id and token. Its stamp stays default, and action_body
  // does not use it.
  auto response = post("/checkActionStatus", action_body(action_id, {device_id, agent_token}));
  if (!response) return error("HTTP error: " + response.error());
  if (!response->success()) {
    return error("Check action failed (" + net::status_text(response->status) +
                 "): " + response->body);
  }
  auto answer = read_answer<ActionStatusResponse>(*response);
  if (!answer) return error("Parse error: " + answer.error());
  return std::move(answer).value();
}

void cancel_action(const config::SharedConfig& config) {
  // The lock lives only for this statement, so it is released before the request is made.
  const std::optional<std::string> action_id = config->lock()->pending_action_id;
  if (action_id) {
    auto response = post("/cancelAgentAction", action_body(*action_id, identity(config)));
    if (!response) {
      log::warn(kLog, "Failed to cancel action on server: {}", response.error());
    } else if (!response->success()) {
      log::warn(kLog, "Server cancel returned: {}", net::status_text(response->status));
    } else {
      log::info(kLog, "Action cancelled on server: {}", *action_id);
    }
  }
  // The child withdrew the request; a service that did not hear it must not keep it alive here.
  auto c = config->lock();
  // Cleared whether or not the service call worked, and also when nothing was pending.
  c->update([](config::AgentConfig& s) {
    s.pending_action_id.reset();
    s.pending_action_type.reset();
  });
}

void send_disconnect(const config::SharedConfig& config) {
  const Identity id = identity(config);
  json::Value body = json::Value::object();
  body["agentToken"] = token_value(id.agent_token);
  body["deviceId"] = id.device_id;
  body["platform"] = kPlatform;
  body["type"] = "disconnect";

  auto response = post("/reportActivity", body);
  if (!response) {
    log::warn(kLog, "Failed to send disconnect signal: {}", response.error());
    return;
  }
  log::info(kLog, "Disconnect signal sent");
}

// Used by both pairing and sync. An absent name reaches text::clip_optional as an empty string.
std::optional<std::string> clip_name(const std::optional<std::string>& name) {
  return text::clip_optional(name.value_or(""), kNameChars);
}

bool is_valid_language(std::string_view code) {
  return std::find(kLanguages.begin(), kLanguages.end(), code) != kLanguages.end();
}

bool wait_for_pairing(const config::SharedConfig& config, Runtime& runtime) {
  // The loop runs while interval.tick() answers true. Once it stops, the function returns false
  // without a pairing.
  Interval interval(runtime, kPairingPollPeriod);
  log::info(kLog, "Starting pairing poll loop");
  while (interval.tick()) {
    // Checked first in each round, so a pairing stored elsewhere ends the loop without asking the
    // service.
    if (config->lock()->is_paired) {
      log::info(kLog, "Already paired, stopping poll");
      return true;
    }
    if (check_pairing_once(config)) return true;
  }
  return false;
}

// Public entry to the same masking that register_agent uses in its log line.
std::string masked_pairing_code(std::string_view code) { return masked_code(code); }

}  // namespace kestrova::pairing
