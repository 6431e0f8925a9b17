#include "os/linux/app_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/result.h"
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

// The whole of the regular file open at `fd`, of at most `cap` bytes, or why it is not read.
// Whatever else it is (a FIFO, a device, a folder) is not read at all. A file that grows past
// `cap` as it is read (files below /proc tell no size ahead) is given up: a changing entry's
// writer sends word of its change, and with it another read.
Result<std::string> read_regular_file(int fd, std::size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return error("not a regular file");
  if (static_cast<std::size_t>(st.st_size) > cap) {
    return error(fmt::format("{} bytes, more than the {} it may have", st.st_size, cap));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error(std::strerror(errno));
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > cap) {
      return error(fmt::format("grows past {} bytes as it is read", cap));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> value_or_absent(Result<std::string> read) {
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A file below /proc/PID: the process decides what its root holds, so a FIFO there would keep an
// ordinary open waiting for a writer forever, and a link could lead to an endless device. Only a
// regular file that is no link is read, and only when it is short. Where the root itself lies is
// the process's choice too, which the mount table tells: see
// read_root_file.
std::optional<std::string> read_process_file(const std::string& path, std::size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return value_or_absent(read_regular_file(fd.get(), cap));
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
  return value_or_absent(read_regular_file(readable.get(), kMaxProcBytes));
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
  // Lower-cased: classes are compared without regard to case.
  std::string startup_wm_class{};
  bool shown = true;
};

// Entries are read with GKeyFile alone, by the rules GLib's GDesktopAppInfo applies: making one of
// those first indexes every applications folder, following every link with no end to a loop, so
// that two links back up would hold the catalog for good.
constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

std::string key_string(GKeyFile* keys, const char* key, bool localised) {
  gchar* value = localised ? g_key_file_get_locale_string(keys, kGroup, key, nullptr, nullptr)
                           : g_key_file_get_string(keys, kGroup, key, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

// The name the desktop shows for an entry, in the session's language. An empty translation does
// not hide the untranslated name.
std::string shown_name(GKeyFile* keys) {
  std::string name = key_string(keys, G_KEY_FILE_DESKTOP_KEY_NAME, true);
  return name.empty() ? key_string(keys, G_KEY_FILE_DESKTOP_KEY_NAME, false) : name;
}

// Whether the program an entry starts is installed: its TryExec, and the first word of its Exec.
// GLib takes an entry without it for none.
bool program_installed(GKeyFile* keys) {
  auto found = [](const std::string& program) {
    gchar* path = g_find_program_in_path(program.c_str());
    g_free(path);
    return path != nullptr;
  };
  if (std::string try_exec = key_string(keys, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, false);
      !try_exec.empty() && !found(try_exec)) {
    return false;
  }
  std::string exec = key_string(keys, G_KEY_FILE_DESKTOP_KEY_EXEC, false);
  if (exec.empty()) return true;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return false;
  bool installed = found(argv[0]);
  g_strfreev(argv);
  return installed;
}

// Whether the desktop lists the entry among its applications: not NoDisplay, and OnlyShowIn and
// NotShowIn against the session's desktops (XDG_CURRENT_DESKTOP, read once as GLib reads it).
bool listed_here(GKeyFile* keys) {
  static gchar** const desktops =
      g_strsplit(g_getenv("XDG_CURRENT_DESKTOP") ? g_getenv("XDG_CURRENT_DESKTOP") : "",
                 G_SEARCHPATH_SEPARATOR_S, 0);
  if (g_key_file_get_boolean(keys, kGroup, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, nullptr))
    return false;
  gchar** only = g_key_file_get_string_list(keys, kGroup, G_KEY_FILE_DESKTOP_KEY_ONLY_SHOW_IN,
                                            nullptr, nullptr);
  gchar** never = g_key_file_get_string_list(keys, kGroup, G_KEY_FILE_DESKTOP_KEY_NOT_SHOW_IN,
                                             nullptr, nullptr);
  auto names = [](gchar** list, const char* desktop) {
    return list && g_strv_contains(list, desktop);
  };
  std::optional<bool> listed;
  for (gchar** desktop = desktops; *desktop && !listed; ++desktop) {
    if (names(only, *desktop))
      listed = true;
    else if (names(never, *desktop))
      listed = false;
  }
  bool out = listed.value_or(only == nullptr);
  g_strfreev(only);
  g_strfreev(never);
  return out;
}

// Real entries are a few kilobytes; a file that anyone may make sparse and huge is not read.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

// The text of the entry `name` in the folder `dir`, or why it is not read. Opened once and read
// from that descriptor: the name may lead elsewhere by the time it is opened, and a pipe put in
// its place would keep an ordinary open waiting for a writer, or a read for an end, forever.
Result<std::string> read_entry_file(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return error(std::strerror(errno));
  return read_regular_file(fd.get(), kMaxEntryBytes);
}

// The entry that `text` describes, or absent when it names no window: not a key file, not an
// application, its program not installed, hidden, or without a name.
std::optional<Entry> parse_entry(const std::string& text) {
  GKeyFile* keys = g_key_file_new();
  std::optional<Entry> entry;
  gchar* group = nullptr;
  if (g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr) &&
      (group = g_key_file_get_start_group(keys)) && std::string_view(group) == kGroup &&
      key_string(keys, G_KEY_FILE_DESKTOP_KEY_TYPE, false) == G_KEY_FILE_DESKTOP_TYPE_APPLICATION &&
      program_installed(keys) &&
      !g_key_file_get_boolean(keys, kGroup, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) {
    entry = Entry{.name = shown_name(keys),
                  .startup_wm_class =
                      lower_ascii(key_string(keys, G_KEY_FILE_DESKTOP_KEY_STARTUP_WM_CLASS, false)),
                  .shown = listed_here(keys)};
    if (entry->name.empty()) entry.reset();
  }
  g_free(group);
  g_key_file_unref(keys);
  return entry;
}

// A folder as the kernel knows it, whatever path leads there.
struct Identity {
  dev_t device;
  ino_t inode;
  auto operator<=>(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// News of files in a folder that are neither entries nor folders, before the folder is read again.
constexpr int kMaxPassedOverNews = 100;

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
  // A folder of entries: an applications folder (its rank in application_folders()) and the
  // path below it, as the walk reached it.
  using FolderKey = std::pair<std::size_t, fs::path>;

  // A file that takes an id in its applications folder: the entry it holds, or none when it
  // names no window (a deleted, broken or oversized entry of the user's still hides the
  // system's of its id).
  struct Found {
    fs::path path;
    std::optional<Entry> entry;
  };

  struct Folder {
    State* state;
    FolderKey key;
    // Links on the way from the applications folder: a folder that can be reached both directly
    // and through a link is read at its own path.
    int links;
    std::optional<Identity> identity{};
    GFileMonitor* monitor = nullptr;
    // News of other files since it was last watched.
    int passed_over = 0;
    // The files directly in this folder that take an id, by id.
    std::map<std::string, Found> entries{};
    // Every name that was a folder at the last read, and those of them read as subfolders (the
    // others lead to a folder read at another path).
    std::set<std::string> folder_names{};
    std::set<std::string> subfolders{};
  };

  // A subfolder to read, in the order of the links that lead to it, then of its key.
  using Pending = std::pair<int, FolderKey>;

  std::mutex mu;
  // The folders' monitors tell of changes through this context, which identify() runs.
  GMainContext* context = g_main_context_new();
  // The applications folders, in the order of application_folders().
  std::vector<fs::path> applications;
  // Every applications folder and every subfolder below one, each watched. GLib's own index
  // watches only the applications folders and never looks into a subfolder again (installers of
  // Windows programs put their entries three folders deep), so the catalog watches and reads them
  // all itself, and after a change reads again only the folder that changed.
  std::map<FolderKey, Folder> folders;
  std::set<FolderKey> changed;
  std::set<Pending> pending;
  // Per applications folder, the folder read for each identity: each is read once, so that links
  // that lead back up end.
  std::vector<std::map<Identity, FolderKey>> read_at;
  // The folders that hold a link to a folder read at another path: when that path goes, the link
  // is followed instead.
  std::multimap<std::pair<std::size_t, Identity>, FolderKey> linked_from;
  // Entries by desktop id without ".desktop", and the id each StartupWMClass names, lower-cased;
  // made again from `folders` after each change to them, and pointing into them.
  std::unordered_map<std::string_view, const Entry*> by_id;
  std::unordered_map<std::string_view, std::string_view> by_wm_class;

  ~State() {
    for (auto& [key, folder] : folders) unwatch(folder);
    g_main_context_unref(context);
  }

  fs::path path_of(const FolderKey& key) const { return applications[key.first] / key.second; }

  void watch(Folder& folder) {
    GFile* file = g_file_new_for_path(path_of(folder.key).c_str());
    folder.monitor = g_file_monitor_directory(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
    folder.passed_over = 0;
    g_object_unref(file);
    if (folder.monitor) g_signal_connect(folder.monitor, "changed", G_CALLBACK(on_change), &folder);
  }

  static void on_change(GFileMonitor* monitor, GFile* file, GFile* other, GFileMonitorEvent,
                        gpointer data) noexcept {
    // The folder is read again whole: until then, more news of it tell nothing.
    if (g_file_monitor_is_cancelled(monitor)) return;
    auto& folder = *static_cast<Folder*>(data);
    try {
      // A program that keeps changing other files there is answered by one read now and then:
      // the news it makes are worth no more than that.
      if (!folder.state->concerns(folder, file, other) &&
          ++folder.passed_over < kMaxPassedOverNews) {
        return;
      }
      folder.state->changed.insert(folder.key);
    } catch (const std::exception& e) {
      log::warn(kDesktopLogTarget, "A change in the applications folders is lost: {}", e.what());
      return;
    }
    // Silent until the read, which watches the folder anew before it reads it: a program that
    // changes files there in a loop queues no more news than come between two looks.
    g_file_monitor_cancel(monitor);
  }

  static void unwatch(Folder& folder) {
    if (!folder.monitor) return;
    g_signal_handlers_disconnect_by_data(folder.monitor, &folder);
    g_file_monitor_cancel(folder.monitor);
    g_object_unref(folder.monitor);
    folder.monitor = nullptr;
  }

  // Whether a change in the folder may change what it holds: a change to the folder itself, to an
  // entry or to a folder in it. Other files there (mimeapps.list, a cache, an installer's
  // temporary file) do not count.
  bool concerns(const Folder& folder, GFile* file, GFile* other) const {
    const fs::path path = path_of(folder.key);
    for (GFile* child : {file, other}) {
      if (!child) continue;
      gchar* child_path = g_file_get_path(child);
      fs::path changed_path = child_path ? child_path : "";
      g_free(child_path);
      std::string name = changed_path.filename().string();
      struct stat st {};
      if (changed_path == path || name.ends_with(".desktop") ||
          folder.folder_names.contains(name) ||
          (::stat(changed_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        return true;
      }
    }
    return false;
  }

  // Reads again the folder's own entries and the names of its subfolders; subfolders that went
  // are forgotten, new ones are queued to be read.
  void read(Folder& folder) {
    if (folder.monitor && g_file_monitor_is_cancelled(folder.monitor)) {
      unwatch(folder);
      watch(folder);
    }
    const fs::path path = path_of(folder.key);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    std::optional<Identity> identity;
    if (fd >= 0 && ::fstat(fd, &st) == 0) identity = identity_of(st);
    if (identity != folder.identity) {
      // Another folder now stands at this path, or none: nothing read of the old one holds.
      forget_content(folder);
      if (identity) {
        auto [at, added] = read_at[folder.key.first].emplace(*identity, folder.key);
        // Read at another path meanwhile: this one is read when that one goes.
        if (!added) {
          linked_from.emplace(std::pair{folder.key.first, *identity}, folder.key);
          identity.reset();
        }
      }
      folder.identity = identity;
    }
    DIR* dir = folder.identity ? ::fdopendir(fd) : nullptr;
    if (!dir) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // An entry's id is its path below the applications folder, each '/' a '-'
    // ("kde4/konsole.desktop" is "kde4-konsole").
    std::string prefix = folder.key.second.empty() ? "" : folder.key.second.generic_string() + "/";
    std::replace(prefix.begin(), prefix.end(), '/', '-');
    std::map<std::string, Found> entries;
    std::map<std::string, std::pair<Identity, bool>> folder_names;  // identity, through a link
    while (true) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (!d) {
        if (errno != 0) {
          log::debug(kDesktopLogTarget, "The folder {} was read only in part: {}",
                     log::quoted(path.string()), std::strerror(errno));
        }
        break;
      }
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      bool entry_name = name.ends_with(".desktop");
      if (d->d_type == DT_REG && !entry_name) continue;
      // Links are followed, to folders as to entries.
      struct stat target {};
      if (::fstatat(::dirfd(dir), d->d_name, &target, 0) != 0) continue;
      if (S_ISDIR(target.st_mode)) {
        bool link = d->d_type == DT_LNK;
        struct stat own {};
        if (d->d_type == DT_UNKNOWN &&
            ::fstatat(::dirfd(dir), d->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
          link = S_ISLNK(own.st_mode);
        }
        folder_names.emplace(name, std::pair{identity_of(target), link});
        continue;
      }
      if (!entry_name) continue;
      std::string id = prefix;
      id += name.substr(0, name.size() - std::string_view(".desktop").size());
      // Only a name that is a file takes an id; a pipe or a device there is passed over.
      if (!S_ISREG(target.st_mode)) {
        log::debug(kDesktopLogTarget, "The desktop entry {} is passed over: not a regular file",
                   log::quoted((path / name).string()));
        continue;
      }
      Found found{.path = folder.key.second / name, .entry = std::nullopt};
      if (auto text = read_entry_file(::dirfd(dir), d->d_name)) {
        found.entry = parse_entry(*text);
      } else {
        log::debug(kDesktopLogTarget, "The desktop entry {} is passed over: {}",
                   log::quoted((path / name).string()), text.error());
      }
      entries.insert_or_assign(std::move(id), std::move(found));
    }
    ::closedir(dir);
    folder.entries = std::move(entries);
    for (auto it = folder.subfolders.begin(); it != folder.subfolders.end();) {
      auto now = folder_names.find(*it);
      FolderKey child{folder.key.first, folder.key.second / *it};
      if (now == folder_names.end()) {
        forget(child);
        it = folder.subfolders.erase(it);
        continue;
      }
      // The same name, another folder: it reads itself again.
      if (folders.at(child).identity != now->second.first) changed.insert(child);
      ++it;
    }
    folder.folder_names.clear();
    for (const auto& [name, what] : folder_names) {
      folder.folder_names.insert(name);
      if (folder.subfolders.contains(name)) continue;
      const auto& [identity, link] = what;
      pending.emplace(folder.links + (link ? 1 : 0),
                      FolderKey{folder.key.first, folder.key.second / name});
    }
  }

  // Starts to watch and read a subfolder found in its parent's read, unless its folder is read at
  // another path already.
  void read_new(const Pending& subfolder) {
    const auto& [links, key] = subfolder;
    FolderKey parent{key.first, key.second.parent_path()};
    auto at = folders.find(parent);
    if (at == folders.end() || folders.contains(key)) return;
    struct stat st {};
    if (::stat(path_of(key).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (read_at[key.first].contains(identity_of(st))) {
      linked_from.emplace(std::pair{key.first, identity_of(st)}, parent);
      return;
    }
    at->second.subfolders.insert(key.second.filename().string());
    Folder& folder =
        folders.emplace(key, Folder{.state = this, .key = key, .links = links}).first->second;
    // Watched before it is read, so that no change in between is missed.
    watch(folder);
    read(folder);
  }

  // Forgets what was read of a folder's subfolders and entries.
  void forget_content(Folder& folder) {
    for (const std::string& name : folder.subfolders) {
      forget({folder.key.first, folder.key.second / name});
    }
    folder.subfolders.clear();
    folder.folder_names.clear();
    folder.entries.clear();
    if (!folder.identity) return;
    auto& read_here = read_at[folder.key.first];
    if (auto it = read_here.find(*folder.identity);
        it != read_here.end() && it->second == folder.key) {
      read_here.erase(it);
      // A link elsewhere to this folder now leads to it at its only path.
      auto links = linked_from.equal_range({folder.key.first, *folder.identity});
      for (auto link = links.first; link != links.second; ++link) changed.insert(link->second);
      linked_from.erase(links.first, links.second);
    }
    folder.identity.reset();
  }

  // Forgets a subfolder that went, and everything below it.
  void forget(const FolderKey& key) {
    auto it = folders.find(key);
    if (it == folders.end()) return;
    forget_content(it->second);
    unwatch(it->second);
    changed.erase(key);
    folders.erase(it);
  }

  // Takes in the changes since the last look: reads the folders that changed (all of them at the
  // first look). GLib's file monitors run on its worker thread, so nothing here depends on a main
  // loop.
  void refresh() {
    // One round hands over every change the monitors have queued. Waiting until none is left
    // would never end while a program renames files there in a loop; what comes later is taken
    // in at the next look.
    g_main_context_iteration(context, FALSE);
    if (!applications.empty() && changed.empty()) return;
    // They point into the folders about to change.
    by_id.clear();
    by_wm_class.clear();
    // The monitors made here tell this context.
    g_main_context_push_thread_default(context);
    if (applications.empty()) {
      applications = application_folders();
      read_at.resize(applications.size());
      for (std::size_t rank = 0; rank < applications.size(); ++rank) {
        FolderKey key{rank, fs::path()};
        // Watched also when it does not exist yet.
        watch(folders.emplace(key, Folder{.state = this, .key = key, .links = 0}).first->second);
        changed.insert(key);
      }
    }
    // Changes that come while the folders are read are taken in at the next look. A folder is
    // read before its subfolders, and these in the order of the links that lead to them.
    while (!changed.empty() || !pending.empty()) {
      if (!changed.empty()) {
        FolderKey key = *changed.begin();
        changed.erase(changed.begin());
        if (auto it = folders.find(key); it != folders.end()) read(it->second);
      } else {
        Pending next = *pending.begin();
        pending.erase(pending.begin());
        read_new(next);
      }
    }
    g_main_context_pop_thread_default(context);
    index();
  }

  // Puts together the entries of every folder.
  void index() {
    // An id belongs to the first applications folder that has a file of that name, whatever the
    // file holds: a deleted (Hidden) or broken entry of the user's hides the system's. Two files
    // of one id in one applications folder: the first path wins, whatever order the folders list
    // them in.
    std::unordered_set<std::string_view> taken;
    auto folder = folders.begin();
    for (std::size_t rank = 0; rank < applications.size(); ++rank) {
      std::unordered_map<std::string_view, const Found*> found;
      for (; folder != folders.end() && folder->first.first == rank; ++folder) {
        for (const auto& [id, file] : folder->second.entries) {
          auto [at, added] = found.emplace(id, &file);
          if (!added && file.path < at->second->path) at->second = &file;
        }
      }
      for (const auto& [id, file] : found) {
        if (!taken.insert(id).second) continue;
        // A file named ".desktop" has no id to name a window by.
        if (id.empty() || !file->entry) continue;
        by_id.emplace(id, &*file->entry);
      }
    }
    // Several entries may name one class (a browser and its web apps). As the desktop's window
    // tracker does, an entry whose id is the class wins, then one that is shown; the id order
    // keeps the choice stable.
    auto rank = [&](std::string_view id, std::string_view key) {
      return std::make_tuple(lower_ascii(id) != key, !by_id.at(id)->shown, id);
    };
    for (const auto& [id, entry] : by_id) {
      const std::string& key = entry->startup_wm_class;
      if (key.empty()) continue;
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
               (!it->second->startup_wm_class.empty() &&
                lower_ascii(*name) == it->second->startup_wm_class);
      };
      bool classless = std::all_of(names.begin(), names.end(), [](auto n) { return n->empty(); });
      if (classless || std::any_of(names.begin(), names.end(), own)) return sandbox_id;
    }
    // KWin reports the classes of XWayland windows lower-cased, so StartupWMClass is compared
    // without regard to case.
    for (const std::string* name : names) {
      if (name->empty()) continue;
      if (auto it = by_wm_class.find(lower_ascii(*name)); it != by_wm_class.end()) {
        return std::string(it->second);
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
    return {.app_id = *id, .owner_name = s.by_id.at(*id)->name, .has_title = facts.has_title};
  }
  std::string fallback = !facts.wm_class.empty() ? facts.wm_class
                         : !facts.app_id.empty() ? facts.app_id
                         : facts.pid             ? executable_name(*facts.pid)
                                                 : "";
  return {.app_id = fallback, .owner_name = fallback, .has_title = facts.has_title};
}

}  // namespace kestrova::os
