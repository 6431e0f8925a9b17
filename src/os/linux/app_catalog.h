#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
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
  bool has_title = false;
  // The process that owns the window, when the desktop tells it.
  std::optional<pid_t> pid{};
};

// The applications installed for this user (their desktop entries), read once and read again
// when a window names an application not known yet. Safe to use from any thread.
class AppCatalog {
 public:
  // The catalog of `application_dirs` (each an "applications" folder, most important first),
  // with names in the first of `languages` that an entry has ("de_AT", "de", ...). `clock`
  // paces the re-reads (a clock of its own when null).
  AppCatalog(std::vector<std::filesystem::path> application_dirs,
             std::vector<std::string> languages, const Clock* clock = nullptr);
  ~AppCatalog();
  AppCatalog(const AppCatalog&) = delete;
  AppCatalog& operator=(const AppCatalog&) = delete;

  // The session's catalog: $XDG_DATA_HOME and $XDG_DATA_DIRS, in the session's language.
  static AppCatalog& session();

  // The application that shows the window: its identity and the name the desktop shows for it.
  FrontWindow identify(const WindowFacts& facts);

  // At most this often the folders are read again, however often they change.
  static constexpr std::chrono::seconds kRereadGap{30};

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The "applications" folders of the XDG data directories named by the environment, most
// important first.
std::vector<std::filesystem::path> application_dirs_from_env();

// The keys a translated value may carry for a locale ("de_AT.UTF-8@euro"), best first:
// lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang. None for "C", "POSIX" or "".
std::vector<std::string> locale_languages(std::string_view locale);

// The locale of the session's messages: LC_ALL, else LC_MESSAGES, else LANG.
std::vector<std::string> languages_from_env();

// The application id a sandbox gives the process, from its /proc/PID/cgroup text: a flatpak's
// "app-flatpak-ID-N.scope" gives ID, a snap's "snap.NAME.APP-UUID.scope" gives "NAME_APP" (the
// id of the entries snapd exports). Empty when the process runs in neither.
std::string sandbox_app_id_from_cgroup(std::string_view cgroup);

}  // namespace kestrova::os
