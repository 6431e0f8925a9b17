#include "os/linux/app_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/text.h"

namespace kestrova::os {
namespace {

namespace fs = std::filesystem;

// Desktop entries and the files read from /proc come from other programs: anything longer is not
// a sensible one and is not read at all.
constexpr std::uintmax_t kMaxEntryBytes = 512 * 1024;
constexpr std::size_t kMaxProcBytes = 64 * 1024;
// Entries in subfolders are legal but rare; deeper trees and huge folders are not read whole.
constexpr int kMaxDepth = 3;
constexpr std::size_t kMaxFiles = 20000;

std::optional<std::string> read_capped(const fs::path& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(cap + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > cap) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// A file below /proc/PID: the process decides what its root holds, so a FIFO there would keep an
// ordinary open waiting for a writer forever, and a link could lead to an endless device. Only a
// regular file that is no link is read, and only when it is short; nothing here waits.
std::optional<std::string> read_process_file(const std::string& path, std::size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.emplace();
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || out->size() + static_cast<std::size_t>(n) > cap) {
        out.reset();
        break;
      }
      if (n == 0) break;
      out->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The escapes a string value may hold: \s \n \t \r \\.
std::string unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += v[i];
    }
  }
  return out;
}

// The key/value pairs of one group of a key file ("[Desktop Entry]"); the first of repeated keys
// counts. Absent when the file has no such group.
std::optional<std::map<std::string, std::string, std::less<>>> read_group(std::string_view text,
                                                                          std::string_view group) {
  std::optional<std::map<std::string, std::string, std::less<>>> out;
  bool inside = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (inside) break;
      inside = line.size() >= 2 && line.back() == ']' && line.substr(1, line.size() - 2) == group;
      if (inside) out.emplace();
      continue;
    }
    if (!inside) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out->emplace(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
  }
  return out;
}

struct Entry {
  std::string name;
  std::string startup_wm_class;
};

// A parsed entry: absent for an id the desktop does not show as an application (Hidden=true is
// a deleted entry, and it also hides an entry of the same id in a less important folder).
using Slot = std::optional<Entry>;

std::optional<Slot> parse_entry(std::string_view text, const std::vector<std::string>& languages) {
  auto group = read_group(text, "Desktop Entry");
  if (!group) return std::nullopt;
  auto get = [&](std::string_view key) -> const std::string* {
    auto it = group->find(key);
    return it == group->end() ? nullptr : &it->second;
  };
  const std::string* type = get("Type");
  const std::string* name = get("Name");
  if (!type || !name || name->empty()) return std::nullopt;
  const std::string* hidden = get("Hidden");
  if (*type != "Application" || (hidden && *hidden == "true")) return Slot{};
  Entry entry;
  for (const auto& language : languages) {
    const std::string* translated = get("Name[" + language + "]");
    if (translated && !translated->empty()) {
      name = translated;
      break;
    }
  }
  entry.name = text::to_valid_utf8(unescape(*name));
  if (const std::string* wm_class = get("StartupWMClass")) {
    entry.startup_wm_class = text::to_valid_utf8(unescape(*wm_class));
  }
  return Slot{std::move(entry)};
}

// The desktop-file id of an entry below an applications folder: its path there with '/' as '-'
// and without ".desktop" ("kde4/konsole.desktop" is "kde4-konsole").
std::string entry_id(const fs::path& relative) {
  std::string id = relative.generic_string();
  id.resize(id.size() - std::string_view(".desktop").size());
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
}

using FolderTimes = std::vector<std::pair<fs::path, fs::file_time_type>>;

fs::file_time_type modified(const fs::path& dir) {
  std::error_code ec;
  auto t = fs::last_write_time(dir, ec);
  return ec ? fs::file_time_type::min() : t;
}

struct Catalog {
  std::unordered_map<std::string, Slot> by_id;
  // StartupWMClass to the id of the most important entry that names it.
  std::unordered_map<std::string, std::string> by_wm_class;
  // Every folder read, with its modification time then (min() when it did not exist).
  FolderTimes folders;
};

Catalog read_catalog(const std::vector<fs::path>& dirs, const std::vector<std::string>& languages) {
  Catalog catalog;
  std::size_t files = 0;
  for (const auto& dir : dirs) {
    catalog.folders.emplace_back(dir, modified(dir));
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& e = *it;
      std::error_code ignored;
      if (e.is_directory(ignored)) {
        if (it.depth() + 1 >= kMaxDepth || e.is_symlink(ignored)) {
          it.disable_recursion_pending();
        } else {
          catalog.folders.emplace_back(e.path(), modified(e.path()));
        }
        continue;
      }
      if (e.path().extension() != ".desktop" || !e.is_regular_file(ignored)) continue;
      if (++files > kMaxFiles) break;
      found.emplace_back(entry_id(e.path().lexically_relative(dir)), e.path());
    }
    // Within a folder the order of the listing is arbitrary; the id order makes it stable.
    std::sort(found.begin(), found.end());
    for (const auto& [id, path] : found) {
      if (catalog.by_id.contains(id)) continue;
      std::error_code size_ec;
      auto size = fs::file_size(path, size_ec);
      if (size_ec || size > kMaxEntryBytes) continue;
      auto text = read_capped(path, kMaxEntryBytes);
      if (!text) continue;
      auto slot = parse_entry(*text, languages);
      if (!slot) continue;
      if (*slot && !(*slot)->startup_wm_class.empty()) {
        catalog.by_wm_class.emplace((*slot)->startup_wm_class, id);
      }
      catalog.by_id.emplace(id, std::move(*slot));
    }
    if (files > kMaxFiles) break;
  }
  return catalog;
}

bool folders_changed(const FolderTimes& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [](const auto& f) { return modified(f.first) != f.second; });
}

std::string executable_name(pid_t pid) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return "";
  // A program replaced on disk while it runs still names its old file.
  std::string name = exe.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return text::to_valid_utf8(name);
}

// The application id of a sandboxed process: flatpak writes it into the sandbox's root, and both
// flatpak and snapd put the process into a cgroup named after it.
std::string sandbox_app_id(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  if (auto info = read_process_file(proc + "/root/.flatpak-info", kMaxProcBytes)) {
    if (auto group = read_group(*info, "Application")) {
      if (auto it = group->find("name"); it != group->end() && !it->second.empty()) {
        return text::to_valid_utf8(it->second);
      }
    }
  }
  if (auto cgroup = read_process_file(proc + "/cgroup", kMaxProcBytes)) {
    return text::to_valid_utf8(sandbox_app_id_from_cgroup(*cgroup));
  }
  return "";
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string sandbox_app_id_from_cgroup(std::string_view cgroup) {
  auto ends_in_digits = [](std::string_view s, std::size_t from) {
    return from < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
  };
  for (const auto& line : split(cgroup, '\n')) {
    std::string_view unit = line;
    unit.remove_prefix(std::min(unit.size(), unit.rfind('/') + 1));
    if (!unit.ends_with(".scope")) continue;
    unit.remove_suffix(std::string_view(".scope").size());
    if (unit.starts_with("app-flatpak-")) {
      unit.remove_prefix(std::string_view("app-flatpak-").size());
      auto dash = unit.rfind('-');
      if (dash != std::string_view::npos && dash > 0 && ends_in_digits(unit, dash + 1)) {
        return std::string(unit.substr(0, dash));
      }
    } else if (unit.starts_with("snap.")) {
      // snap.NAME.APP-UUID, or snap.NAME.APP.UUID from older snapd.
      auto parts = split(unit.substr(std::string_view("snap.").size()), '.');
      if (parts.size() < 2 || parts[0].empty()) continue;
      std::string app = parts[1];
      constexpr std::size_t kUuid = 36;
      if (parts.size() == 2) {
        if (app.size() <= kUuid + 1 || app[app.size() - kUuid - 1] != '-') continue;
        app.resize(app.size() - kUuid - 1);
      }
      if (!app.empty()) return parts[0] + "_" + app;
    }
  }
  return "";
}

std::vector<std::string> locale_languages(std::string_view locale) {
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string_view modifier, rest = locale;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    modifier = rest.substr(at);
    rest = rest.substr(0, at);
  }
  rest = rest.substr(0, rest.find('.'));
  auto underscore = rest.find('_');
  std::string_view lang = rest.substr(0, underscore);
  if (lang.empty() || lang == "C") return {};
  std::vector<std::string> out;
  auto add = [&](std::string key) {
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  };
  if (underscore != std::string_view::npos) {
    if (!modifier.empty()) add(std::string(rest) + std::string(modifier));
    add(std::string(rest));
  }
  if (!modifier.empty()) add(std::string(lang) + std::string(modifier));
  add(std::string(lang));
  return out;
}

std::vector<std::string> languages_from_env() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) return locale_languages(value);
  }
  return {};
}

std::vector<fs::path> application_dirs_from_env() {
  // Relative paths in these variables are invalid and ignored.
  auto absolute = [](std::string_view s) { return !s.empty() && s.front() == '/'; };
  std::vector<fs::path> out;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && absolute(data_home)) {
    out.push_back(fs::path(data_home) / "applications");
  } else if (home && absolute(home)) {
    out.push_back(fs::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string dirs = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  for (const auto& dir : split(dirs, ':')) {
    if (!absolute(dir)) continue;
    fs::path applications = fs::path(dir) / "applications";
    if (std::find(out.begin(), out.end(), applications) == out.end()) out.push_back(applications);
  }
  return out;
}

struct AppCatalog::State {
  std::vector<fs::path> dirs;
  std::vector<std::string> languages;
  RealClock own_clock;
  const Clock& clock;
  std::mutex mu;
  std::optional<Catalog> catalog;
  Clock::Steady read_at{};

  State(std::vector<fs::path> d, std::vector<std::string> l, const Clock* c)
      : dirs(std::move(d)), languages(std::move(l)), clock(c ? *c : own_clock) {}

  void read() {
    catalog = read_catalog(dirs, languages);
    read_at = clock.steady_now();
  }

  // The id of the entry that shows the window, if one does.
  std::optional<std::string> match(const WindowFacts& facts, const std::string& sandbox_id) const {
    auto shown = [&](const std::string& id) {
      auto it = catalog->by_id.find(id);
      return it != catalog->by_id.end() && it->second.has_value();
    };
    for (const std::string* id : {&facts.app_id, &sandbox_id}) {
      if (!id->empty() && shown(*id)) return *id;
    }
    // On Wayland the app id stands where X11 has WM_CLASS.
    std::vector<const std::string*> names = {&facts.wm_class, &facts.wm_instance};
    if (facts.wm_class.empty() && facts.wm_instance.empty()) names = {&facts.app_id};
    for (const std::string* name : names) {
      if (name->empty()) continue;
      if (auto it = catalog->by_wm_class.find(*name); it != catalog->by_wm_class.end()) {
        if (shown(it->second)) return it->second;
      }
    }
    for (const std::string* name : names) {
      if (!name->empty() && shown(lower_ascii(*name))) return lower_ascii(*name);
    }
    return std::nullopt;
  }
};

AppCatalog::AppCatalog(std::vector<fs::path> application_dirs, std::vector<std::string> languages,
                       const Clock* clock)
    : state_(std::make_unique<State>(std::move(application_dirs), std::move(languages), clock)) {}

AppCatalog::~AppCatalog() = default;

AppCatalog& AppCatalog::session() {
  // Never destroyed: the monitor may still ask while the process exits.
  static AppCatalog* catalog = new AppCatalog(application_dirs_from_env(), languages_from_env());
  return *catalog;
}

FrontWindow AppCatalog::identify(const WindowFacts& facts) {
  std::string sandbox_id = facts.pid ? sandbox_app_id(*facts.pid) : "";
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.catalog) s.read();
  auto id = s.match(facts, sandbox_id);
  // An application installed since the last reading changes its folder; unchanged folders are
  // not read again, and changing ones not more often than the gap allows.
  if (!id && s.clock.steady_now() - s.read_at >= kRereadGap &&
      folders_changed(s.catalog->folders)) {
    s.read();
    id = s.match(facts, sandbox_id);
  }
  if (id) {
    const Entry& entry = *s.catalog->by_id.at(*id);
    return {.app_id = *id, .owner_name = entry.name, .has_title = facts.has_title};
  }
  std::string fallback = !facts.wm_class.empty() ? facts.wm_class
                         : !facts.app_id.empty() ? facts.app_id
                         : facts.pid             ? executable_name(*facts.pid)
                                                 : "";
  return {.app_id = fallback, .owner_name = fallback, .has_title = facts.has_title};
}

}  // namespace kestrova::os
