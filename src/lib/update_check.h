#pragma once

#include "core/result.h"
#include "shell/app.h"

namespace kestrova::lib {

// Adds the self-update facility to this process: the update check then configures its updater
// from the compiled-in application context (endpoint, public key, package version) and keeps it in
// the application's state. Without the facility, only an updater already registered in
// app.state() is used, and a shell with none checks nothing.
void add_self_update_facility();

// Checks for an update at once and then every 6 hours, for the life of the runtime.
void update_check_task(shell::App& app);

// Installs a newer signed release and restarts into it. Ok when there is nothing to install (or
// when the shell's restart, which does not return in the product, reported success); every
// failure up to the install leaves the program as it was, and a restart that fails is an error
// too. A version whose installation or restart failed is not fetched again by this process.
Status check_for_update(shell::App& app);

}  // namespace kestrova::lib
