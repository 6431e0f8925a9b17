#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/desktop.h"

namespace kestrova::os {

// What a desktop backend learned about the window in front, before it is matched to an
// installed application. Every text is valid UTF-8 (the backend makes it so).
struct WindowFacts {
  // The Wayland app id, or on X11 the window's GTK application id; empty when unknown.
  std::string app_id{};
  // X11 WM_CLASS, class and instance parts; empty on Wayland.
  std::string wm_class{};
  std::string wm_instance{};
  std::string title{};
  // The process that owns the window, when the desktop tells it.
  std::optional<pid_t> pid{};
};

// The applications installed for this user (their desktop entries), read once and read again
// when a window names an application not known yet. Safe to use from any thread.
class AppCatalog {
 public:
  // The catalog of `application_dirs` (each an "applications" folder, most important first),
  // with names in the first of `languages` that an entry has ("de_AT", "de", ...).
  AppCatalog(std::vector<std::filesystem::path> application_dirs,
             std::vector<std::string> languages);
  ~AppCatalog();
  AppCatalog(const AppCatalog&) = delete;
  AppCatalog& operator=(const AppCatalog&) = delete;

  // The session's catalog: $XDG_DATA_HOME and $XDG_DATA_DIRS, in the session's language.
  static AppCatalog& session();

  // The application that shows the window: its identity and the name the desktop shows for it.
  FrontWindow identify(const WindowFacts& facts);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova::os
