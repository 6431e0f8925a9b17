// The report queue's costs: an enqueue against a full queue (each one rewrites queue.json whole
// and flushes it to disk), and a flush of 500 reports to the loopback service over one kept-alive
// TLS connection against one new connection per report.
//
//   build/tests/bench/reporter_bench
#include <benchmark/benchmark.h>

#include <fstream>

#include "fake_service/fake_service.h"
#include "os/test_env.h"
#include "reporter/reporter.h"

namespace kestrova::reporter {
namespace {

std::vector<QueuedReport> reports(std::size_t n) {
  std::vector<QueuedReport> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({"mac_00000000-0000-4000-8000-000000000000", "app_change",
                   "Application " + std::to_string(i), "application-" + std::to_string(i), "macos",
                   "2026-01-01T00:00:00+00:00", i, 60});
  }
  return out;
}

void write_queue_file(std::size_t n) {
  std::filesystem::create_directories(queue_path().parent_path());
  std::ofstream(queue_path(), std::ios::binary) << write_queue(reports(n));
}

config::SharedConfig fresh_config(Clock& clock) {
  return std::make_shared<config::Settings>(config::AgentConfig::defaults(), clock);
}

// Serialising 500 reports, without the file: the part of an enqueue that is not the disk's.
void BM_WriteQueue500(benchmark::State& state) {
  auto list = reports(500);
  for (auto _ : state) benchmark::DoNotOptimize(write_queue(list));
}
BENCHMARK(BM_WriteQueue500)->Unit(benchmark::kMicrosecond);

// Enqueue with 400 to 500 reports already queued: the queue starts full, so the first enqueue
// drops the oldest 100 and it then refills, as it does on a long offline stretch.
void BM_EnqueueAtFullQueue(benchmark::State& state) {
  os::testing::TestEnv env;
  write_queue_file(500);
  VirtualClock clock;
  Runtime runtime(clock, 0);
  auto reporter = Reporter::create(fresh_config(clock), runtime);
  auto one = reports(1).front();
  for (auto _ : state) reporter->enqueue(one);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueAtFullQueue)->Unit(benchmark::kMicrosecond);

// A flush of 500 queued reports; argument 1: the reporter's client that keeps its connection,
// 0: a client that opens a new connection (and TLS handshake) for every report.
void BM_Flush500(benchmark::State& state) {
  os::testing::TestEnv env;
  testing::FakeService service;
  service.use_as_service();
  service.set_default(std::string(kReportPath), {.status = 200, .body = R"({"success":true})"});
  VirtualClock clock;
  Runtime runtime(clock, 0);
  net::ServiceClient::Options options;
  options.share_connections = state.range(0) == 1;
  auto client = net::ServiceClient::create(options);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  std::size_t connections = 0;
  for (auto _ : state) {
    state.PauseTiming();
    write_queue_file(500);
    auto reporter = Reporter::create(fresh_config(clock), runtime, *client);
    std::size_t before = service.connections_accepted();
    state.ResumeTiming();

    reporter->flush_queue();

    state.PauseTiming();
    connections += service.connections_accepted() - before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 500);
  state.counters["connections_per_flush"] =
      static_cast<double>(connections) / static_cast<double>(state.iterations());
  state.SetLabel(options.share_connections ? "one kept-alive connection"
                                           : "new connection per report");
}
BENCHMARK(BM_Flush500)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrova::reporter

BENCHMARK_MAIN();
