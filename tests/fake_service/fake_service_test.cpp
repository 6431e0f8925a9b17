/*
 * Tests the fake service through the real service client. SetUp makes the fixture's FakeService
 * the service and then creates a client, so every test calls the fake's endpoints over HTTPS as
 * the agent would. Between calls the test steers the fake's model directly: it pairs devices,
 * decides actions, queues notices and scripts answers. The `call` and `signed_in` helpers build
 * and read the JSON. The last test drives the same model through its control server over plain
 * HTTP.
 */
#include "fake_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>

#include "context/deployment.h"
#include "control_server.h"
#include "net/service_client.h"

namespace kestrova::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The result of one service call; a call that fails in transport leaves status 0 and a null json.
struct Answer {
  long status = 0;
  json::Value json;  // null when the body is not JSON
};

// The whole answer to a POST without body or Content-Length, over plain HTTP.
std::string bodiless_post(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[4096];
    // Reads until the server closes, which `Connection: close` asks for, so the string holds the
    // status line, headers and body. If connect or send fails, the result is empty.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
  }
  ::close(fd);
  return answer;
}

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (deployment::kRelease) GTEST_SKIP() << "a release build does not trust the test CA";
    // The client must go straight to the loopback fake rather than through a proxy taken from the
    // environment; the 1 overwrites any value already set.
    setenv("NO_PROXY", "localhost,127.0.0.1", 1);
    fake_.use_as_service();
    auto c = net::ServiceClient::create();
    ASSERT_TRUE(c.ok()) << c.error();
    // Kept in an optional because the client only comes from a fallible create; emplace moves it
    // out of the result.
    client_.emplace(std::move(*c));
  }

  // A transport failure is recorded without ending the test, and an empty Answer is returned so
  // the expectations that follow fail on their own. A body that is not JSON keeps its real status
  // with a null json.
  Answer call(const std::string& path, const json::Value& body) {
    auto r = client_->post(path, body);
    if (!r) {
      ADD_FAILURE() << path << ": " << r.error();
      return {};
    }
    auto v = json::parse(r->body);
    return {r->status, v ? *v : json::Value()};
  }

  // The body shape that endpoints which check pairing require: the token must be the one issued to
  // that device.
  json::Value signed_in(const std::string& device, const std::string& token) {
    return {{"agentToken", token}, {"deviceId", device}};
  }

  FakeService fake_;
  std::optional<net::ServiceClient> client_;
};

TEST_F(FakeServiceTest, RegistersAndPairsADevice) {
  auto reg = call("/registerAgent", {{"agentToken", nullptr},
                                     {"deviceId", "mac_a"},
                                     {"hostname", "Study PC"},
                                     {"osVersion", "macos"},
                                     {"platform", "macos"}});
  EXPECT_EQ(reg.status, 200);
  EXPECT_EQ(reg.json["success"], true);
  EXPECT_EQ(reg.json["deviceId"], "mac_a");
  EXPECT_THAT(reg.json["pairingCode"].get<std::string>(), MatchesRegex("[0-9]{6}"));

  const json::Value check = {{"agentToken", nullptr}, {"deviceId", "mac_a"}};
  EXPECT_EQ(call("/checkPairing", check).json, json::Value({{"isPaired", false}}));

  // With no argument, pair() pairs the one device waiting for a parent, here mac_a, and returns
  // its new token.
  std::string token = fake_.pair();
  ASSERT_FALSE(token.empty());
  fake_.set_child_name("Mia");
  fake_.set_language("sv");
  auto paired = call("/checkPairing", check);
  EXPECT_EQ(paired.status, 200);
  // The child name and language come from the setters just above; the parent fields are what the
  // fake reports for its pairing.
  EXPECT_EQ(paired.json, json::Value({{"agentToken", token},
                                      {"childName", "Mia"},
                                      {"isPaired", true},
                                      {"language", "sv"},
                                      {"parentEmail", "sam@kestrova.example"},
                                      {"parentName", "Sam"},
                                      {"parentUserId", "parent_1"}}));

  // Still paired at the service: a new registration is refused.
  EXPECT_EQ(call("/registerAgent", check).status, 409);
  // Nothing else waits for a parent.
  EXPECT_EQ(fake_.pair("any"), "");
  // Pairing a device that is already paired hands back its existing token rather than a new one.
  EXPECT_EQ(fake_.pair("mac_a"), token);
}

TEST_F(FakeServiceTest, GivesADeviceWithoutAnIdANewOne) {
  // An empty id is replaced by "mac_" and a random UUID: version nibble 4, variant nibble 8 to b.
  auto reg = call("/registerAgent", {{"agentToken", nullptr}, {"deviceId", ""}});
  EXPECT_THAT(
      reg.json["deviceId"].get<std::string>(),
      MatchesRegex("mac_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// An action starts as pending and then becomes approved, denied or cancelled, each exactly once.
TEST_F(FakeServiceTest, CarriesAnActionFromRequestToDecision) {
  std::string token = fake_.pair("mac_b");
  auto request = [&](const char* type) {
    json::Value body = signed_in("mac_b", token);
    body["actionType"] = type;
    return call("/requestAgentAction", body);
  };
  auto status_of = [&](const json::Value& id) {
    json::Value body = signed_in("mac_b", token);
    body["actionId"] = id;
    return call("/checkActionStatus", body);
  };

  auto pause = request("pause");
  ASSERT_EQ(pause.json["success"], true);
  json::Value pause_id = pause.json["actionId"];
  EXPECT_EQ(status_of(pause_id).json,
            json::Value({{"actionType", "pause"}, {"status", "pending"}}));
  // Only one action is pending here, so approve() without an id decides it.
  EXPECT_TRUE(fake_.approve());
  EXPECT_EQ(status_of(pause_id).json["status"], "approved");
  EXPECT_FALSE(fake_.approve(pause_id)) << "decided once";

  json::Value quit_id = request("quit").json["actionId"];
  EXPECT_NE(quit_id, pause_id);
  EXPECT_TRUE(fake_.deny(quit_id));
  EXPECT_EQ(status_of(quit_id).json["status"], "denied");

  json::Value cancelled_id = request("pause").json["actionId"];
  json::Value cancel = signed_in("mac_b", token);
  cancel["actionId"] = cancelled_id;
  EXPECT_EQ(call("/cancelAgentAction", cancel).json["success"], true);
  EXPECT_EQ(status_of(cancelled_id).json["status"], "cancelled");
  EXPECT_FALSE(fake_.approve(cancelled_id));

  // An unknown action id gives 404, and an unknown action type is refused with 400 before any
  // action is made.
  EXPECT_EQ(status_of("act_999").status, 404);
  EXPECT_EQ(request("dance").status, 400);

  // An approved unpair ends the pairing at the service: the device may register again.
  request("unpair");
  EXPECT_TRUE(fake_.approve());
  EXPECT_EQ(call("/checkPairing", signed_in("mac_b", token)).json["isPaired"], false);
  // Once the unpair is approved the old token no longer authorises anything, so the next request
  // gets 401.
  EXPECT_EQ(request("pause").status, 401);
  EXPECT_EQ(call("/registerAgent", signed_in("mac_b", token)).status, 200);
}

TEST_F(FakeServiceTest, RefusesCallsWithoutThePairedDevicesToken) {
  std::string token = fake_.pair("mac_c");
  struct Case {
    const char* name;
    json::Value body;
  } cases[] = {
      {"no token", {{"agentToken", nullptr}, {"deviceId", "mac_c"}, {"type", "heartbeat"}}},
      {"another token", {{"agentToken", "tok_x"}, {"deviceId", "mac_c"}, {"type", "heartbeat"}}},
      {"unknown device", {{"agentToken", token}, {"deviceId", "mac_z"}, {"type", "heartbeat"}}},
  };
  // Each body is tried on every guarded endpoint; SCOPED_TRACE names the case in any failure.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const char* path : {"/reportActivity", "/childMessage", "/requestAgentAction"}) {
      auto a = call(path, k.body);
      EXPECT_EQ(a.status, 401) << path;
      EXPECT_EQ(a.json["success"], false) << path;
    }
  }
  // The signal of an agent that quits needs none.
  auto bye = call("/reportActivity",
                  {{"agentToken", nullptr}, {"deviceId", "mac_c"}, {"type", "disconnect"}});
  // A report of type disconnect is accepted with a null token.
  EXPECT_EQ(bye.status, 200);
}

TEST_F(FakeServiceTest, HandsOutQueuedNoticesOnceWithTheNextReport) {
  std::string token = fake_.pair("mac_d");
  json::Value report = signed_in("mac_d", token);
  report["type"] = "app_change";
  json::Value notice = {{"id", "n1"}, {"title", "Time for a break"}};
  fake_.queue_notice(notice);
  fake_.set_language("de");

  // The notice rides on the first report's answer together with the child name and the language;
  // the second report, just after, has no notices key.
  EXPECT_EQ(
      call("/reportActivity", report).json,
      json::Value(
          {{"childName", "Alex"}, {"language", "de"}, {"notices", {notice}}, {"success", true}}));
  EXPECT_FALSE(call("/reportActivity", report).json.contains("notices"));
}

TEST_F(FakeServiceTest, RateLimitsChildMessagesWhenAsked) {
  std::string token = fake_.pair("mac_e");
  json::Value message = signed_in("mac_e", token);
  message["kind"] = "talk";

  EXPECT_EQ(call("/childMessage", message).status, 200);
  // While a limit is set, every message is refused with 429 and the number of seconds; setting 0
  // lifts it.
  fake_.rate_limit_messages(30);
  auto limited = call("/childMessage", message);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json, json::Value({{"retryAfterSec", 30}}));
  fake_.rate_limit_messages(0);
  EXPECT_EQ(call("/childMessage", message).status, 200);
}

TEST_F(FakeServiceTest, RefusesBodiesItCannotRead) {
  // A body that is not an object gives 400, as does a registration without a deviceId; an unknown
  // path gives 404.
  EXPECT_EQ(call("/checkPairing", json::Value::array()).status, 400);
  EXPECT_EQ(call("/registerAgent", {{"agentToken", nullptr}}).status, 400);
  EXPECT_EQ(call("/nowhere", {{"deviceId", "x"}}).status, 404);
}

TEST_F(FakeServiceTest, ScriptedAnswersComeFirstThenTheDefaultInOrder) {
  // Pushed answers are used once each in the order pushed; the default answers every request after
  // the queue is empty. Their bodies are not JSON, so client_->post is used instead of call, which
  // would turn them into null.
  fake_.push("/checkPairing", {.status = 500, .body = "first"});
  fake_.push("/checkPairing", {.status = 502, .body = "second"});
  fake_.set_default("/checkPairing", {.status = 503, .body = "always"});
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto r = client_->post("/checkPairing", {{"deviceId", "x"}});
    ASSERT_TRUE(r.ok()) << r.error();
    seen.push_back(std::to_string(r->status) + " " + r->body);
  }
  EXPECT_THAT(seen, ElementsAre("500 first", "502 second", "503 always", "503 always"));
  // Other paths still reach the model.
  EXPECT_EQ(call("/registerAgent", {{"deviceId", "x"}}).status, 200);
}

TEST_F(FakeServiceTest, AHeldAnswerComesOnceItsGateOpensAndNotAtAllWhenTheServiceStops) {
  auto ask = [this] {
    return std::async(std::launch::async, [this] {
      return client_->post("/checkPairing", {{"deviceId", "x"}});
    });
  };
  fake_.push("/checkPairing", FakeService::Answer::held("decided", 201, "one"));
  fake_.push("/checkPairing", FakeService::Answer::held("decided", 202, "two"));
  auto first = ask();
  ASSERT_TRUE(fake_.wait_for_requests("/checkPairing", 1));
  // A zero wait only polls the future, so the test does not block while the gate is shut.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the gate is still shut";
  fake_.open_gate("decided");
  auto r = first.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::to_string(r->status) + " " + r->body, "201 one");
  r = ask().get();  // the gate stays open
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::to_string(r->status) + " " + r->body, "202 two");

  std::future<Result<net::Response>> stranded;
  {
    // This second fake takes over as the service, so the request from client_ reaches it. Leaving
    // the scope destroys it while the answer is still held, which drops the connection.
    FakeService stopping;
    stopping.use_as_service();
    stopping.push("/checkPairing", FakeService::Answer::held("never", 200, "{}"));
    stranded = ask();
    ASSERT_TRUE(stopping.wait_for_requests("/checkPairing", 1));
  }
  EXPECT_FALSE(stranded.get().ok()) << "dropped without an answer";
}

TEST_F(FakeServiceTest, RecordsEveryRequestAsItCame) {
  ASSERT_TRUE(client_->post("/checkPairing", {{"deviceId", "x"}}).ok());
  ASSERT_TRUE(client_->post("/registerAgent", {{"deviceId", "y"}}).ok());
  EXPECT_TRUE(fake_.wait_for_requests("/registerAgent", 1));
  // With too few requests the wait gives up after the short timeout and returns false.
  EXPECT_FALSE(fake_.wait_for_requests("/registerAgent", 2, 10ms));

  auto all = fake_.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/checkPairing");
  // The body is recorded exactly as sent, and parsed into json as well.
  EXPECT_EQ(all[0].body, R"({"deviceId":"x"})");
  EXPECT_EQ(all[0].json, json::Value({{"deviceId", "x"}}));
  // Only headers the client sent are recorded, not server-side values such as the peer address.
  EXPECT_EQ(all[0].headers.count("REMOTE_ADDR"), 0u) << "not sent by the client";
  EXPECT_EQ(all[0].headers.count("Content-Type"), 1u);
  ASSERT_EQ(fake_.requests("/registerAgent").size(), 1u);

  fake_.clear_requests();
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(FakeServiceTest, ControlPortDrivesTheModel) {
  // Port 0 asks for an ephemeral port, which port() then reports.
  auto control = ControlServer::start(fake_, 0);
  ASSERT_TRUE(control.ok()) << control.error();
  httplib::Client http("127.0.0.1", (*control)->port());
  auto post = [&](const char* path, const std::string& body) {
    auto r = http.Post(path, body, "application/json");
    if (!r) {
      ADD_FAILURE() << path << ": " << httplib::to_string(r.error());
      return Answer{};
    }
    auto v = json::parse(r->body);
    return Answer{r->status, v ? *v : json::Value()};
  };

  // Nothing has registered yet, so there is no device to pair.
  EXPECT_EQ(post("/pair", "").status, 404) << "nothing waits for a parent yet";
  ASSERT_EQ(call("/registerAgent", {{"agentToken", nullptr}, {"deviceId", "mac_f"}}).status, 200);
  // As `curl -X POST .../pair` sends it: no body, not even a Content-Length.
  std::string raw = bodiless_post((*control)->port(), "/pair");
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 200"));
  // The JSON body starts after the blank line that ends the headers.
  auto paired = json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
  ASSERT_TRUE(paired.ok()) << raw;
  std::string token = (*paired)["agentToken"];

  EXPECT_EQ(post("/approve", "").status, 404) << "nothing pending";
  // A negative number of seconds is refused; 45 becomes the limit that childMessage reports below.
  EXPECT_EQ(post("/rate-limit", R"({"seconds":-1})").status, 400);
  EXPECT_EQ(post("/rate-limit", R"({"seconds":45})").status, 200);
  EXPECT_EQ(post("/language", R"({"language":"ja"})").status, 200);
  // A body that is not an object is refused.
  EXPECT_EQ(post("/child-name", "[]").status, 400);
  auto queued = post("/notice", R"({"title":"Homework first"})");
  ASSERT_EQ(queued.status, 200);
  EXPECT_TRUE(queued.json["queued"].contains("id"));
  // A notice posted through the control server gets an id and createdAt added, and the answer
  // echoes it under "queued".
  EXPECT_TRUE(queued.json["queued"].contains("createdAt"));

  json::Value report = signed_in("mac_f", token);
  report["type"] = "heartbeat";
  auto answer = call("/reportActivity", report);
  EXPECT_EQ(answer.json["language"], "ja");
  EXPECT_EQ(answer.json["notices"], json::Value::array({queued.json["queued"]}));
  EXPECT_EQ(call("/childMessage", signed_in("mac_f", token)).json["retryAfterSec"], 45);

  auto listed = http.Get("/requests");
  ASSERT_TRUE(listed);
  auto requests = json::parse(listed->body);
  ASSERT_TRUE(requests.ok()) << requests.error();
  // Three calls reached the service: registerAgent, reportActivity and childMessage. The control
  // server's own requests are not in this list.
  ASSERT_EQ(requests->size(), 3u);
  EXPECT_EQ((*requests)[0]["path"], "/registerAgent");
  EXPECT_EQ((*requests)[0]["body"], R"({"agentToken":null,"deviceId":"mac_f"})");
}

}  // namespace
}  // namespace kestrova::testing
