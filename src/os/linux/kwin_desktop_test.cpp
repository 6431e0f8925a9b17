#include "os/linux/kwin_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "core/log.h"
#include "os/linux/desktop_test_support.h"
#include "os/linux/session_bus.h"

// Runs a headless KWin on the session bus of tests/with-desktop, never the user's.
namespace kestrova::os {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::front_app;
using testing::Window;

// KWin on its virtual backend with a Wayland display of its own. The program file carries a
// capability that a sandbox may refuse to grant at exec; a copy of it has none and runs alike.
class HeadlessKwin {
 public:
  HeadlessKwin() {
    root_ = std::getenv("KESTROVA_TEST_DESKTOP");
    program_ = root_ / "kwin_wayland";
    std::filesystem::copy_file("/usr/bin/kwin_wayland", program_,
                               std::filesystem::copy_options::overwrite_existing);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
    setenv("WAYLAND_DISPLAY", "wayland-kwin", 1);
  }
  void start() {
    kwin_ = std::make_unique<testing::Process>(
        std::vector<std::string>{program_.string(), "--virtual", "--no-lockscreen",
                                 "--no-global-shortcuts", "--no-kactivities", "--socket",
                                 "wayland-kwin", "--width", "1280", "--height", "800"},
        (root_ / "session.log").string());
    ASSERT_TRUE(eventually(
        [&] {
          return bus_
              .call({.service = "org.kde.KWin",
                     .path = "/Scripting",
                     .interface = "org.freedesktop.DBus.Introspectable",
                     .method = "Introspect"})
              .ok();
        },
        30s));
  }
  void stop() { kwin_.reset(); }

 private:
  std::filesystem::path root_, program_;
  SessionBus bus_;
  std::unique_ptr<testing::Process> kwin_;
};

class KwinDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KESTROVA_TEST_DESKTOP")) {
      GTEST_SKIP() << "needs the session of tests/with-desktop";
    }
    if (!std::filesystem::exists("/usr/bin/kwin_wayland")) {
      GTEST_SKIP() << "kwin_wayland is not installed";
    }
    // An entry named after the test windows' program, as python3.11.desktop is after Python's,
    // there before the first query reads the entries: it must name no Wayland window.
    auto apps = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / "wayland-test-window.desktop")
        << "[Desktop Entry]\nType=Application\nName=Window Program\nExec=wayland-test-window\n";
    kwin_ = std::make_unique<HeadlessKwin>();
    kwin_->start();
  }
  void TearDown() override { kwin_.reset(); }

  std::unique_ptr<HeadlessKwin> kwin_;
};

TEST_F(KwinDesktopTest, TheScriptReportsEachActivation) {
  KwinDesktop desktop;
  ASSERT_TRUE(eventually([&] {
    auto front = desktop.front_window();
    return !front.ok() && front.error() == "no window is active";
  })) << "the script reports that nothing is active yet";

  testing::TwoApplications apps;
  ASSERT_NO_FATAL_FAILURE(apps.open(desktop));

  // Only KWin may report: anyone else on the bus is turned away.
  std::ifstream script(std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) /
                       "kestrova-window-reporter.js");
  std::stringstream text;
  text << script.rdbuf();
  std::smatch agent;
  std::string s = text.str();
  ASSERT_TRUE(std::regex_search(s, agent, std::regex("const agent = '([^']+)'")));
  SessionBus other;
  auto spoofed = other.call({.service = agent[1].str().c_str(),
                             .path = "/app/kestrova/FrontWindow",
                             .interface = "app.kestrova.FrontWindowReports",
                             .method = "Activated",
                             .args = g_variant_new("(ssssbb)", "", "Other", "", "", TRUE, FALSE)});
  ASSERT_FALSE(spoofed.ok());
  EXPECT_NE(spoofed.error().find("AccessDenied"), std::string::npos) << spoofed.error();
  EXPECT_EQ(front_app(desktop), "org.kestrova.TestEditor");

  // Of the title only whether there is one comes across.
  EXPECT_TRUE(desktop.front_window()->has_title);
  {
    Window untitled("org.kestrova.TestViewer", "");
    ASSERT_TRUE(eventually([&] { return front_app(desktop) == "org.kestrova.TestViewer"; }));
    EXPECT_FALSE(desktop.front_window()->has_title);
  }

  apps.close_all(desktop);
}

TEST_F(KwinDesktopTest, ARestartedKwinGetsTheScriptAgain) {
  KwinDesktop desktop;
  ASSERT_TRUE(eventually([&] { return desktop.front_window().error() == "no window is active"; }));
  kwin_->stop();
  EXPECT_TRUE(eventually([&] { return desktop.front_window().error() == "KWin is not running"; }));
  kwin_->start();
  Window editor("org.kestrova.TestEditor", "Editor");
  EXPECT_TRUE(eventually([&] { return front_app(desktop) == "org.kestrova.TestEditor"; }));
}

// A Wayland application without an entry of its own is named by its app id, not by the entry of
// the program that runs it.
TEST_F(KwinDesktopTest, AWaylandWindowIsNamedByItsAppIdNotByItsProgram) {
  KwinDesktop desktop;
  Window paint("com.acme.Paint", "Paint");
  ASSERT_TRUE(eventually([&] { return !front_app(desktop).empty(); }));
  auto front = desktop.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->app_id, "com.acme.Paint");
  EXPECT_EQ(front->owner_name, "com.acme.Paint");
}

// Another program unloads the script while the window it reported closes. The agent must not go
// on naming that window: it fails its queries until its script, loaded again, reports what is in
// front. The script's file is blocked meanwhile, so that the first reload fails and the failing
// answer can be seen.
TEST_F(KwinDesktopTest, AnUnloadedScriptIsNoticedAndLoadedAgain) {
  log::Capture log;
  KwinDesktop desktop;
  auto editor = std::make_unique<Window>("org.kestrova.TestEditor", "Editor");
  ASSERT_TRUE(eventually([&] { return front_app(desktop) == "org.kestrova.TestEditor"; }));

  auto script =
      std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "kestrova-window-reporter.js";
  std::filesystem::remove(script);
  std::filesystem::create_directory(script);
  SessionBus other;
  auto unloaded = other.call({.service = "org.kde.KWin",
                              .path = "/Scripting",
                              .interface = "org.kde.kwin.Scripting",
                              .method = "unloadScript",
                              .args = g_variant_new("(s)", "kestrova-window-reporter"),
                              .reply_type = "(b)"});
  ASSERT_TRUE(unloaded.ok()) << unloaded.error();
  editor.reset();
  EXPECT_TRUE(eventually([&] {
    auto front = desktop.front_window();
    return !front.ok() && front.error() == "the agent's script in KWin was unloaded";
  })) << front_app(desktop);

  std::filesystem::remove(script);
  Window viewer("org.kestrova.TestViewer", "Viewer");
  EXPECT_TRUE(eventually([&] { return front_app(desktop) == "org.kestrova.TestViewer"; }));
  int warnings = 0;
  for (const auto& r : log.records()) {
    if (r.level == log::Level::warn && r.message.find("unloaded") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(KwinDesktopTest, IdleTimeGrowsWithoutInput) {
  KwinDesktop desktop;
  EXPECT_TRUE(eventually([&] {
    auto idle = desktop.idle_seconds();
    return idle.ok() && *idle >= 1.5;
  }));
}

}  // namespace
}  // namespace kestrova::os
