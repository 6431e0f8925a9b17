#pragma once

#include <memory>

#include "os/desktop.h"

namespace kestrova::os {

// KDE Plasma on Wayland. KWin tells nobody which window is active, but it runs scripts: the agent
// loads a small one through KWin's scripting interface on the session bus, and the script reports
// each activation back to an object the agent serves on its own connection. The connection is
// followed by a thread of its own; when it or KWin goes away and comes back, the script is loaded
// again. KWin tells nobody when another program unloads the script, so while the queries come,
// the thread asks KWin each second whether it still runs it; when it does not, the queries fail
// until the script, loaded again, reports. Idle time comes from KWin's Wayland idle protocol, else
// from the screen saver service.
// Safe from any thread.
class KwinDesktop final : public Desktop {
 public:
  KwinDesktop();
  ~KwinDesktop() override;
  KwinDesktop(const KwinDesktop&) = delete;
  KwinDesktop& operator=(const KwinDesktop&) = delete;

  Result<FrontWindow> front_window() override;
  Result<double> idle_seconds() override;

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace kestrova::os
