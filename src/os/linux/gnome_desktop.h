#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/desktop.h"
#include "os/linux/session_bus.h"

namespace kestrova::os {

// GNOME Shell on Wayland. No public interface names the focused window there, so the agent
// brings a small shell extension that answers on the session bus; it is installed for the user
// and enabled here, and the shell loads it at the next login. Idle time comes from Mutter's idle
// monitor. Safe from any thread.
class GnomeDesktop final : public Desktop {
 public:
  // The extension's id, also the name of its folder.
  static constexpr const char* kExtensionUuid = "front-window@kestrova.app";

  // Installs (or brings up to date) and enables the extension when the shell can be asked which
  // version it is; otherwise the first query that misses the extension tries again.
  GnomeDesktop();

  Result<FrontWindow> front_window() override;
  Result<double> idle_seconds() override;

  // The extension's files for a shell of major version `shell_major`: name and content.
  struct ExtensionFile {
    std::string name;
    std::string content;
  };
  static std::vector<ExtensionFile> extension_files(int shell_major);

 private:
  // Installs and enables the extension once the shell tells its version.
  void install_extension();

  SessionBus bus_;
  std::mutex install_mu_;
  bool installed_ = false;
  std::atomic<bool> told_missing_{false};
};

}  // namespace kestrova::os
