/*
 * Drives dispatch_command through a headless shell app that runs on a virtual clock and a runtime.
 * A fake service records each request and answers with queued replies, and a test environment
 * records opened URLs and holds an in-memory keyring. The fixture registers AppState with shared
 * settings that start paired, and call() returns what the page would see. Table-driven cases
 * compare the settings, the service requests and the new status-update events before and after
 * each command. The concurrency tests hold service answers behind named gates, so a late answer
 * can be interleaved with a change made meanwhile.
 */
#include "commands/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "context/deployment.h"
#include "core/time.h"
#include "fake_service.h"
#include "notices/notices.h"
#include "notices/notices_testing.h"
#include "os/test_env.h"
#include "pairing/pairing.h"
#include "reporter/reporter.h"
#include "shell/headless/headless.h"
#include "tray/tray.h"

namespace kestrova::commands {
namespace {

using config::AgentConfig;
using kestrova::testing::FakeService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Answer = FakeService::Answer;

// A paired device with every field set, so an answer or a change shows which fields it touched.
AgentConfig paired() {
  // Every field is set, including the token, and the language differs from the default "en". That
  // way a cleared or reset field shows up in a comparison.
  return AgentConfig{.device_id = "mac_dev-1",
                     .agent_token = "tok",
                     .is_paired = true,
                     .parent_user_id = "parent-1",
                     .child_name = "Mia",
                     .parent_name = "Ana",
                     .parent_email = "ana@example.org",
                     .pairing_code = "482913",
                     .is_paused = false,
                     .last_report_at = "2026-12-16T10:00:00+00:00",
                     .language = "de"};
}

// Keeps a pairing code, so the unpaired cases show that the code survives a toggle.
AgentConfig unpaired() { return AgentConfig{.device_id = "mac_dev-1", .pairing_code = "482913"}; }

// The default id "act-1" is the one the check request body is expected to carry.
AgentConfig with_pending(AgentConfig c, std::optional<std::string> type, std::string id = "act-1") {
  c.pending_action_id = std::move(id);
  c.pending_action_type = std::move(type);
  return c;
}

std::string status_answer(const std::string& status) {
  // The actionType in the service's reply is "ignored", which shows that the stored type, not the
  // reply's, decides what is done.
  return R"({"actionType":"ignored","status":")" + status + R"("})";
}

class CommandsTest : public ::testing::Test {
 public:
  // The state is registered before the handler is set, so async commands find their AppState.
  // Pairing calls go to service_.
  CommandsTest() {
    notices::testing::reset();
    service_.use_as_service();
    app_.state().manage(std::make_shared<AppState>(AppState{config_}));
    app_.set_command_handler(dispatch_command);
  }
  ~CommandsTest() override {
    // Stops the runtime in the destructor body, before any member is destroyed.
    runtime_.stop();
    notices::testing::reset();
  }

  AgentConfig settings() const { return *config_->lock(); }
  void reset_settings(AgentConfig c) { *config_->lock() = std::move(c); }

  // The answer as the page receives it: the JSON text, or "error: " and the error text.
  std::string call(const std::string& command, json::Value args = json::Value::object()) {
    auto answer = app_.invoke(command, std::move(args));
    // invoke gives nothing when no answer came, as with a quit while unpaired.
    if (!answer) return "<no answer>";
    return answer->ok() ? (*answer)->text() : "error: " + answer->error();
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    // Each event's text is JSON, so a status arrives quoted.
    for (const auto& e : app_.emitted("status-update")) out.push_back(e.text);
    return out;
  }

  os::testing::TestEnv env_;
  VirtualClock clock_;
  Runtime runtime_{clock_};
  shell::HeadlessApp app_{runtime_};
  FakeService service_;
  // Members initialize in declaration order: clock_ comes before runtime_, app_ and this settings
  // record, which all take it.
  config::SharedConfig config_ = std::make_shared<config::Settings>(paired(), clock_);
};

// --- dispatch and arguments ------------------------------------------------------------------

TEST_F(CommandsTest, UnknownNamesAreRejectedAndRunNothing) {
  // The arguments would be valid for open_link, so only the name rejects each call: a case
  // difference, an empty name or extra characters.
  for (const char* name : {"get_Status", "GET_STATUS", "Open_link", "quit", "", "plugin:x|y"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, {{"which", "terms"}, {"lang", "en"}}),
              "error: command " + std::string(name) + " not found");
  }
  EXPECT_THAT(env_.opened_urls(), IsEmpty());
  EXPECT_THAT(service_.requests(), IsEmpty());
  // A rejected name touches neither the settings nor the service.
  EXPECT_EQ(settings(), paired());
}

TEST_F(CommandsTest, MissingOrMistypedArgumentsAreRejectedBeforeAnythingRuns) {
  notices::Notice kept;
  kept.id = "n1";
  // A stored notice, so its count afterwards shows dismiss_notice never ran.
  notices::store()->recent = {kept};
  // "which" is checked before "lang", so {"lang":"de"} reports `which`.
  // {"which":"nothing","lang":null} reports `lang`, showing that both types are checked before the
  // link is looked up.
  const std::pair<const char*, json::Value> cases[] = {
      {"dismiss_notice", json::Value::object()},
      {"dismiss_notice", {{"id", 5}}},
      {"dismiss_notice", {{"id", nullptr}}},
      {"open_link", json::Value::object()},
      {"open_link", {{"lang", "de"}}},
      {"open_link", {{"which", 1}, {"lang", 2}}},
      {"open_link", {{"which", "terms"}}},
      {"open_link", {{"which", "nothing"}, {"lang", nullptr}}},
      {"send_child_message", {{"noticeId", 7}}},
  };
  // One expected text per case, in the same order as the cases.
  const char* expected[] = {
      "missing text `id`",    "missing text `id`",    "missing text `id`",
      "missing text `which`", "missing text `which`", "missing text `which`",
      "missing text `lang`",  "missing text `lang`",  "missing text `noticeId`",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [command, args] = cases[i];
    SCOPED_TRACE(json::compact(args));
    EXPECT_EQ(call(command, args),
              "error: invalid args for command " + std::string(command) + ": " + expected[i]);
  }
  EXPECT_THAT(env_.opened_urls(), IsEmpty());
  EXPECT_THAT(service_.requests(), IsEmpty());
  EXPECT_EQ(notices::store()->recent.size(), 1u);
}

TEST_F(CommandsTest, AsyncCommandsAnswerFromTheRuntimeNotTheCaller) {
  // A runtime without workers: the answer must wait for the job, never come inline.
  VirtualClock clock;
  // A runtime with no workers never runs the job, so get_status cannot answer, while open_link
  // answers inline.
  Runtime idle(clock, 0);
  shell::HeadlessApp app(idle);
  app.state().manage(std::make_shared<AppState>(AppState{config_}));
  bool answered = false;
  dispatch_command(app, "get_status", json::Value::object(),
                   [&](shell::CommandResult) { answered = true; });
  EXPECT_FALSE(answered);
  dispatch_command(app, "open_link", {{"which", "terms"}, {"lang", "en"}},
                   [&](shell::CommandResult r) { answered = r.ok(); });
  EXPECT_TRUE(answered) << "synchronous commands answer on the calling thread";
}

TEST_F(CommandsTest, AStalledServiceHoldsUpNoOtherCommandOrTrayChoice) {
  reset_settings(with_pending(paired(), "pause"));
  ASSERT_TRUE(tray::setup_tray(app_, config_).ok());
  // Six checks are held at once. The commands and tray choices that follow must still be answered.
  constexpr int kPolls = 6;  // more than a small fixed pool of workers would take at once
  std::vector<std::future<void>> polls;
  {
    // Approval checks get no answer until this service goes away.
    FakeService stalled;
    stalled.use_as_service();
    // Every check of this service gets the same held answer until the service is destroyed.
    stalled.set_default("/checkActionStatus", Answer::held("never", 200, status_answer("pending")));
    stalled.push("/requestAgentAction", Answer::reply(200, R"({"success":true,"actionId":"p"})"));
    stalled.push("/requestAgentAction", Answer::reply(200, R"({"success":true,"actionId":"q"})"));

    for (int i = 0; i < kPolls; ++i) {
      auto answered = std::make_shared<std::promise<void>>();
      polls.push_back(answered->get_future());
      dispatch_command(app_, "check_pending_action", json::Value::object(),
                       [answered](shell::CommandResult) { answered->set_value(); });
    }
    // Waits until all six checks have reached the service, so they are all blocked before the
    // other calls start.
    ASSERT_TRUE(stalled.wait_for_requests("/checkActionStatus", kPolls));

    EXPECT_THAT(call("get_status"), StartsWith(R"({"childName":"Mia")"));
    ASSERT_TRUE(app_.main_tray().choose("toggle_pause"));
    ASSERT_TRUE(app_.main_tray().choose("quit"));
    // The tray's pause and quit each file a request, and each emits one action-pending event.
    ASSERT_TRUE(app_.wait_for_events("action-pending", 2));
    for (auto& poll : polls) {
      // A zero wait that times out shows the check has not answered yet.
      EXPECT_EQ(poll.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
          << "all of it was answered while every check still waited";
    }
  }
  // The stalled checks end with their service, each with an answer.
  for (auto& poll : polls) {
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // get throws if a responder was destroyed without being called, since its promise was then
    // never fulfilled.
    EXPECT_NO_THROW(poll.get()) << "a check ended without an answer";
  }
}

// --- status, registration, notices ---------------------------------------------------------

TEST_F(CommandsTest, StatusIsOneSnapshotWithEveryKeyAndNoSecrets) {
  // A fresh device: each optional is null, the language is the default "en", and the keys come out
  // in alphabetical order.
  reset_settings(AgentConfig{.device_id = "mac_fresh"});
  EXPECT_EQ(call("get_status"),
            R"({"childName":null,"deviceId":"mac_fresh","isPaired":false,"isPaused":false,)"
            R"("language":"en","lastReportAt":null,"pairingCode":null,"parentEmail":null,)"
            R"("parentName":null,"pendingActionId":null,"pendingActionType":null})");

  AgentConfig full = with_pending(paired(), "pause");
  full.is_paused = true;
  // quit_approved is set, but the answer still has no such key.
  full.quit_approved = true;
  reset_settings(full);
  EXPECT_EQ(call("get_status"),
            R"({"childName":"Mia","deviceId":"mac_dev-1","isPaired":true,"isPaused":true,)"
            R"("language":"de","lastReportAt":"2026-12-16T10:00:00+00:00",)"
            R"("pairingCode":"482913","parentEmail":"ana@example.org","parentName":"Ana",)"
            R"("pendingActionId":"act-1","pendingActionType":"pause"})");
}

TEST_F(CommandsTest, RegisterAgentAnswersTheCodeAsJsonTextOrTheErrorUnchanged) {
  reset_settings(unpaired());
  // A quote inside the code is escaped in the answer, showing the code is serialized as a JSON
  // string.
  service_.push("/registerAgent", Answer::reply(200, R"({"success":true,"pairingCode":"1\"2"})"));
  EXPECT_EQ(call("register_agent"), R"("1\"2")");
  EXPECT_EQ(settings().pairing_code, "1\"2");

  service_.push("/registerAgent", Answer::reply(200, R"({"success":false,"error":"busy"})"));
  // The service's own error text reaches the page unchanged, and no status event is emitted.
  EXPECT_EQ(call("register_agent"), "error: busy");
  EXPECT_TRUE(app_.emitted().empty());
}

TEST_F(CommandsTest, NoticesAreListedInTheirOwnKeyOrderAndDismissed) {
  notices::init(app_);
  notices::Notice n;
  n.id = "n1";
  n.title = "Bed time";
  n.created_at = "c";
  n.received_at = time::format_rfc3339(clock_.utc_now());
  notices::store()->recent = {n};
  // The expected list is built from the notice's own to_json. The StartsWith check then shows id,
  // kind and title in insertion order, not alphabetical order.
  const std::string listed = "[" + json::Serialized(n.to_json()).text() + "]";
  EXPECT_EQ(call("get_notices"), listed);
  EXPECT_THAT(call("get_notices"), StartsWith(R"([{"id":"n1","kind":"","title":"Bed time")"));

  // dismiss_notice answers null, and the list is then empty.
  EXPECT_EQ(call("dismiss_notice", {{"id", "n1"}}), "null");
  EXPECT_EQ(call("get_notices"), "[]");
}

TEST_F(CommandsTest, ChildMessageWithoutANoticeIdRunsWithoutANotice) {
  // A missing key and an explicit null behave the same.
  for (json::Value args : {json::Value::object(), json::Value{{"noticeId", nullptr}}}) {
    SCOPED_TRACE(json::compact(args));
    service_.clear_requests();
    service_.push("/childMessage", Answer::reply(200, R"({"success":true})"));
    EXPECT_EQ(call("send_child_message", args), R"({"status":"sent"})");
    auto sent = service_.requests("/childMessage");
    ASSERT_EQ(sent.size(), 1u);
    // The request body then has no noticeId field at all.
    EXPECT_FALSE(sent[0].json.contains("noticeId"));
  }
}

// --- links ---------------------------------------------------------------------------------

TEST_F(CommandsTest, LinksOpenFixedSitePagesWithAKnownLanguageOnly) {
  const std::string site = std::string("https://") + deployment::kWebsiteHost;
  // Each supported page with a valid language, then case and region variants, an empty language
  // and injected text, all of which fall back to "en".
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"terms", "de", site + "/terms.html?lang=de"},
      {"privacy", "sv", site + "/privacy.html?lang=sv"},
      {"howto", "ja", site + deployment::kParentsPage + "?lang=ja"},
      {"download", "fr", site + "/download.html?ref=agent&lang=fr"},
      {"register", "es", site + "/?lang=es#basla"},
      {"terms", "DE", site + "/terms.html?lang=en"},
      {"terms", "pt-BR", site + "/terms.html?lang=en"},
      {"terms", "", site + "/terms.html?lang=en"},
      // Whatever the page sends as a language cannot reach the URL or a command line.
      {"privacy", "de&x=1#y", site + "/privacy.html?lang=en"},
      {"privacy", "de; xdg-open file:///etc/passwd", site + "/privacy.html?lang=en"},
  };
  for (const auto& [which, lang, url] : cases) {
    SCOPED_TRACE(std::string(which) + " " + lang);
    EXPECT_EQ(call("open_link", {{"which", which}, {"lang", lang}}), "null");
    ASSERT_FALSE(env_.opened_urls().empty());
    EXPECT_EQ(env_.opened_urls().back(), url);
  }
  const std::size_t opened = env_.opened_urls().size();
  // Exact matching: a capital letter, a trailing space, an empty name, a path and a full URL are
  // all rejected.
  for (const char* which : {"Terms", "terms ", "", "/etc/passwd", "https://evil.example"}) {
    SCOPED_TRACE(which);
    EXPECT_EQ(call("open_link", {{"which", which}, {"lang", "en"}}), "error: unknown link");
  }
  // No rejected link opened anything.
  EXPECT_EQ(env_.opened_urls().size(), opened);
}

// --- pause, unpair, quit requests ----------------------------------------------------------

struct RequestCase {
  const char* name;
  const char* command;
  AgentConfig before;
  std::optional<Answer> service;  // the answer to /requestAgentAction, when one is asked
  std::string answer;
  AgentConfig after;
  // The status-update texts the case adds. An empty list means no event.
  std::vector<std::string> events{};
};

TEST_F(CommandsTest, RequestsWaitForTheParentOnlyWhilePairedAndRunning) {
  auto paused = [](AgentConfig c) {
    c.is_paused = true;
    return c;
  };
  // The service's id "act-2" is stored with the type of the command that filed it.
  const Answer filed = Answer::reply(200, R"({"success":true,"actionId":"act-2"})");
  // A new request overwrites a stored one. Refused requests leave the settings as they were and
  // pass the service's error on. A dropped connection is checked by prefix, since its text varies.
  const RequestCase cases[] = {
      {"pause while paired", "toggle_pause", paired(), filed,
       R"({"actionId":"act-2","status":"pending_approval"})",
       with_pending(paired(), "pause", "act-2")},
      {"pause replaces a pending request", "toggle_pause", with_pending(paired(), "quit"), filed,
       R"({"actionId":"act-2","status":"pending_approval"})",
       with_pending(paired(), "pause", "act-2")},
      {"resume while paired needs nobody",
       "toggle_pause",
       paused(paired()),
       std::nullopt,
       R"({"isPaused":false,"status":"toggled"})",
       paired(),
       {R"("resumed")"}},
      {"pause while unpaired",
       "toggle_pause",
       unpaired(),
       std::nullopt,
       R"({"isPaused":true,"status":"toggled"})",
       paused(unpaired()),
       {R"("paused")"}},
      {"resume while unpaired",
       "toggle_pause",
       paused(unpaired()),
       std::nullopt,
       R"({"isPaused":false,"status":"toggled"})",
       unpaired(),
       {R"("resumed")"}},
      {"refused pause", "toggle_pause", paired(), Answer::reply(500, "down"),
       "error: Request action failed (500 Internal Server Error): down", paired()},
      {"unpair while paired", "reset_pairing", paired(), filed,
       R"({"actionId":"act-2","status":"pending_approval"})",
       with_pending(paired(), "unpair", "act-2")},
      {"refused unpair", "reset_pairing", paired(),
       Answer::reply(200, R"({"success":false,"error":"Not paired"})"), "error: Not paired",
       paired()},
      {"quit while paired", "request_quit", paired(), filed,
       R"({"actionId":"act-2","status":"pending_approval"})",
       with_pending(paired(), "quit", "act-2")},
      {"refused quit", "request_quit", paired(), Answer::dropped(), "", paired()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_settings(c.before);
    service_.clear_requests();
    const std::size_t events_before = statuses().size();
    if (c.service) service_.push("/requestAgentAction", *c.service);

    const std::string answer = call(c.command);

    // An empty expected answer stands for the dropped connection, whose text varies past the
    // prefix.
    if (c.answer.empty()) {
      EXPECT_THAT(answer, StartsWith("error: Failed to request action: "));
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(settings(), c.after);
    EXPECT_EQ(service_.requests("/requestAgentAction").size(), c.service ? 1u : 0u);
    auto events = statuses();
    // Only the events this case added are compared.
    EXPECT_EQ(std::vector<std::string>(events.begin() + events_before, events.end()), c.events);
    // A quit while paired only files a request, so the process keeps running.
    EXPECT_FALSE(app_.exit_code().has_value());
  }
}

// The service may give a new device id along with the code, and both are stored.
TEST_F(CommandsTest, ResetWhileUnpairedRegistersAgain) {
  reset_settings(unpaired());
  service_.push(
      "/registerAgent",
      Answer::reply(200, R"({"success":true,"pairingCode":"777111","deviceId":"mac_n"})"));
  EXPECT_EQ(call("reset_pairing"), R"({"pairingCode":"777111","status":"reset"})");
  EXPECT_EQ(settings().pairing_code, "777111");
  EXPECT_EQ(settings().device_id, "mac_n");

  // A 409 comes back as the still-paired message, and the code stays as it was.
  service_.push("/registerAgent", Answer::reply(409, ""));
  EXPECT_EQ(call("reset_pairing"),
            "error: Device is still paired. Ask a parent to approve unpairing first.");
  EXPECT_EQ(settings().pairing_code, "777111");
}

TEST_F(CommandsTest, QuitWhileUnpairedEndsAtOnceWithoutAnswer) {
  reset_settings(unpaired());
  // No answer, exit code 0, no service request, and no change to the settings.
  EXPECT_FALSE(app_.invoke("request_quit"));
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_THAT(service_.requests(), IsEmpty()) << "no disconnect signal while unpaired";
  EXPECT_EQ(settings(), unpaired());
}

// --- the parent's decision -----------------------------------------------------------------

struct DecisionCase {
  const char* name;
  AgentConfig before;
  std::optional<Answer> check;  // the answer to /checkActionStatus, when one is asked
  std::string answer;           // "error: " and a prefix for the client's own failure texts
  AgentConfig after;
  std::vector<std::string> events{};
  // Only an approved pause rebuilds the tray, through set_paused.
  bool tray_rebuilt = false;
  std::optional<Answer> registration{};  // the answer to the registration that follows
};

// unpaired_after holds what an approved unpair clears. fresh_code is that state once the
// registration that follows returns "555000".
TEST_F(CommandsTest, DecisionsAreCarriedOutByTheStoredType) {
  AgentConfig paused = paired();
  paused.is_paused = true;
  AgentConfig unpaired_after = paired();
  unpaired_after.is_paired = false;
  unpaired_after.agent_token.reset();
  unpaired_after.parent_user_id.reset();
  unpaired_after.child_name.reset();
  unpaired_after.parent_name.reset();
  unpaired_after.parent_email.reset();
  AgentConfig fresh_code = unpaired_after;
  fresh_code.pairing_code = "555000";
  unpaired_after.pairing_code.reset();

  // A missing or unknown stored type is cleared and nothing else changes. A capitalised decision
  // counts as pending. Service failures keep the request.
  const DecisionCase cases[] = {
      {"nothing pending", paired(), std::nullopt, R"({"status":"no_pending"})", paired()},
      {"approved pause",
       with_pending(paired(), "pause"),
       Answer::reply(200, status_answer("approved")),
       R"({"actionType":"pause","isPaused":true,"status":"approved"})",
       paused,
       {R"("paused")"},
       true},
      {"approved unpair",
       with_pending(paired(), "unpair"),
       Answer::reply(200, status_answer("approved")),
       R"({"actionType":"unpair","pairingCode":"555000","status":"approved"})",
       fresh_code,
       {},
       false,
       Answer::reply(200, R"({"success":true,"pairingCode":"555000"})")},
      {"approved without a stored type", with_pending(paired(), std::nullopt),
       Answer::reply(200, status_answer("approved")), R"({"actionType":"","status":"approved"})",
       paired()},
      {"approved, unknown stored type", with_pending(paired(), "reboot"),
       Answer::reply(200, status_answer("approved")),
       R"({"actionType":"reboot","status":"approved"})", paired()},
      {"denied",
       with_pending(paired(), "quit"),
       Answer::reply(200, status_answer("denied")),
       R"({"actionType":"quit","status":"denied"})",
       paired(),
       {R"("denied")"}},
      {"decision in other case", with_pending(paired(), "pause"),
       Answer::reply(200, status_answer("Approved")),
       R"({"actionType":"pause","status":"pending"})", with_pending(paired(), "pause")},
      {"still pending", with_pending(paired(), "unpair"),
       Answer::reply(200, status_answer("pending")),
       R"({"actionType":"unpair","status":"pending"})", with_pending(paired(), "unpair")},
      {"unknown request", with_pending(paired(), "pause"), Answer::reply(404, "no such action"),
       "error: Check action failed (404 Not Found): no such action",
       with_pending(paired(), "pause")},
      {"unreadable decision", with_pending(paired(), "pause"),
       Answer::reply(200, R"({"actionType":"pause"})"),
       "error: Parse error: ", with_pending(paired(), "pause")},
      {"service unreachable", with_pending(paired(), "quit"), Answer::dropped(),
       "error: HTTP error: ", with_pending(paired(), "quit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_settings(c.before);
    service_.clear_requests();
    const std::size_t events_before = statuses().size();
    // The menu count before the call shows whether this case rebuilt the tray.
    const int menus_before = app_.main_tray().menu_sets();
    if (c.check) service_.push("/checkActionStatus", *c.check);
    if (c.registration) service_.push("/registerAgent", *c.registration);

    const std::string answer = call("check_pending_action");

    // A trailing ": " marks an error whose text varies, so only the prefix and a non-empty rest
    // are checked.
    if (c.answer.ends_with(": ")) {
      EXPECT_THAT(answer, StartsWith(c.answer));
      EXPECT_GT(answer.size(), c.answer.size());
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(settings(), c.after);
    auto checks = service_.requests("/checkActionStatus");
    ASSERT_EQ(checks.size(), c.check ? 1u : 0u);
    if (c.check) {
      // The check sends the stored id, the token the settings hand out, and the device id.
      EXPECT_EQ(checks[0].body,
                R"({"actionId":"act-1","agentToken":"tok","deviceId":"mac_dev-1"})");
    }
    auto events = statuses();
    EXPECT_EQ(std::vector<std::string>(events.begin() + events_before, events.end()), c.events);
    EXPECT_EQ(app_.main_tray().menu_sets() > menus_before, c.tray_rebuilt);
    EXPECT_EQ(service_.requests("/registerAgent").size(), c.registration ? 1u : 0u);
    EXPECT_FALSE(app_.exit_code().has_value());
  }
}

TEST_F(CommandsTest, FailedRegistrationAfterAnApprovedUnpairLeavesTheDeviceUnpaired) {
  // The approval is saved before the registration runs, so a failed registration leaves the device
  // unpaired, without a code, and with its language.
  reset_settings(with_pending(paired(), "unpair"));
  service_.push("/checkActionStatus", Answer::reply(200, status_answer("approved")));
  service_.push("/registerAgent", Answer::reply(500, "oops"));

  EXPECT_EQ(call("check_pending_action"),
            "error: Registration failed (500 Internal Server Error): oops");
  const AgentConfig s = settings();
  EXPECT_FALSE(s.is_paired);
  EXPECT_EQ(s.pairing_code, std::nullopt);
  EXPECT_EQ(s.pending_action_id, std::nullopt);
  EXPECT_EQ(s.agent_token, std::nullopt);
  EXPECT_EQ(s.language, "de");
  // The unpaired state is on disk, not only in memory.
  EXPECT_FALSE(AgentConfig::load().is_paired);
}

// A keyring locked when the parent approves the unpairing, as it may be on a child's computer:
// its copy of the token cannot be removed yet, and neither this run nor a start after the keyring
// opened ever sends that token again.
TEST_F(CommandsTest, AnApprovedUnpairWhileTheKeyringIsLockedNeverBringsTheOldTokenBack) {
  auto& keyring = env_.memory_credentials();
  reset_settings(with_pending(paired(), "unpair"));
  ASSERT_EQ(config_->call_token(), "tok");
  // A paired device's token is held in the keyring under the app id.
  ASSERT_EQ(keyring.items(), (std::map<std::string, std::string>{{deployment::kAppId, "tok"}}));
  // Both reads and writes fail, so the keyring's copy cannot be removed.
  keyring.fail_reads("the keyring is locked");
  keyring.fail_writes("the keyring is locked");
  service_.push("/checkActionStatus", Answer::reply(200, status_answer("approved")));
  service_.push("/registerAgent", Answer::reply(200, R"({"success":true,"pairingCode":"555000"})"));
  ASSERT_EQ(call("check_pending_action"),
            R"({"actionType":"unpair","pairingCode":"555000","status":"approved"})");
  // The locked keyring still holds the old token after the unpair.
  EXPECT_FALSE(keyring.items().empty()) << "the locked keyring kept its copy";

  keyring.fail_reads(std::nullopt);
  keyring.fail_writes(std::nullopt);
  // A restart loads the saved settings with the keyring open again. Its first registration then
  // removes the old copy.
  auto restarted = std::make_shared<config::Settings>(AgentConfig::load(), clock_);
  service_.push("/registerAgent", Answer::reply(200, R"({"success":true,"pairingCode":"555001"})"));
  ASSERT_TRUE(pairing::register_agent(restarted).ok());
  EXPECT_TRUE(keyring.items().empty());
  // Only the approval check itself carried the token. Each later request sends a null agentToken.
  for (const auto& r : service_.requests()) {
    if (r.path != "/checkActionStatus") {
      EXPECT_TRUE(r.json.at("agentToken").is_null()) << r.path;
    }
  }
}

TEST_F(CommandsTest, ApprovedQuitIsSavedSignalledThenEndsTheProcess) {
  reset_settings(with_pending(paired(), "quit"));
  service_.push("/checkActionStatus", Answer::reply(200, status_answer("approved")));

  // A real shell never returns from the exit; this one does, so the command's answer comes back.
  (void)call("check_pending_action");
  // The exit happens in the runtime job, so the test waits for it.
  ASSERT_TRUE(app_.wait_for_exit());

  EXPECT_EQ(app_.exit_code(), 0);
  auto disconnect = service_.requests("/reportActivity");
  // The disconnect signal goes to /reportActivity with type "disconnect".
  ASSERT_EQ(disconnect.size(), 1u) << "the signal went out before the exit";
  EXPECT_EQ(disconnect[0].json.at("type"), "disconnect");
  const AgentConfig saved = AgentConfig::load();
  EXPECT_TRUE(saved.quit_approved);
  EXPECT_EQ(saved.pending_action_id, std::nullopt);
  // An approved quit saves quit_approved and clears the request but keeps the pairing.
  EXPECT_TRUE(saved.is_paired);
}

// The page polls while the status sync checks too, and the child may cancel or file a new request
// while a check is on its way: a decision applies only to the request that is still stored.
TEST_F(CommandsTest, ADecisionAboutARequestNoLongerStoredChangesNothing) {
  struct Case {
    const char* name;
    const char* decision;
    std::function<void(CommandsTest&)> meanwhile;
    std::string answer;
    std::optional<std::string> pending_after;
    std::vector<std::string> events{};
  };
  // A cancel clears the id and a replacement stores act-2. An approval then reports the current
  // isPaused and code without acting. A denial still emits "denied" but leaves act-2 in place.
  const Case cases[] = {
      {"cancelled, then approved", "approved",
       [](CommandsTest& t) {
         EXPECT_EQ(t.call("cancel_pending_action"), R"({"status":"cancelled"})");
       },
       R"({"actionType":"pause","isPaused":false,"pairingCode":"482913","status":"approved"})",
       std::nullopt},
      {"replaced, then approved", "approved",
       [](CommandsTest& t) {
         auto c = t.config_->lock();
         c->pending_action_id = "act-2";
       },
       R"({"actionType":"pause","isPaused":false,"pairingCode":"482913","status":"approved"})",
       "act-2"},
      {"cancelled, then denied",
       "denied",
       [](CommandsTest& t) { (void)t.call("cancel_pending_action"); },
       R"({"actionType":"pause","status":"denied"})",
       std::nullopt,
       {R"("denied")"}},
      {"replaced, then denied",
       "denied",
       [](CommandsTest& t) { t.config_->lock()->pending_action_id = "act-2"; },
       R"({"actionType":"pause","status":"denied"})",
       "act-2",
       {R"("denied")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_settings(with_pending(paired(), "pause"));
    service_.clear_requests();
    const std::size_t events_before = statuses().size();
    // The decision is held back until the change made meanwhile is done.
    service_.push("/checkActionStatus", Answer::held(c.name, 200, status_answer(c.decision)));
    // Queued for the cases that cancel while the check waits.
    service_.push("/cancelAgentAction", Answer::reply(200, "{}"));

    std::string answer;
    // The check runs on its own thread and blocks at the gate.
    std::thread check([&] { answer = call("check_pending_action"); });
    // The change is made only after the check has reached the service, so it falls between the
    // read and the apply.
    const bool asked = service_.wait_for_requests("/checkActionStatus", 1);
    if (asked) c.meanwhile(*this);
    service_.open_gate(c.name);
    check.join();

    ASSERT_TRUE(asked);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(settings().pending_action_id, c.pending_after);
    // No case pauses the device.
    EXPECT_FALSE(settings().is_paused);
    auto events = statuses();
    EXPECT_EQ(std::vector<std::string>(events.begin() + events_before, events.end()), c.events);
  }
}

TEST_F(CommandsTest, TwoCheckersOfOneApprovalCarryItOutOnce) {
  reset_settings(with_pending(paired(), "pause"));
  // Both checks are on their way before either learns of the approval.
  for (int i = 0; i < 2; ++i) {
    // Two held answers behind one gate, released together.
    service_.push("/checkActionStatus", Answer::held("both asked", 200, status_answer("approved")));
  }
  std::vector<std::string> answers(2);
  std::thread page([&] { answers[0] = call("check_pending_action"); });
  std::thread sync([&] {
    // Called directly, as the status sync would call it.
    auto r = resolve_pending_action(app_, config_);
    answers[1] = r ? json::compact(*r) : r.error();
  });
  EXPECT_TRUE(service_.wait_for_requests("/checkActionStatus", 2));
  service_.open_gate("both asked");
  page.join();
  sync.join();

  // Sorted because which thread applies the approval is not fixed. One answer comes from the
  // applying path, the other from the already-handled path with pairingCode.
  std::sort(answers.begin(), answers.end());
  EXPECT_THAT(answers,
              ElementsAre(R"({"actionType":"pause","isPaused":true,"pairingCode":"482913",)"
                          R"("status":"approved"})",
                          R"({"actionType":"pause","isPaused":true,"status":"approved"})"));
  // A single "paused" event shows the approval was carried out once.
  EXPECT_THAT(statuses(), ElementsAre(R"("paused")"));
  EXPECT_EQ(service_.requests("/checkActionStatus").size(), 2u);
}

// What a service answer about the family may change: the pairing and everything it brings.
struct Family {
  bool is_paired = false;
  std::optional<std::string> parent_user_id{}, child_name{}, parent_name{}, parent_email{},
      agent_token{}, pairing_code{};
  std::string language{};
  // Defaulted equality compares every field, token included.
  bool operator==(const Family&) const = default;
};

Family family_of(const AgentConfig& c) {
  return {c.is_paired,    c.parent_user_id, c.child_name,   c.parent_name,
          c.parent_email, c.agent_token,    c.pairing_code, c.language};
}

// Found by gtest to print a Family in a failure, with an absent value printed as "none".
void PrintTo(const Family& f, std::ostream* os) {
  auto text = [](const std::optional<std::string>& s) { return s ? '"' + *s + '"' : "none"; };
  *os << (f.is_paired ? "paired" : "unpaired") << ", parent id " << text(f.parent_user_id)
      << ", child " << text(f.child_name) << ", parent " << text(f.parent_name) << " "
      << text(f.parent_email) << ", token " << text(f.agent_token) << ", code "
      << text(f.pairing_code) << ", language " << f.language;
}

// What happens meanwhile, while a call about the family waits for its answer.
void approved_unpair(CommandsTest& t) {
  // Needs a stored unpair request, which the callers' starting settings provide.
  t.service_.push("/checkActionStatus", Answer::reply(200, status_answer("approved")));
  t.service_.push("/registerAgent",
                  Answer::reply(200, R"({"success":true,"pairingCode":"555000"})"));
  EXPECT_EQ(t.call("check_pending_action"),
            R"({"actionType":"unpair","pairingCode":"555000","status":"approved"})");
}
// The service took a new registration, so it no longer counts the device as paired; the
// registration itself leaves the family as it was.
void registered(CommandsTest& t) {
  t.service_.push("/registerAgent",
                  Answer::reply(200, R"({"success":true,"pairingCode":"555000"})"));
  EXPECT_EQ(t.call("register_agent"), R"("555000")");
}
void paired_again(CommandsTest& t) {
  // A pairing check that brings a new family with the token "tok3".
  t.service_.push("/checkPairing",
                  Answer::reply(200, R"({"isPaired":true,"parentUserId":"parent-2",)"
                                     R"("childName":"Noa","parentName":"Eva",)"
                                     R"("parentEmail":"eva@example.org","agentToken":"tok3"})"));
  EXPECT_TRUE(pairing::check_pairing_once(t.config_));
}

// One call about the family whose answer is held back, and what it would write if it were taken.
struct LateCall {
  const char* name;
  const char* path;
  std::string answer;
  // Starts the call whose answer is held back.
  std::function<void(CommandsTest&)> call;
};

// Runs `late` with its answer held at `gate` until `meanwhile` is done, and checks that the family
// is then `after`, in memory, in config.json and in the keyring.
void expect_late_answer_leaves(CommandsTest& t, const std::string& gate, const LateCall& late,
                               const std::function<void(CommandsTest&)>& meanwhile,
                               const Family& after) {
  t.service_.push(late.path, Answer::held(gate, 200, late.answer));
  // Counting earlier requests keeps an older request to the same path from satisfying the wait.
  const std::size_t asked_before = t.service_.requests(late.path).size();

  std::thread call([&] { late.call(t); });
  const bool asked = t.service_.wait_for_requests(late.path, asked_before + 1);
  // The change is made only once the late call has been asked, so its answer arrives after it.
  if (asked) meanwhile(t);
  t.service_.open_gate(gate);
  call.join();

  ASSERT_TRUE(asked);
  EXPECT_EQ(family_of(t.settings()), after);
  // The saved file does not hold the token, so the token is taken from the keyring to compare the
  // stored family.
  Family stored = family_of(AgentConfig::load());
  const auto keyring = t.env_.memory_credentials().items();
  const auto token = keyring.find(deployment::kAppId);
  stored.agent_token =
      token == keyring.end() ? std::nullopt : std::optional<std::string>(token->second);
  EXPECT_EQ(stored, after) << "config.json and the keyring";
}

// What happens while a late call waits for its answer, and the family it must leave.
struct Meanwhile {
  const char* name;
  std::function<void(CommandsTest&)> happen;
  Family after;
};

// The family that paired_again brings, with the code and language the device then has.
Family new_pairing(std::string pairing_code, std::string language) {
  return {.is_paired = true,
          .parent_user_id = "parent-2",
          .child_name = "Noa",
          .parent_name = "Eva",
          .parent_email = "eva@example.org",
          .agent_token = "tok3",
          .pairing_code = std::move(pairing_code),
          .language = std::move(language)};
}

// Every late call across everything that may happen meanwhile, each from the settings `start`.
void expect_late_answers_leave(CommandsTest& t, const AgentConfig& start,
                               std::span<const LateCall> calls, std::span<const Meanwhile> cases) {
  // Every pair of late call and change starts from the same settings, each behind a gate with its
  // own name.
  for (const auto& late : calls) {
    for (const auto& c : cases) {
      const std::string name = std::string(late.name) + ", " + c.name;
      SCOPED_TRACE(name);
      t.reset_settings(start);
      expect_late_answer_leaves(t, name, late, c.happen, c.after);
    }
  }
}

// The status sync and an activity report ask the service about the family while the page may
// carry out an approved unpair or take a new registration, and the parent may even pair the
// device again before the answer comes: an answer about a pairing that has ended changes nothing.
TEST_F(CommandsTest, ALateAnswerAboutAnEndedPairingChangesNothing) {
  // The reporter works on the fixture's settings and runtime.
  auto reporter = reporter::Reporter::create(config_, runtime_);
  // Both answers are about the old pairing and would change the token, the names or the language
  // if they were applied.
  const LateCall calls[] = {
      // The old pairing's family with a new token and language: a change that the sync would write.
      {"status sync", "/checkPairing",
       R"({"isPaired":true,"parentUserId":"parent-1","childName":"Mia",)"
       R"("parentName":"Ana","parentEmail":"ana@example.org","agentToken":"tok2","language":"fr"})",
       [](CommandsTest& t) { pairing::sync_device_info(t.config_); }},
      {"activity report", "/reportActivity",
       R"({"success":true,"childName":"Mia Old","language":"fr"})",
       [&](CommandsTest&) {
         reporter->send_or_queue({"mac_dev-1", "app_change", "Files", "files", "macos",
                                  "2026-12-16T10:00:00+00:00", 0, 60});
       }},
  };
  const Family paired_anew = new_pairing("555000", "de");
  // After an unpair only the new code and the language remain. A new registration sets is_paired
  // false but keeps the old family fields.
  const Meanwhile cases[] = {
      {"unpaired",
       approved_unpair,
       {.is_paired = false, .pairing_code = "555000", .language = "de"}},
      {"unpaired, then paired again",
       [](CommandsTest& t) {
         approved_unpair(t);
         paired_again(t);
       },
       paired_anew},
      {"registered again",
       registered,
       {.is_paired = false,
        .parent_user_id = "parent-1",
        .child_name = "Mia",
        .parent_name = "Ana",
        .parent_email = "ana@example.org",
        .agent_token = "tok",
        .pairing_code = "555000",
        .language = "de"}},
      {"registered, then paired again",
       [](CommandsTest& t) {
         registered(t);
         paired_again(t);
       },
       paired_anew},
  };
  // Starts with an unpair request pending, so approved_unpair can approve act-1.
  expect_late_answers_leave(*this, with_pending(paired(), "unpair"), calls, cases);
}

// The pairing check and a registration are asked while the device is unpaired. Should the device
// be paired meanwhile (and maybe unpaired again), a late "paired" must not bring back the family it
// was about, nor a late registration set the new pairing back to unpaired or store its old code.
TEST_F(CommandsTest, ALateAnswerToACallMadeUnpairedLeavesAPairingMadeMeanwhile) {
  const LateCall calls[] = {
      {"pairing check", "/checkPairing",
       R"({"isPaired":true,"parentUserId":"parent-1","childName":"Mia",)"
       R"("parentName":"Ana","parentEmail":"ana@example.org","agentToken":"tok","language":"fr"})",
       [](CommandsTest& t) { EXPECT_FALSE(pairing::check_pairing_once(t.config_)); }},
      {"registration", "/registerAgent", R"({"success":true,"pairingCode":"111111"})",
       [](CommandsTest& t) { EXPECT_FALSE(pairing::register_agent(t.config_).ok()); }},
  };
  // unpaired() sets no language, so the default "en" and the existing code stay.
  const Family paired_anew = new_pairing("482913", "en");
  const Meanwhile cases[] = {
      {"paired", paired_again, paired_anew},
      {"paired, then unpaired",
       [](CommandsTest& t) {
         paired_again(t);
         // Files an unpair request, act-9, on the new pairing so that approved_unpair can approve
         // it.
         t.reset_settings(with_pending(t.settings(), "unpair", "act-9"));
         approved_unpair(t);
       },
       {.is_paired = false, .pairing_code = "555000", .language = "en"}},
  };
  expect_late_answers_leave(*this, unpaired(), calls, cases);
}

TEST_F(CommandsTest, CancelNeverFailsAndAsksOnlyWhenSomethingIsPending) {
  reset_settings(with_pending(paired(), "quit"));
  service_.push("/cancelAgentAction", Answer::reply(500, "down"));
  // A 500 from the service still answers "cancelled" and clears the request.
  EXPECT_EQ(call("cancel_pending_action"), R"({"status":"cancelled"})");
  EXPECT_EQ(settings(), paired());
  EXPECT_EQ(service_.requests("/cancelAgentAction").size(), 1u);

  EXPECT_EQ(call("cancel_pending_action"), R"({"status":"cancelled"})");
  // With nothing pending, a second cancel does not ask the service.
  EXPECT_EQ(service_.requests("/cancelAgentAction").size(), 1u);
}

TEST_F(CommandsTest, SetPausedSavesRebuildsAndTellsThePageEvenWithoutAChange) {
  ASSERT_EQ(config_->call_token(), "tok");  // in the keyring, as a paired agent's token is
  const int menus_before = app_.main_tray().menu_sets();
  // Setting the value it already has still rebuilds the tray, emits "resumed" and saves.
  set_paused(app_, config_, false);
  EXPECT_GT(app_.main_tray().menu_sets(), menus_before);
  EXPECT_THAT(statuses(), ElementsAre(R"("resumed")"));
  // The saved file holds no token, since a paired agent's token is kept in the keyring.
  AgentConfig in_file = paired();
  in_file.agent_token.reset();  // the keyring's
  EXPECT_EQ(AgentConfig::load(), in_file) << "saved";

  set_paused(app_, config_, true);
  EXPECT_THAT(statuses(), ElementsAre(R"("resumed")", R"("paused")"));
  EXPECT_TRUE(AgentConfig::load().is_paused);
}

}  // namespace
}  // namespace kestrova::commands
