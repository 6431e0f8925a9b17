#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace kestrova::net {

// The service's base address: the one set for tests if any, else in a development build the one
// named by KESTROVA_DEV_SERVICE_URL at start (the local demo and end-to-end tests use it), else
// the deployment's.
std::string service_base_url();
// Points every later call at another base address (in-process tests); the empty text undoes it.
void set_service_base_url_for_tests(std::string url);

// "409 Conflict"; a code without a standard reason phrase gives "<code> <unknown status code>".
std::string status_text(long code);

struct Response {
  long status = 0;
  // The whole answer; empty when it could not be read whole.
  std::string body;
  // Why the body could not be read whole (the connection ended early, the timeout struck, the body
  // outgrew the cap): the status stands, only the body is lost.
  std::optional<std::string> body_error;
  bool success() const { return status >= 200 && status <= 299; }
};

// What a kept connection cannot outlive unnoticed. libcurl judges a connection's idleness by a
// clock that stops while the machine is suspended, so after a long sleep a connection that died
// looks fresh; and one opened on another network leads nowhere.
struct NetworkState {
  // Time the machine has spent suspended since it started: boot time less monotonic time.
  std::chrono::nanoseconds suspended{0};
  // The addresses of the interfaces that are up, besides loopback; only compared.
  std::string addresses;
};
NetworkState current_network_state();

// The HTTP client of the service calls: POST of a compact sorted-key JSON body, only the JSON
// content type, one overall timeout for the whole exchange, built-in root CAs only, proxies from
// the environment or the desktop settings, no redirects followed, one attempt. Copies share one
// client.
class ServiceClient {
 public:
  struct Options {
    // Covers the whole exchange, from connecting until the answer's last byte. There is no client
    // without one: a call must never hang for ever.
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
    // Keep connections (and TLS sessions) between calls: for the reporter's long-lived client.
    bool share_connections = false;
    // Read before each call of a sharing client, which drops the connections it keeps once the
    // machine has been suspended or its addresses have changed since the call before.
    std::function<NetworkState()> network_state = current_network_state;
  };

  // Fails only when the HTTP library cannot start or the timeout is not positive; a caller that
  // cannot build a client fails its call with this error text rather than go on without a timeout.
  static Result<ServiceClient> create(Options options);
  static Result<ServiceClient> create() { return create(Options{}); }

  // POSTs `body` to the base address followed by `path`. A failure before the status line (no
  // connection, refused certificate, timeout) is an error with the HTTP client's text; once a
  // status has come, it is a Response, whose body may have been lost (`body_error`). Safe to call
  // from several threads at once.
  Result<Response> post(std::string_view path, const json::Value& body) const;

 private:
  struct Shared;
  explicit ServiceClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// A GET of an absolute HTTPS address (the update manifest and packages) under the service calls'
// rules: built-in root CAs only, proxies from the environment or the desktop settings, no
// redirects followed, one overall timeout, one attempt. A 2xx answer that cannot be read whole,
// one longer than `max_body` bytes included, is an error. Safe to call from several threads at
// once.
struct FetchOptions {
  // A transfer that stays slower than `bytes_per_second` for `time` on end has stalled.
  struct LowSpeed {
    long bytes_per_second = 0;
    std::chrono::seconds time{0};
  };
  // The whole exchange; with a low-speed limit, a ceiling that a slow link still fits under.
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  // When set, a stall ends the exchange however long the whole may take: so is a large file
  // fetched over a slow link. The connection's set-up gets the same `time`.
  std::optional<LowSpeed> low_speed{};
  std::size_t max_body = 8 << 20;
};
Result<Response> fetch(std::string_view url, const FetchOptions& options);

}  // namespace kestrova::net
