#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/desktop.h"

namespace kestrova::os {

// GNOME Shell on Wayland. No public interface names the focused window there, so the agent
// brings a small shell extension: it is installed for the user and enabled here, and the shell
// loads it at the next login. The extension serves nothing on the bus; it reports each change of
// the focused window to the owner of the agent's bus name, and the agent takes reports only from
// the owner of GNOME Shell's name, on a connection that a thread of its own follows. When the
// extension is switched off the agent answers that it does not know, and switches it back on.
// Idle time comes from Mutter's idle monitor. Safe from any thread.
class GnomeDesktop final : public Desktop {
 public:
  // The extension's id, also the name of its folder.
  static constexpr const char* kExtensionUuid = "front-window@kestrova.app";
  // The name the agent owns on the session bus: the extension reports to its owner only.
  static constexpr const char* kAgentName = "app.kestrova.Agent";

  GnomeDesktop();
  ~GnomeDesktop() override;
  GnomeDesktop(const GnomeDesktop&) = delete;
  GnomeDesktop& operator=(const GnomeDesktop&) = delete;

  Result<FrontWindow> front_window() override;
  Result<double> idle_seconds() override;

  // The extension's files for a shell of major version `shell_major`: name and content.
  struct ExtensionFile {
    std::string name;
    std::string content;
  };
  static std::vector<ExtensionFile> extension_files(int shell_major);

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace kestrova::os
