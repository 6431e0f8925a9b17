#pragma once

#include <string>

#include "config/config.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/app.h"

// The page's eleven commands and the parent-approved actions that some of them start.
namespace kestrova::commands {

// What every asynchronous command receives from the shell's state registry: the process's one
// settings record, registered once at start-up.
struct AppState {
  config::SharedConfig config;
};

// Asks the service about the stored pending action and carries out an approval or a denial once,
// however many callers ask at the same time. Answers {"status": "no_pending"}, or an object with
// "actionType" and "status" ("approved", "denied", "pending"), or the check's error text. An
// approved quit sends the disconnect signal and ends the process through app.exit(0).
Result<json::Value> resolve_pending_action(shell::App& app, const config::SharedConfig& config);

// The one switch of monitoring: saves, rebuilds the tray menu and tells the page, even when the
// value does not change.
void set_paused(shell::App& app, const config::SharedConfig& config, bool paused);

// The shell's handler of the page's commands: get_notices, dismiss_notice and open_link answer on
// the calling thread, the others from a job on the runtime. An unknown name is rejected.
void dispatch_command(shell::App& app, const std::string& command, const json::Value& args,
                      shell::Responder respond);

}  // namespace kestrova::commands
