#include "support/process_root.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace kestrova::testing {
namespace {

// What the child tells when it could not make its root: the step and its errno.
struct Failure {
  int error_number;
  char step[64];
};

// The child of a threaded process may only make system calls: it reports a failed step through
// `ready` and ends.
[[noreturn]] void fail(int ready, const char* step) {
  Failure failure{.error_number = errno, .step = {}};
  std::strncpy(failure.step, step, sizeof failure.step - 1);
  (void)::write(ready, &failure, sizeof failure);
  ::_exit(1);
}

// Answers the kernel's first call and the permission checks of entering the mount, and nothing
// else; ends when `hold` closes.
[[noreturn]] void serve(int fuse, int hold) {
  static char request[1 << 17];
  while (true) {
    pollfd fds[] = {{.fd = fuse, .events = POLLIN, .revents = 0},
                    {.fd = hold, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) ::_exit(1);
    if (fds[1].revents != 0) ::_exit(0);
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fuse, request, sizeof request);
    if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;  // ENOENT: a call given up
    if (n < ssize_t(sizeof(fuse_in_header))) ::_exit(1);
    fuse_in_header in;
    std::memcpy(&in, request, sizeof in);
    struct {
      fuse_out_header header;
      fuse_init_out init;
    } out{};
    out.header.unique = in.unique;
    out.header.len = sizeof out.header;
    if (in.opcode == FUSE_INIT) {
      fuse_init_in init;
      std::memcpy(&init, request + sizeof in, sizeof init);
      out.init.major = FUSE_KERNEL_VERSION;
      out.init.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
      out.init.max_readahead = init.max_readahead;
      out.init.max_write = 4096;
      out.header.len = sizeof out;
    } else if (in.opcode == FUSE_ACCESS) {
      out.header.error = -ENOSYS;  // the kernel then allows every access
    } else {
      continue;
    }
    if (::write(fuse, &out, out.header.len) < 0 && errno != ENOENT) ::_exit(1);
  }
}

// Mounts a FUSE filesystem on `target` (a folder, or a file when `file`), served by a child
// process until `hold` closes. The server's pid.
pid_t mount_never_answering(const char* target, bool file, int hold, int ready) {
  // Opened in the namespace it is mounted in, as the kernel requires.
  int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) fail(ready, "open /dev/fuse");
  char options[80] = "fd=";
  std::strcpy(
      std::to_chars(options + 3, options + 16, fuse).ptr,
      file ? ",rootmode=100000,user_id=0,group_id=0" : ",rootmode=40000,user_id=0,group_id=0");
  if (::mount("kestrova-test", target, "fuse", MS_NOSUID | MS_NODEV, options) != 0) {
    fail(ready, "mount a FUSE filesystem");
  }
  pid_t server = ::fork();
  if (server < 0) fail(ready, "fork the FUSE server");
  if (server == 0) serve(fuse, hold);
  ::close(fuse);
  return server;
}

}  // namespace

ProcessWithOwnRoot::ProcessWithOwnRoot(const std::filesystem::path& folder, Root kind,
                                       const std::string& never_answering_file) {
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // Made before the fork: the child of a threaded process only makes system calls.
  const std::string dir = folder.string();
  const std::string file = (folder / never_answering_file).string();
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    auto put = [](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) ::close(fd);
      return done;
    };
    // Without user namespaces, the privilege of a test run as root does the same.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map) ||
          !put("/proc/self/gid_map", gid_map)) {
        fail(ready[1], "map the user namespace's ids");
      }
    } else if (::unshare(CLONE_NEWNS) != 0) {
      fail(ready[1], "unshare the mount namespace");
    }
    // Nothing mounted here reaches the test's own mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fail(ready[1], "make the mounts private");
    }
    if (kind == Root::memory || kind == Root::memory_with_never_answering_file) {
      if (::mount("kestrova-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        fail(ready[1], "mount a tmpfs");
      }
    }
    pid_t server = 0;
    if (kind == Root::never_answering) {
      server = mount_never_answering(dir.c_str(), false, hold[0], ready[1]);
    } else if (kind == Root::memory_with_never_answering_file) {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) fail(ready[1], "make the file to mount on");
      ::close(fd);
      server = mount_never_answering(file.c_str(), true, hold[0], ready[1]);
    }
    if (::chroot(dir.c_str()) != 0 || ::chdir("/") != 0) fail(ready[1], "chroot");
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    // Lives until the test closes its end; so does the server.
    while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (server > 0) ::waitpid(server, nullptr, 0);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  hold_ = hold[1];
  Failure failure{};
  ssize_t n = pid_ > 0 ? ::read(ready[0], &failure, sizeof failure) : -1;
  ::close(ready[0]);
  started_ = n == 1;
  if (n == ssize_t(sizeof failure)) {
    failure.step[sizeof failure.step - 1] = '\0';
    error_ = std::string(failure.step) + ": " + std::strerror(failure.error_number);
  } else if (!started_) {
    error_ = pid_ > 0 ? "the process ended before it told"
                      : std::string("fork: ") + std::strerror(errno);
  }
}

ProcessWithOwnRoot::~ProcessWithOwnRoot() {
  end();
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

std::filesystem::path ProcessWithOwnRoot::root() const {
  return "/proc/" + std::to_string(pid_) + "/root";
}

void ProcessWithOwnRoot::end() {
  if (hold_ >= 0) ::close(hold_);
  hold_ = -1;
}

}  // namespace kestrova::testing
