#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // The id of the sandbox (flatpak, snap) the window's program runs in, when the desktop tells it
  // (empty for none); otherwise the catalog reads it off the process.
  std::optional<std::string> sandbox_id{};
};

// The applications installed for this user: the desktop entries in the applications folders of
// XDG_DATA_HOME and XDG_DATA_DIRS (as GLib has them from its first use in the process) and in
// their subfolders, linked ones too, each parsed by GLib's key-file reader by the rules GLib
// applies to desktop entries, with names in the languages of g_get_language_names() (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG). Only regular files of at most 1 MiB are read. Every folder and
// subfolder is watched, and a folder is read again at the next look after a change to an entry or
// a folder in it, so the catalog stays current as entries come and go. Safe to use from any
// thread.
class AppCatalog {
 public:
  AppCatalog();
  ~AppCatalog();
  AppCatalog(const AppCatalog&) = delete;
  AppCatalog& operator=(const AppCatalog&) = delete;

  // The catalog the desktop backends share.
  static AppCatalog& session();

  // The application that shows the window: its identity and the name the desktop shows for it.
  // The sandbox file in a process's root is read only where that root lies on a local
  // filesystem, never where a program or a network might leave the read unanswered; the process's
  // cgroup still tells its sandbox then.
  FrontWindow identify(const WindowFacts& facts);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The application id a sandbox gives the process, from its /proc/PID/cgroup text: a flatpak's
// "app-flatpak-ID-N.scope" gives ID, a snap's "snap.NAME.APP-UUID.scope" gives "NAME_APP" (the
// id of the entries snapd exports). Empty when the process runs in neither.
std::string sandbox_app_id_from_cgroup(std::string_view cgroup);

}  // namespace kestrova::os
