#pragma once

#include <chrono>
#include <memory>

#include "os/desktop.h"

namespace kestrova::os {

// A Wayland compositor that lists its toplevel windows to clients (wlroots' foreign-toplevel
// management: sway, Hyprland, river, labwc, Wayfire...), named by $WAYLAND_DISPLAY. The toplevel
// list and the idle notifications are events, so one connection is followed for the whole life
// of the object by a thread of its own; a query only reads what that thread last saw and is safe
// from any thread. A lost connection is made again.
class WlrDesktop final : public Desktop {
 public:
  // How long the compositor may take to answer before it counts as not answering.
  static constexpr std::chrono::milliseconds kAnswerDeadline{5000};

  // Whether the compositor offers the toplevel list (one short connection); false when there is
  // no compositor to connect to. An error when it has not answered within `deadline`.
  static Result<bool> offered(std::chrono::milliseconds deadline = kAnswerDeadline);

  // Waits (briefly) for the first connection, so that the first query already knows the windows.
  // Without `list_toplevels` only the idle time is followed (KWin offers the idle protocol, not
  // the toplevel list), and no window is ever in front.
  explicit WlrDesktop(bool list_toplevels = true);
  ~WlrDesktop() override;
  WlrDesktop(const WlrDesktop&) = delete;
  WlrDesktop& operator=(const WlrDesktop&) = delete;

  Result<FrontWindow> front_window() override;
  // From the compositor's idle notifications (ext-idle-notify, else KDE's idle protocol), to the
  // second: after a second without input the compositor says so, and the time since counts on.
  // Where the compositor offers ext-idle-notify's version 2, only input counts; elsewhere a program
  // that inhibits idle, a video player for one, can keep the time at 0.
  Result<double> idle_seconds() override;

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace kestrova::os
