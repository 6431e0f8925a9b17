#include "os/linux/wlr_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "os/linux/desktop_test_support.h"

// Runs in the sway session of tests/with-desktop --sway, never the user's.
namespace kestrova::os {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::front_title;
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
  // One of the two applications is installed, so the desktop has a name for it.
  auto apps = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
  std::filesystem::create_directories(apps);
  std::ofstream(apps / "org.kestrova.TestEditor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=true\n";

  WlrDesktop desktop;
  EXPECT_FALSE(desktop.front_window().ok()) << "nothing is in front before any window";

  Window editor_one("org.kestrova.TestEditor", "Editor one");
  ASSERT_TRUE(editor_one.started());
  ASSERT_TRUE(eventually([&] { return front_title(desktop) == "Editor one"; }));
  auto front = desktop.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->app_id, "org.kestrova.TestEditor");
  EXPECT_EQ(front->owner_name, "Test Editor");

  // Another application: another identity, named by its app id when nothing installed names it.
  Window viewer("org.kestrova.TestViewer", "Viewer");
  ASSERT_TRUE(eventually([&] { return front_title(desktop) == "Viewer"; }));
  front = desktop.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->app_id, "org.kestrova.TestViewer");
  EXPECT_EQ(front->owner_name, "org.kestrova.TestViewer");

  // Two windows of one application share its identity, so moving between them is no change.
  Window editor_two("org.kestrova.TestEditor", "Editor two");
  ASSERT_TRUE(eventually([&] { return front_title(desktop) == "Editor two"; }));
  EXPECT_EQ(desktop.front_window()->app_id, "org.kestrova.TestEditor");
  ASSERT_EQ(std::system("swaymsg -q '[title=\"^Editor one$\"] focus'"), 0);
  ASSERT_TRUE(eventually([&] { return front_title(desktop) == "Editor one"; }));
  EXPECT_EQ(desktop.front_window()->app_id, "org.kestrova.TestEditor");

  // With every window gone nothing is in front.
  editor_one.stop();
  editor_two.stop();
  viewer.stop();
  EXPECT_TRUE(eventually([&] { return !desktop.front_window().ok(); }));
}

TEST_F(WlrDesktopTest, IdleTimeGrowsWithoutInputAndInputResetsIt) {
  WlrDesktop desktop;
  ASSERT_TRUE(desktop.idle_seconds().ok()) << desktop.idle_seconds().error();
  ASSERT_TRUE(eventually([&] { return *desktop.idle_seconds() >= 1.5; }));
  double before = *desktop.idle_seconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(*desktop.idle_seconds(), before) << "idle time counts on between notifications";

  // A key typed on a virtual keyboard is input like any other.
  ASSERT_EQ(std::system("wtype x"), 0);
  EXPECT_TRUE(eventually([&] { return *desktop.idle_seconds() < 1.0; }));
}

TEST_F(WlrDesktopTest, WithoutTheCompositorQueriesFailAndNothingHangs) {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  std::string saved = display ? display : "";
  setenv("WAYLAND_DISPLAY", "wayland-absent", 1);
  {
    WlrDesktop desktop;
    EXPECT_FALSE(desktop.front_window().ok());
    EXPECT_FALSE(desktop.idle_seconds().ok());
    EXPECT_FALSE(WlrDesktop::offered());
  }
  setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
  EXPECT_TRUE(WlrDesktop::offered());
}

}  // namespace
}  // namespace kestrova::os
