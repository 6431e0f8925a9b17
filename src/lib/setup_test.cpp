/*
 * Tests setup_agent and its window, autostart and second-instance helpers against a headless shell
 * on a virtual clock. Covered are a first start that enables autostart, shows the window and only
 * hides it on close, and a saved quit approval that ends the start before anything is enabled.
 * Also covered are autostart failures that are only logged, a tray failure that stops the start
 * before any task is spawned, and the exact argument match behind starting minimized. Each fixture
 * owns its environment, log capture, clock, runtime and app, and stops the runtime in its
 * destructor so spawned tasks end before the members they use are destroyed.
 */
#include "lib/setup.h"

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "config/config.h"
#include "core/log.h"
#include "fake_service.h"
#include "os/test_desktop.h"
#include "os/test_env.h"
#include "shell/headless/headless.h"

namespace kestrova::lib {
namespace {

using log::Level;

class SetupTest : public ::testing::Test {
 protected:
  // The initializers rely on declaration order: clock_ is built before runtime_, and runtime_
  // before app_, so each reference passed here already points at a live object.
  SetupTest() : runtime_(clock_), app_(runtime_) {}
  ~SetupTest() override { runtime_.stop(); }

  // The default arguments are only the program path, which is a plain start that is not minimized.
  Status setup(std::vector<std::string> args = {"/usr/bin/kestrova-agent"}) {
    return setup_agent(app_, args);
  }
  bool logged(Level level, const std::string& text) const { return capture_.contains(level, text); }

  // Declared first, so the test environment exists before any setup step reads it and is torn down
  // after all the others.
  os::testing::TestEnv env_;
  log::Capture capture_;
  VirtualClock clock_;
  Runtime runtime_;
  shell::HeadlessApp app_;
};

// No settings were saved beforehand, so this is the agent's very first start.
TEST_F(SetupTest, FirstStartEnablesAutostartShowsTheWindowAndClosingOnlyHides) {
  ASSERT_TRUE(setup().ok());
  EXPECT_TRUE(app_.accessory_policy_set());
  EXPECT_TRUE(*app_.autostart().is_enabled());
  EXPECT_TRUE(logged(Level::info, "Autostart enabled"));
  EXPECT_TRUE(app_.main_window().visible());
  EXPECT_FALSE(app_.exit_code().has_value());
  // The settings were created and saved on the way.
  EXPECT_TRUE(std::filesystem::exists(config::AgentConfig::config_dir() / "config.json"));

  // A true result from request_close means the close was vetoed: the window is hidden instead and
  // no exit code is set.
  EXPECT_TRUE(app_.main_window().request_close()) << "the close is vetoed";
  EXPECT_FALSE(app_.main_window().visible());
  EXPECT_FALSE(app_.exit_code().has_value());
  // Other window events leave the window alone.
  shell::WindowEvent focus{shell::WindowEvent::Kind::focused};
  // A focus event goes through the same handler but must leave prevent_close unset and the hidden
  // window hidden.
  on_main_window_event(app_.main_window(), focus);
  EXPECT_FALSE(focus.prevent_close);
  EXPECT_FALSE(app_.main_window().visible());
}

// A saved quit approval in the settings is what setup reads before any other step.
TEST_F(SetupTest, QuitApprovedEndsTheStartBeforeAnythingIsEnabled) {
  auto saved = config::AgentConfig::defaults();
  saved.quit_approved = true;
  saved.save();

  ASSERT_TRUE(setup().ok());
  EXPECT_EQ(app_.exit_code(), 0);
  // Exactly one record under kTarget shows that nothing else was logged before the start ended.
  auto records = capture_.of(kTarget);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (log::Record{Level::info, std::string(kTarget),
                                     "Agent was quit by parental approval, exiting."}));
  EXPECT_EQ(app_.headless_autostart().enable_calls(), 0);
  EXPECT_TRUE(app_.main_window().calls().empty());
  EXPECT_FALSE(app_.main_window().request_close()) << "no close handler was attached";
}

TEST_F(SetupTest, AutostartAlreadyEnabledIsLeftAlone) {
  // Enabling autostart here makes enable_calls 1 already, so a count still at 1 after setup shows
  // setup made no second enable call, and the empty log shows it announced nothing.
  ASSERT_TRUE(app_.autostart().enable().ok());
  ASSERT_TRUE(setup().ok());
  EXPECT_EQ(app_.headless_autostart().enable_calls(), 1);
  EXPECT_TRUE(capture_.of(kTarget).empty());
}

TEST_F(SetupTest, AutostartFailuresDoNotStopTheStart) {
  // Both the query and the enable fail, and setup must still succeed and show the window.
  app_.headless_autostart().fail_query("no bus");
  app_.headless_autostart().fail_enable("read-only file system");
  ASSERT_TRUE(setup().ok());
  EXPECT_EQ(app_.headless_autostart().enable_calls(), 1) << "a failed query counts as not enabled";
  EXPECT_TRUE(logged(Level::warn, "Failed to enable autostart: read-only file system"));
  EXPECT_FALSE(logged(Level::info, "Autostart enabled"));
  EXPECT_TRUE(app_.main_window().visible());
}

// With the main window removed, setup has no window to show or hook, and must still return ok.
TEST_F(SetupTest, MissingWindowIsIgnored) {
  app_.remove_main_window();
  EXPECT_TRUE(setup().ok());
}

// The fake service is installed so that a main agent task, if one had been spawned, would send
// /registerAgent to it.
TEST_F(SetupTest, ATrayThatCannotBeSetUpEndsTheStepBeforeAnythingStarts) {
  kestrova::testing::FakeService service;
  service.use_as_service();
  app_.main_tray().fail_set_menu("no indicator");

  auto failed = setup();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no indicator");
  // Autostart being enabled proves the steps before the tray ran, and the error text is the tray's
  // own.
  EXPECT_TRUE(*app_.autostart().is_enabled()) << "the steps before the tray ran";

  EXPECT_FALSE(app_.state().get<commands::AppState>()) << "no command state was registered";
  EXPECT_TRUE(app_.main_window().calls().empty());
  EXPECT_FALSE(app_.main_window().request_close()) << "no close handler was attached";
  // Stopping waits for every task that was started: a main agent task would have asked for a
  // pairing code by then.
  runtime_.stop();
  // No request and no emitted event after the stop means no agent task was spawned before the tray
  // failed.
  EXPECT_TRUE(service.requests("/registerAgent").empty());
  EXPECT_TRUE(app_.emitted().empty());
}

// The desktop session is asked by the monitor's first query, never by the start: a compositor
// that takes the connection and never answers must not hold the window or the agent back.
TEST_F(SetupTest, TheStartDoesNotAskTheDesktopSession) {
  // The compositor accepts connections and never answers, so any query from the start would hang
  // the setup call.
  os::testing::StuckCompositor compositor;
  ASSERT_TRUE(setup().ok());
  EXPECT_TRUE(app_.main_window().visible());
  // The agent's tasks end before the compositor takes its session's environment back.
  runtime_.stop();
  EXPECT_EQ(compositor.connections(), 0);
}

TEST(StartedMinimized, ComparesEveryArgumentByteForByte) {
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  } cases[] = {
      {{"/usr/bin/kestrova-agent"}, false},
      {{"/usr/bin/kestrova-agent", "--minimized"}, true},
      {{"/usr/bin/kestrova-agent", "other", "--minimized"}, true},
      {{"--minimized"}, true},  // the program path counts too
      {{"/usr/bin/kestrova-agent", "--minimized=yes"}, false},
      {{"/usr/bin/kestrova-agent", "--minimize"}, false},
      {{"/usr/bin/kestrova-agent", "--Minimized"}, false},
      {{"/usr/bin/kestrova-agent", " --minimized"}, false},
      {{"/usr/bin/kestrova-agent", std::string("--minimized\0", 12)}, false},
      {{}, false},
  };
  // Each argument is compared whole and exactly: the 12-byte string ends in a NUL after
  // "--minimized", so it differs from the 11-byte flag, and an empty argument list is never
  // minimized.
  for (const auto& c : cases) {
    EXPECT_EQ(started_minimized(c.args), c.minimized) << ::testing::PrintToString(c.args);
  }
}

TEST_F(SetupTest, StartedMinimizedKeepsTheWindowHidden) {
  // The only window call is a hide, so the window is never shown, even briefly.
  ASSERT_TRUE(setup({"/usr/bin/kestrova-agent", "--minimized"}).ok());
  EXPECT_FALSE(app_.main_window().visible());
  EXPECT_EQ(app_.main_window().calls(), std::vector<std::string>{"hide"});
}

TEST_F(SetupTest, SecondInstanceBringsTheWindowForward) {
  // The handler ignores the --minimized argument: it always calls show, then unminimize, then
  // set_focus, in that order.
  on_second_instance(app_, {"/usr/bin/kestrova-agent", "--minimized"}, "/somewhere");
  EXPECT_EQ(app_.main_window().calls(),
            (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(app_.main_window().visible());
  app_.remove_main_window();
  // With no main window the handler makes no call, and the test only requires it to return.
  on_second_instance(app_, {}, "/");  // nothing to bring forward, nothing happens
}

}  // namespace
}  // namespace kestrova::lib
