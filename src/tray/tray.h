#pragma once

#include <vector>

#include "config/config.h"
#include "core/result.h"
#include "shell/app.h"

// The tray icon's menu in the interface language, and what its items and the icon do.
namespace kestrova::tray {

// Puts the first menu on the tray icon "main" and registers the menu and icon handlers. Runs on
// the main thread, which must never wait for the settings lock: while another holder has it, the
// menu shows the default settings until the next refresh. Without a tray icon "main" the process
// ends, since the agent would have no way to be reached or quit.
Status setup_tray(shell::App& app, const config::SharedConfig& config);

// The six items: status line, divider, "show", "toggle_pause" (enabled only while paired),
// divider, "quit"; texts in `config.language`, English for any value that is not one of the
// other fourteen codes byte for byte.
Result<std::vector<shell::MenuItem>> build_tray_menu(const config::AgentConfig& config);

// Replaces the menu with one built from `locked`, which the caller holds under the settings lock.
// Does nothing without a tray icon; a failure is logged and the old menu stays.
void refresh_tray_menu(shell::App& app, const config::AgentConfig& locked);

}  // namespace kestrova::tray
