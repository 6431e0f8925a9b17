#include "os/linux/app_catalog.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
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

// The catalog reads entries by GLib's rules without asking GLib to: it names a window after an
// entry exactly when GLib takes that entry for an application, and by the same name.
TEST(AppCatalog, TakesAnEntryForAnApplicationExactlyWhenGLibDoes) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"plain", entry("Name=Plain")},
      {"its TryExec installed", entry("Name=Tried\nTryExec=sh")},
      {"its TryExec missing", entry("Name=Tried\nTryExec=no-such-program-here")},
      {"its Exec installed, by path", entry("Name=Run\nExec=/bin/sh -c true")},
      {"its Exec missing", entry("Name=Run\nExec=no-such-program-here --flag %U")},
      {"an Exec that is no command line", entry("Name=Run\nExec=\"unclosed")},
      {"an empty Exec", entry("Name=Run\nExec=")},
      {"hidden", entry("Name=Gone\nHidden=true")},
      {"nameless", entry("Comment=No name")},
      {"not shown in menus", entry("Name=Quiet\nNoDisplay=true")},
      {"a link", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://x.test\n"},
      {"another group first", "[Other]\nA=b\n[Desktop Entry]\nType=Application\nName=Late\n"},
      {"no group", "Name=Loose\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "differential-" + std::to_string(n++);
    write(DataFolders::home() / (id + ".desktop"), c.text);

    std::optional<std::string> glib_name;
    GKeyFile* keys = g_key_file_new();
    if (g_key_file_load_from_data(keys, c.text.data(), c.text.size(), G_KEY_FILE_NONE, nullptr)) {
      if (GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keys)) {
        const char* name = g_app_info_get_name(G_APP_INFO(info));
        if (!g_desktop_app_info_get_is_hidden(info) &&
            g_desktop_app_info_has_key(info, G_KEY_FILE_DESKTOP_KEY_NAME) && *name) {
          glib_name = name;
        }
        g_object_unref(info);
      }
    }
    g_key_file_unref(keys);

    AppCatalog catalog;
    FrontWindow front = catalog.identify({.wm_class = id});
    if (glib_name) {
      EXPECT_EQ(front.app_id, id);
      EXPECT_EQ(front.owner_name, *glib_name);
    } else {
      EXPECT_EQ(front.owner_name, id) << "named after an entry that GLib does not take";
    }
  }
}

// Links that lead back up, two of them right in an applications folder, hold no look: GLib's own
// index of these folders follows each of them without end, so the catalog never asks it.
TEST(AppCatalog, LinksBackUpInAnApplicationsFolderHoldNoLook) {
  const fs::path again = DataFolders::home() / "again",
                 and_again = DataFolders::home() / "and-again";
  fs::create_directory_symlink(".", again);
  fs::create_directory_symlink(".", and_again);
  // A catalog of its own, so that a look that never ends holds nothing of the test's.
  auto front = run_aside(
      [] {
        AppCatalog catalog;
        return catalog.identify({.wm_class = "Firefox-esr"});
      },
      60s);
  fs::remove(again);
  fs::remove(and_again);
  ASSERT_TRUE(front) << "the catalog gave no answer within 60 s";
  EXPECT_EQ(front->app_id, "firefox-esr");
  EXPECT_EQ(front->owner_name, "Firefox ESR (at)");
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
