#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace kestrova::shell::gtk {

// One running instance per user. The first process holds a lock file and listens on a Unix
// socket beside it (both 0600); a later process hands its arguments and working directory over
// that socket and is told to end. Both sides check that the peer runs as the same user.
//
// The socket's directory depends on the environment the program starts in, so the first process
// also holds a lock in the directory of the program's own data: two processes started with
// different environments would otherwise both run and each rewrite the same files from its own
// memory.
class SingleInstance {
 public:
  // `data_dir_in_use`: another instance holds the data directory but listens where this start
  // cannot reach it.
  enum class Role { first, handed_over, data_dir_in_use };
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // `dir` holds "<name>.lock" and "<name>.sock", `data_dir` (an existing directory) the lock
  // "instance.lock". A data directory that cannot be locked is logged and does not stop the
  // start. As the first instance, `on_launch` then runs on a listener thread for each later
  // launch, for the life of the process. Both locks are held until the process ends or replaces
  // its program.
  static Result<Role> start(const std::filesystem::path& dir, const std::string& name,
                            const std::filesystem::path& data_dir,
                            const std::vector<std::string>& args, const std::string& cwd,
                            Handler on_launch);

  // $XDG_RUNTIME_DIR, or a private folder in the user's cache directory when there is none.
  static Result<std::filesystem::path> default_dir();
};

}  // namespace kestrova::shell::gtk
