#include "os/linux/test_x11.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "os/linux/desktop_test_support.h"

namespace kestrova::os::testing {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool in_test_x11_session() {
  return std::getenv("KESTROVA_TEST_DESKTOP") && std::getenv("DISPLAY") &&
         !run("command -v xmessage").empty() && !run("command -v xdotool").empty();
}

Probe::Probe(const std::string& title, std::vector<std::string> command) {
  if (command.empty()) command = {"xmessage", "-title", title, "probe"};
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  // Only a mapped window can be made active.
  if (pid_)
    window_ = run("xdotool search --sync --onlyvisible --name '^" + title + "$' | head -n 1");
}

Probe::~Probe() {
  if (pid_ <= 0) return;
  // Not SIGTERM: a program that waits for its child, as `unshare --fork` does, may block it.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool Probe::activate() const {
  // Not xdotool's own --sync: that gives up at the first moment with no active window, which the
  // window manager shows while the focus moves.
  run("xdotool windowactivate " + window_);
  return eventually([&] { return run("xdotool getactivewindow 2>/dev/null") == window_; });
}

void Probe::set_class(const std::string& instance, const std::string& klass) const {
  run("xdotool set_window --classname " + instance + " --class " + klass + " " + window_);
}

void Probe::set(const std::string& format_and_name, const std::string& value) const {
  auto space = format_and_name.find(' ');
  std::string name = format_and_name.substr(space + 1);
  run("xprop -id " + window_ + " -f " + name + " " + format_and_name.substr(0, space) + " -set " +
      name + " '" + value + "'");
}

void Probe::remove(const std::string& name) const {
  run("xprop -id " + window_ + " -remove " + name);
}

}  // namespace kestrova::os::testing
