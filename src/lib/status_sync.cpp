#include "lib/status_sync.h"

#include <chrono>

#include "commands/commands.h"
#include "core/json.h"
#include "core/log.h"
#include "lib/setup.h"
#include "pairing/pairing.h"
#include "tray/tray.h"

namespace kestrova::lib {

void status_sync_task(shell::App& app, config::SharedConfig config) {
  Interval interval(app.runtime(), std::chrono::seconds(30));
  while (interval.tick()) {
    // Each read lets the lock go before the calls below, which take it themselves.
    const bool paired = config->lock()->is_paired;
    // A pairing made after an approved unpair is noticed only here.
    if (!paired && pairing::check_pairing_once(config)) {
      app.emit("status-update", json::Value("paired"));
    }
    pairing::sync_device_info(config);

    // Checked in every state: an approval may be decided after the device was unpaired.
    const bool pending = config->lock()->pending_action_id.has_value();
    if (pending) {
      if (auto decided = commands::resolve_pending_action(app, config); !decided) {
        log::debug(kTarget, "Pending action check failed: {}", decided.error());
      }
    }

    auto locked = config->lock();
    tray::refresh_tray_menu(app, *locked);
  }
}

}  // namespace kestrova::lib
