#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace kestrova::shell::gtk {

// Launch at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<name>.desktop.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string app_name, std::filesystem::path executable,
               std::vector<std::string> launch_args);

  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

  // Where the entry lives; an error when the user's configuration directory is unknown.
  Result<std::filesystem::path> entry_path() const;

 private:
  std::string app_name_;
  std::filesystem::path executable_;
  std::vector<std::string> launch_args_;
};

// The text of a desktop entry that starts `executable` with `args`.
std::string desktop_entry(std::string_view name, const std::filesystem::path& executable,
                          const std::vector<std::string>& args);

// One argument of an Exec line: quoted, with the characters that the quoting and the value
// escaping of the desktop-entry format reserve escaped, and "%" doubled for the field codes.
std::string exec_argument(std::string_view arg);

}  // namespace kestrova::shell::gtk
