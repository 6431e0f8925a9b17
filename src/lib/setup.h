#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace kestrova::lib {

// The log target of start-up, the update check and the agent's own tasks.
inline constexpr std::string_view kTarget = "kestrova_agent_lib";
// The argument with which launch at login starts the agent: the window stays hidden.
inline constexpr std::string_view kMinimizedArg = "--minimized";

// The setup step, run once on the main thread when the shell's event loop is ready. `args` are the
// process arguments, the program path included. Fails only when the tray cannot be set up.
Status setup_agent(shell::App& app, const std::vector<std::string>& args);

// A later launch of the agent brings the window forward; its arguments are ignored.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Closing the window only hides it: the agent lives on in the tray.
void on_main_window_event(shell::Window& window, shell::WindowEvent& event);

// True when an argument, the program path included, is exactly "--minimized".
bool started_minimized(const std::vector<std::string>& args);

}  // namespace kestrova::lib
