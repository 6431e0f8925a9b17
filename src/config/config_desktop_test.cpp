#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "config/config.h"
#include "context/deployment.h"
#include "core/log.h"
#include "os/env.h"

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

// Locks the session's default collection, as a keyring is until the user unlocks it at login.
// Only its password unlocks it again, so the test that calls this has a session of its own.
void lock_default_collection() {
  g_autoptr(GError) e = nullptr;
  g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
  ASSERT_TRUE(service) << e->message;
  g_autoptr(SecretCollection) collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
  ASSERT_TRUE(collection) << (e ? e->message : "no default collection");
  GList objects{collection, nullptr, nullptr};
  ASSERT_EQ(secret_service_lock_sync(service, &objects, nullptr, nullptr, &e), 1)
      << (e ? e->message : "not locked");
}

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

}  // namespace
}  // namespace kestrova::config
