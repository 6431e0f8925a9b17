#include "net/service_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "connect_proxy.h"
#include "context/deployment.h"
#include "fake_service.h"

namespace kestrova::net {
namespace {

using kestrova::testing::ConnectProxy;
using kestrova::testing::FakeService;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Matcher;
using namespace std::chrono_literals;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The call's whole time ran out. libcurl words it by where it struck: "Operation timed out after
// ..." in the exchange, "SSL connection timeout" in a handshake that a loaded machine made slow.
Matcher<const std::string&> TheCallsTimeRanOut() {
  return AnyOf(HasSubstr("timed out"), HasSubstr("SSL connection timeout"));
}

// Sets environment variables for a while and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // nullopt unsets.
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  void clear_proxies() {
    for (const char* v : kProxyVariables) set(v, std::nullopt);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Accepts connections into its backlog and never says a word: a TLS handshake that stalls.
class SilentListener {
 public:
  SilentListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

const json::Value kBody = {{"agentToken", nullptr}, {"deviceId", "mac_test"}};

// The timeout of a call that a stall after the status line ends, and that so takes all of it:
// ample for a loaded machine running a sanitizer to get through the handshake and the status line,
// which alone decide the outcome.
constexpr std::chrono::milliseconds kStallTimeout = std::chrono::seconds(10);

class ServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (deployment::kRelease) GTEST_SKIP() << "a release build does not trust the test CA";
    // The machine's own proxy settings must not steer calls to the loopback service.
    env_.clear_proxies();
    env_.set("NO_PROXY", "localhost,127.0.0.1");
    fake_.use_as_service();
  }

  static ServiceClient client(ServiceClient::Options options = {}) {
    auto c = ServiceClient::create(options);
    if (!c) {
      ADD_FAILURE() << c.error();
      std::abort();
    }
    return std::move(*c);
  }

  ScopedEnv env_;
  FakeService fake_;
};

TEST_F(ServiceClientTest, PostsCompactSortedJsonWithOnlyTheJsonContentType) {
  struct Case {
    const char* name;
    json::Value body;
    std::string wire;
  } cases[] = {
      {"no token is an explicit null", kBody, R"({"agentToken":null,"deviceId":"mac_test"})"},
      {"keys in byte order, capitals first",
       {{"deviceId", "d"}, {"appName", "a"}, {"agentToken", "t"}, {"Zone", 1}, {"actionId", "x"}},
       R"({"Zone":1,"actionId":"x","agentToken":"t","appName":"a","deviceId":"d"})"},
      {"text beyond ASCII as UTF-8", {{"childName", "Zoë 🦊"}}, "{\"childName\":\"Zoë 🦊\"}"},
      // libcurl would otherwise ask "Expect: 100-continue" for a body past 1 MiB.
      {"a large body",
       {{"todo", std::string(1100000, 'x')}},
       R"({"todo":")" + std::string(1100000, 'x') + R"("})"},
  };
  ServiceClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.clear_requests();
    fake_.push("/reportActivity", {});
    auto r = c.post("/reportActivity", k.body);
    ASSERT_TRUE(r.ok()) << r.error();

    auto seen = fake_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/reportActivity");
    EXPECT_EQ(seen[0].body, k.wire);
    std::multimap<std::string, std::string> headers = {
        {"Content-Length", std::to_string(k.wire.size())},
        {"Content-Type", "application/json"},
        {"Host", "localhost:" + std::to_string(fake_.port())}};
    EXPECT_EQ(seen[0].headers, headers);
  }
}

TEST_F(ServiceClientTest, AnyStatusIsAnAnswerAndOnly2xxASuccess) {
  struct Case {
    int status;
    std::string body;
    bool success;
  } cases[] = {
      {200, R"({"success":true})", true},
      {204, "", true},
      {299, "x", true},
      {300, "", false},
      {409, "taken", false},
      {500, "", false},
  };
  ServiceClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    fake_.push("/checkPairing", {.status = k.status, .body = k.body});
    auto r = c.post("/checkPairing", kBody);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->body_error, std::nullopt);
    EXPECT_EQ(r->success(), k.success);
  }
}

TEST(StatusText, GivesTheStandardReasonPhrase) {
  struct Case {
    long code;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {409, "409 Conflict"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {418, "418 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& k : cases) EXPECT_EQ(status_text(k.code), k.text);
}

TEST_F(ServiceClientTest, AStalledServerEndsTheCallWithATransportFailure) {
  // Long enough for the handshake on a loaded machine: this server stalls only after it.
  fake_.push("/checkPairing", {.delay = 1h});
  auto no_answer = client({.timeout = 2s}).post("/checkPairing", kBody);
  ASSERT_FALSE(no_answer.ok());
  EXPECT_THAT(no_answer.error(), TheCallsTimeRanOut());

  SilentListener silent;
  set_service_base_url_for_tests("https://127.0.0.1:" + std::to_string(silent.port()));
  auto no_handshake = client({.timeout = 300ms}).post("/checkPairing", kBody);
  ASSERT_FALSE(no_handshake.ok());
  // libcurl words the detail by where the time ran out: "Connection timed out after ..." when its
  // own check comes first, "SSL connection timeout" when the handshake's does. The kind is one.
  EXPECT_THAT(no_handshake.error(), HasSubstr("Timeout was reached"));
}

TEST_F(ServiceClientTest, AConnectionClosedWithoutAnAnswerIsATransportFailure) {
  fake_.push("/checkPairing", {.close_without_answer = true});
  auto r = client().post("/checkPairing", kBody);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

TEST_F(ServiceClientTest, RefusesACertificateFromAnotherCa) {
  FakeService rogue({.untrusted_certificate = true});
  rogue.use_as_service();
  auto r = client().post("/checkPairing", kBody);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("certificate"));
  EXPECT_GE(rogue.connections_accepted(), 1u);
  EXPECT_TRUE(rogue.requests().empty()) << "the body went to an untrusted server";
}

TEST_F(ServiceClientTest, DoesNotFollowRedirects) {
  ServiceClient c = client();
  for (int status : {302, 307, 308}) {
    SCOPED_TRACE(status);
    fake_.push("/checkPairing",
               {.status = status, .headers = {{"Location", fake_.base_url() + "/registerAgent"}}});
    auto r = c.post("/checkPairing", kBody);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, status);
  }
  EXPECT_TRUE(fake_.requests("/registerAgent").empty());
}

// Once a status has come, the service has acted on the call: a report it took must not be sent
// again because its answer was lost.
TEST_F(ServiceClientTest, AStatusThatCameStandsWhenItsBodyIsLost) {
  struct Case {
    const char* name;
    FakeService::Answer answer;
    const char* why;  // in the HTTP client's words
  } cases[] = {
      {"the connection ends mid-body", FakeService::Answer::cut_short(200, R"({"success":true})"),
       "partial"},
      {"an error status whose body ends early", FakeService::Answer::cut_short(500, "oops"),
       "partial"},
      {"the timeout strikes after the headers", FakeService::Answer::stalled_body(200),
       "timed out"},
      {"an answer too large to hold", {.body = std::string(9 << 20, ' ')}, "larger than 8 MiB"},
  };
  ServiceClient c = client({.timeout = kStallTimeout});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.push("/checkPairing", k.answer);
    auto r = c.post("/checkPairing", kBody);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, k.answer.status);
    EXPECT_EQ(r->body, "") << "a part of a body is no answer";
    ASSERT_TRUE(r->body_error.has_value());
    EXPECT_THAT(*r->body_error, HasSubstr(k.why));
  }
}

TEST_F(ServiceClientTest, AFetchedFileCountsOnlyWhole) {
  const std::string url = fake_.base_url() + "/package";
  struct Case {
    const char* name;
    FakeService::Answer answer;
    std::optional<long> status;  // absent: a failure
    const char* why = "";
  } cases[] = {
      {"whole", FakeService::Answer::reply(200, "ELF"), 200},
      {"ends early", FakeService::Answer::cut_short(200, "ELF"), std::nullopt, "partial"},
      {"stalls after the headers", FakeService::Answer::stalled_body(200), std::nullopt,
       "timed out"},
      {"larger than the cap", FakeService::Answer::reply(200, std::string(21, 'E')), std::nullopt,
       "larger than 20 bytes"},
      {"a refusal whose body ends early", FakeService::Answer::cut_short(404, "gone"), 404},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.push("/package", k.answer);
    // Room for the bodies that the other cases announce.
    auto r = fetch(url, {.timeout = kStallTimeout, .max_body = 20});
    if (k.status) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->status, *k.status);
    } else {
      ASSERT_FALSE(r.ok()) << r->status;
      EXPECT_THAT(r.error(), HasSubstr(k.why));
    }
  }
}

// A large file on a slow link: what ends its fetch under a low-speed limit is a stall, not the
// time the whole takes. The limits are small here, the server slow at its own pace.
TEST_F(ServiceClientTest, ALowSpeedLimitEndsAStalledFetchAndSparesASlowOne) {
  const std::string url = fake_.base_url() + "/package";
  // 15000 bytes at 5000 bytes a second: three times the stall window, fifty times the limit.
  const std::string file(15000, 'p');
  const FakeService::Answer::Pace slow{.bytes = 500, .every = 100ms};
  const FetchOptions::LowSpeed limit{.bytes_per_second = 100, .time = 1s};
  struct Case {
    const char* name;
    FakeService::Answer answer;
    std::chrono::milliseconds ceiling;
    std::optional<Matcher<const std::string&>> failure;  // absent: the whole file arrives
  } cases[] = {
      {"slow but steady", FakeService::Answer::paced(200, file, slow), 1h, std::nullopt},
      // Without the limit each of these would run to the ceiling and say "timed out".
      {"silent after the headers", FakeService::Answer::stalled_body(200), 1min,
       HasSubstr("too slow")},
      {"slower than the limit",
       FakeService::Answer::paced(200, file, {.bytes = 10, .every = 300ms}), 1min,
       HasSubstr("too slow")},
      {"steady, but past the ceiling", FakeService::Answer::paced(200, file, slow), 1s,
       TheCallsTimeRanOut()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.push("/package", k.answer);
    auto r = fetch(url, {.timeout = k.ceiling, .low_speed = limit, .max_body = 1 << 20});
    if (k.failure) {
      ASSERT_FALSE(r.ok()) << r->status;
      EXPECT_THAT(r.error(), *k.failure);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->body, file);
    }
  }
}

TEST_F(ServiceClientTest, TakesProxiesFromTheEnvironment) {
  ConnectProxy proxy;
  const std::string target = "localhost:" + std::to_string(fake_.port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool via_proxy;
  } cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true},
      {"https_proxy", {{"https_proxy", proxy.url()}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, true},
      {"NO_PROXY bypasses", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "localhost"}}, false},
      {"no_proxy bypasses", {{"https_proxy", proxy.url()}, {"no_proxy", "localhost"}}, false},
      {"HTTP_PROXY serves http URLs only", {{"HTTP_PROXY", proxy.url()}}, false},
  };
  ServiceClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedEnv env;
    env.clear_proxies();
    for (const auto& [name, value] : k.env) env.set(name, value);
    std::size_t tunnels_before = proxy.tunnels().size();

    auto r = c.post("/checkPairing", kBody);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    auto tunnels = proxy.tunnels();
    if (k.via_proxy) {
      ASSERT_EQ(tunnels.size(), tunnels_before + 1);
      EXPECT_EQ(tunnels.back(), target);
    } else {
      EXPECT_EQ(tunnels.size(), tunnels_before);
    }
  }
}

TEST_F(ServiceClientTest, ASharingClientReusesOneConnection) {
  ServiceClient shared = client({.share_connections = true});
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(shared.post("/checkPairing", kBody).ok());
  EXPECT_EQ(fake_.connections_accepted(), 1u);

  ServiceClient single = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(single.post("/checkPairing", kBody).ok());
  EXPECT_EQ(fake_.connections_accepted(), 4u);
}

// A connection kept over a suspend or a change of network may be dead while it looks fresh: the
// service (or the network) is gone and nothing will answer on it. The next call must not wait its
// whole limit on it.
TEST_F(ServiceClientTest, ASharingClientDropsItsConnectionsAfterASuspendOrANetworkChange) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds suspended;
    const char* addresses;
    bool dropped;
  } cases[] = {
      {"nothing changed", 0ns, "wlan0 192.168.1.20", false},
      {"the clocks' difference wavers", 50ms, "wlan0 192.168.1.20", false},
      {"a resume", 3h, "wlan0 192.168.1.20", true},
      {"a short suspend", 2s, "wlan0 192.168.1.20", true},
      {"another network", 0ns, "wlan0 10.0.7.31", true},
      {"the link went down and came back", 0ns, "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeService fake;
    fake.use_as_service();
    std::mutex mu;
    NetworkState state{.suspended = 5min, .addresses = "wlan0 192.168.1.20"};
    ServiceClient c =
        client({.timeout = kStallTimeout, .share_connections = true, .network_state = [&] {
                  std::lock_guard lock(mu);
                  return state;
                }});
    ASSERT_TRUE(c.post("/checkPairing", kBody).ok());
    ASSERT_EQ(fake.connections_accepted(), 1u);

    {
      std::lock_guard lock(mu);
      state.suspended += k.suspended;
      state.addresses = k.addresses;
    }
    // A kept connection is of use only while its peer lives; here it would take the request and
    // never answer.
    if (k.dropped) fake.silence_connections_used_so_far();
    auto r = c.post("/checkPairing", kBody);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(fake.connections_accepted(), k.dropped ? 2u : 1u);
  }
}

// A program that this one starts, or becomes at a restart, must not inherit the service
// connections: not the one kept for the next call, nor one still waiting for its answer.
TEST_F(ServiceClientTest, ConnectionsAreClosedOnExec) {
  ServiceClient kept = client({.share_connections = true});
  ASSERT_TRUE(kept.post("/checkPairing", kBody).ok());
  fake_.push("/reportActivity", FakeService::Answer::held("never", 200, "{}"));
  std::thread waiting([] { (void)client().post("/reportActivity", kBody); });
  ASSERT_TRUE(fake_.wait_for_requests("/reportActivity", 1));

  // The client's ends of the connections to the service: their peer is its port.
  std::vector<int> connections;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == fake_.port())
      connections.push_back(fd);
  }
  EXPECT_EQ(connections.size(), 2u);
  for (int fd : connections) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;

  fake_.open_gate("never");
  waiting.join();
}

TEST_F(ServiceClientTest, ASharingClientServesCallsFromManyThreads) {
  ServiceClient shared = client({.share_connections = true});
  constexpr int kThreads = 4, kCalls = 25;
  std::vector<std::thread> threads;
  std::vector<int> answered(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = shared.post("/checkPairing", kBody);
        answered[t] += r.ok() && r->status == 200;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answered[t], kCalls);
  EXPECT_EQ(fake_.requests("/checkPairing").size(), std::size_t{kThreads * kCalls});
  // One connection per call in flight at most, each kept for the next call.
  EXPECT_LE(fake_.connections_accepted(), std::size_t{kThreads});
}

TEST(ServiceClient, HasNoClientWithoutATimeout) {
  for (auto timeout : {0ms, -1ms}) {
    auto c = ServiceClient::create({.timeout = timeout});
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error(), HasSubstr("timeout"));
  }
}

}  // namespace
}  // namespace kestrova::net
