#include "shell/gtk/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrova::shell::gtk {

Status exec_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The agent opens its own descriptors close-on-exec, but a library may not (libcurl's socket
  // pairs, for one). Marked rather than closed, so that a failed exec leaves this process whole.
  // A kernel without close_range (before 5.11) still gets the agent's own marked.
  (void)::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  return error(std::strerror(errno));
}

}  // namespace kestrova::shell::gtk
