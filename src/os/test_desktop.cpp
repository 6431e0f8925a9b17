/*
 * Provides two test doubles for the desktop layer: a desktop whose answers a test sets, and a
 * Wayland socket that never answers. FakeDesktop keeps its front window, idle time and counters
 * under one mutex, so a test thread can set values and read counts while the code under test
 * queries it. StuckCompositor binds a non-blocking Unix socket in a fresh temporary directory and
 * points the session variables at it; connections() collects waiting clients, and the destructor
 * restores the variables, closes every descriptor and deletes the directory.
 */
#include "os/test_desktop.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kestrova::os::testing {

FakeDesktop::FakeDesktop() { set_desktop(this); }

FakeDesktop::~FakeDesktop() { set_desktop(nullptr); }

void FakeDesktop::set_front(Result<FrontWindow> front) {
  std::lock_guard lock(mu_);
  front_ = std::move(front);
}

void FakeDesktop::set_idle(Result<double> seconds) {
  std::lock_guard lock(mu_);
  idle_ = std::move(seconds);
}

int FakeDesktop::front_queries() const {
  std::lock_guard lock(mu_);
  return front_queries_;
}

int FakeDesktop::rests() const {
  std::lock_guard lock(mu_);
  return rests_;
}

Result<FrontWindow> FakeDesktop::front_window() {
  std::lock_guard lock(mu_);
  // The query is counted before the answer is copied out, so a query that answers an error is
  // counted too.
  ++front_queries_;
  return front_;
}

Result<double> FakeDesktop::idle_seconds() {
  std::lock_guard lock(mu_);
  return idle_;
}

void FakeDesktop::rest() {
  std::lock_guard lock(mu_);
  ++rests_;
}

StuckCompositor::StuckCompositor() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-wayland-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();  // no test can run without its directory
  dir_ = pattern;
  std::string socket_path = (dir_ / "wayland-stuck").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path or longer would leave no room for the terminating null that the
  // memcpy below copies.
  if (socket_path.size() >= sizeof address.sun_path) std::abort();
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The kernel completes a connection that waits in the backlog: the client sees a compositor
  // that took it and never says anything.
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0) {
    std::abort();
  }
  for (auto [name, value] : {std::pair<const char*, std::string>{"XDG_SESSION_TYPE", "wayland"},
                             {"WAYLAND_DISPLAY", socket_path},
                             {"XDG_CURRENT_DESKTOP", ""}}) {
    const char* old = std::getenv(name);
    // Records whether the variable was set at all, so the destructor can unset one that did not
    // exist instead of leaving it empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
}

StuckCompositor::~StuckCompositor() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  for (int fd : clients_) ::close(fd);
  ::close(listener_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int StuckCompositor::connections() {
  // The listener is non-blocking, so accept4 fails once the backlog is empty and the loop ends.
  // Accepted sockets are kept open, so each client keeps waiting.
  for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    clients_.push_back(fd);
  }
  return static_cast<int>(clients_.size());
}

}  // namespace kestrova::os::testing
