#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "os/desktop.h"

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

// The session the agent runs in, its compositor given `deadline` to answer.
Result<DesktopSession> session_from_environment(std::chrono::milliseconds deadline);

// The backend that serves `session`; says in a record what it can see.
std::unique_ptr<Desktop> make_backend(DesktopSession session);

// A desktop whose session is chosen and whose backend is made by a thread of its own, started
// by the first query, so that nothing waits on the desktop session: neither the start of the
// agent, which only names this object, nor a query, which fails at once until the backend stands
// ("the desktop session is not known yet") and is passed on to it afterwards. A choice that fails
// is made again after a pause (a compositor that does not answer now may later); a backend that
// cannot be made is recorded once as an error, and every query then fails with the reason.
class SessionDesktop final : public Desktop {
 public:
  using Choose = std::function<Result<DesktopSession>()>;
  using Make = std::function<std::unique_ptr<Desktop>(DesktopSession)>;

  SessionDesktop(Choose choose, Make make, std::chrono::milliseconds retry_pause);
  // Waits for a choice or a making under way, not for the pause between choices.
  ~SessionDesktop() override;
  SessionDesktop(const SessionDesktop&) = delete;
  SessionDesktop& operator=(const SessionDesktop&) = delete;

  Result<FrontWindow> front_window() override;
  Result<double> idle_seconds() override;
  // Passed on once the backend stands; before, there is nothing to let go of.
  void rest() override;

 private:
  // The backend once it stands; before, why there is none. Starts the thread on first use.
  Result<Desktop*> backend();
  void run();
  // Ends the thread's work for good: no backend, and every query says why.
  void fail(const std::string& why);

  const Choose choose_;
  const Make make_;
  const std::chrono::milliseconds retry_pause_;
  std::atomic<Desktop*> ready_{nullptr};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string why_ = "the desktop session is not known yet";
  std::unique_ptr<Desktop> backend_;
  std::once_flag started_;
  std::thread thread_;
};

}  // namespace kestrova::os
