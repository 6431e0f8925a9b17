#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/time.h"
#include "fake_service.h"
#include "os/test_desktop.h"
#include "os/test_env.h"

namespace kestrova::monitor {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::FakeService;
using Answer = FakeService::Answer;

TEST(ProcessName, IdentityWithoutOneLowerCaseBundleSuffix) {
  struct Case {
    std::string identity, app_name, expected;
  };
  const Case cases[] = {
      {"firefox-esr", "Firefox ESR", "firefox-esr"},
      {"Safari.app", "Safari", "Safari"},
      {"Tool.APP", "Tool", "Tool.APP"},
      {"twice.app.app", "Twice", "twice.app"},
      {".app", "Only suffix", "Only suffix"},
      {"", "No identity", "No identity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_name_of(c.identity, c.app_name), c.expected) << c.identity;
  }
}

TEST(IdleSeconds, CutTowardZeroSaturatingAndAbsentWhenUnreadable) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<double, std::optional<std::uint64_t>> cases[] = {
      {12.9, 12},
      {0.0, 0},
      {-0.0, 0},
      {0.999, 0},
      {1e30, kMax},
      {18446744073709551616.0, kMax},
      {-0.5, std::nullopt},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(whole_idle_seconds(seconds), expected) << seconds;
  }
}

os::FrontWindow window_of(std::string owner, bool has_title, std::string app_id) {
  return {.app_id = std::move(app_id), .owner_name = std::move(owner), .has_title = has_title};
}

// A paired device whose reports reach a service that accepts them.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() : runtime_(clock_) {
    service_.use_as_service();
    service_.set_default("/reportActivity", Answer::reply(200, R"({"success":true})"));
    config::AgentConfig c;
    c.device_id = "mac_dev-1";
    c.agent_token = "token-1";
    c.is_paired = true;
    config_ = std::make_shared<config::Settings>(c, clock_);
    monitor_ =
        Monitor::create(config_, reporter::Reporter::create(config_, runtime_), runtime_, desktop_);
  }
  ~MonitorTest() override { runtime_.stop(); }

  // The reports the service received since the last call, as (type, appName, processName).
  std::vector<std::string> new_reports() {
    std::vector<std::string> out;
    for (const auto& r : service_.requests("/reportActivity")) {
      auto name = [&](const char* key) {
        return r.json[key].is_null() ? std::string("-") : r.json[key].get<std::string>();
      };
      out.push_back(r.json["type"].get<std::string>() + " " + name("appName") + " " +
                    name("processName"));
    }
    service_.clear_requests();
    return out;
  }

  void front(std::string owner, bool has_title, std::string app_id) {
    desktop_.set_front(window_of(std::move(owner), has_title, std::move(app_id)));
  }
  void nothing_in_front() { desktop_.set_front(error("no window is active")); }

  os::testing::TestEnv env_;
  os::testing::FakeDesktop desktop_;
  FakeService service_;
  log::Capture log_;
  VirtualClock clock_;
  Runtime runtime_;
  config::SharedConfig config_;
  std::shared_ptr<Monitor> monitor_;
};

TEST_F(MonitorTest, ActiveWindowNeedsANameOrATitle) {
  front("", false, "xterm");
  EXPECT_EQ(monitor_->get_active_window(), std::nullopt);

  front("", true, "xterm");
  EXPECT_EQ(monitor_->get_active_window(), (ActiveWindow{"", "xterm", true}));

  front("XTerm", false, "");
  EXPECT_EQ(monitor_->get_active_window(), (ActiveWindow{"XTerm", "XTerm", false}));

  desktop_.set_front(error("no window is active"));
  EXPECT_EQ(monitor_->get_active_window(), std::nullopt);
  EXPECT_TRUE(
      log_.contains(log::Level::debug, "Failed to get active window: \"no window is active\""));
}

TEST_F(MonitorTest, ReportsChangesOfProcessAndClosesOnly) {
  struct Step {
    std::optional<os::FrontWindow> front;
    std::vector<std::string> reports;
  };
  const Step steps[] = {
      {window_of("Firefox-esr", true, "firefox-esr"), {"app_change Firefox-esr firefox-esr"}},
      // Another window of the same application, even under another name, is no change.
      {window_of("Firefox-esr", true, "firefox-esr"), {}},
      {window_of("Private browsing", true, "firefox-esr"), {}},
      // Names differing only in case are different programs.
      {window_of("Tool", true, "Tool"), {"app_change Tool Tool"}},
      {window_of("tool", true, "tool"), {"app_change tool tool"}},
      {std::nullopt, {"app_change - -"}},
      {std::nullopt, {}},
      {window_of("tool", true, "tool"), {"app_change tool tool"}},
  };
  for (const auto& step : steps) {
    if (step.front) {
      desktop_.set_front(*step.front);
    } else {
      nothing_in_front();
    }
    monitor_->tick();
    EXPECT_EQ(new_reports(), step.reports) << (step.front ? step.front->owner_name : "nothing");
    clock_.advance(3s);
  }
  EXPECT_TRUE(log_.contains(log::Level::info, "App changed: tool (tool)"));
  EXPECT_TRUE(log_.contains(log::Level::info, "App closed / returned to desktop"));
}

TEST_F(MonitorTest, ReportCarriesDeviceIdleAndOffsetButNeverTheTitle) {
  front("Editor", true, "editor");
  desktop_.set_idle(12.9);
  monitor_->tick();
  auto requests = service_.requests("/reportActivity");
  ASSERT_EQ(requests.size(), 1u);
  const auto& body = requests[0].json;
  EXPECT_EQ(body["deviceId"], "mac_dev-1");
  EXPECT_EQ(body["platform"], "macos");
  EXPECT_EQ(body["idleSec"], 12);
  EXPECT_EQ(body["tzOffset"], time::local_offset_minutes(clock_.utc_now()));
  EXPECT_EQ(body["queued"], false);
  EXPECT_FALSE(body.contains("title"));
  EXPECT_FALSE(body.contains("windowTitle"));
  EXPECT_EQ(config_->lock()->last_report_at, time::format_rfc3339(clock_.utc_now()));

  // An unreadable idle time leaves the field out, it does not hold the report back.
  desktop_.set_idle(error("no screen saver extension"));
  front("Browser", false, "browser");
  monitor_->tick();
  requests = service_.requests("/reportActivity");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].json["idleSec"].is_null());
  EXPECT_TRUE(requests[1].json["tzOffset"].is_number_integer());
}

TEST_F(MonitorTest, HeartbeatAfterNinetyWholeSecondsWithoutAReport) {
  front("Editor", false, "editor");
  monitor_->tick();
  EXPECT_EQ(new_reports(), std::vector<std::string>{"app_change Editor editor"});

  clock_.advance(89s + 999ms);
  monitor_->tick();
  EXPECT_TRUE(new_reports().empty()) << "89.999 s are 89 whole seconds";
  clock_.advance(1ms);
  monitor_->tick();
  EXPECT_EQ(new_reports(), std::vector<std::string>{"heartbeat - -"});
  EXPECT_TRUE(log_.contains(log::Level::debug, "Sending heartbeat"));

  // The next one counts from the heartbeat, and a change report restarts the count as well.
  clock_.advance(89s);
  monitor_->tick();
  EXPECT_TRUE(new_reports().empty());
  front("Browser", false, "browser");
  clock_.advance(1s);
  monitor_->tick();
  EXPECT_EQ(new_reports(), std::vector<std::string>{"app_change Browser browser"});
  clock_.advance(89s);
  monitor_->tick();
  EXPECT_TRUE(new_reports().empty());
  clock_.advance(1s);
  monitor_->tick();
  EXPECT_EQ(new_reports(), std::vector<std::string>{"heartbeat - -"});
}

TEST_F(MonitorTest, NothingInFrontFromTheStartWaitsForTheFirstHeartbeat) {
  nothing_in_front();
  monitor_->tick();
  clock_.advance(89s);
  monitor_->tick();
  EXPECT_TRUE(new_reports().empty());
  clock_.advance(1s);
  monitor_->tick();
  EXPECT_EQ(new_reports(), std::vector<std::string>{"heartbeat - -"});
}

TEST_F(MonitorTest, PausedOrUnpairedTicksDoNothingAndKeepTheState) {
  front("Editor", false, "editor");
  monitor_->tick();
  EXPECT_EQ(new_reports().size(), 1u);

  for (auto change : {+[](config::AgentConfig& c) { c.is_paused = true; },
                      +[](config::AgentConfig& c) { c.is_paired = false; }}) {
    change(*config_->lock());
    int queries = desktop_.front_queries();
    int rests = desktop_.rests();
    front("Browser", false, "browser");
    monitor_->tick();
    clock_.advance(10min);
    monitor_->tick();
    EXPECT_TRUE(new_reports().empty());
    EXPECT_EQ(desktop_.front_queries(), queries) << "a skipped tick asks nothing";
    EXPECT_EQ(desktop_.rests(), rests + 2) << "a skipped tick lets the desktop rest";
    front("Editor", false, "editor");
    *config_->lock() = {.device_id = "mac_dev-1", .agent_token = "token-1", .is_paired = true};
  }

  // The editor is still the last one reported; the long quiet makes a heartbeat due at once.
  int rests = desktop_.rests();
  monitor_->tick();
  EXPECT_EQ(new_reports(), std::vector<std::string>{"heartbeat - -"});
  EXPECT_EQ(desktop_.rests(), rests) << "a tick that runs keeps what the desktop holds";
}

TEST_F(MonitorTest, FailedReportIsQueuedAndCountsAsSent) {
  service_.push("/reportActivity", Answer::reply(500, "down"));
  front("Editor", false, "editor");
  monitor_->tick();
  EXPECT_EQ(new_reports().size(), 1u);
  monitor_->tick();
  EXPECT_TRUE(new_reports().empty()) << "the queued change is not reported again";
  auto queued = reporter::read_queue(*os::env().read_file(reporter::queue_path()));
  ASSERT_TRUE(queued.ok()) << queued.error();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].process_name, "editor");
}

TEST_F(MonitorTest, StartTicksAtOnceThenEveryThreeSeconds) {
  front("Editor", false, "editor");
  runtime_.spawn([this] { monitor_->start(); });
  ASSERT_TRUE(service_.wait_for_requests("/reportActivity", 1));
  EXPECT_TRUE(log_.contains(log::Level::info, "Monitor started - checking every 3 seconds"));

  front("Browser", false, "browser");
  clock_.advance(2s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // asleep towards a tick still to come
  EXPECT_EQ(service_.requests("/reportActivity").size(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(service_.wait_for_requests("/reportActivity", 2));
  EXPECT_EQ(new_reports().back(), "app_change Browser browser");
}

}  // namespace
}  // namespace kestrova::monitor
