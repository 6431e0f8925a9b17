#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrova::testing {

// A loopback HTTP proxy that only tunnels (CONNECT) to loopback ports, so a test can tell whether
// a client went through a proxy and to where.
class ConnectProxy {
 public:
  // Listens on 127.0.0.1 on an ephemeral port; aborts with a message when it cannot.
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  // The target of every CONNECT so far, "host:port", in order.
  std::vector<std::string> tunnels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::testing
