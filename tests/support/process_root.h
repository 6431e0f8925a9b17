#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

// A process with a root of its own: in a user and mount namespace of its own, chrooted into a
// folder. Any program can make one without privileges, and so decide what its /proc/PID/root
// holds, and even where it lies, as a flatpak sandbox or a FUSE server of its own does.
namespace kestrova::testing {

class ProcessWithOwnRoot {
 public:
  enum class Root {
    // The folder itself: the root is no mount point, so the process's mount table leaves it out.
    folder,
    // A tmpfs mounted on the folder, as flatpak builds a sandbox's root.
    memory,
    // A FUSE filesystem of the test's own that answers the kernel's first call and the permission
    // check of entering it, and never anything else: a lookup there waits for good.
    never_answering,
    // A tmpfs root in which the file `never_answering_file` is such a FUSE filesystem.
    memory_with_never_answering_file,
  };

  // Fails (see error()) where the kernel refuses the namespaces, the mount or /dev/fuse.
  ProcessWithOwnRoot(const std::filesystem::path& folder, Root kind,
                     const std::string& never_answering_file = "");
  ~ProcessWithOwnRoot();
  ProcessWithOwnRoot(const ProcessWithOwnRoot&) = delete;
  ProcessWithOwnRoot& operator=(const ProcessWithOwnRoot&) = delete;

  bool started() const { return started_; }
  // Why the process could not be made.
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // The process's root as this process reaches it, to fill it.
  std::filesystem::path root() const;
  // Ends the process and its FUSE server, if it has one: every call that waits on the server
  // then fails at once.
  void end();

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool started_ = false;
  std::string error_;
};

}  // namespace kestrova::testing
