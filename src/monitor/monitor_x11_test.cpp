#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_service.h"
#include "monitor/monitor.h"
#include "os/linux/app_catalog.h"
#include "os/linux/test_x11.h"
#include "os/linux/x11_desktop.h"
#include "os/test_env.h"

// The monitor against a real X server and window manager (tests/with-desktop --x11).
namespace kestrova::monitor {
namespace {

using kestrova::testing::FakeService;
using os::testing::Probe;

// One executable (as a runtime like java is) showing two applications, one of them in two
// windows: each change of application is reported, a change of window within one is not.
TEST(MonitorOnX11, ReportsApplicationsNotExecutables) {
  if (!os::testing::in_test_x11_session()) {
    GTEST_SKIP() << "needs the X session of tests/with-desktop --x11";
  }
  os::testing::TestEnv env;
  // The catalog reads the session's data folders, which tests/with-desktop makes for the test.
  auto applications = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications / "minecraft-launcher.desktop")
      << "[Desktop Entry]\nType=Application\nName=Minecraft Launcher\nStartupWMClass=Minecraft\n";
  std::ofstream(applications / "blender.desktop")
      << "[Desktop Entry]\nType=Application\nName=Blender\n";
  os::AppCatalog catalog;
  os::X11Desktop desktop(catalog);

  FakeService service;
  service.use_as_service();
  service.set_default("/reportActivity", FakeService::Answer::reply(200, R"({"success":true})"));
  VirtualClock clock;
  Runtime runtime(clock);
  config::AgentConfig settings;
  settings.device_id = "mac_dev-1";
  settings.agent_token = "token-1";
  settings.is_paired = true;
  auto config = std::make_shared<config::Settings>(settings, clock);
  auto monitor =
      Monitor::create(config, reporter::Reporter::create(config, runtime), runtime, desktop);

  Probe game("Game"), editor("Editor"), second("Second editor window");
  ASSERT_FALSE(game.window().empty());
  ASSERT_FALSE(editor.window().empty());
  ASSERT_FALSE(second.window().empty());
  game.set_class("java", "Minecraft");
  editor.set_class("java", "Blender");
  second.set_class("java", "Blender");

  for (const Probe* p : {&game, &editor, &second, &game}) {
    ASSERT_TRUE(p->activate());
    monitor->tick();
  }
  std::vector<std::string> reports;
  for (const auto& r : service.requests("/reportActivity")) {
    reports.push_back(r.json["appName"].get<std::string>() + " (" +
                      r.json["processName"].get<std::string>() + ")");
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"Minecraft Launcher (minecraft-launcher)",
                                               "Blender (blender)",
                                               "Minecraft Launcher (minecraft-launcher)"}));
  runtime.stop();
}

}  // namespace
}  // namespace kestrova::monitor
