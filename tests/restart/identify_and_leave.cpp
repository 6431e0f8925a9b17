// The agent at its end, right after the monitor named the window of a process: it names that
// window as the monitor's tick does, writes the name, then ends as the agent does (`exit`) or
// starts itself again in its own place as the restart after an update does (`exec`), where it
// only writes "restarted".
//
//   identify_and_leave PID exit|exec
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "os/linux/app_catalog.h"
#include "shell/gtk/restart.h"

using namespace kestrova;

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == std::string_view("restarted")) {
    std::puts("restarted");
    return 0;
  }
  const std::string_view how = argc == 3 ? argv[2] : "";
  if (how != "exit" && how != "exec") {
    std::fputs("usage: identify_and_leave PID exit|exec\n", stderr);
    return 2;
  }
  auto front = os::AppCatalog::session().identify({.pid = std::stoi(argv[1])});
  std::printf("%s\n", front.owner_name.c_str());
  if (how == "exit") exit_process(0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto started = shell::gtk::exec_program(self, {self, "restarted"});
  std::fprintf(stderr, "identify_and_leave: restart failed: %s\n", started.error().c_str());
  return 1;
}
