/*
 * Checks the headless shell's test-side controls: choosing tray items, vetoing a close request
 * through a window event handler, invoking commands that answer from another thread or never
 * answer, and removing the main window and tray. Each test gets a fresh app on a runtime driven by
 * a virtual clock.
 */
#include "shell/headless/headless.h"

#include <gtest/gtest.h>

namespace kestrova::shell {
namespace {

class HeadlessAppTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  Runtime rt{clock, 2};
  HeadlessApp app{rt};
};

// Only the enabled item reaches the menu handler; the disabled status line and an id that is not
// in the menu both return false without calling it.
TEST_F(HeadlessAppTest, DisabledOrUnknownTrayItemsCannotBeChosen) {
  std::vector<std::string> chosen;
  auto tray = app.tray(kMainTray);
  ASSERT_TRUE(tray);
  tray->on_menu_event([&](const std::string& id) { chosen.push_back(id); });
  ASSERT_TRUE(tray->set_menu({{"status", "Status", false}, {"quit", "Quit", true}}).ok());
  EXPECT_FALSE(app.main_tray().choose("status"));
  EXPECT_FALSE(app.main_tray().choose("missing"));
  EXPECT_TRUE(app.main_tray().choose("quit"));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

// With no handler the close goes through and hides the shown window; once a handler sets
// prevent_close on close_requested, request_close reports true and the window stays visible.
TEST_F(HeadlessAppTest, CloseRequestIsVetoedOnlyWhenAHandlerSaysSo) {
  auto window = app.window(kMainWindow);
  ASSERT_TRUE(window->show().ok());
  EXPECT_FALSE(app.main_window().request_close());
  EXPECT_FALSE(app.main_window().visible());
  window->on_event([](WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::close_requested) e.prevent_close = true;
  });
  // Shown again because the first close hid it; without this, visible() would be false whatever
  // the handler did.
  window->show().ok();
  EXPECT_TRUE(app.main_window().request_close());
  EXPECT_TRUE(app.main_window().visible());
}

TEST_F(HeadlessAppTest, InvokeWaitsForAnAnswerFromAnyThreadAndEndsWithoutOne) {
  // Keeps the responders of "kept" alive and unanswered until the test ends.
  std::vector<Responder> kept;
  app.set_command_handler(
      [&](App& a, const std::string& cmd, const json::Value& args, Responder respond) {
        if (cmd == "dropped") return;
        if (cmd == "kept") {
          kept.push_back(std::move(respond));
          return;
        }
        // Answers from a runtime job instead of inside the handler, so invoke has to wait for a
        // reply made on another thread.
        a.runtime().post([cmd, args, respond] {
          if (cmd == "fail") {
            respond(error("nope"));
          } else {
            respond(json::Value{{"echo", args}});
          }
        });
      });
  auto answered = app.invoke("echo", {{"x", 1}});
  ASSERT_TRUE(answered && answered->ok());
  EXPECT_EQ((**answered).parse()["echo"]["x"], 1);
  auto failed = app.invoke("fail");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), "nope");
  // An answer that can still come is waited for until the limit; one that cannot, not at all
  // (this limit would outlast the test's own).
  EXPECT_FALSE(app.invoke("kept", json::Value::object(), std::chrono::milliseconds(20)));
  EXPECT_FALSE(app.invoke("dropped", json::Value::object(), std::chrono::hours(1)));
}

// Once both are removed, lookups by the main labels return null.
TEST_F(HeadlessAppTest, MissingWindowAndTrayAreReportedAsAbsent) {
  app.remove_main_window();
  app.remove_main_tray();
  EXPECT_EQ(app.window(kMainWindow), nullptr);
  EXPECT_EQ(app.tray(kMainTray), nullptr);
}

}  // namespace
}  // namespace kestrova::shell
