/*
 * Tests `SingleInstance` against real files and sockets in a fresh temporary directory that has a
 * `data` subdirectory. The fixture starts the first instance in the test process, and its recorder
 * stores each handed-over launch under a mutex and signals a condition variable that
 * `wait_for_launches` waits on. Later starts run in forked children and report their role through
 * their exit status. Further tests bind or hold the socket by hand to act as a stale, hostile or
 * foreign instance.
 */
#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace kestrova::shell::gtk {
namespace {

class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrova-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_dir_ = dir_ / "data";
    std::filesystem::create_directory(data_dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
  };
  SingleInstance::Handler recorder() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mu_);
      launches_.push_back({std::move(args), std::move(cwd)});
      cv_.notify_all();
    };
  }
  // Returns false if fewer than `n` launches have arrived after ten seconds.
  bool wait_for_launches(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return launches_.size() >= n; });
  }

  Result<SingleInstance::Role> start_first(const std::filesystem::path& dir) {
    return SingleInstance::start(dir, "app", data_dir_, {"agent"}, "/", recorder());
  }

  // The second start runs in a child process: the lock belongs to the process, not the thread.
  // Its exit status tells its role: 0 handed over, 1 first, 2 failed, 3 data directory in use.
  int start_in_child(const std::vector<std::string>& args, const std::string& cwd,
                     std::filesystem::path dir = {}) {
    if (dir.empty()) dir = dir_;
    pid_t pid = fork();
    if (pid == 0) {
      auto r = SingleInstance::start(dir, "app", data_dir_, args, cwd, nullptr);
      if (!r.ok()) _exit(2);
      switch (*r) {
        case SingleInstance::Role::handed_over:
          _exit(0);
        case SingleInstance::Role::first:
          _exit(1);
        case SingleInstance::Role::data_dir_in_use:
          _exit(3);
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Returns -1 when the child did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
  std::filesystem::path data_dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Launch> launches_;
};

TEST_F(SingleInstanceTest, LaterLaunchesHandOverArgumentsAndWorkingDirectory) {
  auto first = start_first(dir_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, SingleInstance::Role::first);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "app.sock").c_str(), &st), 0);
  // The socket's mode comes from the umask that `start` sets while binding.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "app.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The expected arguments below show that an argument that is not valid UTF-8 still arrives, with
  // its byte replaced.
  EXPECT_EQ(start_in_child({"/usr/bin/agent", "--minimized", "x y", "\xff"}, "/home/k"), 0);
  EXPECT_EQ(start_in_child({"agent"}, "/tmp"), 0);
  ASSERT_TRUE(wait_for_launches(2));
  std::lock_guard lock(mu_);
  // The children are started one after the other and the listener serves one connection at a time,
  // so the launches are recorded in the order the children ran.
  EXPECT_EQ(launches_[0].args,
            (std::vector<std::string>{"/usr/bin/agent", "--minimized", "x y", "\xef\xbf\xbd"}));
  EXPECT_EQ(launches_[0].cwd, "/home/k");
  EXPECT_EQ(launches_[1].cwd, "/tmp");
}

TEST_F(SingleInstanceTest, OneInstancePerDataDirectoryWhateverTheSocketsDirectory) {
  auto first = start_first(dir_);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(*first, SingleInstance::Role::first);
  struct stat st;
  ASSERT_EQ(stat((data_dir_ / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A start that looks for its sockets elsewhere (another runtime directory) cannot hand over,
  // and does not become a second instance either.
  std::filesystem::path elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  // Status 3 is `data_dir_in_use`: the socket lock in `elsewhere` was free, but the data directory
  // lock was not.
  EXPECT_EQ(start_in_child({"agent"}, "/", elsewhere), 3);
  // A refused start binds no socket, so nothing in `elsewhere` can pose as the instance.
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "app.sock"));
  // Its refusal left the way to the first instance as it was: a later start there still hands
  // over, and one elsewhere is still refused.
  EXPECT_EQ(start_in_child({"agent", "again"}, "/"), 0);
  ASSERT_TRUE(wait_for_launches(1));
  EXPECT_EQ(start_in_child({"agent"}, "/", elsewhere), 3);
}

TEST_F(SingleInstanceTest, ADataDirectoryThatCannotBeLockedDoesNotStopTheStart) {
  // The directory does not exist, so opening its lock file fails and `start` only logs a warning.
  data_dir_ = dir_ / "missing";
  auto first = start_first(dir_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, SingleInstance::Role::first);
  EXPECT_EQ(start_in_child({"agent"}, "/"), 0);
  ASSERT_TRUE(wait_for_launches(1));
}

TEST_F(SingleInstanceTest, NoLockOutlivesAnExecOfTheProgram) {
  auto first = start_first(dir_);
  ASSERT_TRUE(first.ok()) << first.error();
  // A restart replaces the program in the same process: the new program must be able to take
  // the locks again, so no descriptor that holds one may be inherited.
  std::set<std::string> locks = {(dir_ / "app.lock").string(),
                                 (data_dir_ / "instance.lock").string()};
  std::set<std::string> seen;
  // Each entry in /proc/self/fd is a link to the file that the descriptor has open, which
  // identifies the descriptors that hold the locks.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !locks.contains(target.string())) continue;
    seen.insert(target.string());
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  // Both lock files must be found open, so the loop cannot pass by finding neither of them.
  EXPECT_EQ(seen, locks);
}

TEST_F(SingleInstanceTest, StaleSocketOfAnEndedInstanceIsReplaced) {
  // An instance that ended without cleaning up leaves its socket file, but no lock holder.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir_ / "app.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // Closing the socket without unlinking its file leaves the path bound but with no listener, so
  // `start` must remove the file before it can bind.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);

  auto first = start_first(dir_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, SingleInstance::Role::first);
  EXPECT_EQ(start_in_child({"agent", "again"}, "/"), 0);
  ASSERT_TRUE(wait_for_launches(1));
}

TEST_F(SingleInstanceTest, RefusesToHandOverToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other user needs write access to the directory to create the lock and socket there.
  chmod(dir_.c_str(), 0777);
  // A process of another user holds the lock and listens: the launch must not reach it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  if (other == 0) {
    close(ready[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int lock = open((dir_ / "app.lock").c_str(), O_RDWR | O_CREAT, 0600);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir_ / "app.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // The lock is taken and the socket is listening before the parent is signalled, so the
    // parent's start finds the lock held and a live socket.
    if (lock < 0 || flock(lock, LOCK_EX) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0 ||
        chmod(path.c_str(), 0777) != 0)
      _exit(4);
    (void)!write(ready[1], "y", 1);
    while (true) close(accept(s, nullptr, nullptr));
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user's instance did not start";
  close(ready[0]);
  // Runs in the test process: the lock is held by a process of another user, so `start` connects
  // and then rejects the peer's user.
  auto r = SingleInstance::start(dir_, "app", data_dir_, {"agent"}, "/", nullptr);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("another user"), std::string::npos) << r.error();
}

TEST_F(SingleInstanceTest, MalformedMessagesAreIgnored) {
  auto first = start_first(dir_);
  ASSERT_TRUE(first.ok());
  // The last message is 300000 bytes, more than the 262144-byte limit, so the listener stops
  // reading it and rejects it; the other three fail the JSON checks.
  for (std::string junk : {std::string("not json"), std::string(R"({"args":"x","cwd":"/"})"),
                           std::string(R"({"args":[1],"cwd":"/"})"), std::string(300000, '[')}) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir_ / "app.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!send(s, junk.data(), junk.size(), MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
    char buf[8];
    // A rejected message is closed without a reply, so `recv` returns 0 or an error and never the
    // acknowledgement.
    EXPECT_LE(recv(s, buf, sizeof buf, 0), 0) << "no acknowledgement for junk";
    close(s);
  }
  // The listener still serves a real launch afterwards.
  EXPECT_EQ(start_in_child({"agent"}, "/"), 0);
  ASSERT_TRUE(wait_for_launches(1));
  std::lock_guard lock(mu_);
  // None of the junk was recorded as a launch.
  EXPECT_EQ(launches_.size(), 1u);
}

}  // namespace
}  // namespace kestrova::shell::gtk
