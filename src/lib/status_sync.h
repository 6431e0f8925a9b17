#pragma once

#include "config/config.h"
#include "shell/app.h"

namespace kestrova::lib {

// Every 30 seconds, the first time at once: notices a pairing while unpaired, takes over the
// family's data from the service, settles a pending approval and rebuilds the tray menu. Returns
// only when the runtime is stopped.
void status_sync_task(shell::App& app, config::SharedConfig config);

}  // namespace kestrova::lib
