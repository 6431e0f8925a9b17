#include "lib/setup.h"

#include <algorithm>

#include "commands/commands.h"
#include "config/config.h"
#include "core/log.h"
#include "lib/agent_task.h"
#include "lib/update_check.h"
#include "notices/notices.h"
#include "reporter/reporter.h"
#include "tray/tray.h"

namespace kestrova::lib {

bool started_minimized(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kMinimizedArg) != args.end();
}

Status setup_agent(shell::App& app, const std::vector<std::string>& args) {
  // 1. No taskbar or pager entry and no application menu.
  app.set_accessory_policy();

  // 2. The update check, for the life of the process, started before the settings are read.
  app.runtime().spawn([&app] { update_check_task(app); });

  // 3. The one settings record of the process, behind its one lock.
  auto settings =
      std::make_shared<config::Settings>(config::AgentConfig::load(), app.runtime().clock());

  // 4. Nothing else can hold the lock yet; should it be taken, the check is skipped.
  if (auto locked = settings->try_lock(); locked && (*locked)->quit_approved) {
    log::info(kTarget, "Agent was quit by parental approval, exiting.");
    app.exit(0);
    return ok();
  }

  // 5. Launch at login, at every start; a failed query counts as not enabled.
  auto enabled = app.autostart().is_enabled();
  if (!enabled.ok() || !*enabled) {
    auto done = app.autostart().enable();
    if (done.ok()) {
      log::info(kTarget, "Autostart enabled");
    } else {
      log::warn(kTarget, "Failed to enable autostart: {}", done.error());
    }
  }

  // 6. Notices keep the application handle for notifications and events.
  notices::init(app);

  // 7. The tray menu and its handlers; its error is the only one this step returns.
  if (auto tray = tray::setup_tray(app, settings); !tray) return tray;

  // 8. The reporter, its queue restored from queue.json.
  auto reporter = reporter::Reporter::create(settings, app.runtime());

  // 9. The monitor of the frontmost application, shared with the agent's main task.
  auto monitor = monitor::Monitor::create(settings, reporter, app.runtime());
  // 10. The state the page's asynchronous commands work on.
  app.state().manage(std::make_shared<commands::AppState>(commands::AppState{settings}));
  // 11. Pairing, then monitoring, for the life of the process.
  app.runtime().spawn(
      [&app, settings, reporter, monitor] { agent_main_task(app, settings, reporter, monitor); });

  // 12. The window starts hidden when launched at login, else shown; window failures are ignored.
  if (auto window = app.window(shell::kMainWindow)) {
    (void)(started_minimized(args) ? window->hide() : window->show());
  }

  // 13. Closing the window hides it.
  if (auto window = app.window(shell::kMainWindow)) {
    std::weak_ptr<shell::Window> handle = window;
    window->on_event([handle](shell::WindowEvent& event) {
      if (auto w = handle.lock()) on_main_window_event(*w, event);
    });
  }
  return ok();
}

void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  auto window = app.window(shell::kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_main_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested) return;
  event.prevent_close = true;
  (void)window.hide();
}

}  // namespace kestrova::lib
