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

namespace kestrova::shell::gtk {
namespace {

class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrova-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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
  bool wait_for_launches(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return launches_.size() >= n; });
  }

  // The second start runs in a child process: the lock belongs to the process, not the thread.
  int start_in_child(const std::vector<std::string>& args, const std::string& cwd) {
    pid_t pid = fork();
    if (pid == 0) {
      auto r = SingleInstance::start(dir_, "app", args, cwd, nullptr);
      _exit(!r.ok() ? 2 : *r == SingleInstance::Role::handed_over ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Launch> launches_;
};

TEST_F(SingleInstanceTest, LaterLaunchesHandOverArgumentsAndWorkingDirectory) {
  auto first = SingleInstance::start(dir_, "app", {"agent"}, "/", recorder());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, SingleInstance::Role::first);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "app.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "app.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(start_in_child({"/usr/bin/agent", "--minimized", "x y", "\xff"}, "/home/k"), 0);
  EXPECT_EQ(start_in_child({"agent"}, "/tmp"), 0);
  ASSERT_TRUE(wait_for_launches(2));
  std::lock_guard lock(mu_);
  EXPECT_EQ(launches_[0].args,
            (std::vector<std::string>{"/usr/bin/agent", "--minimized", "x y", "\xef\xbf\xbd"}));
  EXPECT_EQ(launches_[0].cwd, "/home/k");
  EXPECT_EQ(launches_[1].cwd, "/tmp");
}

TEST_F(SingleInstanceTest, StaleSocketOfAnEndedInstanceIsReplaced) {
  // An instance that ended without cleaning up leaves its socket file, but no lock holder.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir_ / "app.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);

  auto first = SingleInstance::start(dir_, "app", {"agent"}, "/", recorder());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, SingleInstance::Role::first);
  EXPECT_EQ(start_in_child({"agent", "again"}, "/"), 0);
  ASSERT_TRUE(wait_for_launches(1));
}

TEST_F(SingleInstanceTest, RefusesToHandOverToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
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
  auto r = SingleInstance::start(dir_, "app", {"agent"}, "/", nullptr);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("another user"), std::string::npos) << r.error();
}

TEST_F(SingleInstanceTest, MalformedMessagesAreIgnored) {
  auto first = SingleInstance::start(dir_, "app", {"agent"}, "/", recorder());
  ASSERT_TRUE(first.ok());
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
    EXPECT_LE(recv(s, buf, sizeof buf, 0), 0) << "no acknowledgement for junk";
    close(s);
  }
  // The listener still serves a real launch afterwards.
  EXPECT_EQ(start_in_child({"agent"}, "/"), 0);
  ASSERT_TRUE(wait_for_launches(1));
  std::lock_guard lock(mu_);
  EXPECT_EQ(launches_.size(), 1u);
}

}  // namespace
}  // namespace kestrova::shell::gtk
