#include "os/linux/app_catalog.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace kestrova::os {
namespace {

namespace fs = std::filesystem;

// Anything longer than this below /proc is not a sensible sandbox file or cgroup list.
constexpr std::size_t kMaxProcBytes = 64 * 1024;

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Reads a short regular file from `fd`: whatever else it is (a FIFO, a device, a folder) or once
// it grows past `cap`, absent.
std::optional<std::string> read_short_regular_file(int fd, std::size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A file below /proc/PID: the process decides what its root holds, so a FIFO there would keep an
// ordinary open waiting for a writer forever, and a link could lead to an endless device. Only a
// regular file that is no link is read, and only when it is short. Where the root itself lies is
// the process's choice too, which this cannot guard against: see read_root_file.
std::optional<std::string> read_process_file(const std::string& path, std::size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto out = read_short_regular_file(fd, cap);
  ::close(fd);
  return out;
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

// A process's mount table can be long (every snap is a mount); one past this is not read.
constexpr std::size_t kMaxMountinfoBytes = 1024 * 1024;

// Filesystems that the kernel serves from memory or a local disk. Behind any other may stand a
// program (FUSE, or an overlay stacked on it) or a network, and a call there may wait in the kernel
// for good, past any signal, keeping the agent from ending or starting its update. flatpak builds a
// sandbox's root as a tmpfs and mounts its info file there from the user's runtime folder (a tmpfs)
// or, without one, from the cache folder.
constexpr std::array<std::string_view, 8> kLocalFilesystems = {"tmpfs", "ramfs", "ext2",  "ext3",
                                                               "ext4",  "xfs",   "btrfs", "f2fs"};

// What /proc/PID/mountinfo tells of the mounts a process sees, the paths relative to its root.
struct Mounts {
  // The ids of the mounts on a local filesystem.
  std::unordered_set<long> local;
  // Whether the process's root is a mount point of its view, every mount there on a local
  // filesystem. A root that is no mount point (a chroot into a folder) lies on a mount that the
  // table leaves out, so nothing is known of it.
  bool root_is_local = false;
};

Mounts parse_mountinfo(std::string_view mountinfo) {
  Mounts out;
  bool root_seen = false, root_all_local = true;
  for (const auto& line : split(mountinfo, '\n')) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE OPTIONS"
    auto fields = split(line, ' ');
    auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || separator - fields.begin() < 6 || separator + 1 == fields.end()) {
      continue;
    }
    long id = 0;
    auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id);
    if (ec != std::errc() || end != fields[0].data() + fields[0].size()) continue;
    bool local = std::find(kLocalFilesystems.begin(), kLocalFilesystems.end(), separator[1]) !=
                 kLocalFilesystems.end();
    if (local) out.local.insert(id);
    if (fields[4] == "/") {
      root_seen = true;
      root_all_local = root_all_local && local;
    }
  }
  out.root_is_local = root_seen && root_all_local;
  return out;
}

// The id of the mount that an open descriptor lies on. procfs tells it without asking the
// filesystem, which fstatfs() or statx() would.
std::optional<long> mount_id(int fd) {
  auto info = read_process_file("/proc/self/fdinfo/" + std::to_string(fd), kMaxProcBytes);
  constexpr std::string_view kKey = "\nmnt_id:";
  auto at = info ? info->find(kKey) : std::string::npos;
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*info).substr(at + kKey.size());
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  long id = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), id).ec != std::errc()) {
    return std::nullopt;
  }
  return id;
}

// The file `name` in the root of process `pid`; absent when it is not a short regular file, or
// when it or the root lies on a filesystem that might never answer. The mount table says where
// the root lies before anything there is touched; each step then opens a bare path descriptor,
// which asks nothing of the filesystem, and checks the mount it landed on, so a process that
// mounts something else meanwhile is caught too. Only then is the file opened and read.
std::optional<std::string> read_root_file(pid_t pid, const char* name) {
  std::string proc = "/proc/" + std::to_string(pid);
  auto mountinfo = read_process_file(proc + "/mountinfo", kMaxMountinfoBytes);
  if (!mountinfo) return std::nullopt;
  Mounts mounts = parse_mountinfo(*mountinfo);
  auto on_local_mount = [&](const UniqueFd& fd) {
    auto id = fd ? mount_id(fd.get()) : std::nullopt;
    return id && mounts.local.contains(*id);
  };
  if (!mounts.root_is_local) {
    log::debug(kDesktopLogTarget,
               "The root of process {} is not known to lie on a local filesystem; its sandbox is "
               "told by its cgroup alone",
               pid);
    return std::nullopt;
  }
  UniqueFd root(::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!on_local_mount(root)) return std::nullopt;
  UniqueFd file(::openat(root.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!on_local_mount(file) || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  // Opened again through the descriptor, so that the name is not looked up a second time.
  std::string path = "/proc/self/fd/" + std::to_string(file.get());
  UniqueFd readable(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!readable) return std::nullopt;
  return read_short_regular_file(readable.get(), kMaxProcBytes);
}

// The application id of a sandboxed process: flatpak writes it into the sandbox's root, and both
// flatpak and snapd put the process into a cgroup named after it.
std::string sandbox_app_id(pid_t pid) {
  if (auto info = read_root_file(pid, ".flatpak-info")) {
    GKeyFile* file = g_key_file_new();
    gchar* name = nullptr;
    if (g_key_file_load_from_data(file, info->data(), info->size(), G_KEY_FILE_NONE, nullptr)) {
      name = g_key_file_get_string(file, "Application", "name", nullptr);
    }
    std::string id = name ? name : "";
    g_free(name);
    g_key_file_free(file);
    if (!id.empty()) return id;
  }
  if (auto cgroup = read_process_file("/proc/" + std::to_string(pid) + "/cgroup", kMaxProcBytes)) {
    return text::to_valid_utf8(sandbox_app_id_from_cgroup(*cgroup));
  }
  return "";
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

struct Entry {
  std::string name{};
  std::string startup_wm_class{};
  bool shown = true;
};

// The name the desktop shows for an entry, in the session's language. An empty translation does
// not hide the untranslated name.
std::string shown_name(GDesktopAppInfo* info) {
  std::string name;
  for (auto get : {g_desktop_app_info_get_locale_string, g_desktop_app_info_get_string}) {
    gchar* value = get(info, G_KEY_FILE_DESKTOP_KEY_NAME);
    name = value ? value : "";
    g_free(value);
    if (!name.empty()) break;
  }
  return name;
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

// The applications folders in the order in which an entry hides another of the same id: the
// user's, then the system's, as GLib orders them.
std::vector<fs::path> application_folders() {
  std::vector<fs::path> folders = {fs::path(g_get_user_data_dir()) / "applications"};
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    folders.push_back(fs::path(*dir) / "applications");
  }
  return folders;
}

struct AppCatalog::State {
  std::mutex mu;
  // The folders' monitors tell of changes through this context, which identify() runs.
  GMainContext* context = g_main_context_new();
  // Every applications folder and every subfolder below one. GLib's own index watches only the
  // folders and never looks into a subfolder again (installers of Windows programs put their
  // entries three folders deep), so the catalog watches and reads them all itself.
  std::vector<GFileMonitor*> monitors;
  bool stale = true;
  // Entries by desktop id without ".desktop", and the id each StartupWMClass names, lower-cased.
  std::unordered_map<std::string, Entry> by_id;
  std::unordered_map<std::string, std::string> by_wm_class;

  ~State() {
    unwatch();
    g_main_context_unref(context);
  }

  // Marks the catalog stale at any change in `folder` itself, also when it does not exist yet.
  void watch(const fs::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
    g_object_unref(file);
    if (!monitor) return;
    g_signal_connect(
        monitor, "changed",
        G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer self) noexcept {
          static_cast<State*>(self)->stale = true;
        }),
        this);
    monitors.push_back(monitor);
  }

  void unwatch() {
    for (GFileMonitor* monitor : monitors) {
      g_signal_handlers_disconnect_by_data(monitor, this);
      g_file_monitor_cancel(monitor);
      g_object_unref(monitor);
    }
    monitors.clear();
  }

  // Reads the entries again after a folder changed. GLib's file monitors run on its worker
  // thread, so nothing here depends on a main loop.
  void refresh() {
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (!stale) return;
    // Cleared first: a change while the folders are read marks the catalog again.
    stale = false;
    unwatch();
    by_id.clear();
    by_wm_class.clear();
    // The monitors made here tell this context.
    g_main_context_push_thread_default(context);
    // An id belongs to the first folder that has a file of that name, whatever the file holds: a
    // deleted (Hidden) or broken entry of the user's hides the system's.
    std::unordered_set<std::string> taken;
    for (const fs::path& folder : application_folders()) {
      watch(folder);
      // An entry's id is its path below the folder, each '/' a '-' ("kde4/konsole.desktop" is
      // "kde4-konsole"). Two files of one id in one folder: the first path wins, whatever order
      // the folder lists them in.
      std::map<std::string, fs::path> found;
      std::error_code ec;
      fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                          ec);
      for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored)) {
          // A link to a folder may lead back up; the folder it leads to is not read.
          if (it->is_symlink(ignored)) {
            it.disable_recursion_pending();
          } else {
            watch(it->path());
          }
          continue;
        }
        std::string id = it->path().lexically_relative(folder).generic_string();
        if (!id.ends_with(".desktop") || !it->is_regular_file(ignored)) continue;
        id.resize(id.size() - std::string_view(".desktop").size());
        std::replace(id.begin(), id.end(), '/', '-');
        auto [at, added] = found.emplace(std::move(id), it->path());
        if (!added && it->path() < at->second) at->second = it->path();
      }
      for (auto& [id, path] : found) {
        if (!taken.insert(id).second) continue;
        // A file named ".desktop" has no id to name a window by.
        if (id.empty()) continue;
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
        if (!info) continue;
        Entry entry{.name = shown_name(info),
                    .shown = g_app_info_should_show(G_APP_INFO(info)) != 0};
        if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(info)) {
          entry.startup_wm_class = wm_class;
        }
        bool hidden = g_desktop_app_info_get_is_hidden(info);
        g_object_unref(info);
        if (hidden || entry.name.empty()) continue;
        by_id.emplace(id, std::move(entry));
      }
    }
    g_main_context_pop_thread_default(context);
    // Several entries may name one class (a browser and its web apps). As the desktop's window
    // tracker does, an entry whose id is the class wins, then one that is shown; the id order
    // keeps the choice stable.
    auto rank = [&](const std::string& id, const std::string& key) {
      return std::make_tuple(lower_ascii(id) != key, !by_id.at(id).shown, id);
    };
    for (const auto& [id, entry] : by_id) {
      if (entry.startup_wm_class.empty()) continue;
      std::string key = lower_ascii(entry.startup_wm_class);
      auto [it, added] = by_wm_class.emplace(key, id);
      if (!added && rank(id, key) < rank(it->second, key)) it->second = id;
    }
  }

  // The id of the entry that shows the window, if one does.
  std::optional<std::string> match(const WindowFacts& facts, const std::string& sandbox_id) const {
    if (!facts.app_id.empty() && by_id.contains(facts.app_id)) return facts.app_id;
    // On Wayland the app id stands where X11 has WM_CLASS.
    std::vector<const std::string*> names = {&facts.wm_class, &facts.wm_instance};
    if (facts.wm_class.empty() && facts.wm_instance.empty()) names = {&facts.app_id};
    // A sandboxed launcher runs other programs (games) in its sandbox: its application names only
    // the windows whose class is its own, or that have none.
    if (auto it = by_id.find(sandbox_id); it != by_id.end()) {
      auto own = [&](const std::string* name) {
        return lower_ascii(*name) == lower_ascii(sandbox_id) ||
               (!it->second.startup_wm_class.empty() &&
                lower_ascii(*name) == lower_ascii(it->second.startup_wm_class));
      };
      bool classless = std::all_of(names.begin(), names.end(), [](auto n) { return n->empty(); });
      if (classless || std::any_of(names.begin(), names.end(), own)) return sandbox_id;
    }
    // KWin reports the classes of XWayland windows lower-cased, so StartupWMClass is compared
    // without regard to case.
    for (const std::string* name : names) {
      if (name->empty()) continue;
      if (auto it = by_wm_class.find(lower_ascii(*name)); it != by_wm_class.end()) {
        return it->second;
      }
    }
    // A class may be the entry's id: as written (org.example.App), then lower-cased.
    for (const std::string* name : names) {
      for (const std::string& id : {*name, lower_ascii(*name)}) {
        if (!id.empty() && by_id.contains(id)) return id;
      }
    }
    return std::nullopt;
  }
};

AppCatalog::AppCatalog() : state_(std::make_unique<State>()) {}

AppCatalog::~AppCatalog() = default;

AppCatalog& AppCatalog::session() {
  // Never destroyed: the monitor may still ask while the process exits.
  static AppCatalog* catalog = new AppCatalog();
  return *catalog;
}

FrontWindow AppCatalog::identify(const WindowFacts& facts) {
  std::string sandbox_id = facts.sandbox_id ? *facts.sandbox_id
                           : facts.pid      ? sandbox_app_id(*facts.pid)
                                            : "";
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.refresh();
  if (auto id = s.match(facts, sandbox_id)) {
    return {.app_id = *id, .owner_name = s.by_id.at(*id).name, .has_title = facts.has_title};
  }
  std::string fallback = !facts.wm_class.empty() ? facts.wm_class
                         : !facts.app_id.empty() ? facts.app_id
                         : facts.pid             ? executable_name(*facts.pid)
                                                 : "";
  return {.app_id = fallback, .owner_name = fallback, .has_title = facts.has_title};
}

}  // namespace kestrova::os
