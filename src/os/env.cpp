#include "os/env.h"

#include <atomic>

#include "os/linux/linux_env.h"

namespace kestrova::os {
namespace {

std::atomic<Env*> installed{nullptr};

}  // namespace

Status Env::replace_file(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  Status written = write_file(tmp, data, /*sync=*/true);
  if (written) written = rename(tmp, p);
  if (!written) (void)remove(tmp);
  return written;
}

Env& env() {
  if (Env* e = installed.load(std::memory_order_acquire)) return *e;
  // Never destroyed: tasks may still write files while the process exits.
  static Env* real = new LinuxEnv;
  return *real;
}

void set_env(Env* e) { installed.store(e, std::memory_order_release); }

}  // namespace kestrova::os
