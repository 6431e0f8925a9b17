#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "context/context.h"
#include "shell/app.h"

namespace kestrova::shell::gtk {

// Runs on a listener thread with the later launch's arguments and working directory.
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
// Runs once on the main thread when the event loop is ready and the windows exist; an error ends
// the process with the shell's report of a failed setup.
using SetupStep = std::function<Status(App& app)>;

// The GTK + WebKitGTK desktop shell. Facilities start in the order they were added.
class Builder {
 public:
  // One instance per user and per `data_dir`, the directory of the program's own data (created
  // by the caller).
  Builder& single_instance(SecondInstanceHandler on_second_instance,
                           std::filesystem::path data_dir);
  Builder& notifications();
  Builder& autostart(std::vector<std::string> launch_args);
  Builder& setup(SetupStep step);
  Builder& commands(CommandHandler handler);

  // Takes over the main thread. A later launch of an already running instance hands over and
  // ends with status 0 before anything else starts; so does, without handing over, a launch that
  // finds the data directory held by an instance it cannot reach. Returns only the error that
  // kept the event loop from starting; once it runs, the process ends inside it.
  Error run(context::AppContext context, int argc, char** argv);

 private:
  enum class Facility { single_instance, notifications, autostart };
  std::vector<Facility> facilities_;
  SecondInstanceHandler on_second_instance_;
  std::filesystem::path data_dir_;
  std::vector<std::string> autostart_args_;
  SetupStep setup_;
  CommandHandler commands_;
};

}  // namespace kestrova::shell::gtk
