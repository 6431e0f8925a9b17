/*
 * Drives status_sync_task tick by tick against a fake service and a virtual clock. Each Agent owns
 * its clock, runtime, headless app and shared settings, and Agent::tick either spawns the task,
 * whose first tick is immediate, or advances the clock 30 seconds. It then waits until the task is
 * asleep again with one more tray rebuild, so every check afterwards sees one finished tick. The
 * tests cover polling the pairing while unpaired, taking over the service's data while paired,
 * settling a pending action in either state, and carrying out an approved quit or unpair.
 */
#include "lib/status_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/log.h"
#include "fake_service.h"
#include "lib/setup.h"
#include "os/test_env.h"
#include "shell/headless/headless.h"

namespace kestrova::lib {
namespace {

using namespace std::chrono_literals;
using config::AgentConfig;
using kestrova::testing::FakeService;
using ::testing::StartsWith;
using Answer = FakeService::Answer;

// The device id is the one later paired through service_.pair, so the service answers this agent's
// checks.
AgentConfig unpaired_device() {
  AgentConfig c;
  c.device_id = "mac_dev-1";
  c.pairing_code = "123456";
  return c;
}

// A paired device starts from the unpaired one, keeping the same id and pairing code, and adds a
// token and the family's names.
AgentConfig paired_device() {
  AgentConfig c = unpaired_device();
  c.is_paired = true;
  c.agent_token = "tok";
  c.child_name = "Ada";
  c.parent_name = "Mum";
  c.parent_email = "mum@example.org";
  return c;
}

// One agent: the task on its own thread against a virtual clock. Each tick ends with a tray
// rebuild, after which the task sleeps until the next one is due.
struct Agent {
  // The settings share the agent's virtual clock, and members are built in declaration order, so
  // clock exists before runtime, app and config use it.
  explicit Agent(AgentConfig start)
      : runtime(clock), app(runtime), config(std::make_shared<config::Settings>(start, clock)) {}
  // Stopping first ends the task thread, which captures this, before app and config are destroyed.
  ~Agent() { runtime.stop(); }

  // Starts the task, whose first tick comes at once, or lets 30 seconds pass; returns once that
  // tick is over.
  void tick() {
    // The rebuild count before this tick, compared below to prove the task reached the tray
    // rebuild that ends every tick.
    const int rebuilt = app.main_tray().menu_sets();
    if (!started) {
      started = true;
      // The task's Interval ticks at once on its first call, so spawning it is the first tick.
      runtime.spawn([this] { status_sync_task(app, config); });
    } else {
      clock.advance(30s);
    }
    // One sleeper means the task is back asleep in its interval, waiting for the next tick.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    ASSERT_GT(app.main_tray().menu_sets(), rebuilt);
  }
  // Copies the settings under the lock, so later checks do not race the task.
  AgentConfig settings() const { return *config->lock(); }
  std::vector<shell::MenuItem> menu() { return app.main_tray().menu(); }

  VirtualClock clock;
  Runtime runtime;
  shell::HeadlessApp app;
  config::SharedConfig config;
  bool started = false;
};

// The fixture installs one fake service for every agent a test creates, and one log capture spans
// them all.
class StatusSyncTest : public ::testing::Test {
 protected:
  StatusSyncTest() { service_.use_as_service(); }

  os::testing::TestEnv env_;
  FakeService service_;
  log::Capture log_;
};

TEST_F(StatusSyncTest, UnpairedTicksPollThePairingUntilTheParentPairs) {
  Agent agent(unpaired_device());
  agent.tick();
  // A single /checkPairing request shows that only the pairing check sent one; the sync sends
  // nothing while unpaired.
  EXPECT_EQ(service_.requests("/checkPairing").size(), 1u) << "the pairing check, no sync";
  EXPECT_EQ(agent.menu()[0].text, "Status: Not paired");
  EXPECT_TRUE(agent.app.emitted().empty());

  // Nothing happens before the 30 seconds are up.
  agent.clock.advance(29s);
  // After 29 seconds the task is still asleep before a tick that is not due, and the menu was
  // rebuilt only once.
  ASSERT_TRUE(agent.clock.wait_for_sleepers(1));  // asleep towards a tick still to come
  EXPECT_EQ(agent.app.main_tray().menu_sets(), 1);
  // The last second completes the 30-second interval, so the second tick runs, with a second
  // pairing check and a second rebuild.
  agent.clock.advance(1s);
  ASSERT_TRUE(agent.clock.wait_for_sleepers(1));
  ASSERT_EQ(agent.app.main_tray().menu_sets(), 2);
  EXPECT_EQ(service_.requests("/checkPairing").size(), 2u);
  EXPECT_TRUE(agent.app.emitted().empty());

  // After pairing on the service side, the next check reports the device as paired and hands back
  // this token.
  const std::string token = service_.pair("mac_dev-1");
  agent.tick();
  auto paired = agent.app.emitted("status-update");
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].text, R"("paired")");
  // Four requests: the two earlier checks, the check that finds the pairing, and the sync that
  // runs right after it in the same tick.
  EXPECT_EQ(service_.requests("/checkPairing").size(), 4u) << "the pairing, then the sync at once";
  const AgentConfig now = agent.settings();
  EXPECT_TRUE(now.is_paired);
  EXPECT_EQ(now.agent_token, token);
  ASSERT_TRUE(now.child_name.has_value());
  EXPECT_EQ(agent.menu()[0].text, "Status: Connected (" + *now.child_name + ")");
  EXPECT_TRUE(agent.menu()[3].enabled);
  EXPECT_FALSE(log_.contains(log::Level::info, "Device info synced from server"))
      << "the sync's answer equals the pairing's";

  // Once paired, a tick skips the pairing check and sends only the sync, so one more request and
  // no second announcement.
  agent.tick();
  EXPECT_EQ(agent.app.emitted("status-update").size(), 1u) << "announced once";
  EXPECT_EQ(service_.requests("/checkPairing").size(), 5u) << "only the sync once paired";
}

TEST_F(StatusSyncTest, PairedTicksTakeOverTheServicesDataAndShowItInTheSameTick) {
  Agent agent(paired_device());
  // The pushed answer is taken by this tick's sync, the only /checkPairing request a paired tick
  // makes.
  service_.push("/checkPairing",
                Answer::reply(200, R"({"isPaired":true,"childName":" Bo ","agentToken":"tok",)"
                                   R"("language":"fr"})"));
  agent.tick();

  const AgentConfig now = agent.settings();
  // The sync trims the child's name, so " Bo " becomes "Bo", and the new language makes the menu
  // built in the same tick French.
  EXPECT_EQ(now.child_name, "Bo");
  EXPECT_EQ(now.language, "fr");
  // The answer has no parent name, and the stored one is kept rather than cleared.
  EXPECT_EQ(now.parent_name, "Mum") << "an absent value is never cleared";
  EXPECT_EQ(agent.menu()[0].text, "État : Connecté (Bo)");
  EXPECT_EQ(service_.requests("/checkPairing").size(), 1u);
  EXPECT_TRUE(agent.app.emitted().empty());
}

// One pending action case: the starting settings, the service's decision, and what the tick must
// leave behind.
struct PendingCase {
  const char* name;
  AgentConfig start;
  Answer decision;
  // The settings and the menu's pause line after the tick.
  bool paused;
  bool still_pending;
  const char* toggle_text;
  std::vector<std::string> updates;
  // Null when no record under kTarget is expected; otherwise the expected prefix of the single
  // debug record.
  const char* debug_record = nullptr;
};

TEST_F(StatusSyncTest, PendingActionIsSettledOnEveryTickWhateverThePairing) {
  // Every case starts with the same pending pause, so only the pairing state and the decision
  // vary.
  auto pending = [](AgentConfig c) {
    c.pending_action_id = "act-1";
    c.pending_action_type = "pause";
    return c;
  };
  const PendingCase cases[] = {
      {"paired, approved pause",
       pending(paired_device()),
       Answer::reply(200, R"({"actionType":"pause","status":"approved"})"),
       true,
       false,
       "Resume Monitoring",
       {"paused"}},
      {"unpaired, denied",
       pending(unpaired_device()),
       Answer::reply(200, R"({"actionType":"pause","status":"denied"})"),
       false,
       false,
       "Pause Monitoring",
       {"denied"}},
      {"paired, still undecided",
       pending(paired_device()),
       Answer::reply(200, R"({"status":"pending"})"),
       false,
       true,
       "Pause Monitoring",
       {}},
      {"paired, the check fails",
       pending(paired_device()),
       Answer::reply(500, "down"),
       false,
       true,
       "Pause Monitoring",
       {},
       "Pending action check failed: "},
  };
  // Each case gets a new Agent, and the shared capture is cleared so earlier cases' records don't
  // count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(c.start);
    log_.clear();
    // The pairing check while unpaired, the sync while paired; neither changes anything here.
    service_.push(
        "/checkPairing",
        Answer::reply(200, c.start.is_paired
                               ? R"({"isPaired":true,"childName":"Ada","agentToken":"tok"})"
                               : R"({"isPaired":false})"));
    // The decision is the answer to the one /checkActionStatus request that this tick's
    // resolve_pending_action makes.
    service_.push("/checkActionStatus", c.decision);

    agent.tick();

    const AgentConfig now = agent.settings();
    EXPECT_EQ(now.is_paused, c.paused);
    EXPECT_EQ(now.pending_action_id.has_value(), c.still_pending);
    // Index 3 is the pause toggle, whose text follows is_paused after the decision.
    EXPECT_EQ(agent.menu()[3].text, c.toggle_text) << "the menu is rebuilt after the decision";
    std::vector<std::string> updates;
    // Only the payloads are compared, so an approved pause shows up as one "paused" update and an
    // undecided one as none.
    for (const auto& e : agent.app.emitted("status-update")) updates.push_back(e.payload);
    EXPECT_EQ(updates, c.updates);
    auto records = log_.of(kTarget);
    if (c.debug_record) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::debug);
      EXPECT_THAT(records[0].message, StartsWith(c.debug_record));
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

// An approved quit and an approved unpair each come from the pending action check, with no other
// step of the test acting.
TEST_F(StatusSyncTest, ApprovedQuitOrUnpairIsCarriedOutByTheTaskAlone) {
  auto pending = [](std::string type) {
    AgentConfig c = paired_device();
    c.pending_action_id = "act-1";
    c.pending_action_type = std::move(type);
    return c;
  };

  {
    SCOPED_TRACE("quit");
    Agent agent(pending("quit"));
    // The fake service spans both scopes, so its request log is cleared for each.
    service_.clear_requests();
    service_.push("/checkActionStatus", Answer::reply(200, R"({"status":"approved"})"));
    agent.tick();
    // The approved quit sets exit code 0, saves quit_approved, which ends the next start, and
    // reports one disconnect activity.
    EXPECT_EQ(agent.app.exit_code(), 0);
    EXPECT_TRUE(agent.settings().quit_approved);
    auto signals = service_.requests("/reportActivity");
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].json["type"], "disconnect");
  }
  {
    SCOPED_TRACE("unpair");
    Agent agent(pending("unpair"));
    service_.clear_requests();
    service_.push("/checkActionStatus", Answer::reply(200, R"({"status":"approved"})"));
    // The new registration answers with the same device id and a fresh pairing code, which the
    // settings must take over.
    service_.push("/registerAgent", Answer::reply(200, R"({"success":true,"deviceId":"mac_dev-1",)"
                                                       R"("pairingCode":"654321"})"));
    agent.tick();
    const AgentConfig now = agent.settings();
    EXPECT_FALSE(now.is_paired);
    EXPECT_FALSE(now.agent_token.has_value());
    EXPECT_EQ(now.pairing_code, "654321");
    EXPECT_FALSE(now.pending_action_id.has_value());
    EXPECT_EQ(service_.requests("/registerAgent").size(), 1u);
    // The tray rebuild at the end of the same tick already shows the unpaired state.
    EXPECT_EQ(agent.menu()[0].text, "Status: Not paired") << "shown in the same tick";
    EXPECT_FALSE(agent.app.exit_code().has_value());
  }
}

}  // namespace
}  // namespace kestrova::lib
