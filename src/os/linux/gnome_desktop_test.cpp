#include "os/linux/gnome_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/log.h"
#include "os/linux/desktop_test_support.h"

// Runs a headless GNOME Shell on the session bus of tests/with-desktop, never the user's.
namespace kestrova::os {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Window;

// A headless GNOME Shell with a virtual monitor. The shell wants the system bus for logind and
// the like; the session bus stands in for it (nobody answers there, which the shell survives).
class HeadlessShell {
 public:
  void start() {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
    shell_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"gnome-shell", "--headless", "--wayland", "--no-x11",
                                 "--virtual-monitor", "640x480"},
        std::string(std::getenv("KESTROVA_TEST_DESKTOP")) + "/session.log");
    // The shell is up once it answers on the bus (it starts in ~2 s here).
    ASSERT_TRUE(eventually(
        [&] {
          return bus_
              .call({.service = "org.gnome.Shell",
                     .path = "/org/gnome/Shell",
                     .interface = "org.freedesktop.DBus.Properties",
                     .method = "Get",
                     .args = g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion")})
              .ok();
        },
        30s));
    // Out of the overview it shows at start, so that each new window takes the focus.
    (void)bus_.call({.service = "org.gnome.Shell",
                     .path = "/org/gnome/Shell",
                     .interface = "org.freedesktop.DBus.Properties",
                     .method = "Set",
                     .args = g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive",
                                           g_variant_new_boolean(FALSE))});
    // Its Wayland display, for the test windows.
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  }
  void stop() { shell_.reset(); }

 private:
  SessionBus bus_;
  std::unique_ptr<testing::Process> shell_;
};

// Input through Mutter's remote-desktop interface, which is input like any other. Its session
// lives as long as the connection that made it.
class RemoteInput {
 public:
  RemoteInput() {
    auto session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                        "CreateSession", nullptr, "(o)");
    if (!session.ok()) return;
    const gchar* path = nullptr;
    g_variant_get(session->get(), "(&o)", &path);
    path_ = path;
    if (!session_call("Start", nullptr).ok()) path_.clear();
  }
  bool ready() const { return !path_.empty(); }
  Result<Variant> move_pointer() {
    return session_call("NotifyPointerMotionRelative", g_variant_new("(dd)", 5.0, 5.0));
  }

 private:
  Result<Variant> call(const std::string& path, const char* interface, const char* method,
                       GVariant* args, const char* reply_type) {
    return bus_.call({.service = "org.gnome.Mutter.RemoteDesktop",
                      .path = path.c_str(),
                      .interface = interface,
                      .method = method,
                      .args = args,
                      .reply_type = reply_type});
  }
  Result<Variant> session_call(const char* method, GVariant* args) {
    return call(path_, "org.gnome.Mutter.RemoteDesktop.Session", method, args, nullptr);
  }

  SessionBus bus_;
  std::string path_;
};

// The first answer naming application `app_id`: a loaded shell may answer a later question late.
std::optional<FrontWindow> front_of(Desktop& desktop, const std::string& app_id) {
  std::optional<FrontWindow> seen;
  eventually(
      [&] {
        auto front = desktop.front_window();
        if (front.ok() && front->app_id == app_id) seen = *front;
        return seen.has_value();
      },
      30s);
  return seen;
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class GnomeDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KESTROVA_TEST_DESKTOP")) {
      GTEST_SKIP() << "needs the session of tests/with-desktop";
    }
    if (std::system("command -v gnome-shell >/dev/null") != 0) {
      GTEST_SKIP() << "gnome-shell is not installed";
    }
    data_home_ = std::getenv("XDG_DATA_HOME");
  }
  void TearDown() override { shell_.stop(); }

  std::filesystem::path data_home_;
  HeadlessShell shell_;
};

TEST_F(GnomeDesktopTest, InstallsTheExtensionWhichThenReportsTheFocusedWindow) {
  auto apps = data_home_ / "applications";
  std::filesystem::create_directories(apps);
  std::ofstream(apps / "org.kestrova.TestEditor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=true\n";

  // The first session: the agent installs and enables its extension; the shell does not load it
  // before the next login, and the agent says so once.
  shell_.start();
  log::Capture capture;
  GnomeDesktop desktop;
  auto dir = data_home_ / "gnome-shell/extensions" / GnomeDesktop::kExtensionUuid;
  EXPECT_NE(read(dir / "metadata.json").find("\"43\""), std::string::npos);
  EXPECT_NE(read(dir / "extension.js").find("function init()"), std::string::npos);
  EXPECT_FALSE(desktop.front_window().ok());
  EXPECT_FALSE(desktop.front_window().ok());
  int told = 0;
  for (const auto& r : capture.records()) {
    told += r.level == log::Level::warn && r.message.find("not active yet") != std::string::npos;
  }
  EXPECT_EQ(told, 1);

  // The next login: the shell loads the extension, which answers that nothing is in front yet.
  shell_.stop();
  shell_.start();
  auto extension_answers = [&] {
    auto front = desktop.front_window();
    return !front.ok() && front.error() == "no window is active";
  };
  ASSERT_TRUE(eventually(extension_answers, 30s)) << desktop.front_window().error();

  // Here a new window does not reliably take the focus from a focused one (there is no input
  // to grant it), so each application shows itself in a session of its own.
  {
    Window editor("org.kestrova.TestEditor", "Editor one");
    auto front = front_of(desktop, "org.kestrova.TestEditor");
    ASSERT_TRUE(front);
    EXPECT_EQ(front->app_id, "org.kestrova.TestEditor");
    EXPECT_EQ(front->owner_name, "Test Editor");
  }
  EXPECT_TRUE(eventually([&] { return !desktop.front_window().ok(); }, 30s))
      << "nothing is in front once the window is gone";

  // An application the shell matches to no installed entry: its app id names it.
  shell_.stop();
  shell_.start();
  ASSERT_TRUE(eventually(extension_answers, 30s)) << desktop.front_window().error();
  Window viewer("org.kestrova.TestViewer", "Viewer");
  auto front = front_of(desktop, "org.kestrova.TestViewer");
  ASSERT_TRUE(front);
  EXPECT_EQ(front->app_id, "org.kestrova.TestViewer");
  EXPECT_EQ(front->owner_name, "org.kestrova.TestViewer");
}

TEST_F(GnomeDesktopTest, IdleTimeGrowsWithoutInputAndInputResetsIt) {
  shell_.start();
  GnomeDesktop desktop;
  ASSERT_TRUE(eventually([&] {
    auto idle = desktop.idle_seconds();
    return idle.ok() && *idle >= 1.5;
  }));

  RemoteInput input;
  ASSERT_TRUE(input.ready());
  auto moved = input.move_pointer();
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(eventually([&] { return *desktop.idle_seconds() < 1.0; }));
}

}  // namespace
}  // namespace kestrova::os
