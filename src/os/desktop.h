#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrova::os {

// The log target of everything the desktop backends tell.
inline constexpr std::string_view kDesktopLogTarget = "kestrova_agent_lib::monitor::desktop";

// The window that has the user's attention, as the desktop describes it.
struct FrontWindow {
  // The application's identity, stable across its windows and distinct between applications:
  // its desktop entry's id (without ".desktop") when one matches, else the window's class or
  // app id, else the executable's name; empty when none is known. Valid UTF-8.
  std::string app_id{};
  // The name the desktop shows for the application (the entry's Name in the session's
  // language), else the window's class or app id, else the executable's name. Valid UTF-8.
  std::string owner_name{};
  // Whether the window has a title. The title itself is never needed, so it is never held: on
  // desktops whose compositor reports to the agent it does not even leave the compositor.
  bool has_title = false;
};

// The desktop session the user works in: what is in front and how long input has rested. Kept
// apart from Env so that the agent's modules never see the windowing system's headers.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // An error text when no window is in front or the desktop cannot be asked.
  virtual Result<FrontWindow> front_window() = 0;
  // Seconds since the user's last keyboard or pointer input.
  virtual Result<double> idle_seconds() = 0;
  // Ticks are skipped for now: let go of what is kept for change-driven reads (a connection whose
  // unread change events would pile up meanwhile). The next query reads afresh.
  virtual void rest() {}
};

// The user's desktop session: the real one unless a test installed another. The real one is
// found out by a thread of its own, so that neither this call nor a query waits on the session.
Desktop& desktop();
// Installs `d` for the whole process (nullptr restores the real one). Tests only.
void set_desktop(Desktop* d);

}  // namespace kestrova::os
