#include "os/linux/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "context/deployment.h"

namespace kestrova::os {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Standard output and error of a shell command.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::vector<std::string> object_paths(const std::string& gdbus_output) {
  std::vector<std::string> paths;
  const std::string tag = "'/org/freedesktop/secrets/";
  for (auto at = gdbus_output.find(tag); at != std::string::npos;
       at = gdbus_output.find(tag, at + 1)) {
    paths.push_back(gdbus_output.substr(at + 1, gdbus_output.find('\'', at + 1) - at - 1));
  }
  return paths;
}

std::string secrets_call(const std::string& method, const std::string& argument) {
  return run(
      "gdbus call --session -t 3 --dest org.freedesktop.secrets --object-path "
      "/org/freedesktop/secrets --method org.freedesktop.Secret.Service." +
      method + " \"" + argument + "\"");
}

// Runs against the keyring of the private session that tests/with-desktop sets up, never
// against the user's own.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KESTROVA_TEST_DESKTOP")) GTEST_SKIP() << "run me through tests/with-desktop";
  }

  SecretServiceStore store{deployment::kAppId, "Kestrova Agent token"};
};

TEST_F(SecretService, OneItemPerKeyThatWritesReplaceAndRemovalsEnd) {
  const std::string key = "kestrova-test-round-trip";
  EXPECT_EQ(*store.read(key), std::nullopt);
  EXPECT_TRUE(store.remove(key).ok()) << "a missing item counts as removed";

  ASSERT_TRUE(store.write(key, "tok-1").ok());
  EXPECT_EQ(*store.read(key), "tok-1");
  ASSERT_TRUE(store.write(key, "tok-2 ü").ok());
  EXPECT_EQ(*store.read(key), "tok-2 ü");
  EXPECT_EQ(object_paths(secrets_call("SearchItems", "{'account': '" + key + "'}")).size(), 1u);

  ASSERT_TRUE(store.write("kestrova-test-other", "other").ok());
  ASSERT_TRUE(store.remove(key).ok());
  EXPECT_EQ(*store.read(key), std::nullopt);
  EXPECT_EQ(*store.read("kestrova-test-other"), "other");
}

TEST_F(SecretService, TheItemIsLabelledUnderTheApplicationsSchemaInTheDefaultCollection) {
  ASSERT_TRUE(store.write(deployment::kAppId, "tok").ok());
  auto collection = object_paths(secrets_call("ReadAlias", "default"));
  auto items = object_paths(
      secrets_call("SearchItems", std::string("{'account': '") + deployment::kAppId + "'}"));
  ASSERT_EQ(collection.size(), 1u);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_THAT(items[0], StartsWith(collection[0] + "/"));

  std::string item = run(std::string("secret-tool search --all account ") + deployment::kAppId);
  EXPECT_THAT(item, HasSubstr("label = Kestrova Agent token"));
  EXPECT_THAT(item, HasSubstr(std::string("\nschema = ") + deployment::kAppId + "\n"));
  ASSERT_TRUE(store.remove(deployment::kAppId).ok());
}

}  // namespace
}  // namespace kestrova::os
