#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace kestrova::shell::gtk {

// Starts `program` with `args` (the first being its name) in place of this process. The new
// program gets standard input, output and error and no other descriptor of this one: not the
// connections that other threads still have open, nor what a library opened without
// close-on-exec. Returns only when the program could not be started, with the reason.
Status exec_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestrova::shell::gtk
