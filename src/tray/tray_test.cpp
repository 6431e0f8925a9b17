/*
 * Tests the menu texts for each language and state, and checks setup, refresh and the handlers
 * against a headless app, a fake pairing service and a captured log. Handlers that post jobs are
 * checked by waiting in real time for emitted events, window calls or log lines, and then
 * inspecting the settings, the requests the service received and the exit code. Several tests hold
 * the settings lock from another thread to show that setup and the main-thread handlers return
 * without waiting for it.
 */
#include "tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/log.h"
#include "fake_service.h"
#include "os/test_env.h"
#include "shell/headless/headless.h"

namespace kestrova::tray {
namespace {

using config::AgentConfig;
using kestrova::testing::FakeService;
using shell::MenuItem;
using shell::TrayIconEvent;
using ::testing::StartsWith;
using Answer = FakeService::Answer;

// Same target as the code under test, so records() picks up only tray messages.
constexpr std::string_view kLog = "kestrova_agent_lib::tray";
const std::string kDivider = "───────────";

// The six items with the given texts, in the menu's order.
std::vector<MenuItem> menu(std::string status, std::string show, std::string toggle,
                           bool toggle_enabled, std::string quit) {
  // Follows build_tray_menu's order and enabled flags; only the five texts and the toggle's
  // enabled flag change between calls.
  return {{"status", std::move(status), false}, {"separator1", kDivider, false},
          {"show", std::move(show), true},      {"toggle_pause", std::move(toggle), toggle_enabled},
          {"separator2", kDivider, false},      {"quit", std::move(quit), true}};
}

// Paired, named Ada, not paused, and in English unless a language is given.
AgentConfig paired(std::string language = "en") {
  AgentConfig c;
  c.device_id = "mac_dev-1";
  c.agent_token = "tok";
  c.is_paired = true;
  c.child_name = "Ada";
  c.language = std::move(language);
  return c;
}

// --- the menu ------------------------------------------------------------------------------

struct MenuCase {
  const char* name;
  AgentConfig config;
  std::vector<MenuItem> expected;
};

TEST(BuildTrayMenu, TextsFollowLanguageAndState) {
  // Takes the config by value, so each case changes its own copy.
  auto with = [](AgentConfig c, std::function<void(AgentConfig&)> change) {
    change(c);
    return c;
  };
  const std::vector<MenuCase> cases = {
      {"French, paired with a name", paired("fr"),
       menu("État : Connecté (Ada)", "Afficher la fenêtre", "Mettre en pause", true, "Quitter")},
      {"German, paired and paused", with(paired("de"), [](auto& c) { c.is_paused = true; }),
       menu("Status: Verbunden (Ada)", "Fenster anzeigen", "Überwachung fortsetzen", true,
            "Beenden")},
      {"not paired but paused: resume text, disabled, no name",
       with(paired(), [](auto& c) { c.is_paired = false, c.is_paused = true; }),
       menu("Status: Not paired", "Show Window", "Resume Monitoring", false, "Quit")},
      {"Chinese full-width colon", paired("zh"),
       menu("状态：已连接 (Ada)", "显示窗口", "暂停监控", true, "退出")},
      {"paired without a name", with(paired(), [](auto& c) { c.child_name.reset(); }),
       menu("Status: Connected (?)", "Show Window", "Pause Monitoring", true, "Quit")},
      {"paired with an empty name", with(paired(), [](auto& c) { c.child_name = ""; }),
       menu("Status: Connected ()", "Show Window", "Pause Monitoring", true, "Quit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_tray_menu(c.config);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(*built, c.expected);
  }

  // Only an exact code picks a language.
  for (const char* language : {"FR", "fr-FR", "fr ", "xx", "", "english"}) {
    SCOPED_TRACE(language);
    auto built = build_tray_menu(paired(language));
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(*built,
              menu("Status: Connected (Ada)", "Show Window", "Pause Monitoring", true, "Quit"));
  }
}

// --- setup, refresh and the handlers -------------------------------------------------------

class TrayTest : public ::testing::Test {
 protected:
  // The fake service is registered before anything can send a request.
  TrayTest() : runtime_(clock_), app_(runtime_) { service_.use_as_service(); }
  // The runtime is stopped in the destructor body, which runs before any member, the app and
  // settings included, is destroyed.
  ~TrayTest() override { runtime_.stop(); }

  void set(AgentConfig c) { *config_->lock() = std::move(c); }
  AgentConfig settings() const { return *config_->lock(); }
  std::vector<log::Record> records() const { return log_.of(kLog); }
  shell::HeadlessTray& tray() { return app_.main_tray(); }
  std::vector<std::string> window_calls() { return app_.main_window().calls(); }

  bool logged(log::Level level, const std::string& text) const {
    return log_.contains(level, text);
  }

  os::testing::TestEnv env_;
  FakeService service_;
  log::Capture log_;
  VirtualClock clock_;
  Runtime runtime_;
  shell::HeadlessApp app_;
  // Starts paired, in French, named Ada; declared after the clock it is given, so the clock is
  // built first.
  config::SharedConfig config_ = std::make_shared<config::Settings>(paired("fr"), clock_);
};

TEST_F(TrayTest, SetupShowsTheSettingsAndRegistersTheHandlers) {
  ASSERT_TRUE(setup_tray(app_, config_).ok());
  EXPECT_EQ(tray().menu(), menu("État : Connecté (Ada)", "Afficher la fenêtre", "Mettre en pause",
                                true, "Quitter"));

  // Show runs on the calling thread, so its window calls are already there without waiting.
  EXPECT_TRUE(tray().choose("show"));
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_FALSE(tray().choose("status")) << "the status line cannot be chosen";
  // Neither setup nor show logs anything.
  EXPECT_TRUE(records().empty());
}

TEST_F(TrayTest, SetupNeverWaitsForTheSettingsLock) {
  // Held by another task, as the main thread would find it.
  std::promise<void> locked, release;
  // Holds the lock until released, so setup runs while another thread owns it.
  std::thread holder([&] {
    auto held = config_->lock();
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  auto set_up = setup_tray(app_, config_);
  release.set_value();
  holder.join();
  ASSERT_TRUE(set_up.ok());
  // The busy lock leaves a default snapshot, English and unpaired with the toggle disabled,
  // although the settings say paired in French.
  EXPECT_EQ(tray().menu(),
            menu("Status: Not paired", "Show Window", "Pause Monitoring", false, "Quit"));
}

TEST_F(TrayTest, SetupFailsWithoutTrayOrMenu) {
  // A failing set_menu is returned as it is and, unlike a missing tray, does not end the process.
  tray().fail_set_menu("no indicator");
  auto failed = setup_tray(app_, config_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no indicator");
  EXPECT_FALSE(app_.exit_code().has_value());

  app_.remove_main_tray();
  failed = setup_tray(app_, config_);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), ::testing::HasSubstr("tray icon"));
  EXPECT_EQ(app_.exit_code(), 1) << "the agent cannot run without its tray icon";
}

TEST_F(TrayTest, RefreshReplacesTheMenuOrKeepsTheOldOne) {
  ASSERT_TRUE(setup_tray(app_, config_).ok());

  AgentConfig paused = paired("sv");
  paused.is_paused = true;
  refresh_tray_menu(app_, paused);
  EXPECT_EQ(tray().menu(), menu("Status: Ansluten (Ada)", "Visa fönster", "Återuppta övervakning",
                                true, "Avsluta"));

  // The failed rebuild keeps the Swedish menu and logs exactly one warning.
  tray().fail_set_menu("indicator gone");
  refresh_tray_menu(app_, paired("fr"));
  EXPECT_EQ(tray().menu()[0].text, "Status: Ansluten (Ada)");
  EXPECT_EQ(records(), (std::vector<log::Record>{{log::Level::warn, std::string(kLog),
                                                  "Failed to refresh tray menu: indicator gone"}}));

  log_.clear();
  const int sets = tray().menu_sets();
  app_.remove_main_tray();
  refresh_tray_menu(app_, paired("fr"));
  // Without a tray no set_menu is attempted and nothing is logged.
  EXPECT_EQ(tray().menu_sets(), sets);
  EXPECT_TRUE(records().empty());
}

TEST_F(TrayTest, OnlyALeftClickBringsTheWindowForward) {
  ASSERT_TRUE(setup_tray(app_, config_).ok());
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  // Press and release of a left click both count; every other kind or button adds no window call.
  const std::pair<TrayIconEvent, bool> cases[] = {
      {{K::click, B::left, S::up}, true},         {{K::click, B::left, S::down}, true},
      {{K::click, B::right, S::up}, false},       {{K::click, B::middle, S::up}, false},
      {{K::double_click, B::left, S::up}, false}, {{K::enter, B::left, S::up}, false},
      {{K::move, B::left, S::up}, false},         {{K::leave, B::left, S::up}, false},
  };
  for (const auto& [event, shows] : cases) {
    const std::size_t before = window_calls().size();
    tray().click_icon(event);
    auto calls = window_calls();
    // Compares only the calls this event added, since earlier cases leave theirs in the list.
    std::vector<std::string> added(calls.begin() + before, calls.end());
    const std::vector<std::string> expected =
        shows ? std::vector<std::string>{"show", "set_focus"} : std::vector<std::string>{};
    EXPECT_EQ(added, expected) << static_cast<int>(event.kind) << "/"
                               << static_cast<int>(event.button);
  }
}

// The test thread holds the lock while a second thread, standing in for the main thread, chooses
// every item and clicks the icon; it has to finish within the limit.
TEST_F(TrayTest, HandlersOnTheMainThreadNeverWaitForTheSettingsLock) {
  ASSERT_TRUE(setup_tray(app_, config_).ok());
  std::promise<void> returned;
  std::thread main_thread;
  {
    auto held = config_->lock();
    main_thread = std::thread([&] {
      tray().choose("toggle_pause");
      tray().choose("quit");
      tray().choose("show");
      tray().click_icon({});
      returned.set_value();
    });
    // Checked while the lock is still held, so the posted pause and quit jobs can only take the
    // lock after this scope ends.
    EXPECT_EQ(returned.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  main_thread.join();
}

// --- pause and quit ------------------------------------------------------------------------

TEST_F(TrayTest, PauseWhilePairedAsksTheParentAndAnnouncesEachRequest) {
  set(paired());
  // Each queued answer is used by one request, so the two requests get different ids.
  ASSERT_TRUE(setup_tray(app_, config_).ok());
  service_.push("/requestAgentAction", Answer::reply(200, R"({"success":true,"actionId":"a-1"})"));
  service_.push("/requestAgentAction", Answer::reply(200, R"({"success":true,"actionId":"a-2"})"));

  ASSERT_TRUE(tray().choose("toggle_pause"));
  ASSERT_TRUE(app_.wait_for_events("action-pending", 1));
  ASSERT_TRUE(tray().choose("toggle_pause"));
  ASSERT_TRUE(app_.wait_for_events("action-pending", 2));

  auto events = app_.emitted("action-pending");
  EXPECT_EQ(events[0].text, R"({"actionId":"a-1","actionType":"pause"})");
  EXPECT_EQ(events[1].text, R"({"actionId":"a-2","actionType":"pause"})");
  auto sent = service_.requests("/requestAgentAction");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json["actionType"], "pause");
  EXPECT_TRUE(log_.wait_for(log::Level::info, "Pause approval requested: a-2"));
  EXPECT_TRUE(logged(log::Level::info, "Pause approval requested: a-1"));

  // The second request replaced the first as the pending action, and nothing was paused.
  const AgentConfig now = settings();
  EXPECT_FALSE(now.is_paused) << "only the parent's approval pauses";
  EXPECT_EQ(now.pending_action_id, "a-2");
  EXPECT_EQ(now.pending_action_type, "pause");
  EXPECT_TRUE(app_.emitted("status-update").empty());
}

TEST_F(TrayTest, DirectSwitchWhenResumingOrUnpaired) {
  struct Case {
    const char* name;
    bool is_paired, is_paused;
    const char* state;
  };
  const Case cases[] = {
      {"paired and paused: resumes without asking", true, true, "resumed"},
      {"unpaired, item chosen from a stale menu: pauses at once", false, false, "paused"},
  };
  // Every menu here is built while paired, so the item can still be chosen after the state
  // changes underneath it.
  set(paired());
  ASSERT_TRUE(setup_tray(app_, config_).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig start = paired();
    start.is_paired = c.is_paired;
    start.is_paused = c.is_paused;
    set(start);
    // Counts the earlier status-update events so each case waits only for its own.
    const std::size_t events = app_.emitted("status-update").size();

    ASSERT_TRUE(tray().choose("toggle_pause"));
    ASSERT_TRUE(app_.wait_for_events("status-update", events + 1));
    EXPECT_TRUE(log_.wait_for(log::Level::info, std::string("Monitoring ") + c.state));

    // The emitted word matches the one in the log line.
    EXPECT_EQ(app_.emitted("status-update").back().payload, c.state);
    EXPECT_EQ(settings().is_paused, !c.is_paused);
    EXPECT_FALSE(settings().pending_action_id.has_value());
  }
  // No case asks the service for approval or announces a pending action.
  EXPECT_TRUE(service_.requests("/requestAgentAction").empty());
  EXPECT_TRUE(app_.emitted("action-pending").empty());
}

TEST_F(TrayTest, QuitWhilePairedAsksTheParentAndShowsTheWindow) {
  ASSERT_TRUE(setup_tray(app_, config_).ok());
  service_.push("/requestAgentAction", Answer::reply(200, R"({"success":true,"actionId":"q-1"})"));

  ASSERT_TRUE(tray().choose("quit"));
  ASSERT_TRUE(app_.wait_for_events("action-pending", 1));
  EXPECT_EQ(app_.emitted("action-pending")[0].text, R"({"actionId":"q-1","actionType":"quit"})");
  // The window calls come after the announcement in the same job, so they are waited for
  // separately.
  EXPECT_TRUE(app_.main_window().wait_for_calls(2));
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_TRUE(logged(log::Level::info, "Quit approval requested: q-1"));
  EXPECT_EQ(settings().pending_action_type, "quit");
  EXPECT_FALSE(app_.exit_code().has_value());
  // The disconnect signal goes to /reportActivity, which stays untouched until approval.
  EXPECT_TRUE(service_.requests("/reportActivity").empty()) << "no disconnect before approval";
}

TEST_F(TrayTest, FailedRequestsOnlyLogAnError) {
  ASSERT_TRUE(setup_tray(app_, config_).ok());
  const std::pair<const char*, const char*> cases[] = {
      {"toggle_pause", "Failed to request pause approval: "},
      {"quit", "Failed to request quit approval: "},
  };
  for (const auto& [item, prefix] : cases) {
    SCOPED_TRACE(item);
    log_.clear();
    // A 200 reply with success false is enough to make the request fail.
    service_.push("/requestAgentAction", Answer::reply(200, R"({"success":false,"error":"No"})"));

    ASSERT_TRUE(tray().choose(item));
    EXPECT_TRUE(log_.wait_for(log::Level::error, std::string(prefix) + "No"));
    EXPECT_EQ(records(), (std::vector<log::Record>{
                             {log::Level::error, std::string(kLog), std::string(prefix) + "No"}}));
  }
  EXPECT_TRUE(app_.emitted().empty());
  EXPECT_TRUE(window_calls().empty());
  // Failed requests leave the settings exactly as they started.
  EXPECT_EQ(settings(), paired("fr"));
  EXPECT_FALSE(app_.exit_code().has_value());
}

TEST_F(TrayTest, QuitWhileUnpairedSignalsThenExitsWhateverTheSignalDid) {
  // Runs once with a normal reply and once with the connection dropped; the exit has to follow
  // either way.
  for (Answer answer : {Answer::reply(200, R"({"success":true})"), Answer::dropped()}) {
    SCOPED_TRACE(answer.close_without_answer ? "signal lost" : "signal sent");
    // A fresh app for each case, so its exit code and tray are its own; it shares the runtime with
    // the fixture's app.
    shell::HeadlessApp app(runtime_);
    AgentConfig unpaired = paired();
    unpaired.is_paired = false;
    set(unpaired);
    ASSERT_TRUE(setup_tray(app, config_).ok());
    // Clears requests from earlier cases so only this quit's signal is counted.
    service_.clear_requests();
    service_.push("/reportActivity", answer);

    ASSERT_TRUE(app.main_tray().choose("quit"));
    ASSERT_TRUE(app.wait_for_exit());

    EXPECT_EQ(app.exit_code(), 0);
    auto sent = service_.requests("/reportActivity");
    ASSERT_EQ(sent.size(), 1u) << "the signal goes out before the exit";
    EXPECT_EQ(sent[0].json["type"], "disconnect");
    EXPECT_TRUE(service_.requests("/requestAgentAction").empty());
  }
}

}  // namespace
}  // namespace kestrova::tray
