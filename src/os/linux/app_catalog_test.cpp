#include "os/linux/app_catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>

#include "os/test_env.h"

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

// Two applications folders, the user's before the system's, as a desktop has them.
class AppCatalogTest : public ::testing::Test {
 protected:
  AppCatalogTest() {
    write(system_ / "firefox-esr.desktop",
          entry("Name=Firefox ESR\nName[de]=Firefox ESR (de)\nName[de_AT]=Firefox ESR (at)\n"
                "StartupWMClass=Firefox-esr"));
    write(system_ / "org.gnome.Maps.desktop", entry("Name=Maps\nName[de]=Karten"));
    write(system_ / "minecraft-launcher.desktop",
          entry("Name=Minecraft Launcher\nStartupWMClass=Minecraft"));
    write(system_ / "blender.desktop", entry("Name=Blender"));
    write(system_ / "kde4/konsole.desktop", entry("Name=Konsole\nStartupWMClass=konsole"));
    write(system_ / "helper.desktop",
          entry("Name=Helper\nNoDisplay=true\nStartupWMClass=HelperWin"));
    write(system_ / "deleted.desktop", entry("Name=Deleted"));
    write(home_ / "deleted.desktop", entry("Name=Deleted\nHidden=true"));
    write(system_ / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://x.test\n");
    write(system_ / "broken.desktop", "Name=Broken\n\xff\xfe\n[Desktop Entry\nType=Application");
    const char kOddLines[] = "[Desktop Entry]\nType=Application\n=\nName[=x\nKey\0\0\n\\\n";
    write(system_ / "garbage.desktop", std::string(kOddLines, sizeof kOddLines - 1) +
                                           std::string(100000, '=') +
                                           "\nName=Garbage\nName[de]=M\xfcll\\");
    write(system_ / "nameless.desktop", entry("Name=\nName[de]=Namenlos"));
    write(system_ / "editor.desktop", entry("Name=System Editor"));
    write(home_ / "editor.desktop", entry("  Name = My Editor  \nName[de]="));
    write(system_ / "org.example.Game.desktop", entry("Name=Game"));
    write(system_ / "aa-webapp.desktop", entry("Name=Web App A\nStartupWMClass=crx_abc"));
    write(home_ / "zz-webapp.desktop", entry("Name=Web App Z\nStartupWMClass=crx_abc"));
    write(system_ / "tabtool.desktop", entry("Name=Tab\\sTool\\\\\nName[de]=Caf\xe9"));
    write(system_ / "huge.desktop", entry("Name=Huge\nComment=" + std::string(600 * 1024, 'x')));
    write(system_ / "notes.txt", entry("Name=Not an entry"));
  }

  testing::TestEnv env_;
  fs::path home_ = env_.root() / "home/applications";
  fs::path system_ = env_.root() / "system/applications";
  VirtualClock clock_;
  AppCatalog catalog_{{home_, system_}, {"de_AT", "de"}, &clock_};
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
      // StartupWMClass may name the instance; entries in subfolders get the prefixed id.
      {{.wm_class = "Konsole", .wm_instance = "konsole"}, "kde4-konsole", "Konsole"},
      {{.wm_class = "HelperWin"}, "helper", "Helper"},
      // Deleted, not an application, unreadable or too large: as if there were no entry.
      {{.wm_class = "Deleted"}, "Deleted", "Deleted"},
      {{.wm_class = "Link"}, "Link", "Link"},
      {{.wm_class = "Broken"}, "Broken", "Broken"},
      {{.wm_class = "Nameless"}, "Nameless", "Nameless"},
      // Odd lines around the keys do not keep the entry from being read.
      {{.wm_class = "Garbage"}, "garbage", "M\xEF\xBF\xBDll\\"},
      {{.wm_class = "Huge"}, "Huge", "Huge"},
      {{.wm_class = "Notes", .wm_instance = "notes"}, "Notes", "Notes"},
      // The user's folder wins, for an id and for a StartupWMClass; an empty translation does not
      // count; spaces around '=' do not.
      {{.wm_class = "Editor"}, "editor", "My Editor"},
      {{.wm_class = "crx_abc", .wm_instance = "crx_abc"}, "zz-webapp", "Web App Z"},
      {{.wm_class = "TabTool"}, "tabtool", "Caf\xEF\xBF\xBD"},
      // Wayland: the app id stands for the class.
      {{.app_id = "org.example.Game"}, "org.example.Game", "Game"},
      {{.app_id = "Blender"}, "blender", "Blender"},
      {{.app_id = "Minecraft"}, "minecraft-launcher", "Minecraft Launcher"},
      {{.app_id = "Unknown.App"}, "Unknown.App", "Unknown.App"},
      // The application id is asked first; an unknown one leaves the class to decide.
      {{.app_id = "blender", .wm_class = "Minecraft"}, "blender", "Blender"},
      {{.app_id = "org.unknown", .wm_class = "Blender"}, "blender", "Blender"},
      {{.app_id = "org.unknown", .wm_class = "Other"}, "Other", "Other"},
      // Class names are compared as they are; only the id rule lowers them.
      {{.wm_class = "minecraft"}, "minecraft", "minecraft"},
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

TEST_F(AppCatalogTest, UntranslatedNameWithoutALanguage) {
  AppCatalog plain({home_, system_}, {}, &clock_);
  EXPECT_EQ(plain.identify({.wm_class = "Firefox-esr"}).owner_name, "Firefox ESR");
  EXPECT_EQ(plain.identify({.app_id = "org.gnome.Maps"}).owner_name, "Maps");
}

TEST_F(AppCatalogTest, ReadsAgainOnlyWhenAFolderChangedAndNotTooOften) {
  EXPECT_EQ(catalog_.identify({.wm_class = "NewApp"}).app_id, "NewApp");

  // Installed into a folder that did not exist when the catalog was read.
  write(env_.root() / "home/applications/games/newapp.desktop", entry("Name=New App"));
  clock_.advance(AppCatalog::kRereadGap - 1s);
  EXPECT_EQ(catalog_.identify({.wm_class = "NewApp"}).app_id, "NewApp");
  clock_.advance(1s);
  FrontWindow front = catalog_.identify({.wm_class = "NewApp", .wm_instance = "games-newapp"});
  EXPECT_EQ(front.app_id, "games-newapp");
  EXPECT_EQ(front.owner_name, "New App");

  // Installed into a subfolder read before.
  write(system_ / "kde4/kate.desktop", entry("Name=Kate\nStartupWMClass=kate"));
  clock_.advance(AppCatalog::kRereadGap);
  EXPECT_EQ(catalog_.identify({.wm_class = "kate"}).app_id, "kde4-kate");

  // Removed: the entry is gone after the next reading.
  fs::remove(system_ / "blender.desktop");
  clock_.advance(AppCatalog::kRereadGap);
  EXPECT_EQ(catalog_.identify({.wm_class = "Unknown"}).app_id, "Unknown");
  EXPECT_EQ(catalog_.identify({.wm_class = "Blender"}).app_id, "Blender");
}

// A process in a user and mount namespace of its own, chrooted into a folder the test fills: any
// program can make one without privileges, and so decide what its /proc/PID/root holds.
class ChrootedProcess {
 public:
  explicit ChrootedProcess(const fs::path& root) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    std::string dir = root.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // Without user namespaces, the privilege of a test run as root does the same.
      (void)::unshare(CLONE_NEWUSER | CLONE_NEWNS);
      char c = 1;
      if (::chroot(dir.c_str()) != 0 || ::chdir("/") != 0 || ::write(ready[1], &c, 1) != 1) {
        ::_exit(1);
      }
      // Lives until the test closes its end.
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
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
    ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ChrootedProcess(const ChrootedProcess&) = delete;
  ChrootedProcess& operator=(const ChrootedProcess&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool started_ = false;
};

// The sandbox file in a process's root is the process's to choose: only a short regular file
// counts, and none of the others may keep the caller waiting.
TEST_F(AppCatalogTest, ReadsAProcessesSandboxFileOnlyWhenItIsAShortRegularFile) {
  fs::path root = env_.root() / "sandbox-root";
  fs::create_directories(root);
  ChrootedProcess process(root);
  if (!process.started()) GTEST_SKIP() << "cannot make a process with a root of its own here";

  const std::string info = "[Application]\nname=org.gnome.Maps\n";
  write(env_.root() / "outside-info", info);
  const fs::path sandbox_file = root / ".flatpak-info";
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
       [&] { fs::create_symlink(env_.root() / "outside-info", sandbox_file); }, unsandboxed},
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
        std::async(std::launch::async, [&] { return catalog_.identify({.pid = process.pid()}); });
    if (front.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": identify() waits on the process";
      int writer = ::open(sandbox_file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(front.get().owner_name, c.owner_name) << c.what;
  }
}

TEST(AppCatalog, MissingFoldersMakeAnEmptyCatalog) {
  AppCatalog empty({"/nonexistent/applications", ""}, {"de"});
  FrontWindow front =
      empty.identify({.wm_class = "XTerm", .wm_instance = "xterm", .has_title = true});
  EXPECT_EQ(front.app_id, "XTerm");
  EXPECT_EQ(front.owner_name, "XTerm");
  EXPECT_TRUE(front.has_title);
}

TEST(AppCatalog, LocaleLanguagesBestFirst) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"de_AT.UTF-8@euro", {"de_AT@euro", "de_AT", "de@euro", "de"}},
      {"de_AT.UTF-8", {"de_AT", "de"}},
      {"sr@latin", {"sr@latin", "sr"}},
      {"pt_BR", {"pt_BR", "pt"}},
      {"fr", {"fr"}},
      {"C", {}},
      {"C.UTF-8", {}},
      {"POSIX", {}},
      {"", {}},
  };
  for (const auto& [locale, expected] : cases) {
    EXPECT_EQ(locale_languages(locale), expected) << locale;
  }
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

TEST(AppCatalog, SessionLanguageAndFoldersFromTheEnvironment) {
  ScopedEnv env;
  env.set("LC_ALL", nullptr);
  env.set("LC_MESSAGES", "de_AT.UTF-8");
  env.set("LANG", "fr_FR.UTF-8");
  EXPECT_EQ(languages_from_env(), (std::vector<std::string>{"de_AT", "de"}));
  env.set("LC_ALL", "pt_BR");
  EXPECT_EQ(languages_from_env(), (std::vector<std::string>{"pt_BR", "pt"}));

  env.set("HOME", "/home/kid");
  env.set("XDG_DATA_HOME", nullptr);
  env.set("XDG_DATA_DIRS", nullptr);
  EXPECT_EQ(application_dirs_from_env(),
            (std::vector<fs::path>{"/home/kid/.local/share/applications",
                                   "/usr/local/share/applications", "/usr/share/applications"}));
  // Relative and repeated folders are not data folders.
  env.set("XDG_DATA_HOME", "/data");
  env.set("XDG_DATA_DIRS", "/var/lib/flatpak/exports/share:relative::/data:/usr/share/");
  EXPECT_EQ(
      application_dirs_from_env(),
      (std::vector<fs::path>{"/data/applications", "/var/lib/flatpak/exports/share/applications",
                             "/usr/share/applications"}));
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
