#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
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

// The session's default collection, as the agent's items find it.
struct DefaultCollection {
  DefaultCollection() {
    g_autoptr(GError) e = nullptr;
    service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
    if (!service) {
      ADD_FAILURE() << e->message;
      return;
    }
    collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                  SECRET_COLLECTION_NONE, nullptr, &e);
    if (!collection) ADD_FAILURE() << (e ? e->message : "no default collection");
  }
  ~DefaultCollection() {
    g_clear_object(&collection);
    g_clear_object(&service);
  }

  SecretService* service = nullptr;
  SecretCollection* collection = nullptr;
};

// Locks the session's default collection, as a keyring is until the user unlocks it at login.
// The session's keyring is a test's own (unlocking needs the password of tests/with-desktop).
void lock_default_collection() {
  DefaultCollection d;
  ASSERT_TRUE(d.collection);
  g_autoptr(GError) e = nullptr;
  GList objects{d.collection, nullptr, nullptr};
  ASSERT_EQ(secret_service_lock_sync(d.service, &objects, nullptr, nullptr, &e), 1)
      << (e ? e->message : "not locked");
}

// Unlocks it with its password, as a login does. The standard Unlock would have the keyring prompt
// for the password; gnome-keyring takes it directly through its own interface, sent through a
// session of the "plain" algorithm.
void unlock_default_collection() {
  const char* password = std::getenv("KESTROVA_TEST_KEYRING_PASSWORD");
  ASSERT_TRUE(password) << "tests/with-desktop names the keyring's password";
  DefaultCollection d;
  ASSERT_TRUE(d.collection);
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(d.service));
  g_autoptr(GError) e = nullptr;
  g_autoptr(GVariant) opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
      G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  ASSERT_TRUE(opened) << e->message;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", nullptr, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
      "text/plain");
  g_autoptr(GVariant) unlocked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(d.collection)),
                    secret),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  ASSERT_TRUE(unlocked) << e->message;
}

// Takes the bus name of the keyring's password prompter before anyone starts the real one, and
// records every call made to it: a read that had the keyring prompt for the password shows here.
// The calls are answered with an error, so such a prompt ends at once as dismissed.
class PromptWatch {
 public:
  PromptWatch() {
    g_autoptr(GError) e = nullptr;
    g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &e);
    }
    if (!connection_) {
      ADD_FAILURE() << e->message;
      return;
    }
    filter_ = g_dbus_connection_add_filter(connection_, &PromptWatch::on_message, this, nullptr);
    constexpr guint32 kDoNotQueue = 4;
    constexpr guint32 kPrimaryOwner = 1;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", kDoNotQueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    guint32 result = 0;
    if (reply) g_variant_get(reply, "(u)", &result);
    if (result != kPrimaryOwner) ADD_FAILURE() << "the prompter's name is taken";
  }
  ~PromptWatch() {
    if (!connection_) return;
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  PromptWatch(const PromptWatch&) = delete;
  PromptWatch& operator=(const PromptWatch&) = delete;

  int count() const { return count_; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // On GDBus's worker thread; the message goes on to GDBus, which answers that nothing is here.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    auto text = [](const gchar* s) { return std::string(s ? s : ""); };
    auto* watch = static_cast<PromptWatch*>(self);
    ++watch->count_;
    try {
      std::string call = text(g_dbus_message_get_interface(message)) + "." +
                         text(g_dbus_message_get_member(message));
      std::lock_guard lock(watch->mu_);
      watch->calls_.push_back(std::move(call));
    } catch (...) {
      // The count holds the call all the same.
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::atomic<int> count_{0};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Whether the default collection is locked, as the keyring itself tells it.
bool default_collection_locked() {
  DefaultCollection d;
  if (!d.collection) return false;
  g_autoptr(GError) e = nullptr;
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(d.service));
  g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", g_dbus_proxy_get_object_path(G_DBUS_PROXY(d.collection)),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!answer) {
    ADD_FAILURE() << e->message;
    return false;
  }
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(answer, "(v)", &value);
  return g_variant_get_boolean(value);
}

// A paired agent's settings and reporter against a service stand-in, in the session's keyring,
// with the keyring's prompter held so that any prompt shows in `prompts` and no dialog appears.
class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KESTROVA_TEST_DESKTOP")) GTEST_SKIP() << "run me through tests/with-desktop";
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
