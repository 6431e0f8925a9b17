/*
 * Tests that replace_file writes the new content to a sibling ".tmp" file with its flag set and
 * then renames it over the old file, and that a failure in either step keeps the old content and
 * leaves no temporary file. Also tests that env() returns a TestEnv only while that TestEnv lives.
 */
#include "os/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/test_env.h"

namespace kestrova::os {
namespace {

using testing::TestEnv;

class ReplaceFile : public ::testing::Test {
 protected:
  std::string content() { return *env.read_file(file); }

  TestEnv env;
  std::filesystem::path file = env.root() / "queue.json";
  std::filesystem::path tmp = env.root() / "queue.json.tmp";
};

TEST_F(ReplaceFile, FlushesTheTemporaryFileBeforeItTakesThePlaceOfTheOld) {
  ASSERT_TRUE(env.write_file(file, "old", false).ok());
  ASSERT_TRUE(env.replace_file(file, "new").ok());
  auto calls = env.calls();
  // The three calls are the setup write of "old", the flagged write of the temporary file, and the
  // rename over the old file.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (TestEnv::Call{TestEnv::Op::write_file, tmp, true}));
  EXPECT_EQ(calls[2], (TestEnv::Call{TestEnv::Op::rename, tmp, false}));
  EXPECT_EQ(content(), "new");
  EXPECT_FALSE(env.exists(tmp));
}

TEST_F(ReplaceFile, AFailureKeepsTheOldContentAndLeavesNoTemporaryFile) {
  for (auto op : {TestEnv::Op::write_file, TestEnv::Op::rename}) {
    ASSERT_TRUE(env.write_file(file, "old", false).ok());
    // Only the operation on the temporary path fails. Failures are cleared right after
    // replace_file, so the next pass fails only its own step.
    env.fail(op, tmp, "disk on fire");
    auto replaced = env.replace_file(file, "new");
    env.clear_failures();
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error(), "disk on fire");
    EXPECT_EQ(content(), "old");
    EXPECT_FALSE(env.exists(tmp));
  }
}

TEST(EnvInstall, ATestEnvStandsForTheProcessOnlyWhileItLives) {
  {
    TestEnv fake;
    EXPECT_EQ(&env(), &fake);
  }
  // Once the inner TestEnv is destroyed, env() returns to the LinuxEnv.
  EXPECT_NE(dynamic_cast<LinuxEnv*>(&env()), nullptr);
  EXPECT_EQ(dynamic_cast<TestEnv*>(&env()), nullptr);
}

}  // namespace
}  // namespace kestrova::os
