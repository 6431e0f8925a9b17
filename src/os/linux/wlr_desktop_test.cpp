#include "os/linux/wlr_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "os/linux/desktop_session.h"
#include "os/linux/desktop_test_support.h"

// Runs in the sway session of tests/with-desktop --sway, never the user's.
namespace kestrova::os {
namespace {

using testing::eventually;
using testing::front_app;
using testing::idle_counts_from;
using testing::Window;

class WlrDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KESTROVA_TEST_DESKTOP") || !std::getenv("SWAYSOCK")) {
      GTEST_SKIP() << "needs the sway session of tests/with-desktop --sway";
    }
  }
};

TEST_F(WlrDesktopTest, FrontWindowFollowsFocusAndNamesTheApplication) {
  WlrDesktop desktop;
  EXPECT_FALSE(desktop.front_window().ok()) << "nothing is in front before any window";

  testing::TwoApplications apps;
  ASSERT_NO_FATAL_FAILURE(apps.open(desktop));
  // Focus moved by the compositor, to the viewer and back to the editor's first window.
  ASSERT_EQ(std::system("swaymsg -q '[title=\"^Viewer$\"] focus'"), 0);
  ASSERT_TRUE(eventually([&] { return front_app(desktop) == "org.kestrova.TestViewer"; }));
  ASSERT_EQ(std::system("swaymsg -q '[title=\"^Editor one$\"] focus'"), 0);
  EXPECT_TRUE(eventually([&] { return front_app(desktop) == "org.kestrova.TestEditor"; }));

  apps.close_all(desktop);
}

TEST_F(WlrDesktopTest, IdleTimeGrowsWithoutInputAndInputResetsIt) {
  WlrDesktop desktop;
  ASSERT_TRUE(desktop.idle_seconds().ok()) << desktop.idle_seconds().error();
  ASSERT_TRUE(eventually([&] { return *desktop.idle_seconds() >= 1.5; }));
  double before = *desktop.idle_seconds();
  EXPECT_TRUE(eventually([&] { return *desktop.idle_seconds() > before; }))
      << "idle time counts on between notifications";

  // A key typed on a virtual keyboard is input like any other.
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system("wtype x"), 0);
  EXPECT_TRUE(eventually([&] { return idle_counts_from(desktop.idle_seconds(), sent); }));
}

TEST_F(WlrDesktopTest, WithoutTheCompositorQueriesFailAndNothingHangs) {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  std::string saved = display ? display : "";
  setenv("WAYLAND_DISPLAY", "wayland-absent", 1);
  {
    WlrDesktop desktop;
    EXPECT_FALSE(desktop.front_window().ok());
    EXPECT_FALSE(desktop.idle_seconds().ok());
    auto offered = WlrDesktop::offered();
    ASSERT_TRUE(offered.ok()) << offered.error();
    EXPECT_FALSE(*offered) << "no compositor is there to offer anything";
  }
  setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
  auto offered = WlrDesktop::offered();
  ASSERT_TRUE(offered.ok()) << offered.error();
  EXPECT_TRUE(*offered);
}

// The agent's own desktop: the session is found out off the caller's thread, and sway gets the
// backend that sees native Wayland windows (XWayland's view would show none of them).
TEST_F(WlrDesktopTest, TheAgentsDesktopFindsTheToplevelList) {
  log::Capture capture;
  auto session = session_from_environment(WlrDesktop::kAnswerDeadline);
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(*session, DesktopSession::wlroots);

  Window viewer("org.kestrova.TestViewer", "Viewer");
  ASSERT_TRUE(viewer.started());
  Desktop& desktop = os::desktop();
  EXPECT_TRUE(eventually([&] { return front_app(desktop) == "org.kestrova.TestViewer"; }));
  EXPECT_TRUE(capture.contains(
      log::Level::info,
      "Wayland session: the compositor's toplevel list shows the window in front"));
}

}  // namespace
}  // namespace kestrova::os
