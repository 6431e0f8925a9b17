#pragma once

#include <memory>

#include "core/result.h"
#include "fake_service.h"

namespace kestrova::testing {

// The plain-HTTP loopback control port of the standalone fake service, for end-to-end tests and
// the demo run. Every answer is a JSON object; a body, where one is read, is a JSON object.
//   POST /pair        {"deviceId"}, optional (default: the device waiting last)
//                     → {"agentToken", "paired": true}, or 404 {"paired": false}
//   POST /approve     {"actionId"}, optional (default: the latest pending) → {"decided": true}
//   POST /deny        the same; 404 {"decided": false} when nothing was pending
//   POST /notice      a notice; "id" and "createdAt" are filled in when missing → {"queued"}
//   POST /rate-limit  {"seconds"} (0 lifts the limit)
//   POST /language    {"language"}
//   POST /child-name  {"childName"}
//   GET  /requests    every request the service received:
//                     [{"body", "headers": [[name, value], ...], "method", "path"}, ...]
class ControlServer {
 public:
  // Listens on 127.0.0.1:`port` (0: an ephemeral port).
  static Result<std::unique_ptr<ControlServer>> start(FakeService& service, int port);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  int port() const;

 private:
  struct Impl;
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::testing
