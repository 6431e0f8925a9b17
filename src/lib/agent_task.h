#pragma once

#include <memory>

#include "config/config.h"
#include "monitor/monitor.h"
#include "reporter/reporter.h"
#include "shell/app.h"

namespace kestrova::lib {

// The agent's spine after start-up: makes sure the page has a pairing code, waits until the
// device is paired, starts the queue flusher and the status sync, then monitors the frontmost
// application. Returns only when the runtime is stopped.
void agent_main_task(shell::App& app, config::SharedConfig config,
                     std::shared_ptr<reporter::Reporter> reporter,
                     std::shared_ptr<monitor::Monitor> monitor);

}  // namespace kestrova::lib
