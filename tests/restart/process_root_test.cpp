// A process may put its root on a filesystem that never answers: a FUSE server of its own. Once
// the agent has named that process's window, it must still end, and still start an installed
// update in its own place, while that server runs. A thread of the agent left waiting there would
// keep the whole process from ending, past any signal, with its instance locks held.
#include "support/process_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

extern char** environ;

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessWithOwnRoot;
using Clock = std::chrono::steady_clock;

// Reads `fd` into `out` until `enough(ended)` holds, `ended` telling whether the writers are all
// gone; false when `deadline` came first.
bool read_until(int fd, std::string& out, Clock::time_point deadline,
                const std::function<bool(bool ended)>& enough) {
  bool ended = false;
  while (!enough(ended)) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (ended || left <= 0ms) return false;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, int(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, std::size_t(n));
    if (n == 0 || (n < 0 && errno != EINTR)) ended = true;
  }
  return true;
}

TEST(ProcessRoot, TheAgentEndsAndRestartsWhileTheRootOfAProcessItNamedNeverAnswers) {
  using Root = ProcessWithOwnRoot::Root;
  const struct {
    std::string what;
    Root root;
    std::string how, after;
  } cases[] = {
      {"a FUSE root", Root::never_answering, "exit", ""},
      {"a FUSE root", Root::never_answering, "exec", "restarted\n"},
      {"a FUSE sandbox file in a tmpfs root", Root::memory_with_never_answering_file, "exit", ""},
      {"a FUSE sandbox file in a tmpfs root", Root::memory_with_never_answering_file, "exec",
       "restarted\n"},
  };
  std::string folder = (fs::temp_directory_path() / "process-root-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string unsandboxed = fs::read_symlink("/proc/self/exe").filename();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ", then " + c.how);
    ProcessWithOwnRoot process(folder, c.root, ".flatpak-info");
    if (!process.started()) {
      fs::remove_all(folder);
      GTEST_SKIP() << "no process with such a root here: " << process.error();
    }

    int from_probe[2];
    ASSERT_EQ(::pipe2(from_probe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, from_probe[1], STDOUT_FILENO);
    std::string pid = std::to_string(process.pid()), how = c.how;
    char* argv[] = {const_cast<char*>(KESTROVA_IDENTIFY_AND_LEAVE), pid.data(), how.data(),
                    nullptr};
    pid_t probe;
    int spawned = ::posix_spawn(&probe, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(from_probe[1]);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);

    std::string out;
    bool named = read_until(from_probe[0], out, Clock::now() + 60s,
                            [&](bool) { return out.find('\n') != std::string::npos; });
    // Nothing of the agent's end waits on the server: it comes within moments.
    bool left = named && read_until(from_probe[0], out, Clock::now() + 10s,
                                    [](bool ended) { return ended; });
    EXPECT_TRUE(named) << "the window was never named";
    EXPECT_TRUE(left) << "the agent did not " << c.how << " while the root's server ran";
    // Ending the server lets a call that waits on it go on, so the probe ends in any case.
    process.end();
    if (!read_until(from_probe[0], out, Clock::now() + 60s, [](bool ended) { return ended; })) {
      ::kill(probe, SIGKILL);
    }
    ::close(from_probe[0]);
    int status = 0;
    ::waitpid(probe, &status, 0);
    EXPECT_EQ(out, unsandboxed + "\n" + c.after);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kestrova
