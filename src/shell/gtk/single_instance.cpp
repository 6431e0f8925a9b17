/*
 * Keeps one instance per user using two advisory locks and a Unix socket. `start` takes the
 * socket's lock file first: whoever holds it is the first instance, and any later process sends
 * its arguments and working directory as a JSON object to that instance's socket and waits for an
 * "ok" reply. The first instance then tries to lock the data directory, replaces any leftover
 * socket file, and serves later launches one at a time on a detached thread for the life of the
 * process. `default_dir` picks the directory for the lock and socket when the caller has none.
 */
#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/json.h"
#include "core/log.h"

namespace kestrova::shell::gtk {
namespace {

constexpr std::string_view kTarget = "kestrova_shell::single_instance";
// Arguments and a path; anything larger is not a launch of ours.
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr std::string_view kAck = "ok";

std::string sys_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

bool same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Splits milliseconds into seconds and microseconds, e.g. 2500 ms gives 2 s and 500000 µs; a
// failure to set the option is ignored.
void set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000),
             static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

Result<sockaddr_un> address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The buffer was zeroed and the copy must leave room for its terminating zero, so a path that
  // fills the whole buffer is refused.
  if (path.string().size() >= sizeof addr.sun_path)
    return error(fmt::format("socket path too long: {}", path.string()));
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  return addr;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone away fail the send instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// Reads until the peer shuts its side, the limit is passed or the timeout strikes.
std::optional<std::string> receive_all(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, n);
    // Failing as soon as the limit is passed keeps one peer from making this side buffer without
    // bound.
    if (out.size() > limit) return std::nullopt;
  }
}

void serve(int listener, SingleInstance::Handler on_launch) {
  while (true) {
    // Each connection is handled to the end before the next accept, so launches reach `on_launch`
    // one after another and in the order they connected.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log::error(kTarget, "Stopped listening for later launches: {}", std::strerror(errno));
      return;
    }
    if (!same_user(fd)) {
      log::warn(kTarget, "Ignored a launch message from another user");
      ::close(fd);
      continue;
    }
    set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(2));
    auto text = receive_all(fd, kMaxMessage);
    // A read that failed, timed out or passed the limit is turned into a parse error so that every
    // bad message takes the same path.
    auto msg = text ? json::parse(*text) : Result<json::Value>(error("unreadable"));
    std::vector<std::string> args;
    std::string cwd;
    bool valid =
        msg.ok() && msg->is_object() && (*msg)["args"].is_array() && (*msg)["cwd"].is_string();
    if (valid) {
      for (const auto& a : (*msg)["args"]) {
        if (!a.is_string())
          valid = false;
        else
          args.push_back(a.get<std::string>());
      }
      cwd = (*msg)["cwd"].get<std::string>();
    }
    if (!valid) {
      log::warn(kTarget, "Ignored a malformed launch message");
      ::close(fd);
      continue;
    }
    // The reply is sent before the handler runs, so the later process can end without waiting for
    // the handler; whether the reply arrives does not stop the launch from being delivered.
    send_all(fd, kAck);
    ::close(fd);
    on_launch(std::move(args), std::move(cwd));
  }
}

Status hand_over(const sockaddr_un& addr, const std::vector<std::string>& args,
                 const std::string& cwd) {
  json::Value msg = {{"args", args}, {"cwd", cwd}};
  std::string text = json::compact(msg);
  // The first instance may hold the lock but not listen yet: it is starting right now.
  std::string last_error;
  // 50 attempts 100 ms apart give the first instance about five seconds to start listening after
  // it has taken the lock.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error(sys_error("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      last_error = sys_error("cannot reach the running instance");
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!same_user(fd)) {
      ::close(fd);
      return error("the running instance belongs to another user");
    }
    set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(5));
    set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(5));
    // Shutting down the write side is what makes `receive_all` on the listener see the end of the
    // message.
    bool sent = send_all(fd, text) && ::shutdown(fd, SHUT_WR) == 0;
    // The limit is the reply's own length, so any longer reply is rejected.
    auto ack = sent ? receive_all(fd, kAck.size()) : std::nullopt;
    ::close(fd);
    if (ack && *ack == kAck) return ok();
    return error("the running instance did not take the launch over");
  }
  return error(last_error);
}

}  // namespace

Result<SingleInstance::Role> SingleInstance::start(const std::filesystem::path& dir,
                                                   const std::string& name,
                                                   const std::filesystem::path& data_dir,
                                                   const std::vector<std::string>& args,
                                                   const std::string& cwd, Handler on_launch) {
  std::filesystem::path lock_path = dir / (name + ".lock");
  std::filesystem::path sock_path = dir / (name + ".sock");
  auto addr = address(sock_path);
  if (!addr) return std::move(addr).take_error();

  // The lock lasts as long as this descriptor stays open. O_NOFOLLOW refuses a symbolic link in
  // place of the lock file, and O_CLOEXEC lets an exec release the lock.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return error(sys_error("cannot open " + lock_path.string()));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock);
    // EWOULDBLOCK means another process holds the lock and is the one to hand over to; any other
    // error ends the start.
    if (err != EWOULDBLOCK)
      return error(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(err)));
    auto handed = hand_over(*addr, args, cwd);
    if (!handed) return std::move(handed).take_error();
    return Role::handed_over;
  }

  // Taken only once the socket's lock is ours, so that an instance reachable on the socket is
  // always handed the launch rather than refused. Whatever keeps the data directory from being
  // locked (a read-only or missing folder) keeps its files from being written as well.
  std::filesystem::path data_lock_path = data_dir / "instance.lock";
  int data_lock = ::open(data_lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (data_lock >= 0 && ::flock(data_lock, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(data_lock);
    data_lock = -1;
    // errno is restored after `close` so that the warning below reports why `flock` failed.
    errno = err;
    if (err == EWOULDBLOCK) {
      ::close(lock);
      // The socket lock is given up and no socket is created, so a later start in this directory
      // can still try again.
      return Role::data_dir_in_use;
    }
  }
  if (data_lock < 0) {
    log::warn(kTarget, "{}",
              sys_error("Cannot lock the data directory " + data_lock_path.string()));
  }

  // The locks are ours for the life of the process (and released by exec on a restart); a socket
  // file left by an earlier instance is stale.
  ::unlink(sock_path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return error(sys_error("socket"));
  // With this mask, `bind` creates the socket file as 0600 (0777 with 0177 cleared).
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(listener, 16) != 0) {
    std::string e = sys_error("cannot listen on " + sock_path.string());
    ::close(listener);
    ::close(lock);
    if (data_lock >= 0) ::close(data_lock);
    return error(e);
  }
  // The listener descriptor is never closed: the detached thread keeps serving until the process
  // ends.
  std::thread(serve, listener, std::move(on_launch)).detach();
  return Role::first;
}

Result<std::filesystem::path> SingleInstance::default_dir() {
  // A runtime directory is used only when the variable holds an absolute path.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/')
    return std::filesystem::path(run);
  std::filesystem::path cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && c[0] == '/') {
    cache = c;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    return error("no runtime or cache directory for the instance lock");
  }
  std::filesystem::path dir = cache / "kestrova-instance";
  std::error_code ec;
  // An error here is ignored, because the `mkdir` below reports any directory that still cannot be
  // made.
  std::filesystem::create_directories(cache, ec);
  // An existing directory is accepted here, and the `lstat` check below then decides whether it
  // can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return error(sys_error("cannot create " + dir.string()));
  struct stat st;
  // `lstat` does not follow links, so a symbolic link fails the directory test, and so does a
  // directory with any group or other permission bit set.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return error(fmt::format("{} is not a private directory of this user", dir.string()));
  return dir;
}

}  // namespace kestrova::shell::gtk
