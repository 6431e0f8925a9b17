#pragma once

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace kestrova {

// How posix_spawn starts a program of another's making: with none of this process's blocked or
// ignored signals (a program started with SIGPIPE ignored behaves oddly). The caller adds its own
// redirections, then close_inherited(), so that the program gets none of the agent's sockets and
// files.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setflags(&attributes_, flags_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Every descriptor above the standard three is closed in the program, after the redirections
  // added so far.
  void close_inherited() { posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); }
  // The program leads a process group of its own, so that whatever it starts can be ended with it.
  void own_process_group() {
    posix_spawnattr_setpgroup(&attributes_, 0);
    flags_ |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attributes_, flags_);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  short flags_;
};

}  // namespace kestrova
