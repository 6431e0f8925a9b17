#include "os/linux/app_catalog.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "core/log.h"
#include "os/linux/desktop_test_support.h"
#include "support/process_root.h"

namespace kestrova::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string entry(std::string_view keys) {
  return "# made by the test\n[Desktop Entry]\nType=Application\n" + std::string(keys) +
         "\n[Desktop Action new]\nName=Not the application\n";
}

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? setenv(it->first, it->second->c_str(), 1) : unsetenv(it->first);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// GLib reads the data folders at its first use in a process, so every test of this program shares
// the folders made here, before any test runs: the user's before the system's, as a desktop has
// them, and a missing one between. Names are in Austrian German, else German.
class DataFolders : public ::testing::Environment {
 public:
  static fs::path root() { return root_; }
  static fs::path home() { return root_ / "home/applications"; }
  static fs::path system() { return root_ / "system/applications"; }

  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "app-catalog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
    env_.set("XDG_DATA_HOME", (root_ / "home").c_str());
    std::string data_dirs =
        (root_ / "system").string() + ":/nonexistent:" + (root_ / "other").string();
    env_.set("XDG_DATA_DIRS", data_dirs.c_str());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").c_str());
    env_.set("LANGUAGE", "de_AT:de");
    env_.set("LC_ALL", nullptr);
    env_.set("LC_MESSAGES", nullptr);
    env_.set("LANG", "C.UTF-8");

    write(system() / "firefox-esr.desktop",
          entry("Name=Firefox ESR\nName[de]=Firefox ESR (de)\nName[de_AT]=Firefox ESR (at)\n"
                "StartupWMClass=Firefox-esr"));
    write(system() / "org.gnome.Maps.desktop", entry("Name=Maps\nName[de]=Karten"));
    write(system() / "minecraft-launcher.desktop",
          entry("Name=Minecraft Launcher\nStartupWMClass=Minecraft"));
    write(system() / "blender.desktop", entry("Name=Blender"));
    write(root_ / "other/applications/blender.desktop", entry("Name=Another Blender"));
    write(system() / "kde4/konsole.desktop", entry("Name=Konsole\nStartupWMClass=konsole"));
    write(system() / "wine/Programs/Acme/Acme Paint.desktop",
          entry("Name=Acme Paint\nStartupWMClass=acmepaint.exe"));
    write(system() / "signal-desktop.desktop", entry("Name=Signal\nStartupWMClass=Signal"));
    write(system() / "org.example.Compass.desktop", entry("Name=Compass"));
    write(system() / "helper.desktop",
          entry("Name=Helper\nNoDisplay=true\nStartupWMClass=HelperWin"));
    write(system() / "deleted.desktop", entry("Name=Deleted"));
    write(home() / "deleted.desktop", entry("Name=Deleted\nHidden=true"));
    write(system() / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://x.test\n");
    write(system() / "broken.desktop", "Name=Broken\n\xff\xfe\n[Desktop Entry\nType=Application");
    const char kOddLines[] = "[Desktop Entry]\nType=Application\n=\nName[=x\nKey\0\0\n\\\n";
    write(system() / "garbage.desktop", std::string(kOddLines, sizeof kOddLines - 1) +
                                            std::string(100000, '=') +
                                            "\nName=Garbage\nName[de]=M\xfcll\\");
    write(system() / "nameless.desktop", entry("Name=\nName[de]=Namenlos"));
    write(system() / "unnamed.desktop", entry("Name=\nName[de]="));
    write(system() / "editor.desktop", entry("Name=System Editor"));
    write(home() / "editor.desktop", entry("  Name = My Editor\nName[de]="));
    write(system() / "org.example.Game.desktop", entry("Name=Game"));
    write(system() / "aa-webapp.desktop", entry("Name=Web App A\nStartupWMClass=crx_abc"));
    write(home() / "zz-webapp.desktop", entry("Name=Web App Z\nStartupWMClass=crx_abc"));
    write(system() / "hidden-helper.desktop",
          entry("Name=Hidden Helper\nNoDisplay=true\nStartupWMClass=Photos"));
    write(system() / "com.valvesoftware.Steam.desktop", entry("Name=Steam\nStartupWMClass=steam"));
    write(system() / "org.mozilla.firefox.desktop", entry("Name=Firefox\nStartupWMClass=firefox"));
    write(system() / "photos.desktop", entry("Name=Photos App\nStartupWMClass=Photos"));
    write(system() / "tabtool.desktop", entry("Name=Tab\\sTool\\\\\nName[de]=Caf\xe9"));
    write(system() / "huge.desktop", entry("Name=Huge\nComment=" + std::string(600 * 1024, 'x')));
    write(system() / "notes.txt", entry("Name=Not an entry"));
    write(system() / ".desktop", entry("Name=No Id"));
  }
  void TearDown() override { fs::remove_all(root_); }

 private:
  static inline fs::path root_;
  ScopedEnv env_;
};

[[maybe_unused]] const auto* const kDataFolders =
    ::testing::AddGlobalTestEnvironment(new DataFolders);

class AppCatalogTest : public ::testing::Test {
 protected:
  AppCatalog catalog_;
};

TEST_F(AppCatalogTest, MatchesWindowsToEntriesAndFallsBackToTheirClass) {
  struct Case {
    WindowFacts facts;
    std::string app_id, owner_name;
  };
  const Case cases[] = {
      // The GTK application id names the entry, translated names in the best language first.
      {{.app_id = "org.gnome.Maps", .wm_class = "Org.gnome.Maps"}, "org.gnome.Maps", "Karten"},
      {{.wm_class = "Firefox-esr", .wm_instance = "Navigator"}, "firefox-esr", "Firefox ESR (at)"},
      // One runtime, two applications: the window's class tells them apart.
      {{.wm_class = "Minecraft", .wm_instance = "java"},
       "minecraft-launcher",
       "Minecraft Launcher"},
      {{.wm_class = "Blender", .wm_instance = "java"}, "blender", "Blender"},
      // StartupWMClass may name the instance; entries in subfolders, however deep, get the id of
      // their path.
      {{.wm_class = "Konsole", .wm_instance = "konsole"}, "kde4-konsole", "Konsole"},
      {{.wm_class = "acmepaint.exe", .wm_instance = "acmepaint.exe"},
       "wine-Programs-Acme-Acme Paint",
       "Acme Paint"},
      // StartupWMClass regardless of case: KWin lowers the classes of XWayland windows.
      {{.wm_class = "signal", .wm_instance = "signal"}, "signal-desktop", "Signal"},
      {{.wm_class = "minecraft"}, "minecraft-launcher", "Minecraft Launcher"},
      // Entries the menus do not show still name windows; a deleted one does not.
      {{.wm_class = "HelperWin"}, "helper", "Helper"},
      {{.wm_class = "Deleted"}, "Deleted", "Deleted"},
      // Not an application, or not a key file: as if there were no entry.
      {{.wm_class = "Link"}, "Link", "Link"},
      {{.wm_class = "Broken"}, "Broken", "Broken"},
      {{.wm_class = "Garbage"}, "Garbage", "Garbage"},
      {{.wm_class = "Notes", .wm_instance = "notes"}, "Notes", "Notes"},
      {{.wm_class = "Unnamed"}, "Unnamed", "Unnamed"},
      // An empty name or translation gives way to the other; an ill-formed translation does not
      // count; spaces around '=' do not matter.
      {{.wm_class = "Nameless"}, "nameless", "Namenlos"},
      {{.wm_class = "Editor"}, "editor", "My Editor"},
      {{.wm_class = "TabTool"}, "tabtool", "Tab Tool\\"},
      {{.wm_class = "Huge"}, "huge", "Huge"},
      // The folders in their order: the user's, then each system folder.
      {{.wm_class = "Blender"}, "blender", "Blender"},
      // One class, several entries: the shown one, then the first id.
      {{.wm_class = "Photos"}, "photos", "Photos App"},
      {{.wm_class = "crx_abc", .wm_instance = "crx_abc"}, "aa-webapp", "Web App A"},
      // Wayland: the app id stands for the class, an id as written before lower-cased.
      {{.app_id = "org.example.Game"}, "org.example.Game", "Game"},
      {{.app_id = "Blender"}, "blender", "Blender"},
      {{.app_id = "Minecraft"}, "minecraft-launcher", "Minecraft Launcher"},
      {{.app_id = "Unknown.App"}, "Unknown.App", "Unknown.App"},
      {{.wm_class = "org.example.Compass"}, "org.example.Compass", "Compass"},
      // The application id is asked first; an unknown one leaves the class to decide.
      {{.app_id = "blender", .wm_class = "Minecraft"}, "blender", "Blender"},
      {{.app_id = "org.unknown", .wm_class = "Blender"}, "blender", "Blender"},
      {{.app_id = "org.unknown", .wm_class = "Other"}, "Other", "Other"},
      // An entry whose id is empty (a file named ".desktop") names no window, neither one without
      // a class nor one without an instance.
      {{.wm_class = "Tool"}, "Tool", "Tool"},
      // Nothing but the process: its executable's name.
      {{.pid = getpid()},
       fs::read_symlink("/proc/self/exe").filename(),
       fs::read_symlink("/proc/self/exe").filename()},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    FrontWindow front = catalog_.identify(c.facts);
    std::string what = c.facts.app_id + "/" + c.facts.wm_class + "/" + c.facts.wm_instance;
    EXPECT_EQ(front.app_id, c.app_id) << what;
    EXPECT_EQ(front.owner_name, c.owner_name) << what;
  }
  EXPECT_TRUE(catalog_.identify({.wm_class = "Blender", .has_title = true}).has_title);
}

TEST(AppCatalog, NamesInTheSessionsLanguage) {
  const struct {
    const char* language;
    const char* lang;
    std::string firefox, maps;
  } cases[] = {
      {"de_DE:de", "en_US.UTF-8", "Firefox ESR (de)", "Karten"},
      {nullptr, "de_AT.UTF-8", "Firefox ESR (at)", "Karten"},
      {nullptr, "C", "Firefox ESR", "Maps"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("LANGUAGE", c.language);
    env.set("LANG", c.lang);
    AppCatalog catalog;
    EXPECT_EQ(catalog.identify({.wm_class = "Firefox-esr"}).owner_name, c.firefox) << c.lang;
    EXPECT_EQ(catalog.identify({.app_id = "org.gnome.Maps"}).owner_name, c.maps) << c.lang;
  }
}

// Entries installed and removed after the first look count, also in subfolders however deep,
// whether the process runs a main loop or not.
TEST_F(AppCatalogTest, FindsEntriesInstalledAndRemovedLater) {
  const fs::path acme = DataFolders::system() / "wine/Programs/Acme";
  struct Case {
    std::string what;
    WindowFacts facts;
    std::function<void()> install, remove;
    std::string app_id, owner_name;
  };
  const Case cases[] = {
      {"a new folder, moved in whole as an installer does it",
       {.wm_class = "NewApp", .wm_instance = "games-newapp"},
       [] {
         write(DataFolders::root() / "staging/games/newapp.desktop", entry("Name=New App"));
         fs::rename(DataFolders::root() / "staging/games", DataFolders::home() / "games");
       },
       [] { fs::remove_all(DataFolders::home() / "games"); },
       "games-newapp",
       "New App"},
      {"an entry written into a subfolder that was there before",
       {.wm_class = "acmedraw.exe", .wm_instance = "acmedraw.exe"},
       [&] {
         write(acme / "Acme Draw.desktop", entry("Name=Acme Draw\nStartupWMClass=acmedraw.exe"));
       },
       [&] { fs::remove(acme / "Acme Draw.desktop"); },
       "wine-Programs-Acme-Acme Draw",
       "Acme Draw"},
      {"an entry in a folder made in a subfolder",
       {.wm_class = "beta.exe"},
       [] {
         write(DataFolders::system() / "wine/Programs/Beta/Beta.desktop",
               entry("Name=Beta\nStartupWMClass=beta.exe"));
       },
       [] { fs::remove_all(DataFolders::system() / "wine/Programs/Beta"); },
       "wine-Programs-Beta-Beta",
       "Beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fallback = c.facts.wm_class;
    EXPECT_EQ(catalog_.identify(c.facts).app_id, fallback);
    c.install();
    EXPECT_TRUE(testing::eventually([&] { return catalog_.identify(c.facts).app_id == c.app_id; }))
        << catalog_.identify(c.facts).app_id;
    EXPECT_EQ(catalog_.identify(c.facts).owner_name, c.owner_name);
    c.remove();
    EXPECT_TRUE(testing::eventually([&] { return catalog_.identify(c.facts).app_id == fallback; }));
  }
}

using kestrova::testing::ProcessWithOwnRoot;

// A folder for the root of a process of the test's own.
fs::path root_folder(const std::string& name) {
  fs::path root = DataFolders::root() / name;
  fs::create_directories(root);
  return root;
}

// A process of the test's own whose root, a tmpfs as a flatpak sandbox's, the test fills.
class SandboxedProcessTest : public AppCatalogTest {
 protected:
  void SetUp() override {
    if (!process_.started())
      GTEST_SKIP() << "no process with a root of its own here: " << process_.error();
  }
  void set_sandbox(const std::string& app_id) {
    fs::remove_all(sandbox_file_);
    write(sandbox_file_, "[Application]\nname=" + app_id + "\n");
  }

  ProcessWithOwnRoot process_{root_folder("sandbox-root"), ProcessWithOwnRoot::Root::memory};
  fs::path sandbox_file_ = process_.root() / ".flatpak-info";
};

// A launcher's sandbox runs other programs too: its application names only its own windows.
TEST_F(SandboxedProcessTest, TheSandboxNamesOnlyWindowsOfItsOwnApplication) {
  struct Case {
    std::string sandbox;
    WindowFacts facts;
    std::string app_id, owner_name;
  };
  const Case cases[] = {
      // The launcher's own window, by its StartupWMClass or its id, whatever the case.
      {"com.valvesoftware.Steam", {.wm_class = "steam"}, "com.valvesoftware.Steam", "Steam"},
      {"com.valvesoftware.Steam", {.wm_class = "Steam"}, "com.valvesoftware.Steam", "Steam"},
      {"com.valvesoftware.Steam",
       {.wm_class = "com.valvesoftware.Steam"},
       "com.valvesoftware.Steam",
       "Steam"},
      // A window without a class is the sandbox's.
      {"com.valvesoftware.Steam", {}, "com.valvesoftware.Steam", "Steam"},
      // Games run by it are named by their class, or by the entry the class matches.
      {"com.valvesoftware.Steam",
       {.wm_class = "steam_app_730", .wm_instance = "steam_app_730"},
       "steam_app_730",
       "steam_app_730"},
      {"com.valvesoftware.Steam",
       {.wm_class = "Terraria.bin.x86_64"},
       "Terraria.bin.x86_64",
       "Terraria.bin.x86_64"},
      {"com.valvesoftware.Steam",
       {.wm_class = "Minecraft"},
       "minecraft-launcher",
       "Minecraft Launcher"},
      {"com.valvesoftware.Steam", {.app_id = "org.example.Game"}, "org.example.Game", "Game"},
      // An application that is alone in its sandbox.
      {"org.mozilla.firefox",
       {.wm_class = "firefox", .wm_instance = "Navigator"},
       "org.mozilla.firefox",
       "Firefox"},
      {"org.mozilla.firefox", {.app_id = "firefox"}, "org.mozilla.firefox", "Firefox"},
      // A sandbox without an entry does not name anything.
      {"org.example.Unknown", {.wm_class = "Tool"}, "Tool", "Tool"},
  };
  for (const auto& c : cases) {
    set_sandbox(c.sandbox);
    WindowFacts facts = c.facts;
    facts.pid = process_.pid();
    FrontWindow front = catalog_.identify(facts);
    std::string what = c.sandbox + ": " + c.facts.app_id + "/" + c.facts.wm_class;
    EXPECT_EQ(front.app_id, c.app_id) << what;
    EXPECT_EQ(front.owner_name, c.owner_name) << what;
  }
}

// A desktop that tells the window's sandbox (GNOME Shell does) is believed over the process's
// root, and its sandbox is applied as one read off the process: the launcher names only its own
// windows, its games keep their classes.
TEST_F(SandboxedProcessTest, TheSandboxTheDesktopTellsStandsInsteadOfTheProcesss) {
  set_sandbox("org.mozilla.firefox");
  const std::string unsandboxed = fs::read_symlink("/proc/self/exe").filename();
  struct Case {
    std::string told;
    WindowFacts facts;
    std::string app_id, owner_name;
  };
  const Case cases[] = {
      {"com.valvesoftware.Steam", {.wm_class = "steam"}, "com.valvesoftware.Steam", "Steam"},
      {"com.valvesoftware.Steam", {}, "com.valvesoftware.Steam", "Steam"},
      {"com.valvesoftware.Steam",
       {.wm_class = "steam_app_730", .wm_instance = "steam_app_730"},
       "steam_app_730",
       "steam_app_730"},
      {"com.valvesoftware.Steam", {.app_id = "org.example.Game"}, "org.example.Game", "Game"},
      // Told that it runs in none: the process's root does not make its window Firefox's.
      {"", {}, unsandboxed, unsandboxed},
  };
  for (const auto& c : cases) {
    WindowFacts facts = c.facts;
    facts.pid = process_.pid();
    facts.sandbox_id = c.told;
    FrontWindow front = catalog_.identify(facts);
    std::string what = c.told + ": " + c.facts.app_id + "/" + c.facts.wm_class;
    EXPECT_EQ(front.app_id, c.app_id) << what;
    EXPECT_EQ(front.owner_name, c.owner_name) << what;
  }
}

// A sandbox made as flatpak makes one, with bubblewrap: a tmpfs root, and the info file a mount
// of its own, written by bubblewrap into its tmpfs or bound from the user's runtime folder, or
// from a folder on disk where there is none.
TEST_F(AppCatalogTest, NamesTheApplicationOfASandboxMadeAsFlatpakMakesIt) {
  const std::string bwrap = "/usr/bin/bwrap";
  if (::access(bwrap.c_str(), X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
  const fs::path info = DataFolders::root() / "flatpak-info";
  write(info, "[Application]\nname=org.gnome.Maps\n");
  const struct {
    std::string what;
    std::vector<std::string> mount;
  } cases[] = {
      {"written by bubblewrap", {"--ro-bind-data", "3", "/.flatpak-info"}},
      {"bound from a folder on disk", {"--ro-bind", info.string(), "/.flatpak-info"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {bwrap,       "--unshare-user", "--ro-bind", "/usr",
                                     "/usr",      "--symlink",      "usr/lib",   "/lib",
                                     "--symlink", "usr/lib64",      "/lib64",    "--symlink",
                                     "usr/bin",   "/bin",           "--proc",    "/proc"};
    args.insert(args.end(), c.mount.begin(), c.mount.end());
    // The sandboxed program tells its pid and lives until its input closes.
    args.insert(args.end(), {"sh", "-c", "echo $$; exec cat"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int to_sandbox[2], from_sandbox[2];
    ASSERT_EQ(::pipe2(to_sandbox, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_sandbox, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_sandbox[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_sandbox[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, 3, info.c_str(), O_RDONLY, 0);
    pid_t sandbox;
    int spawned = ::posix_spawn(&sandbox, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_sandbox[0]);
    ::close(from_sandbox[1]);
    ASSERT_EQ(spawned, 0);
    std::string pid;
    char c1;
    while (::read(from_sandbox[0], &c1, 1) == 1 && c1 != '\n') pid += c1;
    ::close(from_sandbox[0]);
    if (!pid.empty()) {
      EXPECT_EQ(catalog_.identify({.pid = std::stoi(pid)}).owner_name, "Karten");
    }
    ::close(to_sandbox[1]);
    int status = 0;
    ::waitpid(sandbox, &status, 0);
    if (pid.empty()) GTEST_SKIP() << "bubblewrap made no sandbox here, status " << status;
  }
}

// The sandbox file in a process's root is the process's to choose: only a short regular file
// counts, and none of the others may keep the caller waiting.
TEST_F(SandboxedProcessTest, ReadsAProcessesSandboxFileOnlyWhenItIsAShortRegularFile) {
  const std::string info = "[Application]\nname=org.gnome.Maps\n";
  write(DataFolders::root() / "outside-info", info);
  const fs::path& sandbox_file = sandbox_file_;
  const std::string unsandboxed = fs::read_symlink("/proc/self/exe").filename();
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string owner_name;
  };
  const Case cases[] = {
      {"regular file", [&] { write(sandbox_file, info); }, "Karten"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(sandbox_file.c_str(), 0600), 0); }, unsandboxed},
      {"link to a regular file",
       [&] { fs::create_symlink(DataFolders::root() / "outside-info", sandbox_file); },
       unsandboxed},
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", sandbox_file); },
       unsandboxed},
      {"folder", [&] { fs::create_directory(sandbox_file); }, unsandboxed},
      {"file longer than any sandbox's",
       [&] { write(sandbox_file, info + "# " + std::string(1 << 20, 'x') + "\n"); }, unsandboxed},
  };
  for (const auto& c : cases) {
    fs::remove_all(sandbox_file);
    c.make();
    // A call that waits on the FIFO fails the test rather than hanging it: a writer then lets it
    // go on.
    auto front =
        std::async(std::launch::async, [&] { return catalog_.identify({.pid = process_.pid()}); });
    if (front.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": identify() waits on the process";
      int writer = ::open(sandbox_file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(front.get().owner_name, c.owner_name) << c.what;
  }
}

// The monitor asks about the window in front at every tick, and a call into a filesystem that
// never answers would keep the asking thread for good. The sandbox file is read only where the
// process's root lies on a local filesystem; elsewhere the process is one outside any sandbox, at
// once and without a warning: where its root lies is the process's own choice.
TEST_F(AppCatalogTest, ReadsTheSandboxFileOnlyWhereTheRootLiesOnALocalFilesystem) {
  using Root = ProcessWithOwnRoot::Root;
  const struct {
    std::string what;
    Root root;
  } cases[] = {
      // A chroot into a folder: the mount table does not show where such a root lies.
      {"a folder that is no mount point", Root::folder},
      {"a FUSE root that never answers", Root::never_answering},
      {"a FUSE sandbox file that never answers in a tmpfs root",
       Root::memory_with_never_answering_file},
  };
  const std::string unsandboxed = fs::read_symlink("/proc/self/exe").filename();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessWithOwnRoot process(root_folder("root-" + std::to_string(int(c.root))), c.root,
                               ".flatpak-info");
    if (!process.started()) GTEST_SKIP() << "no process with such a root here: " << process.error();
    if (c.root == Root::folder) {
      write(process.root() / ".flatpak-info", "[Application]\nname=org.gnome.Maps\n");
    }
    log::Capture records;
    auto front =
        std::async(std::launch::async, [&] { return catalog_.identify({.pid = process.pid()}); });
    // Ending the server lets a call that waits on it go on.
    if (front.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "identify() waits on the process's root";
      process.end();
    }
    EXPECT_EQ(front.get().owner_name, unsandboxed);
    for (const auto& r : records.of(kDesktopLogTarget)) {
      EXPECT_FALSE(r.level == log::Level::warn) << r.message;
    }
  }
}

TEST(AppCatalog, SandboxAppIdFromTheCgroup) {
  const std::pair<std::string, std::string> cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-flatpak-org.gnome.Maps-51236.scope\n",
       "org.gnome.Maps"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "snap.firefox.firefox-3b9a3d4e-0b4f-4d8e-9a43-5d5e0f0e8d1c.scope\n",
       "firefox_firefox"},
      {"12:pids:/user.slice/snap.code.code.3b9a3d4e-0b4f-4d8e-9a43-5d5e0f0e8d1c.scope\n"
       "0::/user.slice/user-1000.slice/session-2.scope\n",
       "code_code"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", ""},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-org.gnome.Terminal-2345.scope\n",
       ""},
      {"0::/app.slice/app-flatpak--12.scope\n0::/snap.x.scope\n0::/snap..a.b.scope\n", ""},
      {"0::/app.slice/snap.x.short-1.scope", ""},
      {"", ""},
      {"garbage\xff", ""},
  };
  for (const auto& [cgroup, expected] : cases) {
    EXPECT_EQ(sandbox_app_id_from_cgroup(cgroup), expected) << cgroup;
  }
}

}  // namespace
}  // namespace kestrova::os
