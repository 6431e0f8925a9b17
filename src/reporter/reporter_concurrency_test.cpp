// Live sends, flushes, incoming notices and settings changes at once. Meant to run under
// ThreadSanitizer, which fails the test on any data race; the counts below catch lost reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "fake_service/fake_service.h"
#include "notices/notices.h"
#include "notices/notices_testing.h"
#include "os/test_env.h"
#include "reporter/reporter.h"
#include "shell/headless/headless.h"

namespace kestrova::reporter {
namespace {

using Answer = testing::FakeService::Answer;

TEST(ReporterConcurrency, LiveSendsFlushesAndNoticesTogetherLoseNoReport) {
  constexpr int kSenders = 3;
  constexpr int kReportsEach = 40;
  constexpr int kFailures = 40;
  constexpr int kIncomingBatches = 30;

  os::testing::TestEnv env;
  VirtualClock clock;
  Runtime runtime(clock, 0);
  shell::HeadlessApp app(runtime);
  notices::testing::reset();
  notices::init(app);
  testing::FakeService service;
  service.use_as_service();
  const std::string path(kReportPath);
  // The first answers fail, whichever send gets them, so reports pile up in the queue while
  // flushes drain it; after them every report is accepted with a notice and a name to take over.
  for (int i = 0; i < kFailures; ++i) service.push(path, {.status = 503, .body = "busy"});
  service.set_default(path, {.status = 200,
                             .body = R"({"success":true,"childName":"Mia","language":"sv",)"
                                     R"("notices":[{"id":"svc-1","title":"Bedtime"}]})"});
  // Paired, as the monitor reports only then.
  config::AgentConfig paired = config::AgentConfig::defaults();
  paired.is_paired = true;
  auto config = std::make_shared<config::Settings>(paired, clock);
  auto reporter = Reporter::create(config, runtime);

  std::atomic<int> senders_left{kSenders};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kReportsEach; ++i) {
        std::string app_name = "s" + std::to_string(s) + "-" + std::to_string(i);
        reporter->send_or_queue({"mac_c", "app_change", app_name, app_name, "macos",
                                 "2026-01-01T00:00:00+00:00", 1, 0});
      }
      --senders_left;
    });
  }
  threads.emplace_back([&] {
    while (senders_left > 0) {
      reporter->flush_queue();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kIncomingBatches; ++i) {
      notices::handle_incoming(json::Value::array(
          {{{"id", "in-" + std::to_string(i)}, {"title", "Note"}, {"kind", "info"}}}));
      (void)notices::get_notices();
    }
  });
  // The status sync and the page's commands change the settings meanwhile.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      config->lock()->update(
          [&](config::AgentConfig& c) { c.parent_name = "Parent " + std::to_string(i); });
    }
  });
  for (auto& t : threads) t.join();
  reporter->flush_queue();

  // Each report is accepted exactly once: every failure left it queued, every success removed it.
  auto received = service.requests(path);
  EXPECT_EQ(received.size(), std::size_t(kSenders * kReportsEach + kFailures));
  std::set<std::string> names;
  for (const auto& r : received) names.insert(r.json["appName"].get<std::string>());
  EXPECT_EQ(names.size(), std::size_t(kSenders * kReportsEach));
  EXPECT_EQ(read_queue(env.read_file(queue_path()).value()).value().size(), 0u);

  auto cfg = *config->lock();
  EXPECT_EQ(cfg.language, "sv");
  EXPECT_EQ(cfg.child_name, "Mia");
  EXPECT_EQ(cfg.parent_name, "Parent 19");
  {
    auto store = notices::store();
    std::set<std::string> seen(store->seen.begin(), store->seen.end());
    EXPECT_TRUE(seen.count("svc-1"));
    for (int i = 0; i < kIncomingBatches; ++i) EXPECT_TRUE(seen.count("in-" + std::to_string(i)));
  }
  runtime.stop();
  notices::testing::reset();
}

}  // namespace
}  // namespace kestrova::reporter
