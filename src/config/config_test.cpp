/*
 * Tests for AgentConfig and Settings, run against a TestEnv that keeps files, directories and
 * credential calls under a test root with an in-memory credential store, and a log::Capture that
 * records what the config target logs. ConfigTest covers the config.json record: the fresh default
 * written when no readable file exists, the exact text a save produces, the read rules for the
 * object and array forms, and the save through a temp file and a rename, with each failure it can
 * meet. TokenTest builds on it: it starts Settings over a chosen file text and stored token on a
 * VirtualClock, then checks when the store is read, written or removed, how a refusal is retried
 * after kTokenRetryPeriod, and how concurrent callers of call_token wait for the first read. Store
 * calls are counted from calls_before_, so each start, or a test wanting a later starting point,
 * must reset it before the calls it checks.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "context/deployment.h"
#include "core/log.h"
#include "os/test_env.h"

namespace kestrova::config {
namespace {

using os::testing::TestEnv;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The log target that logs.of filters on, so that records from other targets never change the
// counts these tests expect.
constexpr const char* kTarget = "kestrova_agent_lib::config";

// Masking with 07777 keeps the permission bits and the setuid, setgid and sticky bits and drops
// the file type; a failed stat gives 0, so a missing path fails a 0700 or 0600 comparison instead
// of erroring.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The fresh record of a load that found no readable file: nothing but its device id differs from
// an empty one, and a token that the credential store may still hold is void.
bool is_fresh_default(const AgentConfig& c) {
  // Comparing against a record built from only the device id and the void mark means every other
  // field must hold its default. The regex asks for "mac_" plus a lowercase version-4 UUID, which
  // is 4 + 36 = 40 characters, the size the first-start test checks.
  return c == AgentConfig{.device_id = c.device_id, .agent_token_void = true} &&
         ::testing::Value(c.device_id, MatchesRegex("mac_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                    "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// Each test gets its own TestEnv, so the paths below point into that test's root and nothing
// carries over between tests.
class ConfigTest : public ::testing::Test {
 protected:
  // The ASSERTs here return only from this helper, not from the test that called it, which then
  // runs on.
  void write_config(std::string_view text) {
    ASSERT_TRUE(env.create_directories(dir).ok());
    ASSERT_TRUE(env.write_file(file, text, false).ok());
  }
  // A read error comes back as "(message)", so a comparison against expected text fails and shows
  // the error instead of throwing.
  std::string file_content() {
    auto text = env.read_file(file);
    return text ? *text : "(" + text.error() + ")";
  }
  // A copy of the in-memory store's items as they are at the moment of the call.
  std::map<std::string, std::string> store() { return env.memory_credentials().items(); }

  TestEnv env;
  log::Capture logs;
  // Members are initialised in declaration order, so env exists before dir calls env.root();
  // placing dir above env would read an unconstructed env.
  std::filesystem::path dir = env.root() / "config" / deployment::kAppId;
  std::filesystem::path file = dir / "config.json";
  // The file a save writes first; the tests check it is flushed before the rename and gone once
  // the save ends.
  std::filesystem::path tmp = dir / "config.json.tmp";
};

// The file holds fourteen record keys plus agent_token_void, which a fresh record sets so that a
// token left in the credential store is not read back.
TEST_F(ConfigTest, AFirstStartWritesAFreshRecordWithAllFourteenKeysAndLogsNothing) {
  AgentConfig c = AgentConfig::load();
  EXPECT_TRUE(is_fresh_default(c)) << c.device_id;
  // 40 is "mac_" (4) plus a 36-character UUID.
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
                "  \"quit_approved\": false,\n"
                "  \"agent_token_void\": true\n"
                "}");
  // Writing a first record is not a failure, so neither the info "Config loaded" record nor a
  // warning appears.
  EXPECT_EQ(logs.records(), std::vector<log::Record>{});
  // The temp file must be gone, having been renamed over config.json.
  EXPECT_FALSE(env.exists(tmp));
  // Each defaults() call draws its own device id; the two calls here must not agree.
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
  // With the stored copy equal to agent_token, the save writes agent_token as null and leaves the
  // void mark out, as the expected text shows.
  c.token_copies.stored = "tok-1";  // the token is the credential store's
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
  // The file carries no token, so the record it loads as has agent_token empty and every other
  // field as saved.
  AgentConfig in_file = c;
  in_file.agent_token.reset();  // the credential store's
  EXPECT_EQ(AgentConfig::load(), in_file);

  // update applies the change and persists it, since a fresh load already sees is_paused as false.
  c.update([](AgentConfig& changed) { changed.is_paused = false; });
  EXPECT_FALSE(AgentConfig::load().is_paused);
}

// Each case writes its text and loads it, and must log exactly one record under kTarget: an info
// naming the path when it loads, or a parse warning, the file then replaced by a fresh record.
TEST_F(ConfigTest, ReadRules) {
  // The three keys whose absence fails a load, as the "missing" cases show; the other keys may be
  // left out.
  const std::string required = R"("device_id": "mac_x", "is_paired": true, "is_paused": false)";
  // Every other field at its default, which includes language "en" as the fresh record shows.
  const AgentConfig minimal{.device_id = "mac_x", .is_paired = true};
  struct Case {
    const char* name;
    // The object form takes keys in any order and ignores unknown ones. The array form maps values
    // by position onto the fields in declaration order: ten and fourteen values load, nine and
    // fifteen are refused on length, and thirteen passes the length check only to fail on the null
    // language.
    std::string text;
    // The record the file loads as, or else a text that the parse error must hold.
    std::optional<AgentConfig> loads;
    // A case with no error text checks only the warning's pattern.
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
      {"a void token", "{" + required + R"(, "agent_token_void": true})",
       AgentConfig{.device_id = "mac_x", .is_paired = true, .agent_token_void = true}},
      {"a token not void", "{" + required + R"(, "agent_token_void": false})", minimal},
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
      {"null for the void mark", "{" + required + R"(, "agent_token_void": null})", std::nullopt,
       "invalid type for \"agent_token_void\""},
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
    // Cleared after write_config so that only the load's own records are counted.
    logs.clear();
    AgentConfig loaded = AgentConfig::load();
    auto records = logs.of(kTarget);
    ASSERT_EQ(records.size(), 1u);
    if (c.loads) {
      EXPECT_EQ(loaded, *c.loads);
      EXPECT_EQ(records[0], (log::Record{log::Level::info, kTarget,
                                         "Config loaded from " + log::quoted(file.string())}));
      // A file that parsed is left as it was, unknown keys and the array form included.
      EXPECT_EQ(file_content(), c.text);  // loading alone never rewrites the file
    } else {
      // A failed parse replaces the file with the fresh record's text, so its content equals
      // file_text() of the record load returned.
      EXPECT_TRUE(is_fresh_default(loaded)) << loaded.device_id;
      EXPECT_EQ(records[0].level, log::Level::warn);
      EXPECT_THAT(records[0].message, MatchesRegex("Failed to parse config: .+, creating default"));
      EXPECT_THAT(records[0].message, HasSubstr(c.error));
      EXPECT_EQ(file_content(), loaded.file_text());
    }
  }
}

// Both cases fail before any parse: an invalid byte inside a string, or an injected read error.
// Each gives a fresh record and a "Failed to read" warning instead of "Failed to parse".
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
         // env.fail makes reads of config.json fail with this message until clear_failures.
         env.fail(TestEnv::Op::read_file, file, "Input/output error");
       },
       "Failed to read config: Input/output error, creating default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    logs.clear();
    AgentConfig loaded = AgentConfig::load();
    // Cleared before the checks below, or file_content would hit the injected read error itself
    // instead of showing the replacement text.
    env.clear_failures();
    EXPECT_TRUE(is_fresh_default(loaded));
    EXPECT_EQ(logs.of(kTarget), (std::vector<log::Record>{{log::Level::warn, kTarget, c.warning}}));
    EXPECT_EQ(file_content(), loaded.file_text());
  }
}

// A load keeps unknown keys in the file, as ReadRules checks, but a save writes only the record's
// own fields.
TEST_F(ConfigTest, UnknownKeysAreGoneAfterTheNextSave) {
  write_config(R"({"device_id": "mac_x", "is_paired": true, "is_paused": false, "theme": "dark"})");
  AgentConfig c = AgentConfig::load();
  c.save();
  EXPECT_EQ(file_content(), c.file_text());
  EXPECT_THAT(file_content(), ::testing::Not(HasSubstr("theme")));
}

// The synced write of the temp file must be directly followed by its rename: std::next(write) has
// to be the first rename call, so no other step comes between the flush and the replacement.
TEST_F(ConfigTest, ConfigJsonTmpIsFlushedBeforeItReplacesConfigJson) {
  AgentConfig::defaults().save();
  auto calls = env.calls();
  auto write = std::find(calls.begin(), calls.end(),
                         TestEnv::Call{TestEnv::Op::write_file, tmp, /*sync=*/true});
  ASSERT_NE(write, calls.end());
  EXPECT_EQ(std::next(write),
            std::find(calls.begin(), calls.end(), TestEnv::Call{TestEnv::Op::rename, tmp}));
}

// Even with the rename refused, config.json must end with the new text, the temp file must be
// removed, and exactly one error record is logged.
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

// The temp write fails before any rename, so config.json keeps "old" and the single error names
// the temp path, quoted.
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

// With the directory refused, no file is written and a single error names the directory.
TEST_F(ConfigTest, ADirectoryThatCannotBeCreatedStopsTheSave) {
  env.fail(TestEnv::Op::create_directories, dir, "Read-only file system");
  AgentConfig::defaults().save();
  EXPECT_FALSE(env.exists(file));
  EXPECT_EQ(logs.of(kTarget),
            (std::vector<log::Record>{{log::Level::error, kTarget,
                                       "Failed to create config dir " + log::quoted(dir.string()) +
                                           ": Read-only file system"}}));
}

// The settings of a running agent, the token's copy in an in-memory credential store that can be
// made to refuse, as a locked keyring does.
class TokenTest : public ConfigTest {
 protected:
  using Items = std::map<std::string, std::string>;
  using Calls = std::vector<std::string>;
  // A paired record without agent_token, so the token can come only from the store.
  static constexpr const char* kPaired =
      R"({"device_id": "mac_x", "is_paired": true, "is_paused": false})";

  // The settings that a start finds: config.json as `text`, the store holding `token`.
  std::unique_ptr<Settings> start(std::string_view text, std::optional<std::string> token) {
    // The store is written before calls_before_ is taken, so this setup write never shows in
    // calls().
    if (token) {
      EXPECT_TRUE(env.credentials().write(deployment::kAppId, *token).ok());
    }
    write_config(text);
    // Taken before Settings is built, so whatever store calls construction makes, such as removing
    // a leftover token, are part of calls().
    calls_before_ = credentials().calls().size();
    return std::make_unique<Settings>(AgentConfig::load(), clock);
  }
  os::testing::MemoryCredentialStore& credentials() { return env.memory_credentials(); }
  // The store's calls since the last start.
  Calls calls() {
    Calls all = credentials().calls();
    return Calls(all.begin() + static_cast<std::ptrdiff_t>(calls_before_), all.end());
  }
  // Reads and writes fail with one message; removes are not set to fail here.
  void lock_store() {
    credentials().fail_reads("the keyring is locked");
    credentials().fail_writes("the keyring is locked");
  }
  void open_store() {
    credentials().fail_reads(std::nullopt);
    credentials().fail_writes(std::nullopt);
  }
  // Counts only warnings under kTarget, so records of other targets don't count.
  std::size_t warnings() {
    std::size_t n = 0;
    for (const auto& r : logs.of(kTarget)) n += r.level == log::Level::warn;
    return n;
  }

  // Time moves only through advance, so retry periods can be checked to the millisecond.
  VirtualClock clock;
  std::size_t calls_before_ = 0;
};

TEST_F(TokenTest, TheStoreIsCalledOnlyForAChangedTokenAndNeverUnderTheSettingsLock) {
  auto settings = start(kPaired, "tok-1");
  bool lock_held_during_a_call = false;
  // The hook runs inside every store call; a failed try_lock there would mean the settings lock
  // was held across the call.
  credentials().during_calls([&] { lock_held_during_a_call |= !settings->try_lock(); });

  EXPECT_EQ(settings->call_token(), "tok-1");
  for (int i = 0; i < 3; ++i) {
    // What every report and every pause does: a save with the token unchanged.
    settings->lock()->update([&](AgentConfig& c) { c.is_paused = i % 2 == 0; });
    settings->lock()->save();
    EXPECT_EQ(settings->call_token(), "tok-1");
  }
  // The single read is the first call_token; the three saves with an unchanged token added no
  // store calls.
  EXPECT_EQ(calls(), (Calls{"read"}));

  settings->lock()->update([](AgentConfig& c) { c.agent_token = "tok-2"; });
  // The new token reaches the store as soon as the update returns, with no save called.
  EXPECT_EQ(credentials().items(), (Items{{deployment::kAppId, "tok-2"}}));
  // Setting the same token again makes no second write.
  settings->lock()->update([](AgentConfig& c) { c.agent_token = "tok-2"; });
  EXPECT_EQ(calls(), (Calls{"read", "write"}));
  EXPECT_FALSE(lock_held_during_a_call);
  // Even after the write, the file holds agent_token as null; the token lives only in the store.
  EXPECT_THAT(file_content(), HasSubstr("\"agent_token\": null"));
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(TokenTest, ATokenInAnOldFileMovesIntoTheStoreWithoutAReadAndLeavesTheFile) {
  auto settings = start(
      R"({"device_id": "mac_x", "agent_token": "old-tok", "is_paired": true, "is_paused": false})",
      "older-tok");
  // The token in the file wins over the older one the store held, and is written over it without
  // reading it first.
  EXPECT_EQ(settings->call_token(), "old-tok");
  EXPECT_EQ(credentials().items(), (Items{{deployment::kAppId, "old-tok"}}));
  settings->lock()->save();
  EXPECT_THAT(file_content(), HasSubstr("\"agent_token\": null"));
  EXPECT_THAT(file_content(), ::testing::Not(HasSubstr("old-tok")));
  // One write and no read: the file's token settles the matter.
  EXPECT_EQ(calls(), (Calls{"write"}));
}

// A keyring locked at start, as after an automatic login: the first call that needs the token
// asks for it, a refusal is asked again only after 30 seconds, and a token that comes meanwhile
// (from the service's pairing check) is used at once and written once the store opens.
TEST_F(TokenTest, ATokenTheStoreRefusedStaysInMemoryAndIsWrittenOnceTheStoreOpens) {
  using namespace std::chrono_literals;
  // Locked before the start, so the first read is refused.
  lock_store();
  auto settings = start(kPaired, std::nullopt);
  EXPECT_EQ(settings->call_token(), std::nullopt);
  // One millisecond short of the retry period, the refusal still stands and no second read is
  // made.
  clock.advance(Settings::kTokenRetryPeriod - 1ms);
  EXPECT_EQ(settings->call_token(), std::nullopt);
  EXPECT_EQ(calls(), (Calls{"read"}));
  // At exactly the retry period after the first read, call_token asks the store again.
  clock.advance(1ms);
  EXPECT_EQ(settings->call_token(), std::nullopt);
  EXPECT_EQ(calls(), (Calls{"read", "read"}));

  // A new token is written at once despite the refusal window; the refused write leaves the file
  // with the void mark instead of the token.
  settings->lock()->update([](AgentConfig& c) { c.agent_token = "tok-new"; });
  // Now at twice the period minus 1 ms: the token is known in memory, so call_token makes no store
  // call.
  clock.advance(Settings::kTokenRetryPeriod - 1ms);
  EXPECT_EQ(settings->call_token(), "tok-new");
  EXPECT_EQ(calls(), (Calls{"read", "read", "write"})) << "a new token is tried at once";
  EXPECT_THAT(file_content(), ::testing::Not(HasSubstr("tok-new")));
  EXPECT_THAT(file_content(), HasSubstr("\"agent_token_void\": true"));

  open_store();
  // This brings the clock to one full retry period after the refused write, so call_token retries
  // the write and it goes through.
  clock.advance(1ms);
  EXPECT_EQ(settings->call_token(), "tok-new");
  EXPECT_EQ(credentials().items(), (Items{{deployment::kAppId, "tok-new"}}));
  // Once the store is in step, ten more minutes bring no further calls, as the call list below
  // shows.
  clock.advance(10min);
  EXPECT_EQ(settings->call_token(), "tok-new");
  EXPECT_EQ(calls(), (Calls{"read", "read", "write", "write"}));
  EXPECT_THAT(file_content(), ::testing::Not(HasSubstr("agent_token_void")));
  // The whole refused stretch, two refused reads and one refused write, logged one warning.
  EXPECT_EQ(warnings(), 1u);
  EXPECT_TRUE(
      logs.contains(log::Level::info, "Credential store in step with the agent token again"));
}

// An unpairing approved while the keyring is locked: the store keeps the old token, config.json
// marks it void, and neither the running agent nor a later start reads it back; it is removed as
// soon as the store lets it.
TEST_F(TokenTest, AnUnpairingTheStoreRefusedIsNeverUndone) {
  // Run once within the same process and once with a new Settings loaded from the file the
  // unpairing left.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "started again, then the keyring opens" : "the keyring opens");
    open_store();
    auto settings = start(kPaired, "tok-old");
    ASSERT_EQ(settings->call_token(), "tok-old");
    lock_store();
    logs.clear();
    // Reset after locking, so calls() shows only what the unpairing and later steps did.
    calls_before_ = credentials().calls().size();
    // Clearing the token and setting the void mark asks the store to drop its copy; the locked
    // store refuses, so tok-old stays there while the file carries the void mark.
    settings->lock()->update([](AgentConfig& c) {
      c.is_paired = false;
      c.agent_token.reset();
      c.agent_token_void = true;
    });
    EXPECT_EQ(credentials().items(), (Items{{deployment::kAppId, "tok-old"}}));
    EXPECT_THAT(file_content(), HasSubstr("\"agent_token_void\": true"));
    EXPECT_EQ(warnings(), 1u);

    if (restart) {
      logs.clear();  // the warning of the new process is counted below
      // The file's void mark means the new Settings never reads the store, even though tok-old is
      // still in it.
      settings = std::make_unique<Settings>(AgentConfig::load(), clock);
      EXPECT_EQ(settings->call_token(), std::nullopt);
    }
    // Two retry periods while locked: the removal is retried and refused, and the token stays
    // empty.
    for (int i = 0; i < 2; ++i) {
      clock.advance(Settings::kTokenRetryPeriod);
      EXPECT_EQ(settings->call_token(), std::nullopt);
    }
    open_store();
    // After the store opens, the next retry removes tok-old and the void mark leaves the file.
    clock.advance(Settings::kTokenRetryPeriod);
    EXPECT_EQ(settings->call_token(), std::nullopt);
    EXPECT_TRUE(credentials().items().empty());
    EXPECT_THAT(file_content(), ::testing::Not(HasSubstr("agent_token_void")));
    EXPECT_EQ(settings->lock()->agent_token, std::nullopt);
    EXPECT_EQ(warnings(), 1u);
    // Neither branch ever read the store: a voided token is only ever removed.
    for (const auto& call : calls()) EXPECT_NE(call, "read") << "the void token was asked for";
  }
}

TEST_F(TokenTest, AFreshRecordRemovesALeftoverTokenWithoutReadingIt) {
  ASSERT_TRUE(env.credentials().write(deployment::kAppId, "stale").ok());
  Settings settings(AgentConfig::load(), clock);
  EXPECT_EQ(settings.call_token(), std::nullopt);
  EXPECT_TRUE(credentials().items().empty());
  // The "write" is this test's own setup; the only call Settings makes is the removal, never a
  // read.
  EXPECT_EQ(credentials().calls(), (Calls{"write", "remove"}));
  EXPECT_THAT(file_content(), ::testing::Not(HasSubstr("agent_token_void")));
}

// What happens elsewhere while the first read is on its way settles the token; the read's answer
// only tells what the store held.
TEST_F(TokenTest, AChangeMadeWhileTheStoreIsAskedWins) {
  // Each helper locks the settings from inside the store's read, which works only because the read
  // runs without the settings lock.
  auto pair_anew = [](Settings& s) {
    s.lock()->update([](AgentConfig& c) { c.agent_token = "tok-2"; });
  };
  auto unpair = [](Settings& s) {
    s.lock()->update([](AgentConfig& c) {
      c.agent_token.reset();
      c.agent_token_void = true;
    });
  };
  struct Case {
    std::string name;
    std::function<void(Settings&)> meanwhile;
    std::optional<std::string> token;
    Items items;
    Calls calls;
  } cases[] = {
      {"nothing", [](Settings&) {}, "tok-1", {{deployment::kAppId, "tok-1"}}, {"read"}},
      {"a new token", pair_anew, "tok-2", {{deployment::kAppId, "tok-2"}}, {"read", "write"}},
      {"an unpairing", unpair, std::nullopt, {}, {"read", "remove"}},
      {"a new token from another task",
       [&](Settings& s) { std::thread([&] { pair_anew(s); }).join(); },
       "tok-2",
       {{deployment::kAppId, "tok-2"}},
       {"read", "write"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook is cleared before start so that the setup write is not intercepted.
    credentials().during_calls(nullptr);
    auto settings = start(kPaired, "tok-1");
    bool once = false;
    // Runs meanwhile just once, during the first store call, which is the read made by call_token
    // below.
    credentials().during_calls([&] {
      if (!std::exchange(once, true)) c.meanwhile(*settings);
    });
    EXPECT_EQ(settings->call_token(), c.token);
    // The second call answers from memory: the call list stays as the first call left it.
    EXPECT_EQ(settings->call_token(), c.token);
    EXPECT_EQ(credentials().items(), c.items);
    EXPECT_EQ(calls(), c.calls);
    // Every change made during the read reached the store, so no case leaves a void mark.
    EXPECT_FALSE(settings->lock()->agent_token_void);
  }
}

// At login the keyring may still be starting while the monitor's first report, the status sync
// and the page's first commands all need the token. They wait for the first read, holding no lock,
// and go on without the token only once the read was refused or outlasted the store's call limit.
TEST_F(TokenTest, CallsMadeWhileTheFirstReadIsUnderWayWaitForIt) {
  using namespace std::chrono_literals;
  // How the held read ends: with the token, with a refusal, or not within the store's call limit.
  enum class End { answered, refused, overdue };
  struct Case {
    const char* name;
    End end;
    std::optional<std::string> waiters_send;
    std::optional<std::string> reader_sends;
  } cases[] = {
      {"the read brings the token", End::answered, "tok-1", "tok-1"},
      {"the store refuses the read", End::refused, std::nullopt, std::nullopt},
      {"the read outlasts the call limit", End::overdue, std::nullopt, "tok-1"},
  };
  constexpr std::size_t kWaiters = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials().during_calls(nullptr);
    open_store();
    auto settings = start(kPaired, "tok-1");
    // Refusal is set after start so that start's setup write still succeeds.
    if (c.end == End::refused) credentials().fail_reads("the keyring is locked");
    // The store has its answer, and gives it only when the test says so.
    std::promise<void> in_read;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    // held is atomic and exchanged so that only the first store call, the reader's, is held, even
    // with other threads entering the hook.
    std::atomic<bool> held = false;
    credentials().during_calls([&] {
      if (held.exchange(true)) return;
      in_read.set_value();
      answered.wait();
    });
    std::optional<std::string> reader_sends;
    // This thread makes the first read, which the hook holds open.
    std::thread reader([&] { reader_sends = settings->call_token(); });
    // Waits until the read is underway, so the waiters start while it is in flight.
    in_read.get_future().wait();

    // The placeholder shows any waiter whose call_token never returned a value.
    std::vector<std::optional<std::string>> waiters_send(kWaiters, "(no answer)");
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] { waiters_send[i] = settings->call_token(); });
    }
    // All three waiters must be asleep on the virtual clock, waiting on the read instead of making
    // reads of their own.
    EXPECT_TRUE(clock.wait_for_sleepers(kWaiters, 10s)) << "the calls did not wait for the read";
    // While they wait, the settings lock is free.
    EXPECT_TRUE(settings->try_lock().has_value()) << "a waiting call holds the settings lock";
    // Advancing by the call limit ends the waiters' wait without a token; they are joined before
    // the read is released, so their answer cannot be the read's token, while the reader still
    // gets tok-1 afterwards.
    if (c.end == End::overdue) {
      clock.advance(os::CredentialStore::kCallLimit);
      for (auto& w : waiters) w.join();
    }
    answer.set_value();
    reader.join();
    // In the overdue case the waiters were joined already.
    for (auto& w : waiters) {
      if (w.joinable()) w.join();
    }
    EXPECT_EQ(waiters_send, std::vector<std::optional<std::string>>(kWaiters, c.waiters_send));
    EXPECT_EQ(reader_sends, c.reader_sends);
    // The waiters never called the store: one read served all four calls.
    EXPECT_EQ(calls(), (Calls{"read"}));
  }
}

// A refusal that comes back after the token changed was about what the store was asked before:
// the new token is tried at once, not a retry period later.
TEST_F(TokenTest, ARefusalAfterANewerChangeHoldsBackNoWrite) {
  auto settings = start(kPaired, "tok-1");
  lock_store();
  std::atomic<bool> once = false;
  // Fires during the first store call, the read the locked store is about to refuse.
  credentials().during_calls([&] {
    if (once.exchange(true)) return;
    // While the read is being refused, the status sync brings a new token and the keyring opens.
    settings->lock()->update([](AgentConfig& c) { c.agent_token = "tok-2"; });
    open_store();
  });
  // tok-2 goes out and is written without waiting a retry period, and no void mark is left behind.
  EXPECT_EQ(settings->call_token(), "tok-2");
  EXPECT_EQ(credentials().items(), (Items{{deployment::kAppId, "tok-2"}}));
  EXPECT_EQ(calls(), (Calls{"read", "write"}));
  EXPECT_THAT(file_content(), ::testing::Not(HasSubstr("agent_token_void")));
}

// A store whose library throws (no thread can be started for a call's deadline, say) has only
// refused, whichever call met it, the release of a lock included: the token stays in memory, and
// the store is asked again after the retry period.
TEST_F(TokenTest, AStoreThatThrowsHasRefused) {
  // Throws the error a failed thread start gives, from inside whichever store call is made.
  const auto no_thread = [] {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  struct Case {
    const char* name;
    std::function<void(Settings&)> meanwhile;
    std::optional<std::string> sent_meanwhile;
    std::string sent_after;
    Calls calls;
  } cases[] = {
      {"the first read", [](Settings&) {}, std::nullopt, "tok-1", {"read", "read"}},
      {"a new token written as the lock is released",
       [](Settings& s) { s.lock()->update([](AgentConfig& c) { c.agent_token = "tok-2"; }); },
       "tok-2",
       "tok-2",
       {"write", "write"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials().during_calls(nullptr);
    auto settings = start(kPaired, "tok-1");
    logs.clear();
    // From here every store call throws.
    credentials().during_calls(no_thread);
    // The exception never leaves Settings: the update and call_token both return normally.
    EXPECT_NO_THROW(c.meanwhile(*settings));
    std::optional<std::string> sent;
    EXPECT_NO_THROW(sent = settings->call_token());
    EXPECT_EQ(sent, c.sent_meanwhile);

    credentials().during_calls(nullptr);
    // After one retry period with the store working again, the refused call is made once more.
    clock.advance(Settings::kTokenRetryPeriod);
    EXPECT_EQ(settings->call_token(), c.sent_after);
    EXPECT_EQ(credentials().items(), (Items{{deployment::kAppId, c.sent_after}}));
    EXPECT_EQ(calls(), c.calls);
    // One warning per case, carrying the system error's text for resource_unavailable_try_again.
    EXPECT_EQ(warnings(), 1u);
    EXPECT_THAT(logs.of(kTarget),
                ::testing::Contains(::testing::Field(
                    &log::Record::message, HasSubstr("Resource temporarily unavailable"))));
  }
}

// The service gives the device a new token that the keyring has not taken yet: a start before it
// does never reads the older token back and sends it, but removes it from the keyring, and waits
// for the service's token.
TEST_F(TokenTest, AStartAfterAnUnwrittenTokenReadsNoOldTokenBack) {
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {
      {"the keyring refused the new token", true},
      {"the agent ended between config.json's write and the keyring's", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_store();
    auto settings = start(kPaired, "tok-1");
    ASSERT_EQ(settings->call_token(), "tok-1");
    if (c.refused) lock_store();
    std::string left;
    {
      auto locked = settings->lock();
      locked->update([](AgentConfig& r) { r.agent_token = "tok-2"; });
      // left is the file as it stood right after the update and before anything done on the lock's
      // release; restoring it below mimics an agent that ended at that point.
      left = file_content();
    }
    if (c.refused) {
      // In the refused case the release changed nothing further in the file.
      EXPECT_EQ(file_content(), left);
    }

    // Ends the running agent's Settings; the store is then reopened and given back tok-1 as the
    // older token.
    settings.reset();
    open_store();
    ASSERT_TRUE(credentials().write(deployment::kAppId, "tok-1").ok());
    write_config(left);
    calls_before_ = credentials().calls().size();
    // The restarted agent loads left and only removes the older token, never reading it.
    settings = std::make_unique<Settings>(AgentConfig::load(), clock);
    EXPECT_EQ(settings->call_token(), std::nullopt);
    EXPECT_TRUE(credentials().items().empty()) << "the older token stays in the keyring";
    EXPECT_EQ(calls(), (Calls{"remove"}));

    // The status sync brings the service's token, which is the keyring's from then on.
    settings->lock()->update([](AgentConfig& r) { r.agent_token = "tok-2"; });
    EXPECT_EQ(credentials().items(), (Items{{deployment::kAppId, "tok-2"}}));
    EXPECT_THAT(file_content(), ::testing::Not(HasSubstr("agent_token_void")));
    // A fresh start after the sync reads tok-2 back from the store.
    EXPECT_EQ(Settings(AgentConfig::load(), clock).call_token(), "tok-2");
  }
}

TEST_F(ConfigTest, WithoutAPlatformDirectoryTheFilesGoToAFolderInTheWorkingDirectory) {
  env.set_user_config_dir(std::nullopt);
  // The fallback is a relative path, resolved against the working directory.
  EXPECT_EQ(AgentConfig::config_dir(), std::filesystem::path("./app.kestrova.agent"));
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored right after load, before
  // any assertion can end the test early.
  ASSERT_EQ(::chdir(env.root().c_str()), 0);
  AgentConfig c = AgentConfig::load();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  auto text = env.read_file(env.root() / deployment::kAppId / "config.json");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, c.file_text());
}

TEST_F(ConfigTest, TheDirectoryAndTheFileAreTheUsersAlone) {
  // With the umask at 0, the modes seen are exactly what the code asks for; the old mask is
  // restored right after.
  mode_t old_mask = umask(0);
  AgentConfig::load();
  umask(old_mask);
  // The "config" parent is checked too, so every level of the directory made for the record must
  // be 0700.
  EXPECT_EQ(mode_of(env.root() / "config"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

}  // namespace
}  // namespace kestrova::config
