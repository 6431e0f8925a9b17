#include "os/linux/gnome_desktop.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "os/env.h"
#include "os/linux/app_catalog.h"
#include "os/linux/bus_follower.h"
#include "os/linux/session_bus.h"

namespace kestrova::os {
namespace embedded {
// The extension's sources, compiled in by kestrova-embed.
std::string_view gnome_reporter_js();
std::string_view gnome_legacy_js();
std::string_view gnome_module_js();
}  // namespace embedded

namespace {

using namespace std::chrono_literals;

constexpr const char* kShell = "org.gnome.Shell";
constexpr const char* kShellPath = "/org/gnome/Shell";
constexpr const char* kExtensionsInterface = "org.gnome.Shell.Extensions";
// The shell's answers during its start and to the extension's management come late on a loaded
// machine; these calls run on the agent's own thread, never in a tick.
constexpr std::chrono::milliseconds kShellAnswerTime = 10s;
// A switched-off extension is switched on again up to this many times, this far apart; then the
// agent gives up until the shell starts again.
constexpr int kEnableAttempts = 5;
constexpr auto kEnablePause = 2s;
// GNOME Shell takes its bus name before it serves its interfaces; the agent asks again this
// often, this far apart.
constexpr int kSetUpAttempts = 120;
constexpr auto kSetUpPause = 250ms;
// GNOME Shell's extension states that matter here (ExtensionState in its extensionUtils.js;
// INITIALIZED is a loaded extension not yet enabled, ENABLING exists from version 45 on).
constexpr int kStateEnabled = 1;
constexpr int kStateInitialized = 6;
constexpr int kStateEnabling = 8;
// GNOME Shell loads extensions written as ES modules from version 45 on, and only those.
constexpr int kFirstModuleShell = 45;
constexpr int kLastKnownShell = 49;

std::filesystem::path data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".local" / "share";
}

std::optional<int> major_version(std::string_view version) {
  int major = 0;
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (ec != std::errc() || major <= 0) return std::nullopt;
  return major;
}

// Adds the extension to the user's enabled ones (and takes it off the disabled ones), where the
// shell looks at its next start.
void enable_in_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.shell", TRUE) : nullptr;
  if (!schema) {
    log::warn(kDesktopLogTarget,
              "GNOME Shell's settings are not installed: its extension is not enabled");
    return;
  }
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  auto edit = [&](const char* key, bool present) {
    if (!g_settings_schema_has_key(schema, key)) return;
    gchar** list = g_settings_get_strv(settings, key);
    std::vector<const gchar*> kept;
    bool found = false;
    for (gchar** s = list; *s; ++s) {
      if (std::string_view(*s) == GnomeDesktop::kExtensionUuid) {
        found = true;
        if (!present) continue;
      }
      kept.push_back(*s);
    }
    if (present && !found) kept.push_back(GnomeDesktop::kExtensionUuid);
    if (found != present) {
      kept.push_back(nullptr);
      g_settings_set_strv(settings, key, kept.data());
    }
    g_strfreev(list);
  };
  edit("enabled-extensions", true);
  edit("disabled-extensions", false);
  if (g_settings_schema_has_key(schema, "disable-user-extensions") &&
      g_settings_get_boolean(settings, "disable-user-extensions")) {
    log::warn(kDesktopLogTarget,
              "GNOME Shell extensions are switched off for this user: the window in front cannot "
              "be seen until they are switched on");
  }
  g_settings_sync();
  g_object_unref(settings);
  g_settings_schema_unref(schema);
}

}  // namespace

std::vector<GnomeDesktop::ExtensionFile> GnomeDesktop::extension_files(int shell_major) {
  bool module = shell_major >= kFirstModuleShell;
  nlohmann::ordered_json versions = nlohmann::ordered_json::array();
  int first = module ? kFirstModuleShell : 43, last = module ? kLastKnownShell : 44;
  for (int v = first; v <= last; ++v) versions.push_back(std::to_string(v));
  // The running shell refuses an extension that does not name its version.
  if (shell_major < first || shell_major > last) versions.push_back(std::to_string(shell_major));
  nlohmann::ordered_json metadata = {
      {"uuid", kExtensionUuid},
      {"name", "Kestrova Agent window reporter"},
      {"description", "Tells the Kestrova Agent which window has the focus."},
      {"shell-version", versions},
  };

  std::string script(module ? embedded::gnome_module_js() : embedded::gnome_legacy_js());
  constexpr std::string_view kMarker = "// @REPORTER@\n";
  if (auto at = script.find(kMarker); at != std::string::npos) {
    script.replace(at, kMarker.size(), embedded::gnome_reporter_js());
  }
  return {{"metadata.json", metadata.dump(2) + "\n"}, {"extension.js", script}};
}

namespace {

// "Focused" is the extension's report. "Report" is the one of the extension that earlier agents
// installed, which a running shell keeps until the next login; it names the application the
// shell's window tracker chose, and is still taken.
constexpr const char* kReportsInterface = R"(
<node>
  <interface name="app.kestrova.FrontWindowReports">
    <method name="Focused">
      <arg type="s" direction="in" name="app_id"/>
      <arg type="s" direction="in" name="wm_class"/>
      <arg type="s" direction="in" name="wm_instance"/>
      <arg type="s" direction="in" name="sandbox_id"/>
      <arg type="b" direction="in" name="has_title"/>
      <arg type="i" direction="in" name="pid"/>
    </method>
    <method name="Report">
      <arg type="s" direction="in" name="app"/>
      <arg type="s" direction="in" name="wm_class"/>
      <arg type="s" direction="in" name="wm_instance"/>
      <arg type="b" direction="in" name="has_title"/>
      <arg type="i" direction="in" name="pid"/>
      <arg type="b" direction="in" name="wayland"/>
    </method>
  </interface>
</node>)";

// Where the extension stands in the running shell.
enum class Extension {
  unknown,     // not known yet
  not_loaded,  // the shell does not know it: it loads it at the next login
  off,         // switched off, by another program or by the user
  on,
};

// What the connection thread last learned; read by the queries.
struct Seen {
  // The shell's unique name while it runs: only it may report.
  std::string shell{};
  Extension extension = Extension::unknown;
  bool reported = false;
  std::optional<WindowFacts> front{};
};

// A method of the shell's extensions interface about the agent's extension.
Result<Variant> ask_about_extension(SessionBus& bus, const char* method, const char* reply_type) {
  return bus.call({.service = kShell,
                   .path = kShellPath,
                   .interface = kExtensionsInterface,
                   .method = method,
                   .args = g_variant_new("(s)", GnomeDesktop::kExtensionUuid),
                   .reply_type = reply_type,
                   .timeout = kShellAnswerTime});
}

// Installs (or brings up to date) the extension for the running shell's version and enables it:
// in the settings, where the shell looks at its next start, and in the running shell, which
// starts at once an extension that it knows. The failure's text otherwise (the bus's, when the
// shell does not tell its version).
std::optional<std::string> install_extension(SessionBus& bus) {
  auto version = bus.call({.service = kShell,
                           .path = kShellPath,
                           .interface = "org.freedesktop.DBus.Properties",
                           .method = "Get",
                           .args = g_variant_new("(ss)", kShell, "ShellVersion"),
                           .reply_type = "(v)",
                           .timeout = kShellAnswerTime});
  if (!version) return version.error();
  GVariant* boxed = nullptr;
  g_variant_get(version->get(), "(v)", &boxed);
  std::optional<int> major;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) {
    major = major_version(g_variant_get_string(boxed, nullptr));
  }
  g_variant_unref(boxed);
  if (!major) return "GNOME Shell tells a version that cannot be read";

  auto dir = data_home() / "gnome-shell" / "extensions" / GnomeDesktop::kExtensionUuid;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot make " + dir.string() + ": " + ec.message();
  for (const auto& file : GnomeDesktop::extension_files(*major)) {
    auto current = env().read_file(dir / file.name);
    if (current && *current == file.content) continue;
    // The shell may read the file at any moment (at login): it never sees half of it.
    if (auto written = env().replace_file(dir / file.name, file.content); !written) {
      return "cannot write " + (dir / file.name).string() + ": " + written.error();
    }
  }
  enable_in_settings();
  (void)ask_about_extension(bus, "EnableExtension", "(b)");
  return std::nullopt;
}

// The extension's state in the running shell; none when the shell does not know it.
Result<std::optional<int>> extension_state(SessionBus& bus) {
  auto info = ask_about_extension(bus, "GetExtensionInfo", "(a{sv})");
  if (!info) return std::move(info).take_error();
  GVariant* dict = g_variant_get_child_value(info->get(), 0);
  double state = 0;
  bool found = g_variant_lookup(dict, "state", "d", &state);
  g_variant_unref(dict);
  if (!found) return std::optional<int>();
  return std::optional<int>(static_cast<int>(state));
}

}  // namespace

struct GnomeDesktop::Session : BusFollower {
  std::mutex mu;
  Seen seen;
  // Owned by the connection thread.
  guint name = 0;            // the agent's bus name, asked for once the shell is there
  GSource* retry = nullptr;  // the next attempt to switch the extension on
  int enable_attempts = 0;
  GSource* set_up_retry = nullptr;
  int set_up_attempts = 0;
  bool told_not_loaded = false;
  bool told_off = false;
  bool told_name_taken = false;

  Session() : BusFollower({.peer = "GNOME Shell", .xml = kReportsInterface}) {}

  // Serves the report object and follows the shell and the extension's state on one connection
  // until it closes or stop is asked.
  void follow(GDBusConnection* c) override {
    guint object = serve_reports(c);
    if (!object) return;
    guint states = g_dbus_connection_signal_subscribe(
        c, kShell, kExtensionsInterface, "ExtensionStateChanged", kShellPath, kExtensionUuid,
        G_DBUS_SIGNAL_FLAGS_NONE, on_state_changed, this, nullptr);
    guint watch =
        g_bus_watch_name_on_connection(c, kShell, G_BUS_NAME_WATCHER_FLAGS_NONE, on_shell_appeared,
                                       on_shell_vanished, this, nullptr);
    wait_until_closed(c);
    if (name) g_bus_unown_name(name);
    name = 0;
    g_bus_unwatch_name(watch);
    g_dbus_connection_signal_unsubscribe(c, states);
    cancel(retry);
    cancel(set_up_retry);
    g_dbus_connection_unregister_object(c, object);
  }

  void forget() override {
    std::lock_guard lock(mu);
    seen = Seen{};
  }

  void set_extension(Extension state) {
    std::lock_guard lock(mu);
    seen.extension = state;
    if (state != Extension::on) {
      seen.reported = false;
      seen.front.reset();
    }
  }

  // What the shell says of the extension, at its start or when the state changes.
  void learn_state(std::optional<int> state) {
    if (!state) {
      set_extension(Extension::not_loaded);
      if (!told_not_loaded) {
        told_not_loaded = true;
        log::warn(kDesktopLogTarget,
                  "The agent's GNOME Shell extension is not active yet (GNOME Shell loads it at "
                  "the next login): until then the window in front cannot be seen");
      }
    } else if (*state == kStateEnabled) {
      cancel(retry);
      enable_attempts = 0;
      told_off = false;
      set_extension(Extension::on);
    } else if (*state != kStateEnabling && *state != kStateInitialized) {
      // Switched off (or failed): nothing it reported stands any longer.
      set_extension(Extension::off);
      if (!told_off) {
        told_off = true;
        log::warn(kDesktopLogTarget,
                  "The agent's GNOME Shell extension was switched off or stopped: the window in "
                  "front is unknown until the agent has switched it on again");
      }
      if (!retry && enable_attempts < kEnableAttempts) try_enable();
    }
  }

  // Switches the extension on again and looks once more a little later; after a few attempts
  // it stays off until the shell starts again.
  void try_enable() {
    ++enable_attempts;
    auto enabled = ask_about_extension(bus, "EnableExtension", "(b)");
    if (!enabled) {
      log::debug(kDesktopLogTarget, "The GNOME Shell extension was not switched on: {}",
                 enabled.error());
    }
    later(
        retry, kEnablePause,
        [this] {
          bool off;
          {
            std::lock_guard lock(mu);
            off = seen.extension == Extension::off;
          }
          if (!off) return;
          if (enable_attempts < kEnableAttempts) {
            try_enable();
          } else {
            log::warn(
                kDesktopLogTarget,
                "The agent's GNOME Shell extension could not be switched on again: the window "
                "in front cannot be seen until GNOME Shell starts again");
          }
        },
        "The GNOME Shell extension could not be switched on again");
  }

  // Installs the extension for the shell that appeared and learns its state there. While the
  // shell does not answer yet it is asked again a little later.
  void set_up() {
    auto failure = install_extension(bus);
    if (failure && nobody_answers(*failure) && ++set_up_attempts < kSetUpAttempts) {
      later(
          set_up_retry, kSetUpPause, [this] { set_up(); },
          "The GNOME Shell extension could not be set up");
      return;
    }
    if (failure)
      log::warn(kDesktopLogTarget, "Cannot install the GNOME Shell extension: {}", *failure);
    if (auto state = extension_state(bus)) {
      learn_state(*state);
    } else {
      log::debug(kDesktopLogTarget, "GNOME Shell does not tell the extension's state: {}",
                 state.error());
    }
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Session*>(data)->told_name_taken = false;
  }

  // Another program holds the agent's name: the extension reports to it, not here.
  static void on_name_lost(GDBusConnection* c, const gchar*, gpointer data) {
    auto* self = static_cast<Session*>(data);
    try {
      if (!c || g_dbus_connection_is_closed(c)) return;
      {
        std::lock_guard lock(self->mu);
        self->seen.reported = false;
        self->seen.front.reset();
      }
      if (!self->told_name_taken) {
        self->told_name_taken = true;
        log::warn(kDesktopLogTarget,
                  "Another program holds the bus name {}: the window in front cannot be seen "
                  "until it lets it go",
                  kAgentName);
      }
    } catch (...) {
    }
  }

  static void on_shell_appeared(GDBusConnection* c, const gchar*, const gchar* owner,
                                gpointer data) {
    auto* self = static_cast<Session*>(data);
    try {
      cancel(self->retry);
      cancel(self->set_up_retry);
      self->enable_attempts = 0;
      self->told_off = false;
      {
        std::lock_guard lock(self->mu);
        self->seen = Seen{.shell = owner};
      }
      // Only now the extension may find the agent: its first report then comes from a shell
      // that is known here.
      if (!self->name) {
        self->name = g_bus_own_name_on_connection(c, kAgentName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  on_name_acquired, on_name_lost, self, nullptr);
      }
      self->set_up_attempts = 0;
      self->set_up();
    } catch (...) {
      log::error(kDesktopLogTarget, "GNOME Shell's window reports could not be set up");
    }
  }

  static void on_shell_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Session*>(data);
    try {
      cancel(self->retry);
      cancel(self->set_up_retry);
      std::lock_guard lock(self->mu);
      self->seen = Seen{};
    } catch (...) {
    }
  }

  static void on_state_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar*, GVariant* args, gpointer data) {
    auto* self = static_cast<Session*>(data);
    try {
      {
        std::lock_guard lock(self->mu);
        if (!is_peer(self->seen.shell, sender)) return;
      }
      if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(sa{sv})"))) return;
      const gchar* uuid = nullptr;
      GVariant* state = nullptr;
      g_variant_get(args, "(&s@a{sv})", &uuid, &state);
      double value = 0;
      bool found = g_variant_lookup(state, "state", "d", &value);
      g_variant_unref(state);
      if (std::string_view(uuid) != kExtensionUuid) return;
      self->learn_state(found ? std::optional<int>(static_cast<int>(value)) : std::nullopt);
    } catch (...) {
      log::error(kDesktopLogTarget, "GNOME Shell's extension state could not be taken");
    }
  }

  bool report(const gchar* sender, std::string_view method, GVariant* args) override {
    std::optional<WindowFacts> front = method == "Focused" ? focused(args) : chosen_by_shell(args);
    std::lock_guard lock(mu);
    if (!is_peer(seen.shell, sender)) return false;
    seen.extension = Extension::on;
    seen.reported = true;
    seen.front = std::move(front);
    return true;
  }

  // The facts the extension tells; none at all when no window has the focus.
  static std::optional<WindowFacts> focused(GVariant* args) {
    const gchar *app_id = nullptr, *wm_class = nullptr, *wm_instance = nullptr,
                *sandbox_id = nullptr;
    gboolean has_title = FALSE;
    gint32 pid = 0;
    g_variant_get(args, "(&s&s&s&sbi)", &app_id, &wm_class, &wm_instance, &sandbox_id, &has_title,
                  &pid);
    WindowFacts f{.app_id = app_id,
                  .wm_class = wm_class,
                  .wm_instance = wm_instance,
                  .has_title = has_title != FALSE,
                  .sandbox_id = sandbox_id};
    if (pid > 0) f.pid = pid;
    if (f.app_id.empty() && f.wm_class.empty() && f.wm_instance.empty() && f.sandbox_id->empty() &&
        !f.has_title && !f.pid) {
      return std::nullopt;
    }
    return f;
  }

  // The report of an earlier extension, whose first text is the desktop entry the shell matched
  // the window to. An empty report means no window has the focus.
  static std::optional<WindowFacts> chosen_by_shell(GVariant* args) {
    const gchar *app = nullptr, *wm_class = nullptr, *wm_instance = nullptr;
    gboolean has_title = FALSE, wayland = FALSE;
    gint32 pid = 0;
    g_variant_get(args, "(&s&s&sbib)", &app, &wm_class, &wm_instance, &has_title, &pid, &wayland);
    std::string_view id = app;
    if (id.ends_with(".desktop")) id.remove_suffix(8);
    WindowFacts f{.app_id = std::string(id), .has_title = has_title != FALSE};
    if (wayland) {
      // A Wayland window's class is its app id.
      if (f.app_id.empty()) f.app_id = wm_class;
    } else {
      f.wm_class = wm_class;
      f.wm_instance = wm_instance;
    }
    if (pid > 0) f.pid = pid;
    if (f.app_id.empty() && f.wm_class.empty() && !f.has_title) return std::nullopt;
    return f;
  }
};

GnomeDesktop::GnomeDesktop() : session_(std::make_unique<Session>()) { session_->start(); }

GnomeDesktop::~GnomeDesktop() { session_->finish(); }

Result<FrontWindow> GnomeDesktop::front_window() {
  std::optional<WindowFacts> facts;
  {
    std::lock_guard lock(session_->mu);
    const Seen& seen = session_->seen;
    if (seen.shell.empty()) return error("GNOME Shell is not running");
    switch (seen.extension) {
      case Extension::not_loaded:
        return error("the GNOME Shell extension is not active yet");
      case Extension::off:
        return error("the GNOME Shell extension is switched off");
      case Extension::unknown:
      case Extension::on:
        break;
    }
    if (!seen.reported) return error("the GNOME Shell extension has not reported yet");
    facts = seen.front;
  }
  if (!facts) return error("no window is active");
  return AppCatalog::session().identify(*facts);
}

Result<double> GnomeDesktop::idle_seconds() {
  auto reply = session_->bus.call({.service = "org.gnome.Mutter.IdleMonitor",
                                   .path = "/org/gnome/Mutter/IdleMonitor/Core",
                                   .interface = "org.gnome.Mutter.IdleMonitor",
                                   .method = "GetIdletime",
                                   .reply_type = "(t)"});
  if (!reply) return std::move(reply).take_error();
  guint64 ms = 0;
  g_variant_get(reply->get(), "(t)", &ms);
  return static_cast<double>(ms) / 1000.0;
}

}  // namespace kestrova::os
