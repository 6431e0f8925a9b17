/*
 * Builds an XDG autostart desktop entry and manages its file. exec_argument quotes each argument
 * of the Exec line, escape_value then escapes the whole value, and desktop_entry assembles the
 * entry text. XdgAutostart works out the entry path from XDG_CONFIG_HOME or HOME on every call, so
 * a change to the environment counts from the next call. enable writes the text to a sibling file
 * and renames it over the entry; disable removes the entry.
 */
#include "shell/gtk/autostart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrova::shell::gtk {
namespace {

// Backslashes, line breaks and tabs are escaped once more because every value of a desktop
// entry is unescaped as a string before the Exec line is split into quoted arguments.
std::string escape_value(std::string_view s) {
  // Example: a tab becomes backslash-t and a single backslash becomes two; every other byte passes
  // unchanged.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reads errno, so it must be formatted before any later call can overwrite errno.
std::string sys_error(const std::string& what, const std::filesystem::path& p) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}

}  // namespace

std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    // Example: /a"b becomes "/a\"b" here, and escape_value then doubles that backslash to give
    // "/a\\"b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Value escaping runs after quoting so that the backslashes added by quoting are doubled as
  // well; the doubled "%" passes through unchanged.
  return escape_value(quoted);
}

std::string desktop_entry(std::string_view name, const std::filesystem::path& executable,
                          const std::vector<std::string>& args) {
  // The executable is quoted like any argument, so a path with spaces stays one argument.
  std::string exec = exec_argument(executable.string());
  for (const auto& a : args) exec += " " + exec_argument(a);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_value(name), exec);
}

XdgAutostart::XdgAutostart(std::string app_name, std::filesystem::path executable,
                           std::vector<std::string> launch_args)
    : app_name_(std::move(app_name)),
      executable_(std::move(executable)),
      launch_args_(std::move(launch_args)) {}

Result<std::filesystem::path> XdgAutostart::entry_path() const {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return error("neither XDG_CONFIG_HOME nor HOME names a directory");
  }
  // The app name is used verbatim as the file name, spaces included.
  return base / "autostart" / (app_name_ + ".desktop");
}

Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return std::move(path).take_error();
  struct stat st;
  // An existing entry that is not a regular file, such as a directory, counts as not enabled.
  if (::stat(path->c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // ENOTDIR covers a file standing where a directory of the path should be.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return error(sys_error("cannot look at", *path));
}

Status XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::move(path).take_error();
  std::error_code ec;
  // Creating directories that already exist is not an error.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec)
    return error(fmt::format("cannot create {}: {}", path->parent_path().string(), ec.message()));
  // Written beside the entry and renamed over it, so a session that starts meanwhile never reads
  // half an entry.
  std::string text = desktop_entry(app_name_, executable_, launch_args_);
  std::filesystem::path tmp = path->string() + ".tmp";
  // O_TRUNC empties a temporary file left over from an earlier failed attempt.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return error(sys_error("cannot write", tmp));
  // A short write counts as a failure; there is no retry.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  // Formatted before close, which may change errno.
  std::string write_error = written ? "" : sys_error("cannot write", tmp);
  ::close(fd);
  // The temporary file is in the same directory, so rename replaces an existing entry in one step.
  if (!written || ::rename(tmp.c_str(), path->c_str()) != 0) {
    // Only a failed rename still needs its own message here.
    if (written) write_error = sys_error("cannot rename to", *path);
    ::unlink(tmp.c_str());
    return error(write_error);
  }
  return ok();
}

Status XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::move(path).take_error();
  // A missing entry counts as success, so disabling twice succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return error(sys_error("cannot remove", *path));
  return ok();
}

}  // namespace kestrova::shell::gtk
