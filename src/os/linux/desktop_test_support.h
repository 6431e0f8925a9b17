#pragma once

// Helpers of the desktop backends' tests, which run against real compositors and shells in the
// sessions of tests/with-desktop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/desktop.h"

extern "C" char** environ;

namespace kestrova::os::testing {

// Polls until `done` holds: a desktop's events arrive when they arrive, late on a loaded machine;
// the limit is only a safety net for a failing run.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (done()) return true;
  }
  return done();
}

// Whether the idle time counts from an input sent at `sent`. Read after that input, it is at most
// the time since `sent`; had the input not counted, it would be longer by the idle time before the
// input. So the check holds however late on a loaded machine it is read, as long as the idle time
// before the input was well above the grain of the readings.
inline bool idle_counts_from(const Result<double>& idle,
                             std::chrono::steady_clock::time_point sent) {
  constexpr double kReadingGrain = 0.05;  // seconds: the compositors count in milliseconds
  double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  return idle.ok() && *idle <= since + kReadingGrain;
}

// A program started from PATH, ended (SIGTERM) when the object goes. Its output goes to the
// end of `log` when one is named.
class Process {
 public:
  explicit Process(std::vector<std::string> args, const std::string& log = "") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!log.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// A native Wayland window of the test client (wayland-test-window) with an app id and a title.
class Window : public Process {
 public:
  Window(const std::string& app_id, const std::string& title)
      : Process({"wayland-test-window", app_id, title}) {}
};

// The identity of the application in front; empty when nothing is.
inline std::string front_app(Desktop& d) {
  auto front = d.front_window();
  return front.ok() ? front->app_id : "";
}

// Two applications' windows opened in turn (editor, viewer, editor), each checked as it comes to
// the front: the installed one is named by its desktop entry, the other by its app id, and two
// windows of one application share its identity. They stay open for the test's own checks that
// follow.
struct TwoApplications {
  std::unique_ptr<Window> editor_one, viewer, editor_two;

  void open(Desktop& desktop) {
    auto apps = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / "org.kestrova.TestEditor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=true\n";

    editor_one = std::make_unique<Window>("org.kestrova.TestEditor", "Editor one");
    ASSERT_TRUE(editor_one->started());
    ASSERT_TRUE(eventually([&] { return front_app(desktop) == "org.kestrova.TestEditor"; }));
    auto front = desktop.front_window();
    ASSERT_TRUE(front.ok()) << front.error();
    EXPECT_EQ(front->app_id, "org.kestrova.TestEditor");
    EXPECT_EQ(front->owner_name, "Test Editor");

    viewer = std::make_unique<Window>("org.kestrova.TestViewer", "Viewer");
    ASSERT_TRUE(eventually([&] { return front_app(desktop) == "org.kestrova.TestViewer"; }));
    front = desktop.front_window();
    ASSERT_TRUE(front.ok()) << front.error();
    EXPECT_EQ(front->app_id, "org.kestrova.TestViewer");
    EXPECT_EQ(front->owner_name, "org.kestrova.TestViewer");

    editor_two = std::make_unique<Window>("org.kestrova.TestEditor", "Editor two");
    ASSERT_TRUE(eventually([&] { return front_app(desktop) == "org.kestrova.TestEditor"; }));
    EXPECT_EQ(desktop.front_window()->owner_name, "Test Editor");
  }

  // With every window gone nothing is in front.
  void close_all(Desktop& desktop) {
    editor_one.reset();
    editor_two.reset();
    viewer.reset();
    EXPECT_TRUE(eventually([&] { return !desktop.front_window().ok(); }));
  }
};

}  // namespace kestrova::os::testing
