#include "os/linux/gnome_desktop.h"

#include <gio/gio.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "os/linux/app_catalog.h"

namespace kestrova::os {
namespace embedded {
// The extension's sources, compiled in by kestrova-embed.
std::string_view gnome_reporter_js();
std::string_view gnome_legacy_js();
std::string_view gnome_module_js();
}  // namespace embedded

namespace {

constexpr std::string_view kLogTarget = "kestrova_agent_lib::monitor::desktop";
constexpr const char* kReporterPath = "/app/kestrova/FrontWindow";
constexpr const char* kReporterInterface = "app.kestrova.FrontWindow";
// GNOME Shell loads extensions written as ES modules from version 45 on, and only those.
constexpr int kFirstModuleShell = 45;
constexpr int kLastKnownShell = 49;

std::filesystem::path data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".local" / "share";
}

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shell may read the file at any moment (at login): it never sees half of it.
Status write_whole(const std::filesystem::path& p, const std::string& content) {
  auto tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return error("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, p, ec);
  if (ec) return error("cannot write " + p.string() + ": " + ec.message());
  return ok();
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
    log::warn(kLogTarget, "GNOME Shell's settings are not installed: its extension is not enabled");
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
    log::warn(kLogTarget,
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

GnomeDesktop::GnomeDesktop() { install_extension(); }

void GnomeDesktop::install_extension() {
  std::lock_guard lock(install_mu_);
  if (installed_) return;
  auto version = bus_.call({.service = "org.gnome.Shell",
                            .path = "/org/gnome/Shell",
                            .interface = "org.freedesktop.DBus.Properties",
                            .method = "Get",
                            .args = g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"),
                            .reply_type = "(v)"});
  if (!version) {
    log::debug(kLogTarget, "GNOME Shell does not tell its version: {}", version.error());
    return;
  }
  GVariant* boxed = nullptr;
  g_variant_get(version->get(), "(v)", &boxed);
  std::optional<int> major;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) {
    major = major_version(g_variant_get_string(boxed, nullptr));
  }
  g_variant_unref(boxed);
  if (!major) {
    log::warn(kLogTarget, "GNOME Shell tells a version that cannot be read");
    return;
  }

  auto dir = data_home() / "gnome-shell" / "extensions" / kExtensionUuid;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log::warn(kLogTarget, "Cannot install the GNOME Shell extension in {}: {}",
              log::quoted(dir.string()), ec.message());
    return;
  }
  for (const auto& file : extension_files(*major)) {
    if (read_whole(dir / file.name) == file.content) continue;
    if (auto written = write_whole(dir / file.name, file.content); !written) {
      log::warn(kLogTarget, "Cannot install the GNOME Shell extension: {}", written.error());
      return;
    }
  }
  enable_in_settings();
  // A shell that already knows the extension (installed before, switched off since) starts it
  // at once; one that does not learns of it at the next login.
  (void)bus_.call({.service = "org.gnome.Shell",
                   .path = "/org/gnome/Shell",
                   .interface = "org.gnome.Shell.Extensions",
                   .method = "EnableExtension",
                   .args = g_variant_new("(s)", kExtensionUuid),
                   .reply_type = "(b)"});
  installed_ = true;
}

Result<FrontWindow> GnomeDesktop::front_window() {
  auto reply = bus_.call({.service = "org.gnome.Shell",
                          .path = kReporterPath,
                          .interface = kReporterInterface,
                          .method = "Get",
                          .reply_type = "(ssssib)"});
  if (!reply) {
    if (!nobody_answers(reply.error())) return std::move(reply).take_error();
    install_extension();
    if (!told_missing_.exchange(true)) {
      log::warn(kLogTarget,
                "The agent's GNOME Shell extension is not active yet (GNOME Shell loads it at the "
                "next login): until then the window in front cannot be seen");
    }
    return error("the GNOME Shell extension does not answer");
  }
  const gchar *app = nullptr, *wm_class = nullptr, *wm_instance = nullptr, *title = nullptr;
  gint32 pid = 0;
  gboolean wayland = FALSE;
  g_variant_get(reply->get(), "(&s&s&s&sib)", &app, &wm_class, &wm_instance, &title, &pid,
                &wayland);

  WindowFacts facts{.has_title = *title != '\0'};
  std::string_view id(app);
  if (id.ends_with(".desktop")) id.remove_suffix(8);
  facts.app_id = std::string(id);
  if (wayland) {
    // A Wayland window's class is its app id.
    if (facts.app_id.empty()) facts.app_id = wm_class;
  } else {
    facts.wm_class = wm_class;
    facts.wm_instance = wm_instance;
  }
  if (pid > 0) facts.pid = pid;
  if (facts.app_id.empty() && facts.wm_class.empty() && !facts.has_title) {
    return error("no window is active");
  }
  return AppCatalog::session().identify(facts);
}

Result<double> GnomeDesktop::idle_seconds() {
  auto reply = bus_.call({.service = "org.gnome.Mutter.IdleMonitor",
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
