#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "commands/commands.h"
#include "config/config.h"
#include "context/context.h"
#include "core/log.h"
#include "lib/setup.h"
#include "lib/update_check.h"
#include "os/env.h"
#include "shell/gtk/shell.h"
#include "updater/version_probe.h"

namespace kestrova::lib {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

void* build_context(void* out) {
  auto built = context::build();
  if (!built) {
    std::fprintf(stderr, "Building the application context failed: %s\n", built.error().c_str());
    exit_process(101);
  }
  static_cast<std::optional<context::AppContext>*>(out)->emplace(std::move(*built));
  return nullptr;
}

// The context is built on a thread of its own with a generous stack, as the shell expects.
context::AppContext context_on_own_thread() {
  std::optional<context::AppContext> ctx;
  pthread_attr_t attr;
  pthread_t thread;
  int err = pthread_attr_init(&attr);
  if (err == 0) err = pthread_attr_setstacksize(&attr, kContextStack);
  if (err == 0) err = pthread_create(&thread, &attr, build_context, &ctx);
  if (err != 0) {
    std::fprintf(stderr,
                 "Failed to start the thread with an 8 MiB stack that builds the "
                 "application context: %s\n",
                 std::strerror(err));
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(*ctx);
}

}  // namespace

void run(int argc, char** argv) {
  // Before anything else: the updater asks a package whether it starts here at all.
  updater::answer_version_probe(context::kPackageVersion);
  log::init_from_env();
  // Read before the toolkit takes its own options out of argv.
  std::vector<std::string> args(argv, argv + argc);

  // One agent per configuration directory: its lock lives there, so the directory must exist
  // before the settings are first saved. A failure shows as the lock that cannot be taken.
  std::filesystem::path config_dir = config::AgentConfig::config_dir();
  (void)os::env().create_directories(config_dir);

  // The GTK shell has no default application menu, so there is none to switch off.
  shell::gtk::Builder shell;
  shell
      .single_instance([](shell::App& app, std::vector<std::string> a,
                          std::string cwd) { on_second_instance(app, a, cwd); },
                       config_dir)
      .notifications()
      .autostart({std::string(kMinimizedArg)});
  // Fourth, self-update: the update check configures it from the context's updater settings.
  add_self_update_facility();
  shell.setup([args](shell::App& app) { return setup_agent(app, args); });
  shell.commands(commands::dispatch_command);

  Error failed = shell.run(context_on_own_thread(), argc, argv);
  std::fprintf(stderr, "Error while running Kestrova Agent: %s\n", failed.text.c_str());
  exit_process(1);
}

}  // namespace kestrova::lib
