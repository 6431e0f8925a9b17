#include "os/linux/gnome_desktop.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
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
#include "os/linux/session_bus.h"

// Runs a headless GNOME Shell on the session bus of tests/with-desktop, never the user's.
namespace kestrova::os {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::idle_counts_from;

// How long the test waits for an answer of the shell, which a loaded machine may give late.
constexpr std::chrono::milliseconds kAnswerTime = 30s;

// Sets a key of one of GNOME's schemas in the session's settings, before the shell reads it.
void set_setting(const char* schema, const char* key, GVariant* value) {
  GSettings* settings = g_settings_new(schema);
  g_settings_set_value(settings, key, value);
  g_settings_sync();
  g_object_unref(settings);
}

// A headless GNOME Shell with a virtual monitor. The shell wants the system bus for logind and
// the like; the session bus stands in for it (nobody answers there, which the shell survives).
class HeadlessShell {
 public:
  HeadlessShell() {
    // New windows open in the middle of the work area, where a click finds them (see
    // RemoteInput::click_middle).
    set_setting("org.gnome.mutter", "center-new-windows", g_variant_new_boolean(TRUE));
    // The welcome dialog (shown once per version where the tour is installed) is modal.
    set_setting("org.gnome.shell", "welcome-dialog-last-shown-version",
                g_variant_new_string("999"));
    // The shell tells the display manager once it has started up (its start animation is
    // over): the test stands in for it and waits for that call. Nothing answers it, which the
    // shell takes for a display manager too old to know it.
    auto c = bus_.connection();
    if (!c.ok()) return;
    filter_ = g_dbus_connection_add_filter(c->get(), on_message, this, nullptr);
    auto owned = bus_.call({.service = "org.freedesktop.DBus",
                            .path = "/org/freedesktop/DBus",
                            .interface = "org.freedesktop.DBus",
                            .method = "RequestName",
                            .args = g_variant_new("(su)", "org.gnome.DisplayManager", 4u),
                            .reply_type = "(u)"});
    stands_in_ = owned.ok();
  }
  ~HeadlessShell() {
    stop();
    if (auto c = bus_.connection(); c.ok() && filter_) {
      g_dbus_connection_remove_filter(c->get(), filter_);
    }
  }

  // Starts the shell and waits until it has started up and left the overview it shows at start:
  // until then new windows do not take the focus and clicks do not reach them.
  void start() {
    ASSERT_TRUE(stands_in_) << "cannot stand in for the display manager";
    started_up_.store(false);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
    shell_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"gnome-shell", "--headless", "--wayland", "--no-x11",
                                 "--virtual-monitor", "640x480"},
        std::string(std::getenv("KESTROVA_TEST_DESKTOP")) + "/session.log");
    ASSERT_TRUE(eventually(
        [&] {
          end_unborn_children();
          return started_up_.load();
        },
        60s))
        << "the shell did not start";
    auto hidden = bus_.call({.service = "org.gnome.Shell",
                             .path = "/org/gnome/Shell",
                             .interface = "org.freedesktop.DBus.Properties",
                             .method = "Set",
                             .args = g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive",
                                                   g_variant_new_boolean(FALSE)),
                             .timeout = kAnswerTime});
    ASSERT_TRUE(hidden.ok()) << hidden.error();
    // The property turns false once the overview has slid away and let go of the input.
    ASSERT_TRUE(eventually([&] { return overview_active() == false; }, 60s));
    // Its Wayland display, for the test windows.
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  }
  void stop() { shell_.reset(); }

  SessionBus& bus() { return bus_; }

 private:
  std::optional<bool> overview_active() {
    auto reply = bus_.call({.service = "org.gnome.Shell",
                            .path = "/org/gnome/Shell",
                            .interface = "org.freedesktop.DBus.Properties",
                            .method = "Get",
                            .args = g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"),
                            .reply_type = "(v)"});
    if (!reply.ok()) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    bool active =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    return active;
  }

  // At its start the shell starts the input-method daemon (unless the user's service manager
  // runs it, which needs a shell that the service manager started), forking with a JavaScript
  // callback to run in the child before it becomes the daemon. In the child of a process with
  // that many threads the callback now and then waits for good on a lock that another thread
  // held at the fork, and the shell waits for the child. A child that is still the shell is
  // ended, which the shell takes for a daemon that started and ended; the daemon is not needed
  // here (nor installed).
  void end_unborn_children() {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto shell_exe =
        fs::read_symlink(fs::path("/proc") / std::to_string(shell_->pid()) / "exe", ec);
    if (ec) return;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // The parent's pid follows the state, after the command's closing parenthesis.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      pid_t parent = 0;
      if (!(rest >> state >> parent) || parent != shell_->pid()) continue;
      if (fs::read_symlink(entry.path() / "exe", ec) == shell_exe && !ec) {
        kill(std::stoi(entry.path().filename().string()), SIGKILL);
      }
    }
  }

  // Runs on the connection's worker thread.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_member(message), "RegisterSession") == 0) {
      static_cast<HeadlessShell*>(data)->started_up_.store(true);
    }
    return message;
  }

  SessionBus bus_;
  guint filter_ = 0;
  bool stands_in_ = false;
  std::atomic<bool> started_up_{false};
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

  // A left click a little below the middle of the 640x480 monitor: inside a 64x64 window that
  // opened in the middle of the work area (below the top bar, whatever its height). Relative
  // motion stops at the monitor's edges, so the pointer first goes to the bottom-right corner,
  // far from the hot corner.
  Status click_middle() {
    constexpr gint32 kLeftButton = 0x110;  // BTN_LEFT
    for (auto [dx, dy] : {std::pair{4000.0, 4000.0}, std::pair{-320.0, -230.0}}) {
      auto moved = session_call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
      if (!moved) return std::move(moved).take_error();
    }
    for (bool pressed : {true, false}) {
      auto clicked =
          session_call("NotifyPointerButton",
                       g_variant_new("(ib)", kLeftButton, static_cast<gboolean>(pressed)));
      if (!clicked) return std::move(clicked).take_error();
    }
    return ok();
  }

 private:
  Result<Variant> call(const std::string& path, const char* interface, const char* method,
                       GVariant* args, const char* reply_type) {
    return bus_.call({.service = "org.gnome.Mutter.RemoteDesktop",
                      .path = path.c_str(),
                      .interface = interface,
                      .method = method,
                      .args = args,
                      .reply_type = reply_type,
                      .timeout = kAnswerTime});
  }
  Result<Variant> session_call(const char* method, GVariant* args) {
    return call(path_, "org.gnome.Mutter.RemoteDesktop.Session", method, args, nullptr);
  }

  SessionBus bus_;
  std::string path_;
};

// Clicks the window that the caller opened until the shell gives it the
// focus, and returns the first answer that names its application. The window maps when the shell
// gets to it; a click before that lands on the empty desktop, which does nothing.
std::optional<FrontWindow> clicked_front(Desktop& desktop, RemoteInput& input,
                                         const std::string& app_id) {
  std::optional<FrontWindow> seen;
  eventually(
      [&] {
        auto front = desktop.front_window();
        if (front.ok() && front->app_id == app_id) seen = *front;
        if (!seen) {
          auto clicked = input.click_middle();
          EXPECT_TRUE(clicked.ok()) << clicked.error();
        }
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

// How many warnings so far say `text`.
int warnings(const log::Capture& capture, std::string_view text) {
  int n = 0;
  for (const auto& r : capture.records()) {
    n += r.level == log::Level::warn && r.message.find(text) != std::string::npos;
  }
  return n;
}

// Why the agent does not name a window in front; empty when it does.
std::string failure(Desktop& desktop) {
  auto front = desktop.front_window();
  return front.ok() ? "" : front.error();
}

// The agent's answer while nothing has the focus.
bool nothing_in_front(Desktop& desktop) { return failure(desktop) == "no window is active"; }

// A call of another program of the session; the failure's text.
std::string failure_of(SessionBus& bus, const char* service, const char* path,
                       const char* interface, const char* method, GVariant* args = nullptr) {
  auto reply = bus.call({.service = service,
                         .path = path,
                         .interface = interface,
                         .method = method,
                         .args = args,
                         .timeout = kAnswerTime});
  return reply.ok() ? "" : reply.error();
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
    auto apps = data_home_ / "applications";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / "org.kestrova.TestEditor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=true\n";
    // Made here, inside the test session: it writes settings.
    shell_.emplace();
  }

  // A first session in which the agent installs its extension, then the next one, which loads
  // it (a session of an earlier test has it already). The agent is ready once the extension has
  // told it that nothing is in front.
  void log_in(GnomeDesktop& desktop) {
    shell_->start();
    auto files = data_home_ / "gnome-shell/extensions" / GnomeDesktop::kExtensionUuid;
    ASSERT_TRUE(eventually([&] {
      return failure(desktop) == "the GNOME Shell extension is not active yet" ||
             nothing_in_front(desktop);
    })) << failure(desktop);
    EXPECT_NE(read(files / "metadata.json").find("\"43\""), std::string::npos);
    EXPECT_NE(read(files / "extension.js").find("function init()"), std::string::npos);
    if (nothing_in_front(desktop)) return;
    shell_->stop();
    shell_->start();
    ASSERT_TRUE(eventually([&] { return nothing_in_front(desktop); }, 30s)) << failure(desktop);
  }

  // Logged in, and the editor's window clicked to the front.
  void log_in_with_the_editor_in_front(GnomeDesktop& desktop) {
    log_in(desktop);
    input_.emplace();
    ASSERT_TRUE(input_->ready());
    editor_ = std::make_unique<testing::Window>("org.kestrova.TestEditor", "Editor one");
    ASSERT_TRUE(clicked_front(desktop, *input_, "org.kestrova.TestEditor"));
  }

  std::filesystem::path data_home_;
  std::optional<HeadlessShell> shell_;
  // Both end before the shell does.
  std::optional<RemoteInput> input_;
  std::unique_ptr<testing::Window> editor_;
};

TEST_F(GnomeDesktopTest, InstallsTheExtensionWhichThenReportsTheFocusedWindow) {
  // The shell loads the extension only at the next login, and the agent says so once.
  std::filesystem::remove_all(data_home_ / "gnome-shell/extensions");
  log::Capture capture;
  GnomeDesktop desktop;
  log_in(desktop);
  EXPECT_EQ(warnings(capture, "not active yet"), 1);
  RemoteInput input;
  ASSERT_TRUE(input.ready());

  {
    testing::Window editor("org.kestrova.TestEditor", "Editor one");
    auto front = clicked_front(desktop, input, "org.kestrova.TestEditor");
    ASSERT_TRUE(front);
    EXPECT_EQ(front->owner_name, "Test Editor");
    EXPECT_TRUE(front->has_title);
  }
  EXPECT_TRUE(eventually([&] { return nothing_in_front(desktop); }, 30s))
      << "nothing is in front once the window is gone";

  // An application the shell matches to no installed entry: its app id names it.
  testing::Window viewer("org.kestrova.TestViewer", "Viewer");
  auto front = clicked_front(desktop, input, "org.kestrova.TestViewer");
  ASSERT_TRUE(front);
  EXPECT_EQ(front->owner_name, "org.kestrova.TestViewer");
  EXPECT_EQ(warnings(capture, "not active yet"), 1);
}

// Another program of the session can neither ask the extension which window is in front nor
// tell the agent a window of its own; the shell's reports still arrive.
TEST_F(GnomeDesktopTest, OnlyTheShellTellsTheAgentAndNobodyElseHears) {
  GnomeDesktop desktop;
  ASSERT_NO_FATAL_FAILURE(log_in_with_the_editor_in_front(desktop));

  SessionBus other;
  for (const char* interface : {"app.kestrova.FrontWindow", "app.kestrova.FrontWindowReports"}) {
    SCOPED_TRACE(interface);
    auto asked =
        failure_of(other, "org.gnome.Shell", "/app/kestrova/FrontWindow", interface, "Get");
    EXPECT_TRUE(nobody_answers(asked)) << asked;
  }
  auto introspected = other.call({.service = "org.gnome.Shell",
                                  .path = "/app/kestrova/FrontWindow",
                                  .interface = "org.freedesktop.DBus.Introspectable",
                                  .method = "Introspect",
                                  .reply_type = "(s)",
                                  .timeout = kAnswerTime});
  if (introspected.ok()) {
    const gchar* xml = nullptr;
    g_variant_get(introspected->get(), "(&s)", &xml);
    EXPECT_EQ(std::string_view(xml).find("app.kestrova"), std::string_view::npos) << xml;
  }

  for (const char* agent : {GnomeDesktop::kAgentName, ""}) {
    std::string unique;
    if (!*agent) {
      // The same report sent straight to the agent's unique name.
      auto owner = other.call({.service = "org.freedesktop.DBus",
                               .path = "/org/freedesktop/DBus",
                               .interface = "org.freedesktop.DBus",
                               .method = "GetNameOwner",
                               .args = g_variant_new("(s)", GnomeDesktop::kAgentName),
                               .reply_type = "(s)"});
      ASSERT_TRUE(owner.ok()) << owner.error();
      const gchar* name = nullptr;
      g_variant_get(owner->get(), "(&s)", &name);
      unique = name;
      agent = unique.c_str();
    }
    // In the extension's form and in the one of earlier extensions.
    for (auto [method, args] :
         {std::pair{"Focused",
                    g_variant_new("(ssssbi)", "org.kestrova.Spoof", "", "", "", TRUE, 1)},
          std::pair{"Report", g_variant_new("(sssbib)", "org.kestrova.Spoof", "Spoof", "spoof",
                                            TRUE, 1, TRUE)}}) {
      auto spoofed = failure_of(other, agent, "/app/kestrova/FrontWindow",
                                "app.kestrova.FrontWindowReports", method, args);
      EXPECT_TRUE(spoofed.starts_with("org.freedesktop.DBus.Error.AccessDenied"))
          << method << ": " << spoofed;
    }
  }
  EXPECT_EQ(testing::front_app(desktop), "org.kestrova.TestEditor");

  editor_.reset();
  EXPECT_TRUE(eventually([&] { return nothing_in_front(desktop); }, 30s));
  testing::Window viewer("org.kestrova.TestViewer", "Viewer");
  EXPECT_TRUE(clicked_front(desktop, *input_, "org.kestrova.TestViewer"));
}

// Another program switches the extension off: the agent answers that it does not know meanwhile,
// never the window that was in front, and switches the extension on again; where it cannot (all
// extensions of the user are off) it gives up after a few attempts and waits.
TEST_F(GnomeDesktopTest, ASwitchedOffExtensionIsSwitchedOnAgain) {
  log::Capture capture;
  GnomeDesktop desktop;
  ASSERT_NO_FATAL_FAILURE(log_in_with_the_editor_in_front(desktop));
  auto switched_off = [&] {
    return failure(desktop) == "the GNOME Shell extension is switched off";
  };

  set_setting("org.gnome.shell", "disable-user-extensions", g_variant_new_boolean(TRUE));
  EXPECT_TRUE(eventually(switched_off, 30s)) << failure(desktop);
  EXPECT_TRUE(
      eventually([&] { return warnings(capture, "could not be switched on again") == 1; }, 60s));
  EXPECT_TRUE(switched_off()) << failure(desktop);
  set_setting("org.gnome.shell", "disable-user-extensions", g_variant_new_boolean(FALSE));
  EXPECT_TRUE(
      eventually([&] { return testing::front_app(desktop) == "org.kestrova.TestEditor"; }, 30s));

  // Switched off through the bus, while the window in front goes away: the agent switches the
  // extension on again, which tells it the truth.
  SessionBus other;
  auto disabled = other.call({.service = "org.gnome.Shell",
                              .path = "/org/gnome/Shell",
                              .interface = "org.gnome.Shell.Extensions",
                              .method = "DisableExtension",
                              .args = g_variant_new("(s)", GnomeDesktop::kExtensionUuid),
                              .reply_type = "(b)",
                              .timeout = kAnswerTime});
  ASSERT_TRUE(disabled.ok()) << disabled.error();
  editor_.reset();
  EXPECT_TRUE(eventually([&] { return nothing_in_front(desktop); }, 30s)) << failure(desktop);
  testing::Window viewer("org.kestrova.TestViewer", "Viewer");
  EXPECT_TRUE(clicked_front(desktop, *input_, "org.kestrova.TestViewer"));
  EXPECT_EQ(warnings(capture, "was switched off"), 2) << "one warning each time";
  EXPECT_EQ(warnings(capture, "could not be switched on again"), 1);
}

TEST_F(GnomeDesktopTest, IdleTimeGrowsWithoutInputAndInputResetsIt) {
  shell_->start();
  GnomeDesktop desktop;
  ASSERT_TRUE(eventually([&] {
    auto idle = desktop.idle_seconds();
    return idle.ok() && *idle >= 1.5;
  }));

  RemoteInput input;
  ASSERT_TRUE(input.ready());
  auto sent = std::chrono::steady_clock::now();
  auto moved = input.move_pointer();
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(eventually([&] { return idle_counts_from(desktop.idle_seconds(), sent); }));
}

}  // namespace
}  // namespace kestrova::os
