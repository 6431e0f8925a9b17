#include "os/linux/app_catalog.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/log.h"
#include "os/linux/desktop_test_support.h"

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
    // A folder put among the applications by a link, with a link in it that leads back to it;
    // and a link to a folder that the walk reaches directly as well.
    write(root_ / "linked/acme/tool.desktop", entry("Name=Acme Tool\nStartupWMClass=AcmeTool"));
    fs::create_directory_symlink(root_ / "linked/acme", home() / "acme");
    fs::create_directory_symlink(root_ / "linked/acme", root_ / "linked/acme/again");
    fs::create_directory_symlink(system() / "kde4", system() / "kde");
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

// Entries installed and removed after the first look count, also in subfolders however deep or
// reached through a link, whether the process runs a main loop or not; an entry of the user's
// hides the system's of the same id only while it is there.
TEST_F(AppCatalogTest, FindsEntriesInstalledAndRemovedLater) {
  const fs::path acme = DataFolders::system() / "wine/Programs/Acme";
  struct Case {
    std::string what;
    WindowFacts facts;
    std::function<void()> install, remove;
    std::string app_id, owner_name;
    // Before the install and after the removal; the window's class when empty.
    std::string app_id_without = "";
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
      {"a link to a folder of entries",
       {.wm_class = "Gamma"},
       [] {
         write(DataFolders::root() / "linked/gamma/gamma.desktop",
               entry("Name=Gamma\nStartupWMClass=Gamma"));
         fs::create_directory_symlink(DataFolders::root() / "linked/gamma",
                                      DataFolders::home() / "gamma");
       },
       [] { fs::remove(DataFolders::home() / "gamma"); },
       "gamma-gamma",
       "Gamma",
       // The class matches no id until the entry comes.
       "Gamma"},
      {"the user's entry of an id the system has",
       {.wm_class = "Blender"},
       [] { write(DataFolders::home() / "blender.desktop", entry("Name=My Blender")); },
       [] { fs::remove(DataFolders::home() / "blender.desktop"); },
       "blender",
       "My Blender",
       "blender"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string without = c.app_id_without.empty() ? c.facts.wm_class : c.app_id_without;
    EXPECT_EQ(catalog_.identify(c.facts).app_id, without);
    const std::string owner_without = catalog_.identify(c.facts).owner_name;
    c.install();
    EXPECT_TRUE(testing::eventually([&] {
      auto front = catalog_.identify(c.facts);
      return front.app_id == c.app_id && front.owner_name == c.owner_name;
    })) << catalog_.identify(c.facts).owner_name;
    c.remove();
    EXPECT_TRUE(testing::eventually([&] {
      auto front = catalog_.identify(c.facts);
      return front.app_id == without && front.owner_name == owner_without;
    }));
  }
}

// A change reads again the folder it concerns and no other: a pipe where an entry would be is
// told of once at every read of its folder.
TEST(AppCatalog, AChangeReadsAgainOnlyTheFolderItConcerns) {
  const fs::path folder = DataFolders::system() / "wine";
  const fs::path pipe = folder / "pipe.desktop";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  log::Capture records;
  auto reads = [&] {
    auto of = records.of(kDesktopLogTarget);
    return std::count_if(of.begin(), of.end(), [&](const log::Record& r) {
      return r.message.find(pipe.string()) != std::string::npos;
    });
  };
  AppCatalog catalog;
  auto named = [&](const std::string& wm_class, const std::string& app_id) {
    return testing::eventually(
        [&] { return catalog.identify({.wm_class = wm_class}).app_id == app_id; });
  };
  EXPECT_EQ(catalog.identify({}).app_id, "");
  EXPECT_EQ(reads(), 1);
  // Another file in that folder, and an entry in another, leave it alone.
  write(folder / "mimeapps.list", "[Default Applications]\n");
  write(DataFolders::home() / "later.desktop", entry("Name=Later\nStartupWMClass=Later"));
  EXPECT_TRUE(named("Later", "later"));
  EXPECT_EQ(reads(), 1);
  // An entry written there reads it again.
  write(folder / "sooner.desktop", entry("Name=Sooner\nStartupWMClass=Sooner"));
  EXPECT_TRUE(named("Sooner", "wine-sooner"));
  EXPECT_EQ(reads(), 2);
  for (const fs::path& path : {pipe, folder / "mimeapps.list", folder / "sooner.desktop",
                               DataFolders::home() / "later.desktop"}) {
    fs::remove(path);
  }
}

// A folder that a link puts among the applications counts as GLib counts it, by the link's path;
// links that lead back up end there, and a folder reached both directly and through a link gives
// its entries the ids of its own path.
TEST_F(AppCatalogTest, FollowsLinkedFoldersAsGLibDoes) {
  // GLib's own index is asked first: it follows every link however often it comes round, so it
  // must not meet a second loop. It looks only at changes to the applications folders themselves,
  // so a link made later below a linked folder stays out of its sight.
  GDesktopAppInfo* glib = g_desktop_app_info_new("acme-tool.desktop");
  ASSERT_NE(glib, nullptr);
  const std::string glib_name = g_app_info_get_name(G_APP_INFO(glib));
  g_object_unref(glib);
  const fs::path up = DataFolders::root() / "linked/acme/up";
  fs::create_directory_symlink(DataFolders::home(), up);
  AppCatalog catalog;
  FrontWindow front = catalog.identify({.wm_class = "AcmeTool"});
  fs::remove(up);
  EXPECT_EQ(front.app_id, "acme-tool");
  EXPECT_EQ(front.owner_name, "Acme Tool");
  EXPECT_EQ(front.owner_name, glib_name);
  EXPECT_EQ(catalog.identify({.wm_class = "konsole"}).app_id, "kde4-konsole");
}

// Whatever the user puts where an entry is expected, the look at the catalog answers, and the
// files that are not entries of a sensible size are passed over, each with one debug record:
// neither read nor held in memory, and no other entry lost.
TEST(AppCatalog, PassesOverFilesThatAreNotEntriesOfASensibleSize) {
  const fs::path home = DataFolders::home();
  const fs::path outside = DataFolders::root() / "outside/real.desktop";
  write(outside, entry("Name=Real\nStartupWMClass=RealApp"));
  struct Case {
    std::string file;
    std::function<void(const fs::path&)> make;
    WindowFacts facts;
    std::string app_id, owner_name;
    bool skipped;
  };
  const Case cases[] = {
      {"sparse.desktop",
       [](const fs::path& path) {
         write(path, "");
         fs::resize_file(path, std::uintmax_t{2} << 30);
       },
       {.wm_class = "Sparse"},
       "Sparse",
       "Sparse",
       true},
      // A file too long to be an entry is still the user's, and hides the system's of its id.
      {"blender.desktop",
       [](const fs::path& path) {
         write(path, entry("Name=Long\nComment=" + std::string(1 << 20, 'x')));
       },
       {.wm_class = "Blender"},
       "Blender",
       "Blender",
       true},
      {"pipe.desktop",
       [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       {.wm_class = "Pipe"},
       "Pipe",
       "Pipe",
       true},
      {"zero.desktop",
       [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
       {.wm_class = "Zero"},
       "Zero",
       "Zero",
       true},
      {"linked.desktop",
       [&](const fs::path& path) { fs::create_symlink(outside, path); },
       {.wm_class = "RealApp"},
       "linked",
       "Real",
       false},
      {"nonl.desktop",
       [](const fs::path& path) { write(path, "[Desktop Entry]\nType=Application\nName=No End"); },
       {.wm_class = "NoNL"},
       "nonl",
       "No End",
       false},
  };
  for (const auto& c : cases) c.make(home / c.file);
  log::Capture records;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  {
    AppCatalog catalog;
    auto front = std::async(std::launch::async, [&] {
      std::vector<FrontWindow> fronts;
      for (int ask = 0; ask < 3; ++ask) {
        for (const auto& c : cases) fronts.push_back(catalog.identify(c.facts));
      }
      return fronts;
    });
    // A writer lets a read that waits on the pipe go on.
    if (front.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "identify() waits on a file";
      int writer = ::open((home / "pipe.desktop").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    auto fronts = front.get();
    for (std::size_t i = 0; i < fronts.size(); ++i) {
      const Case& c = cases[i % std::size(cases)];
      EXPECT_EQ(fronts[i].app_id, c.app_id) << c.file;
      EXPECT_EQ(fronts[i].owner_name, c.owner_name) << c.file;
    }
    EXPECT_EQ(catalog.identify({.wm_class = "Firefox-esr"}).owner_name, "Firefox ESR (at)");
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  for (const auto& c : cases) fs::remove(home / c.file);
  // Peak memory in KiB: reading the sparse file would add 2 GiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
  for (const auto& c : cases) {
    auto told = [&](const log::Record& r) {
      return r.level == log::Level::debug && r.message.find(c.file) != std::string::npos;
    };
    auto of = records.of(kDesktopLogTarget);
    EXPECT_EQ(std::count_if(of.begin(), of.end(), told), c.skipped ? 1 : 0) << c.file;
  }
}

// An entry that someone keeps swapping with a pipe, so that a name checked as a regular file is a
// pipe by the time it is opened: no answer waits on the pipe, neither at a catalog's first read
// nor at one after a change.
TEST_F(AppCatalogTest, AnEntrySwappedWithAPipeNeverHoldsAnAnswer) {
  const fs::path swapped = DataFolders::home() / "swapped.desktop";
  const fs::path pipe = DataFolders::home() / "swapped.pipe";
  write(swapped, entry("Name=Swapped"));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) {
      ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE), 0)
          << std::strerror(errno);
    }
  });
  auto asked = std::async(std::launch::async, [&] {
    int answers = 0;
    for (int ask = 0; ask < 100; ++ask) {
      AppCatalog fresh;
      for (AppCatalog* catalog : {&catalog_, &fresh}) {
        answers += catalog->identify({.wm_class = "Firefox-esr"}).owner_name == "Firefox ESR (at)";
      }
    }
    return answers;
  });
  bool answered = asked.wait_for(60s) == std::future_status::ready;
  stop = true;
  swapper.join();
  if (!answered) {
    ADD_FAILURE() << "identify() waits on the pipe";
    for (const fs::path& path : {swapped, pipe}) {
      int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
  }
  EXPECT_EQ(asked.get(), 200);
  // Once it stays an entry, it names its windows.
  if (!fs::is_regular_file(swapped)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE), 0);
  }
  EXPECT_TRUE(testing::eventually(
      [&] { return catalog_.identify({.wm_class = "Swapped"}).owner_name == "Swapped"; }));
  fs::remove(swapped);
  fs::remove(pipe);
}

// A subfolder that goes away while the folders are read, again and again: every other entry is
// read all the same.
TEST(AppCatalog, ASubfolderRemovedDuringTheWalkLeavesTheOtherEntries) {
  const fs::path churned = DataFolders::system() / "churn";
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    while (!stop) {
      std::error_code ignored;
      for (char name = 'a'; name <= 'p'; ++name) {
        fs::create_directories(churned / std::string(1, name) / "deeper", ignored);
      }
      fs::remove_all(churned, ignored);
    }
  });
  const std::pair<WindowFacts, std::string> named[] = {
      {{.wm_class = "Firefox-esr"}, "firefox-esr"},
      {{.wm_class = "konsole"}, "kde4-konsole"},
      {{.wm_class = "acmepaint.exe"}, "wine-Programs-Acme-Acme Paint"},
      {{.wm_class = "Editor"}, "editor"},
  };
  for (int read = 0; read < 100; ++read) {
    AppCatalog catalog;
    for (const auto& [facts, app_id] : named) {
      EXPECT_EQ(catalog.identify(facts).app_id, app_id) << "read " << read;
    }
  }
  stop = true;
  churn.join();
  fs::remove_all(churned);
}

// A process in a user and mount namespace of its own, chrooted into a folder the test fills: any
// program can make one without privileges, and so decide what its /proc/PID/root holds, and even
// where it lies. With `Root::never_answering` the folder first becomes a FUSE filesystem of the
// test's own that never answers a lookup.
class ChrootedProcess {
 public:
  enum class Root { folder, never_answering };

  explicit ChrootedProcess(const fs::path& root, Root kind = Root::folder) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    // Made before the fork: the child of a threaded process only makes system calls.
    std::string dir = root.string();
    std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
    std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      auto put = [](const char* path, const std::string& text) {
        int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) ::close(fd);
        return done;
      };
      // Without user namespaces, the privilege of a test run as root does the same.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map) ||
            !put("/proc/self/gid_map", gid_map)) {
          ::_exit(1);
        }
      } else {
        (void)::unshare(CLONE_NEWNS);
      }
      pid_t server =
          kind == Root::never_answering ? never_answering_server(dir.c_str(), hold[0]) : 0;
      char c = 1;
      if (server < 0 || ::chroot(dir.c_str()) != 0 || ::chdir("/") != 0 ||
          ::write(ready[1], &c, 1) != 1) {
        ::_exit(1);
      }
      // Lives until the test closes its end; so does the server.
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      if (server > 0) ::waitpid(server, nullptr, 0);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c;
    started_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~ChrootedProcess() {
    end();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ChrootedProcess(const ChrootedProcess&) = delete;
  ChrootedProcess& operator=(const ChrootedProcess&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  // Ends the process and its server, if it has one: every call that waits on the server then
  // fails at once.
  void end() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
  }

 private:
  // Mounts a FUSE filesystem on `dir`, served by a child process that answers only what entering
  // it needs and never a lookup, until `hold` closes. The server's pid, or -1.
  static pid_t never_answering_server(const char* dir, int hold) {
    // Opened in the namespace it is mounted in, as the kernel requires.
    int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    char options[64] = "fd=";
    std::strcpy(std::to_chars(options + 3, options + 16, fuse).ptr,
                ",rootmode=40000,user_id=0,group_id=0");
    // Nothing mounted here reaches the test's own mount namespace.
    if (fuse < 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kestrova-test", dir, "fuse", MS_NOSUID | MS_NODEV, options) != 0) {
      return -1;
    }
    pid_t server = ::fork();
    if (server == 0) serve(fuse, hold);
    ::close(fuse);
    return server;
  }

  // Answers the kernel's first call and the permission checks of entering the root, and never a
  // lookup; ends when `hold` closes.
  [[noreturn]] static void serve(int fuse, int hold) {
    static char request[1 << 17];
    while (true) {
      pollfd fds[] = {{.fd = fuse, .events = POLLIN, .revents = 0},
                      {.fd = hold, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) ::_exit(1);
      if (fds[1].revents != 0) ::_exit(0);
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(fuse, request, sizeof request);
      if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;  // ENOENT: a call given up
      if (n < ssize_t(sizeof(fuse_in_header))) ::_exit(1);
      fuse_in_header in;
      std::memcpy(&in, request, sizeof in);
      struct {
        fuse_out_header header;
        fuse_init_out init;
      } out{};
      out.header.unique = in.unique;
      out.header.len = sizeof out.header;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init;
          std::memcpy(&init, request + sizeof in, sizeof init);
          out.init.major = FUSE_KERNEL_VERSION;
          out.init.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
          out.init.max_readahead = init.max_readahead;
          out.init.max_write = 4096;
          out.header.len = sizeof out;
          break;
        }
        case FUSE_LOOKUP:
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          continue;
        default:
          out.header.error = -ENOSYS;
      }
      if (::write(fuse, &out, out.header.len) < 0 && errno != ENOENT) ::_exit(1);
    }
  }

  pid_t pid_ = -1;
  int hold_ = -1;
  bool started_ = false;
};

// A process of the test's own whose root the test fills.
class SandboxedProcessTest : public AppCatalogTest {
 protected:
  void SetUp() override {
    if (!process_.started()) GTEST_SKIP() << "cannot make a process with a root of its own here";
  }
  void set_sandbox(const std::string& app_id) {
    fs::remove_all(sandbox_file_);
    write(sandbox_file_, "[Application]\nname=" + app_id + "\n");
  }

  fs::path root_ = [] {
    fs::path root = DataFolders::root() / "sandbox-root";
    fs::create_directories(root);
    return root;
  }();
  fs::path sandbox_file_ = root_ / ".flatpak-info";
  ChrootedProcess process_{root_};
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

// The monitor asks about the window in front at every tick, so a read that waits on the process
// would freeze it. A root that never answers makes the process one outside any sandbox, asked
// once, with one warning.
TEST_F(AppCatalogTest, AProcessWhoseRootNeverAnswersIsTakenForOneOutsideAnySandbox) {
  fs::path root = DataFolders::root() / "never-answering-root";
  fs::create_directories(root);
  ChrootedProcess process(root, ChrootedProcess::Root::never_answering);
  if (!process.started()) GTEST_SKIP() << "cannot mount a FUSE filesystem of the test's own here";
  log::Capture records;
  const std::string unsandboxed = fs::read_symlink("/proc/self/exe").filename();
  for (int ask = 1; ask <= 2; ++ask) {
    auto front =
        std::async(std::launch::async, [&] { return catalog_.identify({.pid = process.pid()}); });
    // Ending the server lets a call that waits on it go on.
    if (front.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "identify() waits on the process's root, ask " << ask;
      process.end();
    }
    EXPECT_EQ(front.get().owner_name, unsandboxed) << "ask " << ask;
  }
  int warnings = 0;
  for (const auto& r : records.of(kDesktopLogTarget)) warnings += r.level == log::Level::warn;
  EXPECT_EQ(warnings, 1);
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
