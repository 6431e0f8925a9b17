#include "os/linux/x11_desktop.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/linux/desktop_test_support.h"
#include "os/linux/test_x11.h"
// Last: Xlib's macros would shadow names of the headers above.
#include <gdk/gdkx.h>
#undef None
#undef Status

// Runs against the X server of tests/with-desktop --x11 (Xvfb and openbox), never the user's.
namespace kestrova::os {
namespace {

using testing::eventually;
using testing::front_app;
using testing::idle_counts_from;
using testing::Probe;
using testing::run;

// A program started from PATH; absent when it could not be.
std::optional<pid_t> spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  return pid;
}

// An X server of the test's own on a free display, which it can take away; `options` go to
// Xvfb after the default of no TCP, which they may undo.
class OwnServer {
 public:
  explicit OwnServer(const std::vector<std::string>& options = {}) {
    int ready[2];
    if (pipe(ready) != 0) return;
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(ready[1]), "-nolisten",
                                     "tcp"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    char c;
    while (pid_ && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnServer() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// $DISPLAY as it was before the object, once it goes.
class DisplayRestored {
 public:
  DisplayRestored() : before_(std::getenv("DISPLAY")) {}
  ~DisplayRestored() { setenv("DISPLAY", before_.c_str(), 1); }

 private:
  std::string before_;
};

// A connection of the test's own to the X server that `display` names ($DISPLAY by default).
class Client {
 public:
  explicit Client(const char* display = nullptr) : c_(xcb_connect(display, &screen_)) {
    ok_ = !xcb_connection_has_error(c_) &&
          xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(c_, &ewmh_), nullptr);
  }
  ~Client() {
    if (ok_) xcb_ewmh_connection_wipe(&ewmh_);
    xcb_disconnect(c_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }
  xcb_connection_t* get() const { return c_; }
  xcb_ewmh_connection_t& ewmh() { return ewmh_; }
  xcb_window_t root() const { return ewmh_.screens[screen_]->root; }
  int screens() const { return ewmh_.nb_screens; }
  xcb_window_t root_of_screen(int n) const { return ewmh_.screens[n]->root; }

  // A window with a title, shown on no screen: nothing but the properties the test gives it.
  xcb_window_t window(const std::string& title) {
    xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root(), 0, 0, 64, 64, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        title.size(), title.data());
    return w;
  }
  void set_class(xcb_window_t w, const std::string& instance, const std::string& klass) {
    std::string hint = instance + '\0' + klass + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        hint.size(), hint.data());
  }
  // Names `w` the active window, as the window manager does; any program may do the same.
  void make_active(xcb_window_t w) { xcb_ewmh_set_active_window(&ewmh_, screen_, w); }
  // Returns once the server has carried out every request sent before.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  int screen_ = 0;
  xcb_connection_t* c_;
  xcb_ewmh_connection_t ewmh_{};
  bool ok_ = false;
};

// The identity of the application in front, or the query's error text.
std::string front_or_error(Desktop& d) {
  auto front = d.front_window();
  return front.ok() ? front->app_id : front.error();
}

// Whether `d` comes to answer `expected`, as front_or_error() gives it.
::testing::AssertionResult comes_to_answer(Desktop& d, const std::string& expected) {
  std::string seen;
  if (eventually([&] { return (seen = front_or_error(d)) == expected; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "answered \"" << seen << "\", not \"" << expected << "\"";
}

// The name of this test program, which a window is named after when its process is this one.
std::string this_program() { return std::filesystem::read_symlink("/proc/self/exe").filename(); }

// This machine's name, as its own clients write it into WM_CLIENT_MACHINE.
std::string this_host() {
  char here[HOST_NAME_MAX + 1] = {};
  if (gethostname(here, sizeof here - 1) != 0) return "";
  return here;
}

constexpr const char* kNoWindow = "no window is active";

// A window runs on this machine only when the host it names is this one: a host whose name only
// begins like this one's is another, so its process numbers name unrelated processes here.
TEST(SameHostTest, ComparesWholeNamesInAnyCaseWithOrWithoutTheFinalDot) {
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"pc", "pc", true},
      {"pc.example.org", "PC.Example.ORG", true},
      {"pc.example.org.", "pc.example.org", true},
      {"pc.", "PC", true},
      {"pc.example.org", "pc.other.org", false},
      {"pc", "pc.example.org", false},
      {"pc", "pc2", false},
      {"", "", false},
      {".", "", false},
      {"pc..", "pc", false},
      {std::string("pc\0x", 4), "pc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_host(c.a, c.b), c.same) << '"' << c.a << "\" and \"" << c.b << '"';
    EXPECT_EQ(same_host(c.b, c.a), c.same) << '"' << c.b << "\" and \"" << c.a << '"';
  }
}

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::in_test_x11_session()) {
      GTEST_SKIP() << "needs the X session of tests/with-desktop --x11";
    }
    auto write = [&](const std::string& name, const std::string& keys) {
      std::ofstream(applications_ / name) << "[Desktop Entry]\nType=Application\n" << keys << "\n";
    };
    std::filesystem::create_directories(applications_);
    write("minecraft-launcher.desktop", "Name=Minecraft Launcher\nStartupWMClass=Minecraft");
    write("blender.desktop", "Name=Blender");
  }
  void TearDown() override {
    if (testing::in_test_x11_session()) std::filesystem::remove_all(applications_);
  }

  // The catalog reads the session's data folders, which tests/with-desktop makes for the test.
  std::filesystem::path applications_ =
      std::filesystem::path(testing::in_test_x11_session() ? std::getenv("XDG_DATA_HOME") : "") /
      "applications";
  AppCatalog catalog_;
  X11Desktop desktop_{catalog_};
};

TEST_F(X11DesktopTest, FrontWindowNamesApplicationAndTitle) {
  EXPECT_FALSE(desktop_.front_window().ok()) << "nothing is active before any window";

  Probe probe("Probe one");
  ASSERT_FALSE(probe.window().empty());
  ASSERT_TRUE(probe.activate());

  // WM_NAME stands in for the missing _NET_WM_NAME; no entry names the class.
  auto front = desktop_.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->app_id, "Xmessage");
  EXPECT_EQ(front->owner_name, "Xmessage");
  EXPECT_TRUE(front->has_title);

  // Without a class, the executable names the application: the X server knows the process.
  probe.remove("WM_CLASS");
  front = desktop_.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->app_id, "xmessage");
  EXPECT_EQ(front->owner_name, "xmessage");

  // The EWMH name alone is a title too. What the window claims as its process does not outweigh
  // what the server knows.
  probe.set("8u _NET_WM_NAME", "EWMH title");
  probe.remove("WM_NAME");
  probe.set("32c _NET_WM_PID", std::to_string(getpid()));
  front = desktop_.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_TRUE(front->has_title);
  EXPECT_EQ(front->app_id, "xmessage");

  // A GTK application id names the entry.
  probe.set("8u _GTK_APPLICATION_ID", "blender");
  front = desktop_.front_window();
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->app_id, "blender");
  EXPECT_EQ(front->owner_name, "Blender");

  // Focus follows activation to another window, and leaves it when it goes away.
  {
    Probe other("Probe two");
    ASSERT_TRUE(other.activate());
    front = desktop_.front_window();
    ASSERT_TRUE(front.ok()) << front.error();
    EXPECT_EQ(front->app_id, "Xmessage");
  }
  // The server learns of the closed window a moment after its program ended.
  EXPECT_TRUE(eventually([&] {
    auto f = desktop_.front_window();
    return !f.ok() || f->app_id != "Xmessage";
  }));
}

// Any program may name the root as the active window. The window in front is followed all the
// same afterwards, through every change.
TEST_F(X11DesktopTest, FollowsTheFrontAfterTheRootWasActive) {
  Probe alpha("Alpha"), beta("Beta");
  ASSERT_FALSE(alpha.window().empty());
  ASSERT_FALSE(beta.window().empty());
  alpha.set_class("alpha", "Alpha");
  beta.set_class("beta", "Beta");
  auto comes_to_front = [&](const Probe& p, const std::string& app) {
    return p.activate() && eventually([&] { return front_app(desktop_) == app; });
  };

  ASSERT_TRUE(comes_to_front(alpha, "Alpha"));
  Client client;
  ASSERT_TRUE(client.ok());
  client.make_active(client.root());
  client.sync();
  // The root belongs to the server itself, not to an application.
  ASSERT_TRUE(comes_to_answer(desktop_, kNoWindow));
  for (const auto& [probe, app] : {std::pair{&beta, "Beta"}, {&alpha, "Alpha"}, {&beta, "Beta"}}) {
    EXPECT_TRUE(comes_to_front(*probe, app)) << app << " came to the front unseen";
  }
}

// A window's process is the one the X server knows. A program in a pid namespace of its own, as
// every sandboxed application is, writes into _NET_WM_PID the number it has there, which names
// another process outside; its window is named as if the program ran outside any namespace.
TEST_F(X11DesktopTest, TheServerTellsTheProcessOfAWindow) {
  const std::vector<std::string> kOwnPidNamespace = {"unshare", "--user", "--map-root-user",
                                                     "--pid",   "--fork", "--kill-child"};
  if (run("unshare --user --map-root-user --pid --fork true && echo yes") != "yes") {
    GTEST_SKIP() << "cannot make a pid namespace here";
  }
  const struct {
    std::vector<std::string> launcher;
    std::string title, claimed_pid;
  } cases[] = {
      {{}, "Outside any namespace", ""},
      // The first process of a new pid namespace is number 1 there.
      {kOwnPidNamespace, "In a pid namespace", "_NET_WM_PID(CARDINAL) = 1"},
  };
  for (const auto& c : cases) {
    auto command = c.launcher;
    command.insert(command.end(), {"x11-test-window", c.title});
    Probe probe(c.title, command);
    ASSERT_FALSE(probe.window().empty()) << c.title;
    if (!c.claimed_pid.empty()) {
      ASSERT_EQ(run("xprop -id " + probe.window() + " _NET_WM_PID"), c.claimed_pid);
    }
    ASSERT_TRUE(probe.activate()) << c.title;
    auto front = desktop_.front_window();
    ASSERT_TRUE(front.ok()) << front.error();
    EXPECT_EQ(front->app_id, "x11-test-window") << c.title;
    EXPECT_EQ(front->owner_name, "x11-test-window") << c.title;
  }
}

// A server without the X-Resource extension cannot tell whose a window is: the window's own
// _NET_WM_PID then names its process, unless the window says that it runs on another host.
TEST_F(X11DesktopTest, WithoutTheServersWordTheWindowNamesItsProcess) {
  DisplayRestored restored;
  OwnServer server({"-extension", "X-Resource"});
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server.display().c_str(), 1);
  Client client;
  ASSERT_TRUE(client.ok());
  xcb_window_t w = client.window("Says who");
  xcb_ewmh_set_wm_pid(&client.ewmh(), w, static_cast<uint32_t>(getpid()));
  client.make_active(w);
  client.sync();
  X11Desktop desktop(catalog_);

  const std::string here = this_host(), self = this_program();
  ASSERT_FALSE(here.empty());
  const struct {
    std::optional<std::string> machine;
    std::string app_id;
  } cases[] = {
      {std::nullopt, self},
      {here, self},
      // The same number on another host names an unrelated process here.
      {"elsewhere.invalid", ""},
      // A host whose name only begins with this one's is another.
      {here + ".elsewhere.invalid", ""},
  };
  for (const auto& c : cases) {
    if (c.machine) {
      xcb_change_property(client.get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLIENT_MACHINE,
                          XCB_ATOM_STRING, 8, c.machine->size(), c.machine->data());
    } else {
      xcb_delete_property(client.get(), w, XCB_ATOM_WM_CLIENT_MACHINE);
    }
    client.sync();
    EXPECT_TRUE(comes_to_answer(desktop, c.app_id)) << c.machine.value_or("no host");
  }
}

// A window of another host, as its WM_CLIENT_MACHINE says, is named by its class or not at all.
// The process the server knows for it is the local end of its connection, as the forwarder of
// `ssh -X` is, never the program that shows the window.
TEST_F(X11DesktopTest, AWindowOfAnotherHostIsNeverNamedAfterALocalProcess) {
  Probe probe("From afar");
  ASSERT_FALSE(probe.window().empty());
  probe.remove("WM_CLASS");
  ASSERT_TRUE(probe.activate());

  const std::string here = this_host();
  ASSERT_FALSE(here.empty());
  std::string shouted = here;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string machine;
    std::string app_id;
  } cases[] = {
      {here, "xmessage"},
      // Host names are the same in any letter case, and with the dot of the absolute form.
      {shouted + ".", "xmessage"},
      {"elsewhere.invalid", ""},
      {here + ".elsewhere.invalid", ""},
  };
  for (const auto& c : cases) {
    probe.set("8s WM_CLIENT_MACHINE", c.machine);
    EXPECT_TRUE(comes_to_answer(desktop_, c.app_id)) << c.machine;
  }
  probe.set_class("xmessage", "Xmessage");
  EXPECT_TRUE(comes_to_answer(desktop_, "Xmessage"));
}

// The X server knows no process for a client that reached it over TCP, even from this machine:
// the _NET_WM_PID of its window is its own word, and may name any process here (this test's).
TEST_F(X11DesktopTest, AClientOverTcpIsNeverNamedAfterALocalProcess) {
  DisplayRestored restored;
  // Only this machine's own addresses may connect: the server's host list has no other.
  OwnServer server({"-listen", "tcp"});
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server.display().c_str(), 1);
  Client over_tcp(("127.0.0.1" + server.display()).c_str());
  ASSERT_TRUE(over_tcp.ok());
  xcb_window_t w = over_tcp.window("Over TCP");
  xcb_ewmh_set_wm_pid(&over_tcp.ewmh(), w, static_cast<uint32_t>(getpid()));
  over_tcp.make_active(w);
  over_tcp.sync();
  X11Desktop desktop(catalog_);

  EXPECT_TRUE(comes_to_answer(desktop, ""));
  over_tcp.set_class(w, "remote", "Remote");
  over_tcp.sync();
  EXPECT_TRUE(comes_to_answer(desktop, "Remote"));
}

// The root, and any other window that the X server owns itself (here the root of a second
// screen), is no application's: nothing is in front while one of them is active. Where the
// server has no X-Resource extension to tell whose a window is, the root is known as such all the
// same. A client's window in between is named.
TEST_F(X11DesktopTest, TheServersOwnWindowsAreNoApplications) {
  const std::string self = this_program();
  for (const bool has_resource_extension : {true, false}) {
    SCOPED_TRACE(has_resource_extension ? "with X-Resource" : "without X-Resource");
    DisplayRestored restored;
    std::vector<std::string> options = {"-screen", "1", "320x200x24"};
    if (!has_resource_extension) options.insert(options.end(), {"-extension", "X-Resource"});
    OwnServer server(options);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server.display().c_str(), 1);
    Client client;
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(client.screens(), 2);
    xcb_window_t w = client.window("A client's");
    xcb_ewmh_set_wm_pid(&client.ewmh(), w, static_cast<uint32_t>(getpid()));
    X11Desktop desktop(catalog_);

    std::vector<std::pair<xcb_window_t, std::string>> steps = {
        {w, self}, {client.root(), kNoWindow}, {w, self}};
    if (has_resource_extension) {
      steps.insert(steps.end(), {{client.root_of_screen(1), kNoWindow}, {w, self}});
    }
    for (const auto& [active, answer] : steps) {
      client.make_active(active);
      client.sync();
      EXPECT_TRUE(comes_to_answer(desktop, answer)) << "window " << active;
    }
  }
}

// The window in front goes away while it is asked about, hundreds of times over, while GTK does
// its own X work on the main thread inside error traps (which swap Xlib's process-wide error
// handler), as the shell does beside the monitor. The process lives, every answer names the
// churning windows' application, and the window in front afterwards is named.
TEST_F(X11DesktopTest, OutlivesWindowsClosingWhileAskedBesideGtk) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_TRUE(GDK_IS_X11_DISPLAY(display));

  // Only the churning windows come to the front: those of the tests before are gone.
  ASSERT_TRUE(eventually([] { return run("xdotool search --class Xmessage").empty(); }));

  std::atomic<bool> churning = true;
  int answers = 0;
  std::vector<std::string> wrong;
  std::thread asker([&] {
    while (churning) {
      if (auto front = desktop_.front_window(); front.ok()) {
        ++answers;
        if (front->app_id != "Churn") wrong.push_back(front->app_id);
      }
      (void)desktop_.idle_seconds();
    }
  });
  auto churn = spawn({"x11-window-churn", "300"});
  int status = -1;
  while (churn && waitpid(*churn, &status, WNOHANG) == 0) {
    gdk_x11_display_error_trap_push(display);
    gdk_display_sync(display);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  churning = false;
  asker.join();
  ASSERT_TRUE(churn) << "x11-window-churn did not start";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the window manager did not make each window active: " << status;
  EXPECT_GT(answers, 0);
  EXPECT_EQ(wrong, std::vector<std::string>{});

  Probe after("After the churn");
  ASSERT_FALSE(after.window().empty());
  ASSERT_TRUE(after.activate());
  EXPECT_EQ(front_app(desktop_), "Xmessage");
}

// How many other connections this process has to the X server of `c`.
int other_connections_of_this_process(xcb_connection_t* c) {
  const xcb_res_client_id_spec_t all{.client = XCB_NONE,
                                     .mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  std::unique_ptr<xcb_res_query_client_ids_reply_t, decltype(&std::free)> ids(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &all), nullptr), &std::free);
  if (!ids) return -1;
  int count = 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem;
       xcb_res_client_id_value_next(&it)) {
    count += xcb_res_client_id_value_value_length(it.data) >= 1 &&
             xcb_res_client_id_value_value(it.data)[0] == static_cast<uint32_t>(getpid());
  }
  // `c` itself is one of them.
  return count - 1;
}

// While ticks are skipped the desktop holds no connection, so the server queues no events for
// it; the next query connects again and reads what is in front now, not what was before.
TEST_F(X11DesktopTest, RestLetsTheConnectionGoAndTheNextQueryReadsAfresh) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> counter(
      xcb_connect(nullptr, nullptr), &xcb_disconnect);
  ASSERT_EQ(xcb_connection_has_error(counter.get()), 0);
  Probe probe("Resting");
  ASSERT_FALSE(probe.window().empty());
  ASSERT_TRUE(probe.activate());
  EXPECT_EQ(front_app(desktop_), "Xmessage");
  int connected = other_connections_of_this_process(counter.get());

  desktop_.rest();
  EXPECT_TRUE(eventually([&] {
    return other_connections_of_this_process(counter.get()) == connected - 1;
  })) << "the resting desktop still holds its connection";

  probe.set_class("blender", "Blender");
  EXPECT_EQ(front_app(desktop_), "blender");
  EXPECT_EQ(other_connections_of_this_process(counter.get()), connected);
  {
    Probe other("Another while resting");
    ASSERT_FALSE(other.window().empty());
    desktop_.rest();
    ASSERT_TRUE(other.activate());
    EXPECT_EQ(front_app(desktop_), "Xmessage");
  }
}

// One executable (as a runtime like java is) showing two applications, one with two windows.
TEST_F(X11DesktopTest, WindowClassTellsApplicationsOfOneExecutableApart) {
  Probe game("Game"), editor("Editor"), second("Second editor window");
  ASSERT_FALSE(game.window().empty());
  ASSERT_FALSE(editor.window().empty());
  ASSERT_FALSE(second.window().empty());
  game.set_class("minecraft", "Minecraft");
  editor.set_class("java", "Blender");
  second.set_class("java", "Blender");

  auto front_of = [&](const Probe& p) {
    EXPECT_TRUE(p.activate());
    auto front = desktop_.front_window();
    EXPECT_TRUE(front.ok()) << front.error();
    return front.ok() ? front->app_id + " " + front->owner_name : "";
  };
  EXPECT_EQ(front_of(game), "minecraft-launcher Minecraft Launcher");
  EXPECT_EQ(front_of(editor), "blender Blender");
  EXPECT_EQ(front_of(second), "blender Blender");
}

// The connection is kept between calls; a server that goes away costs one failed call, not the
// process, and the next call connects to the server that $DISPLAY names then. While none is
// there, each call fails. (Each server has a display of its own: a number given back can be
// taken at once by a server of another session.)
TEST_F(X11DesktopTest, SurvivesALostServerAndConnectsAgain) {
  DisplayRestored restored;
  auto server = std::make_unique<OwnServer>();
  ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server->display().c_str(), 1);
  X11Desktop desktop(catalog_);

  const std::string kLost = "the connection to the X server was lost";
  // No window manager there names an active window.
  auto idle = [&] {
    auto r = desktop.idle_seconds();
    return r.ok() ? std::string("idle") : r.error();
  };
  auto front = [&] { return front_or_error(desktop); };
  for (const auto& first_call : {std::function<std::string()>(idle), std::function(front)}) {
    EXPECT_EQ(idle(), "idle");
    EXPECT_EQ(front(), kNoWindow);

    server = std::make_unique<OwnServer>();
    ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server->display().c_str(), 1);
    EXPECT_EQ(first_call(), kLost);
    EXPECT_EQ(idle(), "idle");
    EXPECT_EQ(front(), kNoWindow);
  }

  server->stop();
  EXPECT_NE(idle(), "idle");
  EXPECT_NE(front(), kNoWindow);
  EXPECT_NE(idle(), "idle");
}

TEST_F(X11DesktopTest, IdleTimeGrowsAndInputResetsIt) {
  run("xdotool mousemove_relative 1 1");
  auto idle = desktop_.idle_seconds();
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_TRUE(eventually([&] {
    idle = desktop_.idle_seconds();
    return idle.ok() && *idle >= 1.0;
  }));
  ASSERT_TRUE(idle.ok()) << idle.error();

  auto sent = std::chrono::steady_clock::now();
  run("xdotool mousemove_relative -- -1 -1");
  EXPECT_TRUE(eventually([&] { return idle_counts_from(desktop_.idle_seconds(), sent); }));
}

}  // namespace
}  // namespace kestrova::os
