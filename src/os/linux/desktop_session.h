#pragma once

#include <functional>
#include <string>

#include "core/result.h"

namespace kestrova::os {

// The kinds of desktop session that need a backend of their own to see the window in front.
enum class DesktopSession {
  x11,            // an X11 session: every window is an X11 window
  gnome,          // GNOME Shell on Wayland: through the agent's shell extension
  kde,            // KDE Plasma on Wayland: through the agent's KWin script
  wlroots,        // a Wayland compositor that lists its toplevels (sway and others)
  other_wayland,  // another Wayland compositor: only XWayland windows can be seen
};

// What the session's environment says: $XDG_SESSION_TYPE, $WAYLAND_DISPLAY,
// $XDG_CURRENT_DESKTOP (a colon-separated list, "ubuntu:GNOME").
struct SessionFacts {
  std::string session_type{};
  std::string wayland_display{};
  std::string current_desktop{};

  static SessionFacts from_environment();
};

// The session's kind. `offers_toplevels` asks the compositor whether it lists its toplevels;
// it is called only for a Wayland session that is neither GNOME nor KDE Plasma, and its error
// (a compositor that did not answer) is the choice's.
Result<DesktopSession> choose_session(const SessionFacts& facts,
                                      const std::function<Result<bool>()>& offers_toplevels);

}  // namespace kestrova::os
