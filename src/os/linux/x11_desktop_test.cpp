#include "os/linux/x11_desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Runs against the X server of tests/with-desktop --x11 (Xvfb and openbox), never the user's.
namespace kestrova::os {
namespace {

using namespace std::chrono_literals;

extern "C" char** environ;

// The trimmed standard output of a shell command line made of fixed words and window ids.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A small window of a program that sets WM_NAME and WM_CLASS but no _NET_WM_PID.
class Probe {
 public:
  explicit Probe(const std::string& title) {
    std::vector<std::string> args = {"xmessage", "-title", title, "probe"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "xmessage", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    if (pid_) window_ = run("xdotool search --sync --name '^" + title + "$' | head -n 1");
  }
  ~Probe() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& window() const { return window_; }
  void activate() const { run("xdotool windowactivate --sync " + window_); }
  void set(const std::string& format_and_name, const std::string& value) const {
    auto space = format_and_name.find(' ');
    std::string name = format_and_name.substr(space + 1);
    run("xprop -id " + window_ + " -f " + name + " " + format_and_name.substr(0, space) + " -set " +
        name + " '" + value + "'");
  }

 private:
  pid_t pid_ = 0;
  std::string window_;
};

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KESTROVA_TEST_DESKTOP") || !std::getenv("DISPLAY")) {
      GTEST_SKIP() << "needs the X session of tests/with-desktop --x11";
    }
    if (run("command -v xmessage").empty()) GTEST_SKIP() << "xmessage is not installed";
  }

  X11Desktop desktop_;
};

TEST_F(X11DesktopTest, FrontWindowNamesClassTitleAndExecutable) {
  EXPECT_FALSE(desktop_.front_window().ok()) << "nothing is active before any window";

  Probe probe("Probe one");
  ASSERT_FALSE(probe.window().empty());
  probe.activate();
  auto xmessage = std::filesystem::canonical(run("command -v xmessage"));

  // WM_NAME stands in for the missing _NET_WM_NAME, and the X server names the process.
  auto front = desktop_.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->owner_name, "Xmessage");
  EXPECT_EQ(front->title, "Probe one");
  EXPECT_EQ(front->executable, xmessage);

  // The EWMH name wins over WM_NAME, and a _NET_WM_PID of this host is taken at its word.
  probe.set("8u _NET_WM_NAME", "EWMH title");
  probe.set("32c _NET_WM_PID", std::to_string(getpid()));
  front = desktop_.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->title, "EWMH title");
  EXPECT_EQ(front->executable, std::filesystem::read_symlink("/proc/self/exe"));

  // The same number from another host would name an unrelated local process.
  probe.set("8s WM_CLIENT_MACHINE", "elsewhere.invalid");
  front = desktop_.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->executable, xmessage);

  // Focus follows activation to another window.
  Probe other("Probe two");
  other.activate();
  front = desktop_.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->title, "Probe two");
}

TEST_F(X11DesktopTest, IdleTimeGrowsAndInputResetsIt) {
  run("xdotool mousemove_relative 1 1");
  std::this_thread::sleep_for(1500ms);
  auto idle = desktop_.idle_seconds();
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_GE(*idle, 1.0);

  run("xdotool mousemove_relative -- -1 -1");
  auto after = desktop_.idle_seconds();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_LT(*after, *idle);
  EXPECT_LT(*after, 1.0);
}

}  // namespace
}  // namespace kestrova::os
