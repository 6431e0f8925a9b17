// The desktop's proxy lookup against a resolver that the test steers: one that answers, one that
// hangs and ignores cancellation (a PAC runner stuck on a silent server), one whose lookups begun
// so hang that way whatever comes after, until the test ends, and one that hangs until cancelled.
// In a process of its own: GIO picks its proxy resolver once per process.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connect_proxy.h"
#include "context/deployment.h"
#include "fake_service.h"
#include "net/service_client.h"

namespace {

// What the stand-in resolver does with each lookup, and what it has seen.
struct Script {
  enum class Mode { kAnswer, kHang, kHangUntilTheTestEnds, kHangUntilCancelled };

  std::mutex mu;
  std::condition_variable changed;
  Mode mode = Mode::kAnswer;
  std::string proxy;  // the answer
  int begun = 0;
  int running = 0;
  int most_running = 0;
  int cancelled = 0;
  // Lookups begun with kHangUntilTheTestEnds end once the test has ended this many times since.
  int tests_ended = 0;

  void set(Mode m, std::string answer = {}) {
    {
      std::lock_guard lock(mu);
      mode = m;
      proxy = std::move(answer);
    }
    changed.notify_all();
  }
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return pred(*this); });
  }
};

// Never destroyed: a lookup of a test that failed may still be running when the process ends.
Script& script() {
  static Script* const s = new Script;
  return *s;
}

}  // namespace

extern "C" {
struct StandInResolver {
  GObject parent_instance;
};
struct StandInResolverClass {
  GObjectClass parent_class;
};
}

static void stand_in_resolver_iface_init(GProxyResolverInterface* iface);
G_DEFINE_TYPE_WITH_CODE(StandInResolver, stand_in_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, stand_in_resolver_iface_init))
static void stand_in_resolver_init(StandInResolver*) {}
static void stand_in_resolver_class_init(StandInResolverClass*) {}

static gboolean stand_in_is_supported(GProxyResolver*) { return TRUE; }

static void wake_script(GCancellable*, gpointer) {
  std::lock_guard lock(script().mu);
  script().changed.notify_all();
}

static gchar** stand_in_lookup(GProxyResolver*, const gchar*, GCancellable* cancellable,
                               GError** error) {
  Script& s = script();
  // Connected before the lock is taken: an already cancelled lookup runs the handler at once.
  gulong handler =
      cancellable ? g_cancellable_connect(cancellable, G_CALLBACK(wake_script), nullptr, nullptr)
                  : 0;
  gchar** answer = nullptr;
  {
    std::unique_lock lock(s.mu);
    const std::optional<int> until_test_ended = s.mode == Script::Mode::kHangUntilTheTestEnds
                                                    ? std::optional(s.tests_ended + 1)
                                                    : std::nullopt;
    ++s.begun;
    s.most_running = std::max(s.most_running, ++s.running);
    s.changed.notify_all();
    s.changed.wait(lock, [&] {
      if (until_test_ended) return s.tests_ended >= *until_test_ended;
      return s.mode == Script::Mode::kAnswer || (s.mode == Script::Mode::kHangUntilCancelled &&
                                                 g_cancellable_is_cancelled(cancellable));
    });
    if (s.mode == Script::Mode::kAnswer && !until_test_ended) {
      const gchar* proxies[] = {s.proxy.c_str(), nullptr};
      answer = g_strdupv(const_cast<gchar**>(proxies));
    } else {
      ++s.cancelled;
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
    }
    --s.running;
    s.changed.notify_all();
  }
  if (handler) g_cancellable_disconnect(cancellable, handler);
  return answer;
}

// The client asks synchronously only: the asynchronous pair is left unset.
static void stand_in_resolver_iface_init(GProxyResolverInterface* iface) {
  iface->is_supported = stand_in_is_supported;
  iface->lookup = stand_in_lookup;
}

namespace kestrova::net {
namespace {

using kestrova::testing::ConnectProxy;
using kestrova::testing::FakeService;
using namespace std::chrono_literals;

const json::Value kBody = {{"agentToken", nullptr}, {"deviceId", "mac_test"}};

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

class StuckProxyResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (deployment::kRelease) GTEST_SKIP() << "a release build does not trust the test CA";
    static std::once_flag registered;
    std::call_once(registered, [] {
      g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
      g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME,
                                     stand_in_resolver_get_type(), "kestrova-stand-in", 0);
      // Before the first lookup: the process's resolver is chosen then, once.
      setenv("GIO_USE_PROXY_RESOLVER", "kestrova-stand-in", 1);
      for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        unsetenv(v);
      }
    });
    std::lock_guard lock(script().mu);
    script().most_running = script().running;
  }

  void TearDown() override {
    // No held lookup outlives its test.
    {
      std::lock_guard lock(script().mu);
      ++script().tests_ended;
    }
    script().set(Script::Mode::kAnswer, "direct://");
    EXPECT_TRUE(script().wait_for([](const Script& s) { return s.running == 0; }));
    set_service_base_url_for_tests("");
  }

  static ServiceClient client(std::chrono::milliseconds timeout) {
    auto c = ServiceClient::create({.timeout = timeout});
    if (!c) {
      ADD_FAILURE() << c.error();
      std::abort();
    }
    return std::move(*c);
  }

  static int begun() {
    std::lock_guard lock(script().mu);
    return script().begun;
  }
};

TEST_F(StuckProxyResolverTest, ManyCallsShareTheOneLookupThatHangs) {
  // Nothing listens there, and nothing should try: no call gets past the lookup. No service or
  // proxy runs in this test, so that the threads counted are the calls' own.
  set_service_base_url_for_tests("https://localhost:9");
  script().set(Script::Mode::kHang);
  const int begun_before = begun();
  const std::size_t threads_before = threads_of_this_process();
  ServiceClient c = client(10ms);
  for (int i = 0; i < 200; ++i) {
    auto r = c.post("/checkPairing", kBody);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), ::testing::HasSubstr("the desktop's proxy settings gave no answer"));
  }
  EXPECT_EQ(begun() - begun_before, 1);
  EXPECT_LE(threads_of_this_process(), threads_before + 1);
}

// A lookup that ignores its cancellation and never ends holds up later calls only for so long:
// once every caller gave up on it and it has run a minute, the next call asks afresh.
TEST_F(StuckProxyResolverTest, ALookupThatNeverEndsIsLeftToItselfAndAskedAgain) {
  set_service_base_url_for_tests("https://localhost:9");  // nothing listens: a call ends there
  script().set(Script::Mode::kHangUntilTheTestEnds);
  const int begun_before = begun();
  ServiceClient c = client(100ms);
  auto held = [&] {
    auto r = c.post("/checkPairing", kBody);
    return !r.ok() &&
           r.error().find("the desktop's proxy settings gave no answer") != std::string::npos;
  };
  ASSERT_TRUE(held());
  script().set(Script::Mode::kAnswer, "direct://");
  const auto give_up = std::chrono::steady_clock::now() + 3min;
  bool still_held = true;
  while (still_held && std::chrono::steady_clock::now() < give_up) still_held = held();
  EXPECT_FALSE(still_held) << "calls were still held by the lookup that never ends";
  // The one that never ends, and the one asked afresh.
  EXPECT_EQ(begun() - begun_before, 2);
}

// Callers that come while a lookup runs wait for its answer; however many come, the resolver sees
// one lookup at a time.
TEST_F(StuckProxyResolverTest, CallersAtOnceWaitForTheLookupInFlight) {
  FakeService fake;
  fake.use_as_service();
  ConnectProxy proxy;
  script().set(Script::Mode::kHang);
  ServiceClient c = client(30s);
  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  std::vector<int> via_proxy(kCallers, 0);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto r = c.post("/checkPairing", kBody);
      via_proxy[i] = r.ok() && r->status == 200;
    });
  }
  EXPECT_TRUE(script().wait_for([](const Script& s) { return s.running == 1; }));
  script().set(Script::Mode::kAnswer, proxy.url());
  for (auto& t : callers) t.join();
  EXPECT_THAT(via_proxy, ::testing::Each(1));
  EXPECT_EQ(proxy.tunnels().size(), std::size_t{kCallers});
  std::lock_guard lock(script().mu);
  EXPECT_EQ(script().most_running, 1);
}

// A lookup that hangs costs the call that started it; the calls after it go by the last answer.
// A resolver that honours the cancellation is asked again, and its cancelled lookup is no answer:
// nothing goes out directly.
TEST_F(StuckProxyResolverTest, CallsWhileALookupHangsTakeTheLastAnswer) {
  ConnectProxy proxy;
  for (auto mode : {Script::Mode::kHang, Script::Mode::kHangUntilCancelled}) {
    SCOPED_TRACE(mode == Script::Mode::kHang ? "ignores cancellation" : "honours cancellation");
    FakeService fake;
    fake.use_as_service();
    script().set(Script::Mode::kAnswer, proxy.url());
    ServiceClient c = client(10s);
    const std::size_t tunnels_before = proxy.tunnels().size();
    ASSERT_TRUE(c.post("/checkPairing", kBody).ok());
    ASSERT_EQ(proxy.tunnels().size(), tunnels_before + 1);

    script().set(mode);
    const int cancelled_before = [] {
      std::lock_guard lock(script().mu);
      return script().cancelled;
    }();
    auto first = client(100ms).post("/checkPairing", kBody);
    ASSERT_FALSE(first.ok());
    EXPECT_THAT(first.error(), ::testing::HasSubstr("the desktop's proxy settings gave no answer"));
    if (mode == Script::Mode::kHangUntilCancelled) {
      EXPECT_TRUE(script().wait_for([&](const Script& s) {
        return s.cancelled > cancelled_before && s.running == 0;
      })) << "the lookup nobody waits for is not cancelled";
      script().set(Script::Mode::kAnswer, proxy.url());
    }
    for (int i = 0; i < 3; ++i) {
      auto r = c.post("/checkPairing", kBody);
      ASSERT_TRUE(r.ok()) << r.error();
    }
    EXPECT_EQ(proxy.tunnels().size(), tunnels_before + 4);
    EXPECT_EQ(fake.requests("/checkPairing").size(), 4u);
  }
}

}  // namespace
}  // namespace kestrova::net
