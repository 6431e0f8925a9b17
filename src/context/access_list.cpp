/*
 * Builds the fixed table of built-in shell commands a page may call, and answers whether one call
 * is allowed. A static list of groups and their command names is expanded once into keys of the
 * form "plugin:<group>|<command>". Each key is tied to a window pattern compiled from "main". A
 * check looks up the key, tests the caller's window label against that pattern with a small
 * wildcard matcher, and only then requires local content.
 */
#include "context/access_list.h"

#include <fmt/format.h>

#include <initializer_list>

namespace kestrova::context {
namespace {

// One group of the granted table: its name becomes the middle of each key and every listed command
// becomes a key's tail.
struct Group {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
};

// The default sets of the shell's core groups, six more window operations that the page's own
// window controls need, and the default sets of launch at login and notifications. Self-update is
// deliberately absent: updates are driven from the native side only.
const std::initializer_list<Group> kGranted = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_focus",
      "show",
      "start_dragging",
      "theme",
      "title"}},
};

// The characters a window pattern may hold besides "*": ASCII letters, digits, '-', '_', '/' and
// ':'. Anything else, such as '?' or a space, makes compile fail, so '*' is the only wildcard.
bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/' || c == ':';
}

// A recursive match in which only '*' is special: it covers any run of characters, including none,
// and every other pattern character must equal the text character at the same place. An empty
// pattern matches only empty text. Example: "main-*" against "main-2" matches "main-" literally,
// then '*' tries skipping 0 and then 1 characters of "2". Skipping 1 leaves both sides empty, so
// the match succeeds.
bool glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() &&
         glob(pattern.substr(1), text.substr(1));
}

}  // namespace

// Validation only: the text is kept exactly as written, and every later match runs glob on it
// anew.
Result<WindowPattern> WindowPattern::compile(std::string_view pattern) {
  if (pattern.empty()) return error("empty window pattern");
  for (char c : pattern) {
    if (c != '*' && !label_char(c))
      return error(fmt::format("invalid character in window pattern \"{}\"", pattern));
  }
  WindowPattern p;
  p.text_ = pattern;
  return p;
}

bool WindowPattern::matches(std::string_view label) const { return glob(text_, label); }

// Expands every group into one key per command, so group "window" with command "close" yields
// "plugin:window|close". All entries share the same compiled "main" pattern. A command listed
// twice within a group keeps its first entry, because emplace leaves an existing key alone.
Result<AccessList> AccessList::build() {
  auto main = WindowPattern::compile("main");
  if (!main) return std::move(main).take_error();
  AccessList list;
  for (const auto& group : kGranted) {
    for (auto command : group.commands) {
      list.entries_.emplace(fmt::format("plugin:{}|{}", group.name, command), Allowance{*main});
    }
  }
  return list;
}

Status AccessList::check(std::string_view key, std::string_view window_label,
                         bool local_content) const {
  // The map's transparent comparator lets the string_view key be looked up without first building
  // a std::string.
  auto it = entries_.find(key);
  // An unknown key and a known key called from another window produce the same message. The window
  // test runs before the content test, so a remote page on the wrong window is refused for the
  // window, not for being remote.
  if (it == entries_.end() || !it->second.window.matches(window_label))
    return error(fmt::format("{} not allowed on window \"{}\"", key, window_label));
  if (!local_content) return error(fmt::format("{} not allowed from remote content", key));
  return ok();
}

// The keys come out in ascending order because std::map iterates in sorted order.
std::vector<std::string> AccessList::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, allowance] : entries_) out.push_back(key);
  return out;
}

}  // namespace kestrova::context
