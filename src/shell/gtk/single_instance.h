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
class SingleInstance {
 public:
  enum class Role { first, handed_over };
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // `dir` holds "<name>.lock" and "<name>.sock". As the first instance, `on_launch` then runs on
  // a listener thread for each later launch, for the life of the process.
  static Result<Role> start(const std::filesystem::path& dir, const std::string& name,
                            const std::vector<std::string>& args, const std::string& cwd,
                            Handler on_launch);

  // $XDG_RUNTIME_DIR, or a private folder in the user's cache directory when there is none.
  static Result<std::filesystem::path> default_dir();
};

}  // namespace kestrova::shell::gtk
