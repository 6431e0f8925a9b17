#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kestrova::testing {

// A loopback HTTPS stand-in for the service: it records every request byte for byte, answers what
// a test scripted for a path, and otherwise answers from a small model of the real service
// (registration, pairing, approvals, activity reports with notices, child messages).
//
// Model answers, every one a JSON object:
//   /registerAgent       {"deviceId", "pairingCode" (6 digits), "success": true}; the given
//                        "deviceId" is echoed, an empty one replaced by a new "mac_" id; 409 while
//                        the device is paired.
//   /checkPairing        {"isPaired": false} until pair(); then also "agentToken", "childName",
//                        "language", "parentEmail", "parentName", "parentUserId".
//   /requestAgentAction  {"actionId", "success": true} for "pause", "quit" or "unpair".
//   /checkActionStatus   {"actionType", "status"}: "pending" until approve() or deny() makes it
//                        "approved" or "denied"; "cancelled" after /cancelAgentAction.
//   /cancelAgentAction   {"success": true}.
//   /reportActivity      {"childName", "language", "success": true}, plus "notices" with every
//                        queued notice, handed out once; a "disconnect" always gets
//                        {"success": true}.
//   /childMessage        {"success": true}, or 429 {"retryAfterSec"} while rate-limited.
// Every call but /registerAgent, /checkPairing and the disconnect must come from a paired device
// with its token ("deviceId" and "agentToken" of the body), else 401 {"error", "success": false}.
// An unknown action id gives 404, a body that is not a JSON object with the needed keys 400.
class FakeService {
 public:
  struct Options {
    int port = 0;  // 0: an ephemeral port
    // Serve a certificate for localhost from a CA that the client does not trust.
    bool untrusted_certificate = false;
  };

  struct Answer {
    int status = 200;
    std::string body{};
    std::chrono::milliseconds delay{0};
    // When set, the answer waits (after the delay) until the test opens the gate of this name;
    // should the service stop first, the connection is dropped without an answer.
    std::string gate{};
    bool close_without_answer = false;  // after the delay and the gate, drop the connection
    std::vector<std::pair<std::string, std::string>> headers{};
    // When set, the status line and the headers announce the whole body, but only its first this
    // many bytes follow; then the connection is dropped, or with `stall_body` it stays silent until
    // the service stops.
    std::optional<std::size_t> body_sent{};
    bool stall_body = false;
    // When set, the body goes out in pieces of `bytes`, one each `every`: a slow link.
    struct Pace {
      std::size_t bytes = 0;
      std::chrono::milliseconds every{0};
    };
    std::optional<Pace> pace{};
    // The body goes out in chunks, its length never announced.
    bool chunked = false;

    static Answer reply(int status, std::string body, std::chrono::milliseconds delay = {}) {
      return {.status = status, .body = std::move(body), .delay = delay};
    }
    // An answer held back until open_gate(gate): the test decides what happens while the
    // client waits for it.
    static Answer held(std::string gate, int status, std::string body) {
      return {.status = status, .body = std::move(body), .gate = std::move(gate)};
    }
    // The connection is dropped without an answer: a transport failure for the client.
    static Answer dropped() { return {.close_without_answer = true}; }
    // A status and the start of a body announced as longer: `part` arrives (whole JSON, if it is,
    // so that only a client that took a cut body would read it), then the connection drops.
    static Answer cut_short(int status, std::string part) {
      const std::size_t sent = part.size();
      return {.status = status, .body = std::move(part) + kBodyRest, .body_sent = sent};
    }
    // A status, then silence where the body should be: the client's timeout ends the call.
    static Answer stalled_body(int status) {
      return {.status = status, .body = kBodyRest, .body_sent = 0, .stall_body = true};
    }
    static Answer paced(int status, std::string body, Pace pace) {
      return {.status = status, .body = std::move(body), .pace = pace};
    }
    static constexpr const char* kBodyRest = "                ";
  };

  struct Request {
    std::string method, path;
    // As received, without the headers the server library adds of its own.
    std::multimap<std::string, std::string> headers;
    std::string body;
    json::Value json;  // the body read as JSON; null when it is not JSON
  };

  // Starts on 127.0.0.1 with the test server certificate (for localhost and 127.0.0.1). Aborts
  // with a message when it cannot: the test machine is broken then, not the code under test.
  FakeService();
  explicit FakeService(Options options);
  // For the standalone binary: a failure to start (a port in use) is an error text.
  static Result<std::unique_ptr<FakeService>> start(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  std::string base_url() const;  // "https://localhost:PORT"
  // Points the agent's service client at this service (net::set_service_base_url_for_tests).
  void use_as_service() const;

  // Scripting: queued answers for a path go first, one per request in order; then the path's
  // default; then the model.
  void push(const std::string& path, Answer answer);
  void set_default(const std::string& path, Answer answer);

  // Lets every answer held by the gate of this name go, now and later.
  void open_gate(const std::string& gate);

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& path) const;
  // Waits until `n` requests for `path` have been recorded; false when `limit` passed first.
  bool wait_for_requests(const std::string& path, std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  void clear_requests();
  // Connections accepted so far, answered or not.
  std::size_t connections_accepted() const;
  // Every connection that has carried a request so far stays open and takes what comes, but
  // answers nothing more until the service stops: a peer that vanished while the client kept
  // the connection. Connections opened later are served as before.
  void silence_connections_used_so_far();

  // The model.
  // Pairs `device_id`, or with "any" the device that registered last and waits for a parent; a
  // device the service has not seen is paired all the same. Returns the device's agent token, or
  // the empty text when nothing was paired.
  std::string pair(const std::string& device_id = "any");
  // Decides a pending action, by default the latest one; false when there is no such pending
  // action. An approved unpair unpairs the device at the service.
  bool approve(const std::string& action_id = "");
  bool deny(const std::string& action_id = "");
  // Handed out, once, with the next activity report.
  void queue_notice(json::Value notice);
  // Answer every child message with 429 and this wait; 0 lifts the limit.
  void rate_limit_messages(int seconds);
  void set_language(std::string code);
  void set_child_name(std::string name);

 private:
  struct Impl;
  FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::testing
