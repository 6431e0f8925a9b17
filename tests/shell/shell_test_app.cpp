// A test build of the desktop shell: the real GTK backend with the bridge test page and a small
// command handler in place of the agent's, so that tests can drive the page bridge end to end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "context/context.h"
#include "core/log.h"
#include "shell/gtk/shell.h"

namespace kestrova {
namespace {

namespace embedded = context::embedded;

std::vector<std::string> g_args;
constexpr const char* kRestarted = "KESTROVA_TEST_RESTARTED";

// Prints one line per report, flushed at once, for the test to read.
void print_report(const json::Value& args) {
  std::printf("BRIDGE %s\n", json::compact(args).c_str());
  std::fflush(stdout);
}

void handle(shell::App& app, const std::string& command, const json::Value& args,
            shell::Responder respond) {
  if (command == "echo") return respond(args);
  if (command == "fail") return respond(error("deliberate failure"));
  if (command == "throw") throw std::runtime_error("deliberate exception");
  if (command == "report") {
    print_report(args);
    return respond(json::Value());
  }
  if (command == "emit") {
    // Events may come from any thread; this one comes from a worker.
    return app.runtime().post([&app, args, respond] {
      app.emit(args.value("event", ""), args.value("payload", json::Value()));
      respond(json::Value());
    });
  }
  if (command == "args") return respond(json::Value(g_args));
  if (command == "restart_once") {
    // Only for the restart test, and once: the restarted program runs this page again.
    bool wanted = std::find(g_args.begin(), g_args.end(), "--restart-test") != g_args.end();
    if (!wanted || std::getenv(kRestarted)) return respond(json::Value(false));
    setenv(kRestarted, "1", 1);
    return app.runtime().post([&app] {
      if (auto restarted = app.restart(); !restarted)
        std::fprintf(stderr, "restart failed: %s\n", restarted.error().c_str());
    });
  }
  if (command == "set_tray_menu") {
    // From a worker, as the agent's tasks rebuild the menu: the answer comes once it is in place.
    return app.runtime().post([&app, args, respond] {
      std::vector<shell::MenuItem> items;
      for (const auto& i : args.value("items", json::Value::array()))
        items.push_back({i.value("id", ""), i.value("text", ""), i.value("enabled", true)});
      auto set = app.tray(shell::kMainTray)->set_menu(std::move(items));
      respond(set.ok() ? shell::CommandResult(json::Value())
                       : shell::CommandResult(error(set.error())));
    });
  }
  respond(error("command " + command + " not found"));
}

}  // namespace
}  // namespace kestrova

namespace kestrova::context::embedded {
extern const AssetSet kTestPage;
}

int main(int argc, char** argv) {
  using namespace kestrova;
  log::init_from_env();
  g_args.assign(argv, argv + argc);
  auto ctx = context::build(context::embedded::kTestPage);
  if (!ctx) {
    std::fprintf(stderr, "context: %s\n", ctx.error().c_str());
    return 101;
  }
  shell::gtk::Builder shell;
  shell.notifications()
      .setup([](shell::App& app) {
        app.set_accessory_policy();
        if (std::find(g_args.begin(), g_args.end(), "--fail-setup") != g_args.end())
          return Status(error("the tray broke"));
        auto window = app.window(shell::kMainWindow);
        if (!window) return Status(error("no window main"));
        app.tray(shell::kMainTray)->on_menu_event([](const std::string& id) {
          print_report({{"name", "menu"}, {"ok", true}, {"value", id}});
        });
        window->on_event([&app](shell::WindowEvent& e) {
          if (e.kind != shell::WindowEvent::Kind::close_requested) return;
          e.prevent_close = true;
          (void)app.window(shell::kMainWindow)->hide();
        });
        return window->show();
      })
      .commands(handle);
  Error failed = shell.run(std::move(*ctx), argc, argv);
  std::fprintf(stderr, "shell: %s\n", failed.text.c_str());
  return 1;
}
