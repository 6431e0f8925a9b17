#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace kestrova::testing {
namespace {

// Loops because send may write only part of the data. MSG_NOSIGNAL turns a peer that has closed
// into a false return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns a connected socket or -1. A socket whose connect failed is closed, so no descriptor is
// left behind.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies bytes both ways until either side ends.
void relay(int a, int b) {
  // Waits with no timeout. The relay ends when poll fails, when either side reads zero or an
  // error, or when forwarding to the other side fails.
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
        return;
      }
    }
  }
}

}  // namespace

struct ConnectProxy::Impl {
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;
  mutable std::mutex mu;
  bool stopping = false;
  std::set<int> open;  // every socket in use, so the end of the proxy can cut them
  std::vector<std::thread> workers;
  std::vector<std::string> tunnels;

  // When the proxy is already stopping, the new socket is shut down at once, because the
  // destructor's sweep over `open` may already have passed.
  void track(int fd) {
    std::lock_guard lock(mu);
    open.insert(fd);
    if (stopping) ::shutdown(fd, SHUT_RDWR);
  }
  // Erased under the lock before close, so the destructor never shuts down a descriptor number
  // that was closed and then reused.
  void release(int fd) {
    {
      std::lock_guard lock(mu);
      open.erase(fd);
    }
    ::close(fd);
  }

  // accept4 blocks outside the lock. Once the destructor shuts the listening socket, accept fails,
  // and the stopping check ends the loop; while not stopping, a failed accept is simply retried.
  // Workers are appended under the same lock, so once the acceptor has returned, none are added.
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      open.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int client) {
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the head, or until 8192 bytes have come. A client that
    // closes first is released.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return release(client);
      head.append(buf, static_cast<std::size_t>(n));
    }
    // "CONNECT host:port HTTP/1.1"
    auto first_space = head.find(' ');
    auto second_space = head.find(' ', first_space + 1);
    if (head.compare(0, first_space, "CONNECT") != 0 || second_space == std::string::npos) {
      send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return release(client);
    }
    std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    {
      std::lock_guard lock(mu);
      tunnels.push_back(target);
    }
    // The port is read after the last colon. atoi gives 0 for a non-number, and that connect then
    // fails with 502.
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    int upstream = -1;
    if (colon != std::string::npos && (host == "localhost" || host == "127.0.0.1")) {
      upstream = connect_loopback(std::atoi(target.c_str() + colon + 1));
    }
    if (upstream < 0) {
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return release(client);
    }
    track(upstream);
    // Bytes that came after the blank line are sent upstream first, so a client that began its TLS
    // handshake early loses nothing.
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        send_all(upstream, rest)) {
      relay(client, upstream);
    }
    release(upstream);
    release(client);
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("ConnectProxy: cannot listen on 127.0.0.1");
    std::abort();
  }
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

// The order matters: mark stopping and cut the sockets, wake and join the acceptor so no worker
// can be added, then join the workers.
ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the blocked accept().
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  for (auto& w : impl_->workers) w.join();
}

int ConnectProxy::port() const { return impl_->port; }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

}  // namespace kestrova::testing
