/*
 * Tests the pairing service calls against a fake service and a test environment. The checks cover
 * the exact request bodies, what each answer leaves in the shared settings, and which log records
 * it writes. Every case starts from a paired device with a pending request, so comparing the whole
 * settings against that baseline shows any field a call changes that it does not own. Table-driven
 * tests reset the settings, the log capture and the queued answers for each case. The pairing-wait
 * tests run wait_for_pairing on its own thread and step a virtual clock, so the 5-second period
 * passes only when the test says so.
 */
#include "pairing/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/log.h"
#include "fake_service.h"
#include "os/test_env.h"

namespace kestrova::pairing {
namespace {

using config::AgentConfig;
using kestrova::testing::FakeService;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Answer = FakeService::Answer;

// Records are filtered by this target, so records written by other modules during a call do not
// count against the expected lists.
constexpr std::string_view kLog = "kestrova_agent_lib::pairing";

// A device that was registered and paired before, with a request pending: calls must change only
// what they own.
AgentConfig paired_device() {
  // Every field is set away from its default, so a call that clears or rewrites a field it should
  // leave alone makes the settings compare unequal to an expectation built from this baseline.
  AgentConfig c;
  c.device_id = "mac_dev-1";
  c.agent_token = "old-token";
  c.is_paired = true;
  c.parent_user_id = "old-parent";
  c.child_name = "Old kid";
  c.parent_name = "Old parent";
  c.parent_email = "old@example.org";
  // A stale code: a successful registration replaces it, and every other call must leave it as it
  // is.
  c.pairing_code = "OLD-CODE";
  c.is_paused = true;
  // This pending action is what cancel_action sends and then clears in the cancel tests; other
  // calls must keep it.
  c.pending_action_id = "act-0";
  c.pending_action_type = "pause";
  c.language = "de";
  c.quit_approved = true;
  return c;
}

class PairingTest : public ::testing::Test {
 protected:
  PairingTest() { service_.use_as_service(); }

  // Returns a copy taken under the lock and released at once, so a test never holds the lock while
  // a call or the waiting thread needs it.
  AgentConfig settings() const { return *config_->lock(); }
  // Replaces the whole settings under the lock; each table case calls it first, so one case's
  // writes cannot reach the next.
  void reset_settings(AgentConfig c) { *config_->lock() = std::move(c); }
  std::vector<log::Record> records() const { return log_.of(kLog); }

  os::testing::TestEnv env_;
  FakeService service_;
  log::Capture log_;
  VirtualClock clock_;
  // Declared after clock_ because members are built in declaration order and the settings take the
  // clock when they are constructed.
  config::SharedConfig config_ = std::make_shared<config::Settings>(paired_device(), clock_);
};

// What a failed call returns: the whole text, or only its fixed prefix where the rest is the
// wording of the HTTP client or the JSON reader.
struct ErrorText {
  std::string text;
  // True where the rest of the text comes from the HTTP client or the JSON reader, so only the
  // fixed start is compared.
  bool prefix_only = false;
};

void expect_error(const std::string& actual, const ErrorText& expected) {
  if (expected.prefix_only) {
    EXPECT_THAT(actual, StartsWith(expected.text));
    // This rejects a message that stops right at the prefix: it would pass StartsWith but carry
    // none of the underlying error.
    EXPECT_GT(actual.size(), expected.text.size()) << "the component's own text is missing";
  } else {
    EXPECT_EQ(actual, expected.text);
  }
}

// --- request bodies ------------------------------------------------------------------------

struct BodyCase {
  const char* name;
  // The token stored before the call; nullopt must appear in the body as JSON null, not as a
  // missing key.
  std::optional<std::string> token;
  // The host name the test environment reports; nullopt stands for a host name that cannot be
  // read.
  std::optional<std::string> host_name;
  std::function<void(const config::SharedConfig&)> call;
  const char* path;
  // The exact expected bytes: keys sorted, no whitespace, and non-ASCII text sent as it is,
  // without escapes.
  const char* body;
};

TEST_F(PairingTest, RequestBodiesAreCompactWithSortedKeys) {
  // Each case pins one body byte for byte. A host name that cannot be read becomes "Unknown PC",
  // and osVersion and platform both carry the same fixed text.
  const BodyCase cases[] = {
      {"registration without a token", std::nullopt, "test-pc",
       [](auto& c) { (void)register_agent(c); }, "/registerAgent",
       R"({"agentToken":null,"deviceId":"mac_dev-1","hostname":"test-pc","osVersion":"macos",)"
       R"("platform":"macos"})"},
      {"registration with a non-ASCII host name", "tok", "Café-PC",
       [](auto& c) { (void)register_agent(c); }, "/registerAgent",
       R"({"agentToken":"tok","deviceId":"mac_dev-1","hostname":"Café-PC","osVersion":"macos",)"
       R"("platform":"macos"})"},
      {"registration when the host name cannot be read", "tok", std::nullopt,
       [](auto& c) { (void)register_agent(c); }, "/registerAgent",
       R"({"agentToken":"tok","deviceId":"mac_dev-1","hostname":"Unknown PC","osVersion":"macos",)"
       R"("platform":"macos"})"},
      {"pairing check", "tok", "test-pc", [](auto& c) { (void)check_pairing_once(c); },
       "/checkPairing", R"({"agentToken":"tok","deviceId":"mac_dev-1"})"},
      {"pairing check without a token", std::nullopt, "test-pc",
       [](auto& c) { (void)check_pairing_once(c); }, "/checkPairing",
       R"({"agentToken":null,"deviceId":"mac_dev-1"})"},
      {"action request", "tok", "test-pc", [](auto& c) { (void)request_action(c, "unpair"); },
       "/requestAgentAction",
       R"({"actionType":"unpair","agentToken":"tok","deviceId":"mac_dev-1"})"},
      {"disconnect signal", "tok", "test-pc", [](auto& c) { send_disconnect(c); },
       "/reportActivity",
       R"({"agentToken":"tok","deviceId":"mac_dev-1","platform":"macos","type":"disconnect"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the token varies between cases, so every body carries the baseline's device id.
    AgentConfig s = paired_device();
    s.agent_token = c.token;
    reset_settings(s);
    env_.set_host_name(c.host_name);
    // Clearing the recorded requests keeps the one-request check per case; the queued 200 "{}" is
    // enough because only the request is checked here, not the call's result.
    service_.clear_requests();
    service_.push(c.path, Answer::reply(200, "{}"));

    c.call(config_);

    auto sent = service_.requests(c.path);
    // Exactly one request: a call must neither retry nor send a second request to the same path.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, c.body);
  }
}

// --- registration --------------------------------------------------------------------------

struct RegisterCase {
  const char* name;
  Answer answer;
  // On success: the code returned and stored, and the device id afterwards.
  std::optional<std::string> code;
  std::string device_id;
  // The expected error when code is empty; unused on success.
  ErrorText error;
  // The one record a failure writes, if any.
  const char* warning = nullptr;
};

TEST_F(PairingTest, RegistrationStoresTheCodeOnlyWhenTheServiceGivesOne) {
  // Status 409 is judged before the body, even a readable one. Any other non-2xx quotes the body
  // as far as it arrived. A 201 is accepted, while a 204 with no body fails to parse. A refusal
  // with a present but empty error returns that empty text rather than "Unknown error".
  const RegisterCase cases[] = {
      {"accepted with a new device id",
       Answer::reply(200, R"({"success":true,"deviceId":"mac_new","pairingCode":"K7Q2X9"})"),
       "K7Q2X9",
       "mac_new",
       {}},
      {"accepted without a device id, unknown keys skipped",
       Answer::reply(201, R"({"pairingCode":"K7Q2X9","success":true,"expires":60})"),
       "K7Q2X9",
       "mac_dev-1",
       {}},
      {"accepted with a null device id",
       Answer::reply(200, R"({"success":true,"deviceId":null,"pairingCode":"AB12"})"),
       "AB12",
       "mac_dev-1",
       {}},
      {"empty code and empty device id are stored",
       Answer::reply(200, R"({"success":true,"deviceId":"","pairingCode":""})"),
       "",
       "",
       {}},
      {"array form",
       Answer::reply(200, R"( [true, "mac_arr", "AB12", null] )"),
       "AB12",
       "mac_arr",
       {}},
      {"409 wins over a readable body",
       Answer::reply(409, R"({"success":true,"pairingCode":"AB12"})"),
       std::nullopt,
       "",
       {"Device is still paired. Ask a parent to approve unpairing first."},
       "Server reports this device is still paired; not re-registering"},
      {"server error",
       Answer::reply(500, "oops"),
       std::nullopt,
       "",
       {"Registration failed (500 Internal Server Error): oops"}},
      {"unknown status",
       Answer::reply(599, ""),
       std::nullopt,
       "",
       {"Registration failed (599 <unknown status code>): "}},
      {"no \"success\"",
       Answer::reply(200, R"({"pairingCode":"AB12"})"),
       std::nullopt,
       "",
       {"Failed to parse registration response: ", true}},
      {"keys are case-sensitive",
       Answer::reply(200, R"({"Success":true,"pairingCode":"AB12"})"),
       std::nullopt,
       "",
       {"Failed to parse registration response: ", true}},
      {"key given twice",
       Answer::reply(200, R"({"success":true,"pairingCode":"A","pairingCode":"B"})"),
       std::nullopt,
       "",
       {"Failed to parse registration response: ", true}},
      {"wrong type",
       Answer::reply(200, R"({"success":"true","pairingCode":"AB12"})"),
       std::nullopt,
       "",
       {"Failed to parse registration response: ", true}},
      {"text after the value",
       Answer::reply(200, R"({"success":true,"pairingCode":"AB12"} x)"),
       std::nullopt,
       "",
       {"Failed to parse registration response: ", true}},
      {"array of three values",
       Answer::reply(200, R"([true,null,"AB12"])"),
       std::nullopt,
       "",
       {"Failed to parse registration response: ", true}},
      {"204 without a body",
       Answer::reply(204, ""),
       std::nullopt,
       "",
       {"Failed to parse registration response: ", true}},
      {"accepted, but the answer ends early",
       Answer::cut_short(200, R"({"success":true,"pairingCode":"AB12"})"),
       std::nullopt,
       "",
       {"Failed to parse registration response: ", true}},
      {"409 whose body ends early",
       Answer::cut_short(409, "paired"),
       std::nullopt,
       "",
       {"Device is still paired. Ask a parent to approve unpairing first."},
       "Server reports this device is still paired; not re-registering"},
      {"server error whose body ends early",
       Answer::cut_short(500, "oops"),
       std::nullopt,
       "",
       {"Registration failed (500 Internal Server Error): "}},
      {"accepted without a code",
       Answer::reply(200, R"({"success":true,"deviceId":"mac_new"})"),
       std::nullopt,
       "",
       {"No pairing code in response"}},
      {"refused without a reason",
       Answer::reply(200, R"({"success":false,"pairingCode":"AB12"})"),
       std::nullopt,
       "",
       {"Unknown error"}},
      {"refused with an empty reason",
       Answer::reply(200, R"({"success":false,"error":""})"),
       std::nullopt,
       "",
       {""}},
      {"refused with a reason",
       Answer::reply(200, R"({"success":false,"error":"Too many devices"})"),
       std::nullopt,
       "",
       {"Too many devices"}},
      {"no answer", Answer::dropped(), std::nullopt, "", {"Failed to register agent: ", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarting from the paired baseline makes the success expectation show that registration by
    // itself turns is_paired off.
    reset_settings(paired_device());
    log_.clear();
    // One answer per case, taken by the single request that register_agent makes.
    service_.push("/registerAgent", c.answer);

    auto result = register_agent(config_);

    if (c.code) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, *c.code);
      // Success changes exactly three fields: the device id (kept when the answer has none or
      // null), the pairing code and is_paired. pairing_generation, the family data, the token and
      // the pending action stay as stored.
      AgentConfig expected = paired_device();
      expected.device_id = c.device_id;
      expected.pairing_code = c.code;
      expected.is_paired = false;
      EXPECT_EQ(settings(), expected);
      // Success writes one info record, the masked-code line that PairingCodeIsNeverLoggedWhole
      // checks.
      ASSERT_EQ(records().size(), 1u);
      EXPECT_EQ(records()[0].level, log::Level::info);
    } else {
      ASSERT_FALSE(result.ok());
      expect_error(result.error(), c.error);
      // Every failure, 409 included, leaves the settings exactly as before and writes no record
      // except the 409 warning.
      EXPECT_EQ(settings(), paired_device());
      std::vector<log::Record> expected;
      if (c.warning) expected.push_back({log::Level::warn, std::string(kLog), c.warning});
      EXPECT_EQ(records(), expected);
    }
  }
}

TEST_F(PairingTest, PairingCodeIsNeverLoggedWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {"K7Q2X9", "***X9"}, {"Z", "***Z"}, {"", "***"}, {"ÅBÇ-ØÜ", "***ØÜ"}};
  for (const auto& [code, shown] : cases) {
    SCOPED_TRACE(code);
    log_.clear();
    // Built as a JSON value and then serialized, so every code in the table, non-ASCII included,
    // gives a valid body.
    json::Value body = {{"success", true}, {"pairingCode", code}};
    service_.push("/registerAgent", Answer::reply(200, json::compact(body)));
    ASSERT_TRUE(register_agent(config_).ok());
    EXPECT_TRUE(log_.contains(log::Level::info,
                              std::string("Agent registered with pairing code: ") + shown));
    // A code of two bytes or fewer appears whole in its own mask, and an empty one is a substring
    // of everything. So only longer codes can be checked for absence from every record.
    if (std::string_view(code).size() > 2) {
      for (const auto& r : log_.records()) EXPECT_THAT(r.message, ::testing::Not(HasSubstr(code)));
    }
  }
}

// --- the pairing check ---------------------------------------------------------------------

struct PairingCase {
  const char* name;
  std::string body;
  // What the answer adds to the settings beyond the pairing itself.
  std::function<void(AgentConfig&)> change = [](AgentConfig&) {};
};

TEST_F(PairingTest, PairingStoresWhatTheServiceReturns) {
  // 128 bytes is the longest token the pairing check stores; at 129 bytes the stored token stays.
  const std::string token128(128, 't');
  const std::string token129(129, 't');
  std::string long_name, first_100;
  // Each é takes two bytes in UTF-8, so 150 of them make 300 bytes. The expected 100 characters
  // (200 bytes) show that the clip counts characters, not bytes.
  for (int i = 0; i < 150; ++i) long_name += "é";
  for (int i = 0; i < 100; ++i) first_100 += "é";
  // The e-mail arrives as two spaces, these 150 bytes and 20 more. It is expected trimmed and 160
  // bytes long, so e-mail is trimmed like a name but clipped at a different length.
  const std::string email(150, 'm');

  // Names are trimmed, ideographic space included, and a blank one counts as absent; parentUserId
  // is stored untrimmed. A token that is empty or over 128 bytes, or a language that is not one of
  // the fifteen codes byte for byte, leaves the stored value in place.
  const PairingCase cases[] = {
      {"full answer",
       R"({"isPaired":true,"parentUserId":"p-1","childName":"  Ada  ","parentName":"Mum",)"
       R"("parentEmail":"mum@example.org","agentToken":"new-token","language":"sv"})",
       [](AgentConfig& c) {
         c.parent_user_id = "p-1";
         c.child_name = "Ada";
         c.parent_name = "Mum";
         c.parent_email = "mum@example.org";
         c.agent_token = "new-token";
         c.language = "sv";
       }},
      {"what the answer lacks is cleared; token and language stay", R"({"isPaired":true})"},
      {"blank names count as absent, the parent's id is kept as received",
       R"({"isPaired":true,"parentUserId":" p 1 ","childName":" \t\u3000 ","parentName":"",)"
       R"("parentEmail":null})",
       [](AgentConfig& c) { c.parent_user_id = " p 1 "; }},
      {"names are clipped by characters",
       R"({"isPaired":true,"childName":")" + long_name + R"(","parentName":")" + long_name +
           R"(","parentEmail":"  )" + email + std::string(20, 'x') + R"("})",
       [&](AgentConfig& c) {
         c.child_name = first_100;
         c.parent_name = first_100;
         c.parent_email = email + std::string(10, 'x');
       }},
      {"a 128-byte token is stored", R"({"isPaired":true,"agentToken":")" + token128 + R"("})",
       [&](AgentConfig& c) { c.agent_token = token128; }},
      {"a 129-byte token is not", R"({"isPaired":true,"agentToken":")" + token129 + R"("})"},
      {"an empty token is not", R"({"isPaired":true,"agentToken":""})"},
      {"upper-case language stays out", R"({"isPaired":true,"language":"SV"})"},
      {"region form stays out", R"({"isPaired":true,"language":"sv-SE"})"},
      {"array form", R"([true,"p-2","Bo",null,null,"tok-2","ja"])",
       [](AgentConfig& c) {
         c.parent_user_id = "p-2";
         c.child_name = "Bo";
         c.agent_token = "tok-2";
         c.language = "ja";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting unpaired with every other field set shows exactly which fields pairing touches.
    AgentConfig before = paired_device();
    before.is_paired = false;
    reset_settings(before);
    service_.push("/checkPairing", Answer::reply(200, c.body));

    // Every case here has isPaired true, so each must be taken and stored.
    EXPECT_TRUE(check_pairing_once(config_));

    // Pairing replaces the family's data as a whole and ends an approved quit; the code, the
    // pause, the device id and the pending action are left alone.
    AgentConfig expected = before;
    expected.is_paired = true;
    // A pairing of its own, so that an answer asked about an earlier one is not taken for it.
    expected.pairing_generation = before.pairing_generation + 1;
    expected.quit_approved = false;
    // The four family fields are cleared first and then set from the case, so a field the answer
    // lacks ends up absent. The token and the language are not cleared, so an unusable one keeps
    // the stored value.
    expected.parent_user_id.reset();
    expected.child_name.reset();
    expected.parent_name.reset();
    expected.parent_email.reset();
    c.change(expected);
    EXPECT_EQ(settings(), expected);
  }
}

TEST_F(PairingTest, PairingLogsNamesAsReceived) {
  // The record shows the raw answer, not the clipped names: spaces, quotes and backslashes appear
  // escaped inside Some(...), and absent values appear as None.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"isPaired":true,"parentUserId":"p-1","childName":"  \"Ada\"\\ "})",
       R"(Device paired! Parent: Some("p-1"), Child: Some("  \"Ada\"\\ "))"},
      {R"({"isPaired":true})", "Device paired! Parent: None, Child: None"},
  };
  for (const auto& [body, record] : cases) {
    log_.clear();
    service_.push("/checkPairing", Answer::reply(200, body));
    ASSERT_TRUE(check_pairing_once(config_));
    // Exactly one record per pairing, and it holds only the parent's id and the child's name; the
    // other names, the e-mail and the token never appear.
    EXPECT_EQ(records(), (std::vector<log::Record>{{log::Level::info, std::string(kLog), record}}));
  }
}

TEST_F(PairingTest, UnpairedOrFailedCheckChangesNothing) {
  // isPaired false is not an error: nothing is stored and nothing is logged, even when the answer
  // carries a name, a token and a language. A six-value array is one short of the seven the array
  // form needs.
  const std::pair<Answer, ErrorText> cases[] = {
      {Answer::reply(200, R"({"isPaired":false,"childName":"X","agentToken":"t","language":"sv"})"),
       {}},
      {Answer::reply(500, "down"),
       {"Pairing check failed: Check pairing failed (500 Internal Server Error): down"}},
      {Answer::reply(200, R"({"isPaired":"yes"})"), {"Pairing check failed: Parse error: ", true}},
      {Answer::reply(200, R"([true,null,null,null,null,null])"),
       {"Pairing check failed: Parse error: ", true}},
      {Answer::reply(200, R"({"isPaired":true,"isPaired":true})"),
       {"Pairing check failed: Parse error: ", true}},
      {Answer::cut_short(200, R"({"isPaired":true})"),
       {"Pairing check failed: Parse error: ", true}},
      {Answer::cut_short(500, "down"),
       {"Pairing check failed: Check pairing failed (500 Internal Server Error): "}},
      {Answer::dropped(), {"Pairing check failed: HTTP error: ", true}},
  };
  // The same unpaired baseline for every case, so any case that stored something would differ from
  // it.
  AgentConfig before = paired_device();
  before.is_paired = false;
  for (const auto& [answer, warning] : cases) {
    SCOPED_TRACE(answer.body);
    reset_settings(before);
    log_.clear();
    service_.push("/checkPairing", answer);

    EXPECT_FALSE(check_pairing_once(config_));

    EXPECT_EQ(settings(), before);
    // An empty expected text marks the case that must write no record at all.
    if (warning.text.empty()) {
      EXPECT_TRUE(records().empty());
    } else {
      ASSERT_EQ(records().size(), 1u);
      EXPECT_EQ(records()[0].level, log::Level::warn);
      expect_error(records()[0].message, warning);
    }
  }
}

// --- device info sync ----------------------------------------------------------------------

// What the device-info sync does with one answer, starting from paired_device().
struct SyncCase {
  const char* name;
  std::string body;
  // Empty: the settings stay as they were.
  std::function<void(AgentConfig&)> change = nullptr;
  // Whether the settings are saved and "Device info synced from server" written.
  bool synced = true;
};

TEST_F(PairingTest, SyncTakesOverChangesWithoutClearingAnything) {
  // Every field as stored, so that a case changes only what it names.
  const std::string same =
      R"("childName":"Old kid","parentName":"Old parent","parentEmail":"old@example.org",)"
      R"("agentToken":"old-token","language":"de")";
  std::string long_name, first_100;
  for (int i = 0; i < 150; ++i) long_name += "é";
  for (int i = 0; i < 100; ++i) first_100 += "é";
  // Sync takes a 200-byte token, which the pairing check would refuse as over 128 bytes.
  const std::string token200(200, 't');

  // Sync saves and writes its info record only when the answer differs from the settings. A
  // missing or blank child name and a missing token count as a difference yet clear nothing, while
  // a missing parent name or e-mail counts as none. An empty token is taken here, unlike in the
  // pairing check, and isPaired is ignored.
  const SyncCase cases[] = {
      {"answer equals the settings", R"({"isPaired":true,)" + same + "}", {}, false},
      {"everything new, names clipped, a long token taken",
       R"({"isPaired":true,"childName":"   )" + long_name +
           R"(","parentName":" Dad ","parentEmail":"dad@example.org","agentToken":")" + token200 +
           R"(","language":"sv"})",
       [&](AgentConfig& c) {
         c.child_name = first_100;
         c.parent_name = "Dad";
         c.parent_email = "dad@example.org";
         c.agent_token = token200;
         c.language = "sv";
       }},
      {"absent parent name and e-mail are no change",
       R"({"isPaired":true,"childName":"Old kid","agentToken":"old-token","language":"de"})",
       {},
       false},
      {"a missing child name counts as a change but clears nothing",
       R"({"isPaired":true,"parentName":"Old parent","agentToken":"old-token"})"},
      {"a blank child name counts as a change but clears nothing",
       R"({"isPaired":true,"childName":" \t ","agentToken":"old-token"})"},
      {"a missing token counts as a change but clears nothing",
       R"({"isPaired":true,"childName":"Old kid"})"},
      {"an empty token is taken", R"({"isPaired":true,"childName":"Old kid","agentToken":""})",
       [](AgentConfig& c) { c.agent_token = ""; }},
      {"a language outside the fifteen is no change",
       R"({"isPaired":true,"childName":"Old kid","agentToken":"old-token","language":"SV"})",
       {},
       false},
      {"\"isPaired\" false is not looked at: the device stays paired",
       R"({"isPaired":false,"childName":"New kid","agentToken":"old-token"})",
       [](AgentConfig& c) { c.child_name = "New kid"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_settings(paired_device());
    log_.clear();
    // Environment calls before this point belong to setup or earlier cases; only those the sync
    // makes are searched for a save.
    const std::size_t calls_before = env_.calls().size();
    service_.clear_requests();
    service_.push("/checkPairing", Answer::reply(200, c.body));

    sync_device_info(config_);

    auto sent = service_.requests("/checkPairing");
    ASSERT_EQ(sent.size(), 1u);
    // Sync sends the stored token and device id, the same body as the pairing check.
    EXPECT_EQ(sent[0].body, R"({"agentToken":"old-token","deviceId":"mac_dev-1"})");
    AgentConfig expected = paired_device();
    if (c.change) c.change(expected);
    EXPECT_EQ(settings(), expected);

    const auto calls = env_.calls();
    // The test counts a rename among the environment calls as the settings being written.
    const bool saved = std::any_of(calls.begin() + calls_before, calls.end(), [](const auto& call) {
      return call.op == os::testing::TestEnv::Op::rename;
    });
    // A save happens exactly when the case expects the info record, and never for an answer that
    // changes nothing.
    EXPECT_EQ(saved, c.synced);
    if (c.synced) {
      EXPECT_EQ(records(), (std::vector<log::Record>{{log::Level::info, std::string(kLog),
                                                      "Device info synced from server"}}));
    } else {
      EXPECT_TRUE(records().empty());
    }
  }
}

TEST_F(PairingTest, SyncAsksNothingWhileUnpairedAndKeepsSettingsOnFailure) {
  AgentConfig unpaired = paired_device();
  unpaired.is_paired = false;
  reset_settings(unpaired);
  // While unpaired, the sync sends no request and writes no record.
  sync_device_info(config_);
  EXPECT_TRUE(service_.requests("/checkPairing").empty());
  EXPECT_EQ(settings(), unpaired);
  EXPECT_TRUE(records().empty());

  // A readable 200 without isPaired is a parse error. Sync failures are logged at debug level, not
  // at warn as in the pairing check.
  const std::pair<Answer, ErrorText> failures[] = {
      {Answer::reply(503, "busy"),
       {"Device info sync failed: Check pairing failed (503 Service Unavailable): busy"}},
      {Answer::reply(200, R"({"childName":"New kid"})"),
       {"Device info sync failed: Parse error: ", true}},
      {Answer::dropped(), {"Device info sync failed: HTTP error: ", true}},
  };
  for (const auto& [answer, text] : failures) {
    SCOPED_TRACE(text.text);
    reset_settings(paired_device());
    log_.clear();
    service_.push("/checkPairing", answer);

    sync_device_info(config_);

    EXPECT_EQ(settings(), paired_device());
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].level, log::Level::debug);
    expect_error(records()[0].message, text);
  }
}

// --- approval requests ---------------------------------------------------------------------

TEST_F(PairingTest, OnlyTheThreeActionTypesAreRequested) {
  // Action types are matched exactly: a different case, surrounding whitespace or a trailing
  // newline fails before any request, and the error quotes the type as given.
  for (const char* type : {"Quit", "PAUSE", "resume", "", "pause ", "unpair\n"}) {
    SCOPED_TRACE(type);
    auto result = request_action(config_, type);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string("Invalid action type: ") + type);
  }
  // Refused types never reach the service, and the baseline's pending pause stays.
  EXPECT_TRUE(service_.requests("/requestAgentAction").empty());
  EXPECT_EQ(settings(), paired_device());
}

struct ActionCase {
  const char* name;
  Answer answer;
  std::optional<std::string> action_id;
  ErrorText error;
};

TEST_F(PairingTest, ActionRequestReplacesThePendingOne) {
  // Only a success with an id replaces the pending action; every failure keeps the stored one and
  // writes no record. A refusal ignores any actionId sent with it. The parse-error prefix here
  // differs from the one registration uses.
  const ActionCase cases[] = {
      {"filed", Answer::reply(200, R"({"success":true,"actionId":"act-1"})"), "act-1", {}},
      {"filed, array form", Answer::reply(200, R"([true,"act-2",null])"), "act-2", {}},
      {"filed without an id",
       Answer::reply(200, R"({"success":true})"),
       std::nullopt,
       {"No actionId in response"}},
      {"refused without a reason",
       Answer::reply(200, R"({"success":false,"actionId":"act-3"})"),
       std::nullopt,
       {"Unknown error"}},
      {"refused with a reason",
       Answer::reply(200, R"({"success":false,"error":"Not paired"})"),
       std::nullopt,
       {"Not paired"}},
      {"server error",
       Answer::reply(502, "bad gateway"),
       std::nullopt,
       {"Request action failed (502 Bad Gateway): bad gateway"}},
      {"wrong type",
       Answer::reply(200, R"({"success":true,"actionId":5})"),
       std::nullopt,
       {"Failed to parse response: ", true}},
      {"filed, but the answer ends early",
       Answer::cut_short(200, R"({"success":true,"actionId":"act-1"})"),
       std::nullopt,
       {"Failed to parse response: ", true}},
      {"server error whose body ends early",
       Answer::cut_short(502, "bad gateway"),
       std::nullopt,
       {"Request action failed (502 Bad Gateway): "}},
      {"no answer", Answer::dropped(), std::nullopt, {"Failed to request action: ", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_settings(paired_device());
    log_.clear();
    service_.push("/requestAgentAction", c.answer);

    auto result = request_action(config_, "quit");

    AgentConfig expected = paired_device();
    if (c.action_id) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, *c.action_id);
      // Id and type are replaced together, so the baseline's pending pause becomes the quit just
      // filed.
      expected.pending_action_id = c.action_id;
      expected.pending_action_type = "quit";
      EXPECT_EQ(records(),
                (std::vector<log::Record>{{log::Level::info, std::string(kLog),
                                           "Action requested: type=quit, id=" + *c.action_id}}));
    } else {
      ASSERT_FALSE(result.ok());
      expect_error(result.error(), c.error);
      EXPECT_TRUE(records().empty());
    }
    EXPECT_EQ(settings(), expected);
  }
}

// --- disconnect ----------------------------------------------------------------------------

TEST_F(PairingTest, DisconnectOnlyLogs) {
  // The response is not read: a 500 with a non-JSON body and a cut-short answer both log as sent.
  // Only a request that gets no answer at all is a warning.
  const std::pair<Answer, log::Record> cases[] = {
      {Answer::reply(200, "{}"), {log::Level::info, std::string(kLog), "Disconnect signal sent"}},
      {Answer::reply(500, "not json"),
       {log::Level::info, std::string(kLog), "Disconnect signal sent"}},
      {Answer::cut_short(200, "{}"),
       {log::Level::info, std::string(kLog), "Disconnect signal sent"}},
      {Answer::dropped(),
       {log::Level::warn, std::string(kLog), "Failed to send disconnect signal: "}},
  };
  for (const auto& [answer, record] : cases) {
    SCOPED_TRACE(record.message);
    log_.clear();
    service_.push("/reportActivity", answer);

    send_disconnect(config_);

    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].level, record.level);
    EXPECT_THAT(records()[0].message, StartsWith(record.message));
    // Disconnect never touches the settings, whatever the outcome.
    EXPECT_EQ(settings(), paired_device());
  }
}

// --- approval decisions and withdrawals ----------------------------------------------------

struct DecisionCase {
  const char* name;
  Answer answer;
  std::optional<std::string> status;
  ErrorText error{};
};

TEST_F(PairingTest, ActionStatusCheckReturnsTheDecisionOrAnErrorText) {
  // The status is returned as sent, in any case, because judging it is left to the caller. An
  // error answer's body is quoted whole in the error text.
  const DecisionCase cases[] = {
      {"approved", Answer::reply(200, R"({"actionType":"quit","status":"approved"})"), "approved"},
      {"array form", Answer::reply(200, R"(["denied",null])"), "denied"},
      {"status in other case kept as sent", Answer::reply(200, R"({"status":"Approved"})"),
       "Approved"},
      {"unknown action",
       Answer::reply(404, R"({"error":"no such action"})"),
       std::nullopt,
       {R"(Check action failed (404 Not Found): {"error":"no such action"})"}},
      {"no status",
       Answer::reply(200, R"({"actionType":"pause"})"),
       std::nullopt,
       {"Parse error: ", true}},
      {"not JSON", Answer::reply(200, "approved"), std::nullopt, {"Parse error: ", true}},
      {"decided, but the answer ends early",
       Answer::cut_short(200, R"({"status":"approved"})"),
       std::nullopt,
       {"Parse error: ", true}},
      {"refused with a body that ends early",
       Answer::cut_short(404, "gone"),
       std::nullopt,
       {"Check action failed (404 Not Found): "}},
      {"no answer", Answer::dropped(), std::nullopt, {"HTTP error: ", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    log_.clear();
    service_.push("/checkActionStatus", c.answer);

    // The device id differs from the stored one and no token is given, showing that the request is
    // built only from its arguments and not from the settings.
    auto result = check_action_status("act-9", "mac_dev-2", std::nullopt);

    if (c.status) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->status, *c.status);
    } else {
      ASSERT_FALSE(result.ok());
      expect_error(result.error(), c.error);
    }
    auto sent = service_.requests("/checkActionStatus");
    ASSERT_EQ(sent.size(), 1u);
    // A missing token is sent as JSON null rather than left out.
    EXPECT_EQ(sent[0].body, R"({"actionId":"act-9","agentToken":null,"deviceId":"mac_dev-2"})");
    // No record and unchanged settings: the call leaves every side effect to its caller.
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(settings(), paired_device());
  }
}

TEST_F(PairingTest, CancelClearsThePendingActionWhateverTheServiceSays) {
  struct Case {
    Answer answer;
    log::Level level;
    ErrorText message;
  };
  // A 404 is only a warning that names the status. A cut-short 200 still counts as cancelled, so
  // the body is never read. Every case ends with the pending action cleared.
  const Case cases[] = {
      {Answer::reply(200, R"({"success":true})"),
       log::Level::info,
       {"Action cancelled on server: act-0"}},
      {Answer::reply(404, R"({"error":"gone"})"),
       log::Level::warn,
       {"Server cancel returned: 404 Not Found"}},
      {Answer::cut_short(200, R"({"success":true})"),
       log::Level::info,
       {"Action cancelled on server: act-0"}},
      {Answer::dropped(), log::Level::warn, {"Failed to cancel action on server: ", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.text);
    reset_settings(paired_device());
    service_.clear_requests();
    log_.clear();
    service_.push("/cancelAgentAction", c.answer);

    cancel_action(config_);

    auto sent = service_.requests("/cancelAgentAction");
    ASSERT_EQ(sent.size(), 1u);
    // The body uses the stored action id and token, since cancel_action takes no action id of its
    // own.
    EXPECT_EQ(sent[0].body,
              R"({"actionId":"act-0","agentToken":"old-token","deviceId":"mac_dev-1"})");
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].level, c.level);
    expect_error(records()[0].message, c.message);
    AgentConfig expected = paired_device();
    expected.pending_action_id.reset();
    expected.pending_action_type.reset();
    EXPECT_EQ(settings(), expected);
  }
}

TEST_F(PairingTest, CancelWithoutAPendingActionAsksNothing) {
  AgentConfig s = paired_device();
  s.pending_action_id.reset();
  s.pending_action_type = "pause";  // a type left behind without its id is cleared as well
  reset_settings(s);

  cancel_action(config_);

  // With no stored id, no request of any path is sent.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(records().empty());
  s.pending_action_type.reset();
  EXPECT_EQ(settings(), s);
}

// --- reading rules and languages -----------------------------------------------------------

TEST(ActionStatusResponse, ReadsTheDecision) {
  // A one-value array is short of the two the array form needs, a null status is a wrong type, and
  // a second value after the object makes the whole body fail.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"status":"approved"})", "approved"},
      {R"({"actionType":"pause","status":"denied","note":1})", "denied"},
      {R"(["pending","quit"])", "pending"},
      {R"(["pending"])", std::nullopt},
      {R"({"actionType":"pause"})", std::nullopt},
      {R"({"status":null})", std::nullopt},
      {R"({"Status":"approved"})", std::nullopt},
      {R"({"status":"approved"}{})", std::nullopt},
  };
  for (const auto& [body, status] : cases) {
    SCOPED_TRACE(body);
    auto r = ActionStatusResponse::parse(body);
    ASSERT_EQ(r.ok(), status.has_value());
    if (status) {
      EXPECT_EQ(r->status, *status);
    }
  }
}

TEST(IsValidLanguage, AcceptsExactlyTheFifteenCodes) {
  for (const char* code :
       {"ar", "de", "en", "es", "fr", "hi", "ja", "ko", "nl", "no", "pt", "ru", "sv", "tr", "zh"}) {
    EXPECT_TRUE(is_valid_language(code)) << code;
  }
  // Near misses: wrong length, wrong case, region and underscore forms, and surrounding spaces.
  for (std::string_view code : {"", "e", "eng", "SV", "Sv", "sv-SE", " sv", "sv ", "xx", "pt_BR"}) {
    EXPECT_FALSE(is_valid_language(code)) << code;
  }
  // A valid code followed by an embedded NUL must fail, so the comparison uses the view's full
  // length and does not stop at the NUL.
  EXPECT_FALSE(is_valid_language(std::string_view("sv\0", 3)));
}

// The pairing wait on a virtual clock: the test decides when 5 seconds have passed.
class PairingWaitTest : public PairingTest {
 protected:
  // Each wait test starts unpaired, so the wait has to poll before it can end.
  PairingWaitTest() : runtime_(clock_) {
    auto c = paired_device();
    c.is_paired = false;
    reset_settings(c);
  }
  ~PairingWaitTest() override {
    // Stopping the runtime before joining ends a wait that is still running, so a failed assertion
    // cannot leave the destructor blocked on the thread.
    runtime_.stop();
    if (waiter_.joinable()) waiter_.join();
  }

  void start_waiting() {
    // The result is written on the waiting thread and read on the test thread after the join.
    waiter_ = std::thread([this] { result_ = wait_for_pairing(config_, runtime_); });
  }
  // Tests assert this before moving the clock, so each clock step happens after the poll before it
  // has been recorded.
  bool polls(std::size_t n) { return service_.wait_for_requests("/checkPairing", n); }
  // Once the wait sleeps towards a moment still to come, no poll can follow before it.
  bool no_poll_beyond(std::size_t n) {
    // Waiting for a sleeper first makes the count meaningful, because the poll that comes before
    // the sleep has already been recorded by then.
    return clock_.wait_for_sleepers(1) && service_.requests("/checkPairing").size() == n;
  }
  bool finished() {
    // Joins first, so the value read is the wait's final answer.
    waiter_.join();
    return result_.load();
  }

  VirtualClock clock_;
  Runtime runtime_;
  std::thread waiter_;
  std::atomic<bool> result_{false};
};

TEST_F(PairingWaitTest, PollsEveryFiveSecondsThroughFailuresUntilPaired) {
  service_.push("/checkPairing", Answer::reply(500, "busy"));
  start_waiting();
  ASSERT_TRUE(polls(1)) << "the first poll comes at once";
  // Four seconds in, the wait is still asleep: the period is a full five seconds, counted from the
  // previous poll.
  clock_.advance(std::chrono::seconds(4));
  EXPECT_TRUE(no_poll_beyond(1));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(polls(2)) << "a failed poll is followed by the next one";
  // Waits until the thread sleeps again, so the pairing set up below is in place before the next
  // poll.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));

  // From here on, the fake answers this device's check as paired.
  service_.pair(settings().device_id);
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(polls(3));
  EXPECT_TRUE(finished());
  EXPECT_TRUE(settings().is_paired);
  // Three polls in all: the paired answer ends the loop without another request.
  EXPECT_EQ(service_.requests("/checkPairing").size(), 3u);
  auto logged = records();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(),
            (log::Record{log::Level::info, std::string(kLog), "Starting pairing poll loop"}));
  // The loop ended on its own check's answer, so the already-paired path is not taken.
  EXPECT_FALSE(log_.contains(log::Level::info, "Already paired, stopping poll"));
}

TEST_F(PairingWaitTest, PairedMeanwhileEndsTheWaitWithoutAPoll) {
  start_waiting();
  ASSERT_TRUE(polls(1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Pairing is set directly in the settings while the wait sleeps; after waking, the wait sees it
  // and stops without asking the service.
  config_->lock()->is_paired = true;
  clock_.advance(std::chrono::seconds(5));
  EXPECT_TRUE(finished());
  EXPECT_EQ(service_.requests("/checkPairing").size(), 1u);
  EXPECT_TRUE(log_.contains(log::Level::info, "Already paired, stopping poll"));
}

TEST_F(PairingWaitTest, StoppedRuntimeEndsTheWaitUnpaired) {
  start_waiting();
  ASSERT_TRUE(polls(1));
  // Stopping during the sleep ends the wait with false, even though five seconds never passed on
  // the clock.
  runtime_.stop();
  EXPECT_FALSE(finished());
  // A stopped wait stores nothing, so the device stays unpaired.
  EXPECT_FALSE(settings().is_paired);
}

TEST(MaskedPairingCode, KeepsOnlyTheLastTwoCharacters) {
  EXPECT_EQ(masked_pairing_code("123456"), "***56");
  EXPECT_EQ(masked_pairing_code("7"), "***7");
  EXPECT_EQ(masked_pairing_code(""), "***");
  // The expected tail is longer than two bytes, so the mask counts characters, not bytes, and
  // never splits a character.
  EXPECT_EQ(masked_pairing_code("12\xC3\xA9\xE2\x82\xAC"), "***\xC3\xA9\xE2\x82\xAC");
}

}  // namespace
}  // namespace kestrova::pairing
