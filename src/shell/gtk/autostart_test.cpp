/*
 * Checks Exec-line quoting case by case, the full text of an entry, and XdgAutostart against a
 * fresh temporary directory. The fixture saves XDG_CONFIG_HOME and HOME before each test and puts
 * them back afterwards, so the tests can set and unset them freely.
 */
#include "shell/gtk/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace kestrova::shell::gtk {
namespace {

TEST(ExecArgument, QuotesAndEscapesReservedCharacters) {
  struct Case {
    std::string arg, line;
  } cases[] = {
      {"/usr/bin/kestrova-agent", R"("/usr/bin/kestrova-agent")"},
      {"--minimized", R"("--minimized")"},
      {"/opt/Kestrova Agent/bin", R"("/opt/Kestrova Agent/bin")"},
      // Inside quotes ", `, $ and \ take a backslash; every backslash is then doubled once more
      // by the value escaping of the entry format.
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a`b$c", R"("/a\\`b\\$c")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/a\nb", R"("/a\nb")"},
      {"/a'b;c&d|e<f>g~h*i?j#k(l)m", R"("/a'b;c&d|e<f>g~h*i?j#k(l)m")"},
  };
  // Streaming the input names the failing case.
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.arg), c.line) << c.arg;
}

TEST(DesktopEntry, StartsTheProgramWithItsArguments) {
  std::string entry = desktop_entry("Kestrova Agent", "/opt/k a/kestrova-agent", {"--minimized"});
  EXPECT_EQ(entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Kestrova Agent\n"
            "Exec=\"/opt/k a/kestrova-agent\" \"--minimized\"\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
}

class XdgAutostartTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so tmpl then holds the created directory.
    char tmpl[] = "/tmp/kestrova-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* v : {"XDG_CONFIG_HOME", "HOME"}) {
      // Only variables that were set are saved; TearDown unsets the rest, so no value set by a
      // test outlives it.
      if (const char* old = getenv(v)) saved_[v] = old;
    }
  }
  void TearDown() override {
    for (const char* v : {"XDG_CONFIG_HOME", "HOME"}) {
      if (saved_.count(v)) {
        setenv(v, saved_[v].c_str(), 1);
      } else {
        unsetenv(v);
      }
    }
    // Removes the entries written by the tests along with the directory.
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::map<std::string, std::string> saved_;
};

TEST_F(XdgAutostartTest, EnableWritesTheEntryThatIsEnabledQueries) {
  setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  XdgAutostart a("Kestrova Agent", "/usr/bin/kestrova-agent", {"--minimized"});
  auto path = a.entry_path();
  ASSERT_TRUE(path.ok());
  // The name with its space becomes the file name unchanged.
  EXPECT_EQ(*path, dir_ / "config/autostart/Kestrova Agent.desktop");
  ASSERT_TRUE(a.is_enabled().ok());
  // A second query is needed: the first result is only checked for success, and its value is read
  // here.
  EXPECT_FALSE(*a.is_enabled());

  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(*a.is_enabled());
  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Exec=\"/usr/bin/kestrova-agent\" \"--minimized\"\n"),
            std::string::npos);
  // A successful enable leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(path->string() + ".tmp"));

  // The second enable renames over the existing entry.
  ASSERT_TRUE(a.enable().ok()) << "enabling twice replaces the entry";
  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(*a.is_enabled());
  EXPECT_TRUE(a.disable().ok()) << "a missing entry counts as disabled";
}

TEST_F(XdgAutostartTest, FallsBackToHomeAndReportsFailures) {
  // The relative value is ignored, so the path falls back to HOME/.config.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  setenv("HOME", dir_.c_str(), 1);
  XdgAutostart a("Kestrova Agent", "/x", {});
  EXPECT_EQ(*a.entry_path(), dir_ / ".config/autostart/Kestrova Agent.desktop");

  // The autostart folder is a file: enabling fails with a text, querying says not enabled.
  std::filesystem::create_directories(dir_ / ".config");
  // A file where the directory belongs makes create_directories fail, and is_enabled then gets
  // ENOTDIR and answers false.
  std::ofstream(dir_ / ".config/autostart") << "x";
  auto enabled = a.enable();
  ASSERT_FALSE(enabled.ok());
  EXPECT_NE(enabled.error().find("autostart"), std::string::npos) << enabled.error();
  EXPECT_FALSE(*a.is_enabled());

  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // With neither variable set, the path error comes back from every member.
  EXPECT_FALSE(a.is_enabled().ok());
  EXPECT_FALSE(a.enable().ok());
}

}  // namespace
}  // namespace kestrova::shell::gtk
