#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "config/config.h"
#include "context/deployment.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"
#include "fake_service/fake_service.h"
#include "os/env.h"
#include "pairing/pairing.h"
#include "reporter/reporter.h"
#include "shell/headless/headless.h"
#include "support/keyring.h"

namespace kestrova::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The real environment of the private session that tests/with-desktop sets up: its own config
// folder and keyring, never the user's.
TEST(ConfigOnTheDesktop, ATokenFromAnOldFileEndsUpInTheKeyringAndOnlyThere) {
  const char* session = std::getenv("KESTROVA_TEST_DESKTOP");
  if (!session) GTEST_SKIP() << "run me through tests/with-desktop";
  const auto dir = AgentConfig::config_dir();
  ASSERT_TRUE(dir.string().starts_with(session)) << dir;
  os::Env& env = os::env();
  auto keyring = [&] { return *env.credentials().read(deployment::kAppId); };
  log::Capture logs;
  VirtualClock clock;

  ASSERT_TRUE(env.create_directories(dir).ok());
  ASSERT_TRUE(env.write_file(dir / "config.json",
                             R"({"device_id": "mac_x", "agent_token": "tok-old", )"
                             R"("is_paired": true, "is_paused": false})",
                             false)
                  .ok());
  Settings settings(AgentConfig::load(), clock);
  EXPECT_EQ(settings.call_token(), "tok-old");
  EXPECT_EQ(keyring(), "tok-old");
  settings.lock()->save();
  EXPECT_THAT(*env.read_file(dir / "config.json"), Not(HasSubstr("tok-old")));
  EXPECT_EQ(Settings(AgentConfig::load(), clock).call_token(), "tok-old");

  ASSERT_TRUE(env.remove(dir / "config.json").ok());
  EXPECT_EQ(Settings(AgentConfig::load(), clock).call_token(), std::nullopt);
  EXPECT_EQ(keyring(), std::nullopt) << "a fresh record removes what the lost one left";
  for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::error) << r.message;
}

// At login the keyring may answer slowly while several calls need the token at once: the
// monitor's first report, the status sync, the page's first command. Each waits for the first read
// of the keyring and carries its token; none goes out without it, to be refused and queued.
TEST(ConfigOnTheDesktop, TheFirstCallsAtOnceAllCarryTheKeyringsToken) {
  if (!std::getenv("KESTROVA_TEST_DESKTOP")) GTEST_SKIP() << "run me through tests/with-desktop";
  kestrova::testing::FakeService service;
  service.use_as_service();
  VirtualClock clock;
  Runtime runtime{clock};
  os::Env& env = os::env();
  const std::string device = "mac_first-calls";
  const std::string token = service.pair(device);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(env.credentials().write(deployment::kAppId, token).ok());
  const auto dir = AgentConfig::config_dir();
  ASSERT_TRUE(env.create_directories(dir).ok());
  ASSERT_TRUE(
      env.write_file(dir / "config.json",
                     R"({"device_id": ")" + device + R"(", "is_paired": true, "is_paused": false})",
                     false)
          .ok());

  // Every start meets the race anew: a few of them, each with its reports all at once.
  constexpr int kStarts = 5;
  constexpr std::ptrdiff_t kReports = 3;
  for (int i = 0; i < kStarts; ++i) {
    auto settings = std::make_shared<Settings>(AgentConfig::load(), clock);
    auto reporter = reporter::Reporter::create(settings, runtime);
    std::latch at_once(kReports);
    std::vector<std::thread> reports;
    for (std::ptrdiff_t r = 0; r < kReports; ++r) {
      reports.emplace_back([&] {
        at_once.arrive_and_wait();
        reporter->send_or_queue({device, "heartbeat", std::nullopt, std::nullopt, "macos",
                                 time::format_rfc3339(clock.utc_now()), std::nullopt,
                                 std::nullopt});
      });
    }
    for (auto& t : reports) t.join();
  }
  std::vector<json::Value> sent;
  for (const auto& r : service.requests(std::string(reporter::kReportPath))) {
    sent.push_back(r.json.at("agentToken"));
  }
  EXPECT_EQ(sent, std::vector<json::Value>(kStarts * kReports, json::Value(token)));
  EXPECT_FALSE(std::filesystem::exists(reporter::queue_path())) << "a report was queued";
  runtime.stop();
  ASSERT_TRUE(env.remove(dir / "config.json").ok());
  ASSERT_TRUE(env.credentials().remove(deployment::kAppId).ok());
}

using kestrova::testing::PromptWatch;

void lock_default_collection() {
  auto locked = kestrova::testing::lock_default_collection();
  ASSERT_TRUE(locked.ok()) << locked.error();
}

void unlock_default_collection() {
  auto unlocked = kestrova::testing::unlock_default_collection();
  ASSERT_TRUE(unlocked.ok()) << unlocked.error();
}

bool default_collection_locked() {
  auto locked = kestrova::testing::default_collection_locked();
  EXPECT_TRUE(locked.ok()) << locked.error();
  return locked.ok() && *locked;
}

// A paired agent's settings and reporter against a service stand-in, in the session's keyring,
// with the keyring's prompter held so that any prompt shows in `prompts` and no dialog appears.
class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KESTROVA_TEST_DESKTOP")) GTEST_SKIP() << "run me through tests/with-desktop";
    ASSERT_TRUE(prompts.held().ok()) << prompts.held().error();
    unlock_default_collection();  // an earlier case may have left it locked
    service.use_as_service();
    AgentConfig c = AgentConfig::load();
    token = service.pair(c.device_id);
    ASSERT_FALSE(token.empty());
    c.is_paired = true;
    c.agent_token = token;
    settings = std::make_shared<Settings>(c, clock);
    ASSERT_EQ(settings->call_token(), token);
    ASSERT_EQ(*os::env().credentials().read(deployment::kAppId), token);
    settings->lock()->save();
    reporter = reporter::Reporter::create(settings, runtime);
  }
  void TearDown() override {
    runtime.stop();
    if (std::getenv("KESTROVA_TEST_DESKTOP")) {
      EXPECT_EQ(prompts.count(), 0) << ::testing::PrintToString(prompts.calls());
    }
  }

  // A report as the monitor sends it, a heartbeat later than the last.
  void report() {
    clock.advance(std::chrono::seconds(90));
    const std::string device = settings->lock()->device_id;
    reporter->send_or_queue({device, "heartbeat", std::nullopt, std::nullopt, "macos",
                             time::format_rfc3339(clock.utc_now()), std::nullopt, std::nullopt});
  }
  // The tokens of the reports the service took.
  std::vector<json::Value> reported_tokens() {
    std::vector<json::Value> out;
    for (const auto& r : service.requests(std::string(reporter::kReportPath))) {
      out.push_back(r.json.at("agentToken"));
    }
    return out;
  }
  std::optional<std::string> keyring_item() {
    auto item = os::env().credentials().read(deployment::kAppId);
    return item ? *item : std::optional<std::string>("(" + item.error() + ")");
  }

  PromptWatch prompts;
  kestrova::testing::FakeService service;
  VirtualClock clock;
  Runtime runtime{clock};
  std::string token;
  SharedConfig settings;
  std::shared_ptr<reporter::Reporter> reporter;
};

// The keyring locks again (with the screen, say) while the agent runs: the reports and their
// saves go on as before, and the keyring stays locked.
TEST_F(LockedKeyring, ALockWhileTheAgentRunsStopsNoReport) {
  lock_default_collection();
  for (int i = 0; i < 4; ++i) report();
  EXPECT_EQ(reported_tokens(), std::vector<json::Value>(4, json::Value(token)));
  EXPECT_FALSE(std::filesystem::exists(reporter::queue_path())) << "a report was queued";
  EXPECT_EQ(settings->call_token(), token);
  EXPECT_TRUE(default_collection_locked());
}

// A start with the keyring still locked, as after an automatic login: the token comes back from
// the service's pairing check, the reports carry it, and once the keyring opens the token is in
// it.
TEST_F(LockedKeyring, AStartWithTheKeyringLockedGetsItsTokenFromTheServiceAndKeepsIt) {
  ASSERT_TRUE(os::env().credentials().remove(deployment::kAppId).ok());
  lock_default_collection();
  log::Capture logs;
  settings = std::make_shared<Settings>(AgentConfig::load(), clock);
  reporter = reporter::Reporter::create(settings, runtime);
  EXPECT_EQ(settings->call_token(), std::nullopt);

  pairing::sync_device_info(settings);
  EXPECT_EQ(settings->call_token(), token);
  for (int i = 0; i < 3; ++i) report();
  EXPECT_EQ(reported_tokens(), std::vector<json::Value>(3, json::Value(token)));
  EXPECT_TRUE(default_collection_locked());
  EXPECT_EQ(keyring_item(), std::nullopt) << "written into the locked keyring";
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) warnings += r.level == log::Level::warn;
  EXPECT_EQ(warnings, 1u);

  unlock_default_collection();
  clock.advance(Settings::kTokenRetryPeriod);
  EXPECT_EQ(settings->call_token(), token);
  EXPECT_EQ(keyring_item(), token);
}

// The parent's unpairing approved while the keyring is locked: its copy of the token cannot go
// yet, and neither the running agent nor a start after the keyring opened ever sends it again.
TEST_F(LockedKeyring, AnUnpairingWhileLockedNeverBringsTheOldTokenBack) {
  shell::HeadlessApp app(runtime);
  auto action = pairing::request_action(settings, "unpair");
  ASSERT_TRUE(action.ok()) << action.error();
  // Scripted: the service's model would take the token back at the approval already.
  using Answer = kestrova::testing::FakeService::Answer;
  service.push("/checkActionStatus",
               Answer::reply(200, R"({"actionType":"unpair","status":"approved"})"));
  for (const char* code : {"555000", "555001"}) {
    service.push(
        "/registerAgent",
        Answer::reply(200, std::string(R"({"success":true,"pairingCode":")") + code + R"("})"));
  }
  lock_default_collection();
  auto unpaired = commands::resolve_pending_action(app, settings);
  ASSERT_TRUE(unpaired.ok()) << unpaired.error();
  EXPECT_FALSE(settings->lock()->is_paired);
  EXPECT_THAT(keyring_item().value_or(""), HasSubstr("locked"));

  unlock_default_collection();
  auto restarted = std::make_shared<Settings>(AgentConfig::load(), clock);
  ASSERT_TRUE(pairing::register_agent(restarted).ok());
  EXPECT_EQ(keyring_item(), std::nullopt);
  bool after_unpair = false;
  for (const auto& r : service.requests()) {
    if (after_unpair) {
      EXPECT_NE(r.json.at("agentToken"), json::Value(token)) << r.path;
    }
    after_unpair |= r.path == "/checkActionStatus";
  }
  EXPECT_EQ(service.requests("/registerAgent").size(), 2u);
}

}  // namespace
}  // namespace kestrova::config
