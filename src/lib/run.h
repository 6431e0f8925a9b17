#pragma once

namespace kestrova::lib {

// Starts the agent: logging, the desktop shell with its facilities, the application context.
// Never returns: the process ends inside the shell's event loop.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kestrova::lib
