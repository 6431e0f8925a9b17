#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "context/deployment.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"
#include "fake_service/fake_service.h"
#include "os/env.h"
#include "reporter/reporter.h"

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

  ASSERT_TRUE(env.create_directories(dir).ok());
  ASSERT_TRUE(env.write_file(dir / "config.json",
                             R"({"device_id": "mac_x", "agent_token": "tok-old", )"
                             R"("is_paired": true, "is_paused": false})",
                             false)
                  .ok());
  AgentConfig c = AgentConfig::load();
  EXPECT_EQ(c.agent_token, "tok-old");
  c.save();
  EXPECT_EQ(keyring(), "tok-old");
  EXPECT_THAT(*env.read_file(dir / "config.json"), Not(HasSubstr("tok-old")));
  EXPECT_EQ(AgentConfig::load().agent_token, "tok-old");

  AgentConfig::defaults().save();
  EXPECT_EQ(keyring(), std::nullopt);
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

TEST(ConfigOnTheLockedDesktop, ALockedKeyringIsNoAnswerAndItsTokenOutlivesTheSaves) {
  const char* session = std::getenv("KESTROVA_TEST_DESKTOP");
  if (!session) GTEST_SKIP() << "run me through tests/with-desktop";
  os::Env& env = os::env();
  AgentConfig paired = AgentConfig::load();
  paired.is_paired = true;
  paired.agent_token = "tok-kept";
  paired.save();
  ASSERT_EQ(*env.credentials().read(deployment::kAppId), "tok-kept");

  lock_default_collection();
  log::Capture logs;
  AgentConfig c = AgentConfig::load();
  EXPECT_EQ(c.agent_token, std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::error,
                            "Failed to read agent token from credential store: cannot read from "
                            "the Secret Service: the item is locked"));
  c.save();
  c.update([](AgentConfig& s) { s.is_paused = true; });

  auto item = env.credentials().read(deployment::kAppId);
  ASSERT_FALSE(item.ok()) << "the item is gone";
  EXPECT_THAT(item.error(), HasSubstr("locked"));
}

// A keyring still locked when the agent starts, as after an automatic login: the agent goes on
// without its token and never has the keyring prompt for the password; once the user has unlocked
// the keyring, its next report after the 30-second wait carries the token.
TEST(ConfigOnTheLockedDesktop, AKeyringUnlockedWhileTheAgentRunsGivesTheNextReportItsToken) {
  const char* session = std::getenv("KESTROVA_TEST_DESKTOP");
  if (!session) GTEST_SKIP() << "run me through tests/with-desktop";
  unlock_default_collection();  // an earlier case may have left it locked
  PromptWatch prompts;
  kestrova::testing::FakeService service;
  service.use_as_service();
  AgentConfig paired = AgentConfig::load();
  const std::string token = service.pair(paired.device_id);
  ASSERT_FALSE(token.empty());
  paired.is_paired = true;
  paired.agent_token = token;
  paired.save();
  lock_default_collection();

  VirtualClock clock;
  Runtime runtime(clock, 0);
  auto settings = std::make_shared<Settings>(AgentConfig::load(), clock);
  auto reporter = reporter::Reporter::create(settings, runtime);
  auto report = [&] {
    return reporter->send_report({paired.device_id, "heartbeat", std::nullopt, std::nullopt,
                                  "macos", time::format_rfc3339(clock.utc_now()), std::nullopt,
                                  std::nullopt});
  };
  auto last_token = [&] {
    auto sent = service.requests(std::string(reporter::kReportPath));
    return sent.empty() ? json::Value("(none sent)") : sent.back().json.at("agentToken");
  };

  EXPECT_FALSE(report().ok());
  EXPECT_TRUE(last_token().is_null());
  clock.advance(Settings::kTokenRetryPeriod);
  EXPECT_FALSE(report().ok()) << "the keyring is still locked";
  EXPECT_TRUE(last_token().is_null());

  unlock_default_collection();
  clock.advance(Settings::kTokenRetryPeriod);
  auto sent = report();
  EXPECT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(last_token(), token);
  EXPECT_EQ(*os::env().credentials().read(deployment::kAppId), token);
  EXPECT_EQ(prompts.count(), 0) << ::testing::PrintToString(prompts.calls());
  runtime.stop();
}

}  // namespace
}  // namespace kestrova::config
