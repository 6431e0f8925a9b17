#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrova::config
