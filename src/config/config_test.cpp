#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "context/deployment.h"
#include "core/log.h"
#include "os/test_env.h"

namespace kestrova::config {
namespace {

using os::testing::TestEnv;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kTarget = "kestrova_agent_lib::config";

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A fresh default record: nothing but its device id differs from an empty one.
bool is_fresh_default(const AgentConfig& c) {
  return c == AgentConfig{.device_id = c.device_id} &&
         ::testing::Value(c.device_id, MatchesRegex("mac_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                    "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

class ConfigTest : public ::testing::Test {
 protected:
  void write_config(std::string_view text) {
    ASSERT_TRUE(env.create_directories(dir).ok());
    ASSERT_TRUE(env.write_file(file, text, false).ok());
  }
  std::string file_content() {
    auto text = env.read_file(file);
    return text ? *text : "(" + text.error() + ")";
  }
  std::map<std::string, std::string> store() { return env.memory_credentials().items(); }

  TestEnv env;
  log::Capture logs;
  std::filesystem::path dir = env.root() / "config" / deployment::kAppId;
  std::filesystem::path file = dir / "config.json";
  std::filesystem::path tmp = dir / "config.json.tmp";
};

TEST_F(ConfigTest, AFirstStartWritesAFreshRecordWithAllFourteenKeysAndLogsNothing) {
  AgentConfig c = AgentConfig::load();
  EXPECT_TRUE(is_fresh_default(c)) << c.device_id;
  EXPECT_EQ(c.device_id.size(), 40u);
  EXPECT_EQ(file_content(),
            "{\n"
            "  \"device_id\": \"" +
                c.device_id +
                "\",\n"
                "  \"agent_token\": null,\n"
                "  \"is_paired\": false,\n"
                "  \"parent_user_id\": null,\n"
                "  \"child_name\": null,\n"
                "  \"parent_name\": null,\n"
                "  \"parent_email\": null,\n"
                "  \"pairing_code\": null,\n"
                "  \"is_paused\": false,\n"
                "  \"last_report_at\": null,\n"
                "  \"pending_action_id\": null,\n"
                "  \"pending_action_type\": null,\n"
                "  \"language\": \"en\",\n"
                "  \"quit_approved\": false\n"
                "}");
  EXPECT_EQ(logs.records(), std::vector<log::Record>{});
  EXPECT_FALSE(env.exists(tmp));
  EXPECT_NE(AgentConfig::defaults().device_id, AgentConfig::defaults().device_id);
}

TEST_F(ConfigTest, WritesEveryFieldInDeclarationOrderAsUtf8AndReadsItBack) {
  AgentConfig c{.device_id = "mac_0f8fad5b-d9cb-469f-a165-70867728950e",
                .agent_token = "tok-1",
                .is_paired = true,
                .parent_user_id = "uid-7",
                .child_name = "Zoë \"Zee\" \\ 🦊\n\x01",
                .parent_name = "Мария",
                .parent_email = "m@example.com",
                .pairing_code = "482913",
                .is_paused = true,
                .last_report_at = "2024-05-01T10:00:00.250+00:00",
                .pending_action_id = "act-9",
                .pending_action_type = "quit",
                .language = "ja",
                .quit_approved = true};
  c.save();
  EXPECT_EQ(file_content(), R"({
  "device_id": "mac_0f8fad5b-d9cb-469f-a165-70867728950e",
  "agent_token": null,
  "is_paired": true,
  "parent_user_id": "uid-7",
  "child_name": "Zoë \"Zee\" \\ 🦊\n\u0001",
  "parent_name": "Мария",
  "parent_email": "m@example.com",
  "pairing_code": "482913",
  "is_paused": true,
  "last_report_at": "2024-05-01T10:00:00.250+00:00",
  "pending_action_id": "act-9",
  "pending_action_type": "quit",
  "language": "ja",
  "quit_approved": true
})");
  EXPECT_EQ(AgentConfig::load(), c);

  c.update([](AgentConfig& changed) { changed.is_paused = false; });
  EXPECT_FALSE(AgentConfig::load().is_paused);
}

TEST_F(ConfigTest, ReadRules) {
  const std::string required = R"("device_id": "mac_x", "is_paired": true, "is_paused": false)";
  const AgentConfig minimal{.device_id = "mac_x", .is_paired = true};
  struct Case {
    const char* name;
    std::string text;
    // The record the file loads as, or else a text that the parse error must hold.
    std::optional<AgentConfig> loads;
    std::string error = "";
  } cases[] = {
      {"only the required keys", "{" + required + "}", minimal},
      {"any order, unknown keys, white space around",
       " \n{\"extra\": {\"x\": [1]}, \"quit_approved\": true, \"language\": \"ja\", " + required +
           ", \"child_name\": null, \"parent_name\": \"Dad\"}\n\t ",
       AgentConfig{.device_id = "mac_x",
                   .is_paired = true,
                   .parent_name = "Dad",
                   .language = "ja",
                   .quit_approved = true}},
      {"array of the first ten values",
       R"(["mac_a", "tok", true, "p1", "Kid", "Mum", "m@x", "123456", false, "2024-01-01T00:00:00+00:00"])",
       AgentConfig{.device_id = "mac_a",
                   .agent_token = "tok",
                   .is_paired = true,
                   .parent_user_id = "p1",
                   .child_name = "Kid",
                   .parent_name = "Mum",
                   .parent_email = "m@x",
                   .pairing_code = "123456",
                   .last_report_at = "2024-01-01T00:00:00+00:00"}},
      {"array of all fourteen values",
       R"(["mac_a", null, false, null, null, null, null, null, true, null, "act", "pause", "fr", true])",
       AgentConfig{.device_id = "mac_a",
                   .is_paused = true,
                   .pending_action_id = "act",
                   .pending_action_type = "pause",
                   .language = "fr",
                   .quit_approved = true}},
      {"missing device_id", R"({"is_paired": true, "is_paused": false})", std::nullopt,
       "missing field \"device_id\""},
      {"missing is_paired", R"({"device_id": "mac_x", "is_paused": false})", std::nullopt,
       "missing field \"is_paired\""},
      {"missing is_paused", R"({"device_id": "mac_x", "is_paired": false})", std::nullopt,
       "missing field \"is_paused\""},
      {"null language", "{" + required + R"(, "language": null})", std::nullopt,
       "invalid type for \"language\""},
      {"null quit_approved", "{" + required + R"(, "quit_approved": null})", std::nullopt,
       "invalid type for \"quit_approved\""},
      {"null device_id", R"({"device_id": null, "is_paired": true, "is_paused": false})",
       std::nullopt, "invalid type for \"device_id\""},
      {"number for a text", "{" + required + R"(, "child_name": 5})", std::nullopt,
       "invalid type for \"child_name\""},
      {"text for a flag", R"({"device_id": "mac_x", "is_paired": true, "is_paused": "false"})",
       std::nullopt, "invalid type for \"is_paused\""},
      {"key given twice", "{" + required + R"(, "device_id": "mac_y"})", std::nullopt,
       "duplicate key \"device_id\""},
      {"text after the object", "{" + required + "}\n}", std::nullopt, "end of input"},
      {"array of nine values", R"(["mac_a", null, true, null, null, null, null, null, false])",
       std::nullopt, "invalid length 9"},
      {"array of fifteen values",
       R"(["mac_a", null, false, null, null, null, null, null, true, null, null, null, "en", false, 1])",
       std::nullopt, "invalid length 15"},
      {"array with a null language",
       R"(["mac_a", null, false, null, null, null, null, null, true, null, null, null, null])",
       std::nullopt, "invalid type for \"language\""},
      {"a JSON text", R"("mac_x")", std::nullopt, "expected an object or an array"},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.text);
    logs.clear();
    AgentConfig loaded = AgentConfig::load();
    auto records = logs.of(kTarget);
    ASSERT_EQ(records.size(), 1u);
    if (c.loads) {
      EXPECT_EQ(loaded, *c.loads);
      EXPECT_EQ(records[0], (log::Record{log::Level::info, kTarget,
                                         "Config loaded from " + log::quoted(file.string())}));
      EXPECT_EQ(file_content(), c.text);  // loading alone never rewrites the file
    } else {
      EXPECT_TRUE(is_fresh_default(loaded)) << loaded.device_id;
      EXPECT_EQ(records[0].level, log::Level::warn);
      EXPECT_THAT(records[0].message, MatchesRegex("Failed to parse config: .+, creating default"));
      EXPECT_THAT(records[0].message, HasSubstr(c.error));
      EXPECT_EQ(file_content(), loaded.file_text());
    }
  }
}

TEST_F(ConfigTest, AFileThatCannotBeReadAsTextIsReplaced) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string warning;
  } cases[] = {
      {"not UTF-8", [&] { write_config("{\"device_id\": \"mac_\xff\", \"is_paired\": 1}"); },
       "Failed to read config: the file is not valid UTF-8, creating default"},
      {"read error",
       [&] {
         write_config("{}");
         env.fail(TestEnv::Op::read_file, file, "Input/output error");
       },
       "Failed to read config: Input/output error, creating default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    logs.clear();
    AgentConfig loaded = AgentConfig::load();
    env.clear_failures();
    EXPECT_TRUE(is_fresh_default(loaded));
    EXPECT_EQ(logs.of(kTarget), (std::vector<log::Record>{{log::Level::warn, kTarget, c.warning}}));
    EXPECT_EQ(file_content(), loaded.file_text());
  }
}

TEST_F(ConfigTest, UnknownKeysAreGoneAfterTheNextSave) {
  write_config(R"({"device_id": "mac_x", "is_paired": true, "is_paused": false, "theme": "dark"})");
  AgentConfig c = AgentConfig::load();
  c.save();
  EXPECT_EQ(file_content(), c.file_text());
  EXPECT_THAT(file_content(), ::testing::Not(HasSubstr("theme")));
}

TEST_F(ConfigTest, ConfigJsonTmpIsFlushedBeforeItReplacesConfigJson) {
  AgentConfig::defaults().save();
  auto calls = env.calls();
  auto write = std::find(calls.begin(), calls.end(),
                         TestEnv::Call{TestEnv::Op::write_file, tmp, /*sync=*/true});
  ASSERT_NE(write, calls.end());
  EXPECT_EQ(std::next(write),
            std::find(calls.begin(), calls.end(), TestEnv::Call{TestEnv::Op::rename, tmp}));
}

TEST_F(ConfigTest, AFailedRenameStillLeavesTheNewContentInConfigJson) {
  write_config("old");
  env.fail(TestEnv::Op::rename, tmp, "Device or resource busy");
  AgentConfig c = AgentConfig::defaults();
  logs.clear();
  c.save();
  EXPECT_EQ(file_content(), c.file_text());
  EXPECT_FALSE(env.exists(tmp));
  EXPECT_EQ(logs.of(kTarget),
            (std::vector<log::Record>{{log::Level::error, kTarget,
                                       "Failed to rename temp config: Device or resource busy"}}));
}

TEST_F(ConfigTest, AFailedTempWriteLeavesConfigJsonAsItWas) {
  write_config("old");
  env.fail(TestEnv::Op::write_file, tmp, "No space left on device");
  logs.clear();
  AgentConfig::defaults().save();
  EXPECT_EQ(file_content(), "old");
  EXPECT_EQ(
      logs.of(kTarget),
      (std::vector<log::Record>{{log::Level::error, kTarget,
                                 "Failed to write temp config to " + log::quoted(tmp.string()) +
                                     ": No space left on device"}}));
}

TEST_F(ConfigTest, ADirectoryThatCannotBeCreatedStopsTheSaveBeforeTheCredentialStore) {
  ASSERT_TRUE(env.credentials().write(deployment::kAppId, "kept").ok());
  env.fail(TestEnv::Op::create_directories, dir, "Read-only file system");
  AgentConfig::defaults().save();
  EXPECT_FALSE(env.exists(file));
  EXPECT_EQ(store().size(), 1u);
  EXPECT_EQ(logs.of(kTarget),
            (std::vector<log::Record>{{log::Level::error, kTarget,
                                       "Failed to create config dir " + log::quoted(dir.string()) +
                                           ": Read-only file system"}}));
}

TEST_F(ConfigTest, ATokenInAnOldFileMovesIntoTheCredentialStoreAtTheNextSave) {
  write_config(
      R"({"device_id": "mac_x", "agent_token": "old-tok", "is_paired": true, "is_paused": false})");
  AgentConfig c = AgentConfig::load();
  EXPECT_EQ(c.agent_token, "old-tok");
  EXPECT_TRUE(store().empty());

  c.save();
  EXPECT_EQ(store(), (std::map<std::string, std::string>{{deployment::kAppId, "old-tok"}}));
  EXPECT_THAT(file_content(), HasSubstr("\"agent_token\": null"));
  EXPECT_THAT(file_content(), ::testing::Not(HasSubstr("old-tok")));
  EXPECT_EQ(AgentConfig::load().agent_token, "old-tok");  // now from the store

  c.update([](AgentConfig& unpaired) { unpaired.agent_token.reset(); });
  EXPECT_TRUE(store().empty());
}

TEST_F(ConfigTest, AFreshDefaultRecordRemovesALeftoverToken) {
  ASSERT_TRUE(env.credentials().write(deployment::kAppId, "stale").ok());
  EXPECT_FALSE(AgentConfig::load().agent_token);
  EXPECT_TRUE(store().empty());
}

TEST_F(ConfigTest, CredentialStoreFailuresAreLoggedAndNeverStopTheFile) {
  write_config(R"({"device_id": "mac_x", "is_paired": true, "is_paused": false})");
  env.memory_credentials().fail_reads("the keyring is locked");
  AgentConfig c = AgentConfig::load();
  EXPECT_FALSE(c.agent_token);
  EXPECT_EQ(c.device_id, "mac_x");
  EXPECT_TRUE(
      logs.contains(log::Level::error,
                    "Failed to read agent token from credential store: the keyring is locked"));

  env.memory_credentials().fail_writes("the keyring is locked");
  logs.clear();
  c.agent_token = "tok";
  c.is_paused = true;
  c.save();
  EXPECT_EQ(logs.of(kTarget),
            (std::vector<log::Record>{
                {log::Level::error, kTarget,
                 "Failed to store agent token in credential store: the keyring is locked"}}));
  EXPECT_EQ(file_content(), c.file_text());
  EXPECT_EQ(c.agent_token, "tok");
}

// A keyring not yet unlocked at login: the token is unknown, not gone, and the item that holds it
// outlives every save until the service hands out a token again.
TEST_F(ConfigTest, ATokenThatCouldNotBeReadKeepsItsItemUntilANewTokenReplacesIt) {
  using Items = std::map<std::string, std::string>;
  write_config(R"({"device_id": "mac_x", "is_paired": true, "is_paused": false})");
  ASSERT_TRUE(env.credentials().write(deployment::kAppId, "tok-1").ok());
  env.memory_credentials().fail_reads("the keyring is locked");
  AgentConfig c = AgentConfig::load();
  EXPECT_FALSE(c.agent_token);

  c.last_report_at = "2026-03-01T12:00:00+00:00";
  c.save();
  c.update([](AgentConfig& s) { s.is_paused = true; });
  EXPECT_EQ(store(), (Items{{deployment::kAppId, "tok-1"}}));
  env.memory_credentials().fail_reads(std::nullopt);
  EXPECT_EQ(AgentConfig::load().agent_token, "tok-1") << "the next start finds it again";

  c.update([](AgentConfig& s) { s.agent_token = "tok-2"; });
  EXPECT_EQ(store(), (Items{{deployment::kAppId, "tok-2"}}));
  c.update([](AgentConfig& unpaired) { unpaired.agent_token.reset(); });
  EXPECT_TRUE(store().empty()) << "a token the record has held is the record's to remove";
}

// A keyring still locked at start, as after an automatic login: a call that needs the token asks
// the store again, at most every 30 seconds, and stops asking once a read has answered.
TEST_F(ConfigTest, ATokenThatCouldNotBeReadIsAskedForAgainEvery30SecondsUntilARead) {
  using namespace std::chrono_literals;
  write_config(R"({"device_id": "mac_x", "is_paired": true, "is_paused": false})");
  ASSERT_TRUE(env.credentials().write(deployment::kAppId, "tok-1").ok());
  auto& credentials = env.memory_credentials();
  credentials.fail_reads("the keyring is locked");
  VirtualClock clock;
  Settings settings(AgentConfig::load(), clock);
  ASSERT_EQ(credentials.reads(), 1u);

  EXPECT_EQ(settings.call_token(), std::nullopt);
  clock.advance(30s - 1ms);
  EXPECT_EQ(settings.call_token(), std::nullopt);
  EXPECT_EQ(credentials.reads(), 1u) << "asked again within 30 s of the read at load";
  clock.advance(1ms);
  EXPECT_EQ(settings.call_token(), std::nullopt);
  EXPECT_EQ(settings.call_token(), std::nullopt);
  EXPECT_EQ(credentials.reads(), 2u);
  EXPECT_TRUE(logs.contains(log::Level::debug,
                            "Agent token still unreadable in credential store: the keyring is "
                            "locked"));

  credentials.fail_reads(std::nullopt);
  clock.advance(30s - 1ms);
  EXPECT_EQ(settings.call_token(), std::nullopt);
  clock.advance(1ms);
  EXPECT_EQ(settings.call_token(), "tok-1");
  EXPECT_EQ(credentials.reads(), 3u);
  EXPECT_TRUE(logs.contains(log::Level::info, "Agent token read from credential store"));
  {
    auto c = settings.lock();
    EXPECT_EQ(c->agent_token, "tok-1");
    EXPECT_FALSE(c->token_unread);
  }
  clock.advance(10min);
  EXPECT_EQ(settings.call_token(), "tok-1");
  EXPECT_EQ(credentials.reads(), 3u) << "a token once read is not asked for again";
}

// Whatever settles an unread token ends the asking, and a read that comes back after something
// else settled it changes nothing.
TEST_F(ConfigTest, ANewTokenAnUnpairingOrAReadEndsTheAskingForAnUnreadToken) {
  using namespace std::chrono_literals;
  using Items = std::map<std::string, std::string>;
  auto& credentials = env.memory_credentials();
  VirtualClock clock;
  auto pair_anew = [](Settings& s) {
    s.lock()->update([](AgentConfig& c) { c.agent_token = "tok-2"; });
  };
  struct Case {
    std::string name;
    std::function<void(Settings&)> settle;
    std::optional<std::string> token;
    std::size_t reads;
    Items items;
  } cases[] = {
      {"a new token", pair_anew, "tok-2", 0, {{deployment::kAppId, "tok-2"}}},
      {"an approved unpairing",
       [](Settings& s) {
         s.lock()->update([](AgentConfig& c) {
           c.is_paired = false;
           c.agent_token.reset();
           c.token_unread = false;
         });
       },
       std::nullopt,
       0,
       {}},
      {"a read that finds no item",
       [&](Settings&) {
         ASSERT_TRUE(env.credentials().remove(deployment::kAppId).ok());
         credentials.fail_reads(std::nullopt);
       },
       std::nullopt,
       1,
       {}},
      {"a new token while a read is on its way",
       [&](Settings& s) {
         credentials.fail_reads(std::nullopt);
         credentials.during_reads([&] { pair_anew(s); });
       },
       "tok-2",
       1,
       {{deployment::kAppId, "tok-2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials.during_reads(nullptr);
    credentials.fail_reads(std::nullopt);
    ASSERT_TRUE(env.credentials().write(deployment::kAppId, "tok-1").ok());
    write_config(R"({"device_id": "mac_x", "is_paired": true, "is_paused": false})");
    credentials.fail_reads("the keyring is locked");
    Settings settings(AgentConfig::load(), clock);
    const std::size_t reads_at_load = credentials.reads();

    c.settle(settings);
    for (int i = 0; i < 3; ++i) {
      clock.advance(30s);
      EXPECT_EQ(settings.call_token(), c.token);
    }
    EXPECT_EQ(credentials.reads() - reads_at_load, c.reads);
    settings.lock()->save();
    EXPECT_EQ(store(), c.items);
  }
}

TEST_F(ConfigTest, WithoutAPlatformDirectoryTheFilesGoToAFolderInTheWorkingDirectory) {
  env.set_user_config_dir(std::nullopt);
  EXPECT_EQ(AgentConfig::config_dir(), std::filesystem::path("./app.kestrova.agent"));
  auto cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(env.root().c_str()), 0);
  AgentConfig c = AgentConfig::load();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  auto text = env.read_file(env.root() / deployment::kAppId / "config.json");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, c.file_text());
}

TEST_F(ConfigTest, TheDirectoryAndTheFileAreTheUsersAlone) {
  mode_t old_mask = umask(0);
  AgentConfig::load();
  umask(old_mask);
  EXPECT_EQ(mode_of(env.root() / "config"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

}  // namespace
}  // namespace kestrova::config
