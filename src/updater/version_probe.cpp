#include "updater/version_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "core/spawn.h"
#include "core/text.h"
#include "core/unique_fd.h"

extern char** environ;

namespace kestrova::updater {
namespace {

constexpr std::string_view kTarget = "kestrova_agent_lib::updater";
// A version, or a loader's complaint, is one short line; a program that writes more is no answer.
constexpr std::size_t kMaxOutput = 4096;
constexpr std::size_t kMaxComplaint = 300;
// A killed program ends at once unless the kernel holds it in a call it cannot leave.
constexpr std::chrono::seconds kReapLimit{5};

// A program that does not know the probe starts as the agent would: kept off the session's display
// and bus, it can show nothing and reach no other program before it is stopped.
constexpr std::string_view kSessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET",
                                                  "DBUS_SESSION_BUS_ADDRESS"};

std::vector<std::string> probe_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool session = false;
    for (auto s : kSessionVariables) session = session || name == s;
    if (!session && name != kVersionProbeVariable) out.emplace_back(entry);
  }
  out.push_back(std::string(kVersionProbeVariable) + "=1");
  return out;
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return error(std::strerror(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Only this end: the program writes as to any pipe.
  if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return error(std::strerror(errno));
  return pipe;
}

// Reads what is there, up to just over kMaxOutput in all; false once the writers are gone.
bool drain(int fd, std::string& into) {
  char buf[1024];
  while (into.size() <= kMaxOutput) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return false;
    } else if (errno != EINTR) {
      return errno == EAGAIN;
    }
  }
  return true;
}

Status spawn(const std::string& program, int out, int err, pid_t& pid) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), err, STDERR_FILENO);
  setup.close_inherited();
  // Whatever it starts is stopped with it.
  setup.own_process_group();

  std::vector<std::string> env = probe_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string name = program;
  char* argv[] = {name.data(), nullptr};
  int rc =
      ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv, envp.data());
  if (rc == 0) return ok();
  // The file is there: the kernel could not find the loader that it names.
  if (rc == ENOENT) return error("its program interpreter does not exist");
  return error(fmt::format("it cannot be started: {}", std::strerror(rc)));
}

// Kills the program and all that it started, and reaps it. The wait is bounded: should the kernel
// hold the program, a thread aside reaps it once it can end.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  auto reap = [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
  };
  try {
    if (!run_aside(reap, kReapLimit))
      log::warn(kTarget, "The update's probe {} did not end when killed", pid);
  } catch (const std::system_error&) {
    // No thread to wait aside: reaped now if it has ended, else left as a zombie, the lesser harm.
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

std::string complaint(const std::string& err) {
  std::string first = text::clip(text::to_valid_utf8(err.substr(0, err.find('\n'))), kMaxComplaint);
  return first.empty() ? "" : ": " + first;
}

}  // namespace

void answer_version_probe(std::string_view version) {
  if (!std::getenv(kVersionProbeVariable)) return;
  std::string line = std::string(version) + "\n";
  std::string_view left = line;
  while (!left.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // Nothing of the program has started, so nothing is to be ended.
  ::_exit(0);
}

Result<std::string> probe_version(const std::string& program, std::chrono::milliseconds limit) {
  auto out = make_pipe();
  if (!out) return error("cannot start it: " + out.error());
  auto err = make_pipe();
  if (!err) return error("cannot start it: " + err.error());
  pid_t pid = 0;
  Status started = spawn(program, out->write.get(), err->write.get(), pid);
  out->write.reset();
  err->write.reset();
  if (!started) return std::move(started).take_error();

  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
  UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (ended.get() < 0) {
    std::string why = std::strerror(errno);
    kill_and_reap(pid);
    return error("cannot watch it: " + why);
  }
  std::string answer, complaints;
  std::array<pollfd, 3> watched{pollfd{.fd = ended.get(), .events = POLLIN, .revents = 0},
                                pollfd{.fd = out->read.get(), .events = POLLIN, .revents = 0},
                                pollfd{.fd = err->read.get(), .events = POLLIN, .revents = 0}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool exited = false;
  while (!exited) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    int n = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // A pipe at its end, or over the size of an answer, is watched no more.
    if (watched[1].revents && (!drain(out->read.get(), answer) || answer.size() > kMaxOutput))
      watched[1].fd = -1;
    if (watched[2].revents &&
        (!drain(err->read.get(), complaints) || complaints.size() > kMaxOutput))
      watched[2].fd = -1;
    exited = watched[0].revents != 0;
  }
  if (!exited) {
    kill_and_reap(pid);
    return error(fmt::format("it did not answer within {} ms", limit.count()));
  }
  // It has ended; what it started goes with it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  drain(out->read.get(), answer);
  drain(err->read.get(), complaints);
  if (WIFSIGNALED(status))
    return error(fmt::format("it was ended by signal {} ({}){}", WTERMSIG(status),
                             ::strsignal(WTERMSIG(status)), complaint(complaints)));
  if (WEXITSTATUS(status) != 0)
    return error(
        fmt::format("it ended with status {}{}", WEXITSTATUS(status), complaint(complaints)));
  if (answer.ends_with('\n')) answer.pop_back();
  return answer;
}

}  // namespace kestrova::updater
