#include "lib/agent_task.h"

#include <string>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "lib/setup.h"
#include "lib/status_sync.h"
#include "pairing/pairing.h"

namespace kestrova::lib {
namespace {

// The page shows the stored code, or one from a fresh registration. A failed registration is not
// retried here: the page asks for one itself while the device is unpaired.
void announce_pairing_code(shell::App& app, const config::SharedConfig& config) {
  {
    auto settings = config->lock();
    if (settings->is_paired) return;
    if (settings->pairing_code) {
      // Under the lock, so that a registration finishing meanwhile cannot be overtaken by the
      // older code.
      app.emit("pairing-code", json::Value(*settings->pairing_code));
      return;
    }
  }
  auto code = pairing::register_agent(config);
  if (!code) {
    log::error(kTarget, "Failed to register agent: {}", code.error());
    return;
  }
  log::info(kTarget, "Registered with pairing code: {}", pairing::masked_pairing_code(*code));
  app.emit("pairing-code", json::Value(*code));
}

}  // namespace

void agent_main_task(shell::App& app, config::SharedConfig config,
                     std::shared_ptr<reporter::Reporter> reporter,
                     std::shared_ptr<monitor::Monitor> monitor) {
  announce_pairing_code(app, config);

  if (!config->lock()->is_paired) {
    app.emit("status-update", json::Value("waiting_for_pairing"));
    if (!pairing::wait_for_pairing(config, app.runtime())) return;
    app.emit("status-update", json::Value("paired"));
    log::info(kTarget, "Pairing complete, starting monitoring");
  }

  reporter->start_queue_flusher();
  app.runtime().spawn([&app, config] { status_sync_task(app, config); });
  monitor->start();
}

}  // namespace kestrova::lib
