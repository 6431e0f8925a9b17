#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "os/linux/gnome_desktop.h"
#include "os/linux/script_test_support.h"

namespace kestrova::os::embedded {
std::string_view gnome_reporter_js();
}  // namespace kestrova::os::embedded

namespace kestrova::os {
namespace {

// The shell loads an extension only in the form its version knows and only when the metadata
// names its version; the agent writes the form for the shell it finds.
TEST(GnomeExtensionTest, TheFormAndTheVersionsFollowTheShell) {
  struct Case {
    int shell;
    std::vector<std::string> versions;
    bool module;
  } cases[] = {
      {43, {"43", "44"}, false},
      {44, {"43", "44"}, false},
      {42, {"43", "44", "42"}, false},
      {45, {"45", "46", "47", "48", "49"}, true},
      {48, {"45", "46", "47", "48", "49"}, true},
      {51, {"45", "46", "47", "48", "49", "51"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    auto files = GnomeDesktop::extension_files(c.shell);
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(files[0].name, "metadata.json");
    auto metadata = nlohmann::json::parse(files[0].content);
    EXPECT_EQ(metadata["uuid"], GnomeDesktop::kExtensionUuid);
    EXPECT_EQ(metadata["shell-version"].get<std::vector<std::string>>(), c.versions);
    ASSERT_EQ(files[1].name, "extension.js");
    const std::string& script = files[1].content;
    EXPECT_EQ(script.find("export default class") != std::string::npos, c.module);
    EXPECT_EQ(script.find("function init()") != std::string::npos, !c.module);
    EXPECT_NE(script.find("function startReporter()"), std::string::npos) << "the shared part";
    EXPECT_EQ(script.find("@REPORTER@"), std::string::npos);
  }
}

// The module form runs only in GNOME Shell 45 and later, which cannot run here: at least its
// syntax is checked (by node, when it is at hand).
TEST(GnomeExtensionTest, BothFormsAreValidJavaScript) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  auto dir =
      std::filesystem::temp_directory_path() / ("kestrova-extension-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto [shell, name] : {std::pair{43, "legacy.js"}, std::pair{46, "module.mjs"}}) {
    auto path = dir / name;
    std::ofstream(path) << GnomeDesktop::extension_files(shell)[1].content;
    EXPECT_EQ(std::system(("node --check " + path.string()).c_str()), 0) << name;
  }
  std::filesystem::remove_all(dir);
}

// The reporter runs in node against stand-ins of the shell and the bus: it serves nothing, it
// tells only the unique name that holds the agent's name (a new holder at once), each change once,
// never a title, and nothing once stopped. It tells the facts the agent names a window by, never
// the shell's own choice of application (no window tracker stands in): a Wayland window's class
// is its app id, an X11 window has its GTK application id, class and instance, and a program in a
// sandbox tells the sandbox's id beside its own class.
TEST(GnomeExtensionTest, ReportsChangesToTheAgentAloneAndNeverATitle) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  const std::string harness = R"(
const fs = require('fs');
const vm = require('vm');
const out = [];
let watcher = null;
let focusChanged = null;
const windowSignals = new Map();
const window = (w) => ({
  get_wm_class: () => w.cls, get_wm_class_instance: () => w.instance, get_title: () => w.title,
  get_gtk_application_id: () => w.gtk, get_sandboxed_app_id: () => w.sandbox,
  get_pid: () => 42, get_client_type: () => (w.wayland ? 0 : 1),
  connect(signal, f) { windowSignals.set(signal, f); return 1; }, disconnect() {},
});
const display = {
  focus_window: window({cls: 'org.kestrova.Editor', instance: 'org.kestrova.Editor',
                        title: 'Secret title', gtk: 'org.kestrova.EditorGtk', sandbox: null,
                        wayland: true}),
  connect(signal, f) { focusChanged = f; return 1; },
  disconnect() { focusChanged = null; },
};
const Gio = {
  BusType: {SESSION: 2}, BusNameWatcherFlags: {NONE: 0}, DBusCallFlags: {NO_AUTO_START: 1},
  bus_watch_name: (type, name, flags, appeared, vanished) => {
    watcher = {name, appeared, vanished};
    return 7;
  },
  bus_unwatch_name: () => { watcher = null; },
  DBus: {session: {call: (to, path, iface, method, params) =>
    out.push([to, path, iface, method, params.signature, ...params.value].join('|'))}},
};
const GLib = {Variant: class { constructor(signature, value) { this.signature = signature; this.value = value; } }};
const Meta = {WindowClientType: {WAYLAND: 0, X11: 1}};
const context = {Gio, GLib, Meta, global: {display}};
vm.runInNewContext(fs.readFileSync(process.argv[2], 'utf8') + '\nthis.start = startReporter;', context);
const stop = context.start();
out.push('watching ' + watcher.name);
watcher.appeared(null, watcher.name, ':1.5');
const game = {cls: 'steam_app_730', instance: 'steam_app_730', title: '', gtk: null,
              sandbox: 'com.valvesoftware.Steam', wayland: false};
display.focus_window = window(game);
focusChanged();
windowSignals.get('notify::title')();
game.gtk = 'org.example.Game';
windowSignals.get('notify::gtk-application-id')();
watcher.vanished();
watcher.appeared(null, 'app.kestrova.Agent', ':1.9');
display.focus_window = null;
focusChanged();
stop();
out.push('stopped: ' + (watcher === null && focusChanged === null));
console.log(out.join('\n'));
)";
  std::string out = testing::run_in_node(harness, embedded::gnome_reporter_js());
  const std::string report =
      "|/app/kestrova/FrontWindow|app.kestrova.FrontWindowReports|Focused|(ssssbi)|";
  EXPECT_EQ(out,
            "watching app.kestrova.Agent\n"
            ":1.5" +
                report +
                "org.kestrova.Editor||||true|42\n"
                ":1.5" +
                report +
                "|steam_app_730|steam_app_730|com.valvesoftware.Steam|false|42\n"
                ":1.5" +
                report +
                "org.example.Game|steam_app_730|steam_app_730|com.valvesoftware.Steam|false|42\n"
                ":1.9" +
                report +
                "org.example.Game|steam_app_730|steam_app_730|com.valvesoftware.Steam|false|42\n"
                ":1.9" +
                report +
                "||||false|0\n"
                "stopped: true\n");
  EXPECT_EQ(embedded::gnome_reporter_js().find("DBusExportedObject"), std::string_view::npos);
}

}  // namespace
}  // namespace kestrova::os
