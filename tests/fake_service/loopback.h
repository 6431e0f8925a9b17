#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace kestrova::testing {

// Binds `server` to 127.0.0.1:`port` (0: an ephemeral port) and runs it on `thread`. Returns the
// port, or -1 when it cannot be bound.
inline int serve_on_loopback(httplib::Server& server, int port, std::thread& thread) {
  // Not the library's SO_REUSEPORT: a second server on a busy port must fail, not share it.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Answers go out in more than one write; Nagle's algorithm would hold each back for the peer's
  // delayed acknowledgement.
  server.set_tcp_nodelay(true);
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return -1;
  thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() does nothing until the loop runs, and the loop would then never end.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

}  // namespace kestrova::testing
