#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/access_list.h"
#include "context/embedded.h"
#include "core/result.h"

namespace kestrova::context {

// The package version, which the self-update facility compares offered versions with. Kept apart
// from the context so that a program asked only for its version answers without building it.
inline constexpr std::string_view kPackageVersion = "1.2.16";

// A semantic version: MAJOR.MINOR.PATCH with an optional "-pre-release" and "+build metadata".
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;  // the launch-at-login entry is named after it
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowSettings {
  std::string label;
  std::string page;  // a path of the asset table, relative to its root
  std::string title;
  int width = 0, height = 0;  // logical pixels
  bool centered = false;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
};

struct SecuritySettings {
  std::string content_security_policy;
};

struct TrayIconSettings {
  std::string id;
  std::string icon_path;
  std::string tooltip;
  std::optional<std::string> title;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a two-line minisign public-key file
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  TrayIconSettings tray_icon;
  bool global_script_interface = false;
  std::vector<std::string> icons;  // the icon set of the package
  UpdaterSettings updater;
};

struct Image {
  int width = 0, height = 0;
  std::string_view rgba;  // 8-bit RGBA rows, width * height * 4 bytes
};

// The page's files, each a Brotli stream keyed by its path with a leading "/".
class AssetTable {
 public:
  struct Entry {
    std::string_view path;
    std::string_view brotli;
  };
  AssetTable(std::vector<Entry> entries, std::string_view script_sha256)
      : entries_(std::move(entries)), script_sha256_(script_sha256) {}

  std::optional<std::string_view> find(std::string_view path) const;
  const std::vector<Entry>& entries() const { return entries_; }
  // Base64 SHA-256 of "/app.js", computed when the program was built.
  std::string_view script_sha256() const { return script_sha256_; }

 private:
  std::vector<Entry> entries_;
  std::string_view script_sha256_;
};

// Decompresses one Brotli stream; bad input is an error, never a crash.
Result<std::string> decompress(std::string_view brotli);

// How the page reaches the native side: directly, without an isolation layer.
enum class SecurityMode { plain };

// Everything about the agent that is fixed when the program is built, handed to the shell once.
struct AppContext {
  Config config;
  AssetTable assets;
  Image window_icon;
  Image tray_image;
  PackageInfo package;
  SecurityMode security_mode = SecurityMode::plain;
  AccessList access;
  // The shell's own script (a function expression the shell calls with the window's label), then
  // the scripts of launch at login, notifications and self-update.
  std::vector<std::string_view> global_scripts;

  const WindowSettings* window(std::string_view label) const;
};

// The policy of the page: six directives in a fixed order. Each origin is an HTTPS origin.
std::string content_security_policy(std::string_view service_origin,
                                    std::string_view font_style_origin,
                                    std::string_view font_file_origin);
// The policy as sent with the entry document: the script's hash joins "script-src".
std::string with_script_hash(std::string_view policy, std::string_view script_sha256);

// Builds the context from the compiled-in values and the deployment settings, with the agent's
// own page unless another set of page files is given (a test page).
Result<AppContext> build(const embedded::AssetSet& page_files = embedded::kPageAssets);

}  // namespace kestrova::context
