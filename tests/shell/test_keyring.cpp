// The session keyring's handles for the end-to-end tests, run inside tests/with-desktop:
//   lock            locks the default collection
//   unlock          unlocks it with the session's password, as a login does
//   hold-prompter   owns the keyring's password prompter's name until it is ended, so that no
//                   dialog can appear: prints "READY" once it owns the name, then "PROMPT" and the
//                   call ("interface.method") for every call the prompter gets
// A command that fails prints why and ends with status 1.
#include <glib.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "support/keyring.h"

namespace {

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int done(const kestrova::Status& status) {
  if (status.ok()) return 0;
  std::fprintf(stderr, "%s\n", status.error().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc == 2 ? argv[1] : "";
  if (command == "lock") return done(kestrova::testing::lock_default_collection());
  if (command == "unlock") return done(kestrova::testing::unlock_default_collection());
  if (command != "hold-prompter") {
    std::fprintf(stderr, "usage: %s lock | unlock | hold-prompter\n", argv[0]);
    return 2;
  }
  kestrova::testing::PromptWatch watch(
      [](const std::string& call) { print_line("PROMPT " + call); });
  if (!watch.held()) return done(watch.held());
  print_line("READY");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}
