#include "lib/agent_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "fake_service.h"
#include "lib/setup.h"
#include "os/test_desktop.h"
#include "os/test_env.h"
#include "pairing/pairing.h"
#include "shell/headless/headless.h"

namespace kestrova::lib {
namespace {

using kestrova::testing::FakeService;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Answer = FakeService::Answer;

class AgentTaskTest : public ::testing::Test {
 protected:
  AgentTaskTest() : runtime_(clock_), app_(runtime_) {
    service_.use_as_service();
    desktop_.set_front(os::FrontWindow{.app_id = "editor", .owner_name = "Editor"});
  }
  ~AgentTaskTest() override {
    runtime_.stop();
    if (task_.joinable()) task_.join();
  }

  // A report left unsent by an earlier run, for the queue flusher to find.
  void leave_queued_report() {
    ASSERT_TRUE(os::env().create_directories(config::AgentConfig::config_dir()).ok());
    reporter::QueuedReport report{"mac_dev-1",
                                  "heartbeat",
                                  std::nullopt,
                                  std::nullopt,
                                  "macos",
                                  "2025-12-31T23:00:00+00:00",
                                  1,
                                  0};
    ASSERT_TRUE(
        os::env().write_file(reporter::queue_path(), reporter::write_queue({report}), false).ok());
  }

  void start(config::AgentConfig settings) {
    config_ = std::make_shared<config::Settings>(std::move(settings), clock_);
    auto reporter = reporter::Reporter::create(config_, runtime_);
    auto monitor = monitor::Monitor::create(config_, reporter, runtime_, desktop_);
    task_ = std::thread(
        [this, reporter, monitor] { agent_main_task(app_, config_, reporter, monitor); });
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : app_.emitted()) out.push_back(e.event + " " + e.text);
    return out;
  }

  // The monitor reported the frontmost application and the flusher resent the old report.
  void expect_monitoring_and_flushing() {
    ASSERT_TRUE(service_.wait_for_requests("/reportActivity", 2));
    std::vector<std::string> types;
    for (const auto& r : service_.requests("/reportActivity")) {
      types.push_back(r.json["type"].get<std::string>() + " " + r.json["queued"].dump());
    }
    EXPECT_THAT(types, ::testing::UnorderedElementsAre("app_change false", "heartbeat true"));
  }

  os::testing::TestEnv env_;
  os::testing::FakeDesktop desktop_;
  FakeService service_;
  log::Capture log_;
  VirtualClock clock_;
  Runtime runtime_;
  shell::HeadlessApp app_;
  config::SharedConfig config_;
  std::thread task_;
};

TEST_F(AgentTaskTest, StoredCodeIsShownWithoutRegisteringThenPairingStartsEverything) {
  leave_queued_report();
  start({.device_id = "mac_dev-1", .pairing_code = "STORED-42"});
  ASSERT_TRUE(app_.wait_for_events("status-update", 1));
  EXPECT_THAT(events(),
              ElementsAre(R"(pairing-code "STORED-42")", R"(status-update "waiting_for_pairing")"));
  ASSERT_TRUE(service_.wait_for_requests("/checkPairing", 1));
  EXPECT_TRUE(service_.requests("/registerAgent").empty());
  EXPECT_TRUE(service_.requests("/reportActivity").empty()) << "nothing is flushed before pairing";

  service_.pair("mac_dev-1");
  // The polls are due at fixed moments from the first one: the next is due now, asleep or not.
  clock_.advance(pairing::kPairingPollPeriod);
  ASSERT_TRUE(app_.wait_for_events("status-update", 2));
  EXPECT_EQ(events().back(), R"(status-update "paired")");
  expect_monitoring_and_flushing();
  EXPECT_TRUE(log_.contains(log::Level::info, "Pairing complete, starting monitoring"));
  EXPECT_TRUE(log_.contains(log::Level::info, "Monitor started - checking every 3 seconds"));
}

TEST_F(AgentTaskTest, PairedAtStartGoesStraightToWork) {
  leave_queued_report();
  std::string token = service_.pair("mac_dev-1");
  start({.device_id = "mac_dev-1",
         .agent_token = token,
         .is_paired = true,
         .pairing_code = "OLD-CODE"});
  expect_monitoring_and_flushing();
  // The status sync's first tick comes at once and asks the service about the family.
  EXPECT_TRUE(service_.wait_for_requests("/checkPairing", 1));
  EXPECT_TRUE(service_.requests("/registerAgent").empty());
  EXPECT_TRUE(app_.emitted("pairing-code").empty());
  EXPECT_TRUE(app_.emitted("status-update").empty());
  EXPECT_FALSE(log_.contains(log::Level::info, "Pairing complete, starting monitoring"));
}

struct RegistrationCase {
  std::string name;
  Answer answer;
  std::vector<std::string> code_events;
  log::Level level;
  std::string record;
};

class RegistrationAtStart : public AgentTaskTest,
                            public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationAtStart, ShowsTheNewCodeOrLogsTheFailureThenWaits) {
  const auto& c = GetParam();
  service_.push("/registerAgent", c.answer);
  start({.device_id = "mac_dev-1"});
  ASSERT_TRUE(app_.wait_for_events("status-update", 1));
  std::vector<std::string> codes;
  for (const auto& e : app_.emitted("pairing-code")) codes.push_back(e.event + " " + e.text);
  EXPECT_EQ(codes, c.code_events);
  // Either way the pairing wait follows, and the registration is not retried.
  EXPECT_TRUE(service_.wait_for_requests("/checkPairing", 1));
  EXPECT_EQ(service_.requests("/registerAgent").size(), 1u);
  auto records = log_.of(kTarget);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().level, c.level);
  EXPECT_THAT(records.front().message, StartsWith(c.record));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RegistrationAtStart,
    ::testing::Values(
        RegistrationCase{"Code",
                         Answer::reply(200, R"({"success":true,"pairingCode":"123456"})"),
                         {R"(pairing-code "123456")"},
                         log::Level::info,
                         "Registered with pairing code: ***56"},
        RegistrationCase{"OneCharacterCode",
                         Answer::reply(200, R"({"success":true,"pairingCode":"7"})"),
                         {R"(pairing-code "7")"},
                         log::Level::info,
                         "Registered with pairing code: ***7"},
        RegistrationCase{
            "ServerError",
            Answer::reply(500, "oops"),
            {},
            log::Level::error,
            "Failed to register agent: Registration failed (500 Internal Server Error): oops"},
        // The call's own text repeats the prefix; it is passed on unchanged.
        RegistrationCase{"Unreachable",
                         Answer::dropped(),
                         {},
                         log::Level::error,
                         "Failed to register agent: Failed to register agent: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrova::lib
