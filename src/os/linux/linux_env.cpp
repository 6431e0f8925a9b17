#include "os/linux/linux_env.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "context/deployment.h"
#include "core/spawn.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "os/linux/secret_store.h"

extern char** environ;

namespace kestrova::os {
namespace {

constexpr const char* kTokenLabel = "Kestrova Agent token";

Error errno_error(int e) { return error(std::generic_category().message(e)); }

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_from_passwd() {
  std::vector<char> buf(16384);
  passwd entry;
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

void fill_random(std::array<unsigned char, 16>& bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (got == bytes.size()) return;
  // getrandom does not fail for 16 bytes unless a sandbox refuses the call; a clock-seeded
  // generator still gives the device an identifier that is unique in practice.
  std::seed_seq seed{
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
      static_cast<std::uint64_t>(getpid())};
  std::mt19937_64 generator(seed);
  for (auto& b : bytes) b = static_cast<unsigned char>(generator());
}

}  // namespace

LinuxEnv::LinuxEnv()
    : credentials_(std::make_unique<SecretServiceStore>(deployment::kAppId, kTokenLabel)) {}

LinuxEnv::~LinuxEnv() = default;

std::optional<std::filesystem::path> LinuxEnv::user_config_dir() {
  if (auto dir = absolute_from_env("XDG_CONFIG_HOME")) return dir;
  if (auto home = absolute_from_env("HOME")) return *home / ".config";
  if (auto home = home_from_passwd()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::string> LinuxEnv::host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  // One byte short of the buffer, so that a truncated name still ends in NUL.
  if (gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  return text::to_valid_utf8(name.data());
}

CredentialStore& LinuxEnv::credentials() { return *credentials_; }

std::string LinuxEnv::random_uuid_v4() {
  std::array<unsigned char, 16> b;
  fill_random(b);
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

Status LinuxEnv::open_url(const std::string& url) {
  SpawnSetup setup;
  setup.close_inherited();

  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv, environ);
  if (rc != 0) return error("cannot start xdg-open: " + std::generic_category().message(rc));

  // xdg-open may live as long as the browser it hands over to; wait for it aside so that the
  // caller returns at once and no zombie is left behind.
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the browser is on its way all the same; one zombie is the lesser harm.
  }
  return ok();
}

bool LinuxEnv::exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Result<std::string> LinuxEnv::read_file(const std::filesystem::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(errno);
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return errno_error(errno);
    }
  }
}

Status LinuxEnv::write_file(const std::filesystem::path& p, std::string_view data, bool sync) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno_error(errno);
  // The creation mode passes through the umask, and a file left by an older version may be
  // readable by others; the agent's files are for its user alone. A file we cannot chmod but may
  // write is still written.
  (void)::fchmod(fd.get(), 0600);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return errno_error(errno);
    }
  }
  if (sync && ::fsync(fd.get()) != 0) return errno_error(errno);
  if (fd.close() != 0) return errno_error(errno);
  return ok();
}

Status LinuxEnv::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
  return ok();
}

Status LinuxEnv::remove(const std::filesystem::path& p) {
  if (::remove(p.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
  return ok();
}

Status LinuxEnv::create_directories(const std::filesystem::path& p) {
  if (p.empty()) return error("empty path");
  std::filesystem::path prefix;
  for (const auto& part : p) {
    prefix /= part;
    if (part.empty()) continue;  // a trailing separator
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have narrowed the mode; the agent needs the directory whole, others not.
      (void)::chmod(prefix.c_str(), 0700);
      continue;
    }
    int e = errno;
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errno_error(e == EEXIST ? ENOTDIR : e);
  }
  return ok();
}

}  // namespace kestrova::os
