// The monitor's cost per tick on a real X server: the frontmost-window query with the naming of
// its application, the idle-time query, and a whole monitor tick that finds no change (the
// commonest tick). CPU time is this process's; the X server's own work is not in it.
//
//   tests/with-desktop --x11 build/tests/bench/desktop_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include "fake_service/fake_service.h"
#include "monitor/monitor.h"
#include "os/linux/app_catalog.h"
#include "os/linux/test_x11.h"
#include "os/linux/x11_desktop.h"
#include "os/test_env.h"

namespace kestrova::os {
namespace {

// An xmessage window in front for the whole run.
struct FrontProbe {
  testing::Probe probe{"bench probe"};
  bool in_front = probe.activate();
};

bool in_front(const FrontProbe& front, benchmark::State& state) {
  if (front.in_front) return true;
  state.SkipWithError("the probe window did not come to the front");
  return false;
}

bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY")) return true;
  state.SkipWithError("needs an X session: run it through tests/with-desktop --x11");
  return false;
}

void BM_FrontWindow(benchmark::State& state) {
  if (!have_display(state)) return;
  FrontProbe probe;
  if (!in_front(probe, state)) return;
  X11Desktop desktop;
  if (auto front = desktop.front_window(); !front.ok()) {
    state.SkipWithError(front.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(desktop.front_window());
}
BENCHMARK(BM_FrontWindow)->Unit(benchmark::kMicrosecond);

void BM_IdleSeconds(benchmark::State& state) {
  if (!have_display(state)) return;
  X11Desktop desktop;
  for (auto _ : state) benchmark::DoNotOptimize(desktop.idle_seconds());
}
BENCHMARK(BM_IdleSeconds)->Unit(benchmark::kMicrosecond);

// The naming alone, with the session's installed entries and this process as the window's owner.
void BM_Identify(benchmark::State& state) {
  WindowFacts facts{.wm_class = "Xmessage", .wm_instance = "xmessage", .pid = getpid()};
  AppCatalog::session().identify(facts);
  for (auto _ : state) benchmark::DoNotOptimize(AppCatalog::session().identify(facts));
}
BENCHMARK(BM_Identify)->Unit(benchmark::kMicrosecond);

// A tick of a paired monitor whose front application stays the same: no report goes out.
void BM_MonitorTickWithoutReport(benchmark::State& state) {
  if (!have_display(state)) return;
  FrontProbe probe;
  if (!in_front(probe, state)) return;
  testing::TestEnv env;
  kestrova::testing::FakeService service;
  service.use_as_service();
  service.set_default("/reportActivity", {.status = 200, .body = R"({"success":true})"});
  VirtualClock clock;
  Runtime runtime(clock, 0);
  config::AgentConfig settings;
  settings.device_id = "mac_bench";
  settings.is_paired = true;
  auto config = std::make_shared<config::Settings>(settings, clock);
  X11Desktop desktop;
  auto monitor = monitor::Monitor::create(config, reporter::Reporter::create(config, runtime),
                                          runtime, desktop);
  // The first tick reports the window; the ones measured find it unchanged.
  monitor->tick();
  for (auto _ : state) monitor->tick();
  runtime.stop();
}
BENCHMARK(BM_MonitorTickWithoutReport)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrova::os

BENCHMARK_MAIN();
