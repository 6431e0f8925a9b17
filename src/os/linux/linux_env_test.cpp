#include "os/linux/linux_env.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "context/deployment.h"
#include "os/linux/desktop_test_support.h"
#include "os/linux/secret_store.h"
#include "os/test_env.h"

namespace kestrova::os {
namespace {

using testing::eventually;

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(UserConfigDir, XdgConfigHomeWhenAbsoluteElseHomeElseThePasswdEntry) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string passwd_config = std::string(pw->pw_dir) + "/.config";
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf"},  {"x/conf", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"}, {nullptr, "/home/u", "/home/u/.config"},
      {nullptr, "", passwd_config},       {nullptr, "relative", passwd_config},
      {nullptr, nullptr, passwd_config},
  };
  LinuxEnv env;
  for (const auto& c : cases) {
    ScopedVar xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedVar home("HOME", c.home);
    EXPECT_EQ(env.user_config_dir(), std::filesystem::path(c.expected))
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(RandomUuid, LowerCaseHyphenatedVersion4AndNeverTheSame) {
  LinuxEnv env;
  const auto form = ::testing::MatchesRegex(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = env.random_uuid_v4();
    ASSERT_THAT(id, form);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

class LinuxFiles : public ::testing::Test {
 protected:
  testing::TestEnv scratch;  // only for its temporary directory
  LinuxEnv env;
  std::filesystem::path dir = scratch.root();
};

TEST_F(LinuxFiles, WrittenFilesAreTheUsersAloneWhateverTheUmaskOrTheOldMode) {
  ScopedUmask mask(0277);
  auto fresh = dir / "fresh.json";
  ASSERT_TRUE(env.write_file(fresh, "a longer first content", true).ok());
  EXPECT_EQ(mode_of(fresh), 0600u);
  ASSERT_TRUE(env.write_file(fresh, "short", false).ok());
  EXPECT_EQ(*env.read_file(fresh), "short");

  auto old = dir / "old.json";
  ASSERT_TRUE(env.write_file(old, "x", false).ok());
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  ASSERT_TRUE(env.write_file(old, "y", false).ok());
  EXPECT_EQ(mode_of(old), 0600u);
}

TEST_F(LinuxFiles, CreateDirectoriesMakesEveryNewLevelPrivateAndLeavesOldOnesAlone) {
  ScopedUmask mask(0277);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(env.create_directories(deep / "").ok());
  EXPECT_EQ(mode_of(dir), 0755u);
  for (auto p : {dir / "a", dir / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_TRUE(env.create_directories(deep).ok());

  ASSERT_TRUE(env.write_file(dir / "file", "", false).ok());
  auto blocked = env.create_directories(dir / "file" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory");
  EXPECT_FALSE(env.create_directories("").ok());
}

TEST_F(LinuxFiles, MissingFilesReadAsErrorsAndCountAsRemoved) {
  auto missing = dir / "missing.json";
  EXPECT_FALSE(env.exists(missing));
  auto read = env.read_file(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "No such file or directory");
  EXPECT_TRUE(env.remove(missing).ok());
  EXPECT_FALSE(env.rename(missing, dir / "other").ok());

  auto file = dir / "present.json";
  ASSERT_TRUE(env.write_file(file, "x", false).ok());
  EXPECT_TRUE(env.exists(file));
  EXPECT_TRUE(env.remove(file).ok());
  EXPECT_FALSE(env.exists(file));
}

class OpenUrl : public LinuxFiles {
 protected:
  // An xdg-open that writes down how it was called and which process it was.
  void install_fake_xdg_open() {
    auto script = dir / "xdg-open";
    std::string text =
        fmt::format(R"(#!/bin/sh
{{ echo "$$"; echo "$#"; printf '%s\n' "$1"
  [ -e /proc/$$/fd/{fd} ] && echo leaked || echo closed; }} > '{report}.part'
exec /bin/mv '{report}.part' '{report}'
)",
                    fmt::arg("fd", leaked_fd), fmt::arg("report", (dir / "report").string()));
    ASSERT_TRUE(env.write_file(script, text, false).ok());
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  }

  void SetUp() override {
    // A descriptor without close-on-exec, as a careless library might leave one.
    leaked_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked_fd, 0);
  }
  void TearDown() override { ::close(leaked_fd); }

  int leaked_fd = -1;
};

TEST_F(OpenUrl, PassesTheUrlAsOneArgumentWithoutAShellAndReapsTheChild) {
  install_fake_xdg_open();
  const std::string url = "https://www.kestrova.example/a b?x=\"1\"&y=$(touch pwned);'z'";
  {
    ScopedVar path("PATH", dir.c_str());
    ASSERT_TRUE(env.open_url(url).ok());
  }
  ASSERT_TRUE(eventually([&] { return env.exists(dir / "report"); }));
  std::istringstream report(*env.read_file(dir / "report"));
  std::string pid, argc, arg, fd;
  std::getline(report, pid);
  std::getline(report, argc);
  std::getline(report, arg);
  std::getline(report, fd);
  EXPECT_EQ(argc, "1");
  EXPECT_EQ(arg, url);
  EXPECT_EQ(fd, "closed");
  EXPECT_FALSE(env.exists(dir / "pwned"));
  // A zombie keeps its /proc entry until its parent waits for it.
  EXPECT_TRUE(eventually([&] { return !env.exists("/proc/" + pid); })) << "child not reaped";
}

TEST_F(OpenUrl, NamesTheFailureWhenXdgOpenCannotStart) {
  ScopedVar path("PATH", dir.c_str());
  auto opened = env.open_url("https://www.kestrova.example/");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "cannot start xdg-open: No such file or directory");
}

TEST(SecretServiceStore, AnUnreachableServiceIsAnErrorNotAnAbsentToken) {
  // A bus that does not exist: nothing here can reach a real keyring.
  ScopedVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrova-test-bus");
  ScopedVar display("DISPLAY", nullptr);
  SecretServiceStore store(deployment::kAppId, "Kestrova Agent token");
  auto read = store.read(deployment::kAppId);
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.error(), ::testing::StartsWith("cannot read from the Secret Service: "));
  auto removed = store.remove(deployment::kAppId);
  ASSERT_FALSE(removed.ok());
  EXPECT_THAT(removed.error(), ::testing::StartsWith("cannot remove from the Secret Service: "));
}

}  // namespace
}  // namespace kestrova::os
