#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "os/linux/script_test_support.h"

namespace kestrova::os {
namespace embedded {
std::string_view kwin_reporter_js();
}  // namespace embedded
namespace {

// KWin 5 runs here for real (os_kwin_desktop); KWin 6 renamed the active window and its signal,
// so the script runs once more in node against a stand-in of each workspace. Every report must
// carry the same types whatever the window's values are, of the title only whether there is one,
// and whether the window is a Wayland one (it has no X window id).
TEST(KwinScriptTest, ReportsActivationsInKwin5And6) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  const std::string harness = R"(
const fs = require('fs');
const vm = require('vm');
const script = fs.readFileSync(process.argv[2], 'utf8').replace('@AGENT@', ':1.7');
const out = [];
for (const kwin6 of [false, true]) {
  const handlers = [];
  const signal = {connect: (f) => handlers.push(f)};
  const first = {desktopFileName: 'org.kde.konsole', resourceClass: 'konsole',
                 resourceName: 'konsole', caption: 'Shell', pid: 42, windowId: 0x1400003};
  const workspace = kwin6 ? {activeWindow: first, windowActivated: signal}
                          : {activeClient: first, clientActivated: signal};
  const callDBus = (...args) => out.push(args.map((a) => typeof a + ':' + a).join('|'));
  vm.runInNewContext(script, {workspace, callDBus});
  handlers.forEach((h) => h({resourceClass: 'Xterm', caption: 'x', pid: undefined, windowId: 7}));
  handlers.forEach((h) => h({desktopFileName: 'com.acme.Paint', resourceClass: 'com.acme.Paint',
                             resourceName: 'python3.11', caption: '', pid: 7}));
  handlers.forEach((h) => h(null));
}
console.log(out.join('\n'));
)";
  std::string out = testing::run_in_node(harness, embedded::kwin_reporter_js());
  const std::string call =
      "string::1.7|string:/app/kestrova/FrontWindow|string:app.kestrova.FrontWindowReports|"
      "string:Activated|";
  std::string expected;
  for (int i = 0; i < 2; ++i) {
    expected += call +
                "string:org.kde.konsole|string:konsole|string:konsole|string:42|boolean:true|"
                "boolean:false\n";
    expected += call + "string:|string:Xterm|string:|string:|boolean:true|boolean:false\n";
    expected += call +
                "string:com.acme.Paint|string:com.acme.Paint|string:python3.11|string:7|"
                "boolean:false|boolean:true\n";
    expected += call + "string:|string:|string:|string:|boolean:false|boolean:false\n";
  }
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace kestrova::os
