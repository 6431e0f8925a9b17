// The restart after an update replaces the program while other tasks still have service calls
// open; the new program must not inherit their connections, nor anything else of the old one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "context/context.h"
#include "fake_service.h"
#include "updater/updater_testing.h"
#include "updater/version_probe.h"

extern char** environ;

namespace kestrova {
namespace {

using Answer = testing::FakeService::Answer;
namespace signing = updater::testing;

// The environment of this process, without proxies: the probe talks to the loopback service.
std::vector<std::string> environment_without_proxies() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with("_proxy")) continue;
    out.push_back(entry);
  }
  out.push_back("NO_PROXY=localhost,127.0.0.1");
  return out;
}

// What the probe leaves when it ends: its exit status, what it wrote, the program's file.
struct Outcome {
  bool reached = false;  // the waiting call reached the service before the update
  int status = 0;
  std::string out, program;
};

// Runs the probe against a service that offers `package`, in place of "the old program".
Outcome update_and_restart(const std::string& package) {
  testing::FakeService service;
  signing::ScratchDir dir;
  const auto program = dir.path() / "kestrova-agent";
  signing::write_file(program, "the old program");
  ::chmod(program.c_str(), 0755);
  const std::string manifest_url = service.base_url() + "/kestrova-downloads/latest.json";
  service.set_default("/kestrova-downloads/latest.json",
                      Answer::reply(200, signing::manifest("1.2.17", service.base_url() + "/pkg",
                                                           signing::sign(dir.path(), package))));
  service.set_default("/pkg", Answer::reply(200, package));
  // The call that is still on its way at the restart.
  service.set_default("/reportActivity", Answer::held("never", 200, "{}"));

  Outcome outcome;
  int to_probe[2], from_probe[2];
  EXPECT_EQ(::pipe2(to_probe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(from_probe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_probe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_probe[1], STDOUT_FILENO);
  // The probe starts with nothing of this process's beyond standard error.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<std::string> args = {KESTROVA_RESTART_PROBE, service.base_url(), manifest_url,
                                   program.string()};
  std::vector<std::string> env = environment_without_proxies();
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_probe[0]);
  ::close(from_probe[1]);
  EXPECT_EQ(spawned, 0) << std::strerror(spawned);
  if (spawned != 0) return outcome;

  outcome.reached = service.wait_for_requests("/reportActivity", 1);
  EXPECT_EQ(::write(to_probe[1], "go\n", 3), 3);
  ::close(to_probe[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(from_probe[0], buf, sizeof buf)) != 0;) {
    if (n > 0) outcome.out.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(from_probe[0]);
  ::waitpid(pid, &outcome.status, 0);
  outcome.program = signing::read_file(program);
  return outcome;
}

TEST(Restart, TheInstalledProgramInheritsNoDescriptorOfTheOldOne) {
  const std::string package = signing::program_package("version 1.2.17");
  Outcome outcome = update_and_restart(package);
  ASSERT_TRUE(outcome.reached) << "the probe's waiting call never reached the service";
  ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
      << "status " << outcome.status;
  EXPECT_EQ(outcome.program, package);
  EXPECT_EQ(outcome.out, "descriptors:\n") << "the installed program inherited these";
}

// Signed, of this machine's kind, but built for a dynamic loader that this system lacks: were it
// installed, no later start would run.
TEST(Restart, AProgramThatCannotStartHereIsNeitherInstalledNorStarted) {
  Outcome outcome = update_and_restart(
      signing::with_missing_interpreter(signing::program_package("version 1.2.17")));
  ASSERT_TRUE(outcome.reached) << "the probe's waiting call never reached the service";
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 1)
      << "status " << outcome.status;
  EXPECT_EQ(outcome.program, "the old program");
  EXPECT_EQ(outcome.out, "") << "nothing was started";
}

#ifdef KESTROVA_AGENT
// The agent answers the updater's probe with its version before anything else happens: no
// settings, runtime or cache folder is made, and no display is needed.
TEST(VersionProbe, TheAgentAnswersWithItsVersionAndTouchesNothing) {
  signing::ScratchDir home;
  for (const char* name :
       {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
    ::setenv(name, home.path().c_str(), 1);
  auto answer = updater::probe_version(KESTROVA_AGENT, std::chrono::seconds(30));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, context::kPackageVersion);
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}
#endif

}  // namespace
}  // namespace kestrova
