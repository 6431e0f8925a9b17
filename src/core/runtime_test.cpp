#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>

namespace kestrova {
namespace {

using namespace std::chrono_literals;

TEST(Interval, FirstTickAtOnceThenEveryPeriodAndMissedTicksBackToBack) {
  VirtualClock clock;
  Runtime rt(clock, 0);
  std::atomic<int> ticks{0};
  rt.spawn([&] {
    Interval every(rt, 30s);
    while (every.tick()) ++ticks;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(ticks, 1);  // the first tick did not wait

  clock.advance(29s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(ticks, 1);

  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // wait_for_sleepers can see the sleeper before it woke; wait for the count instead.
  for (int i = 0; i < 1000 && ticks < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ticks, 2);

  clock.advance(95s);  // three periods overdue: ticks at 60, 90 and 120 s fire back to back
  for (int i = 0; i < 1000 && ticks < 5; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ticks, 5);
  rt.stop();
}

TEST(Runtime, StopWakesSleepersAndDrainsTheWorkerPool) {
  VirtualClock clock;
  std::atomic<bool> loop_ended{false};
  std::promise<int> job_result;
  {
    Runtime rt(clock, 2);
    rt.spawn([&] {
      while (rt.sleep_for(24h)) {
      }
      loop_ended = true;
    });
    rt.post([&] { job_result.set_value(7); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }  // destruction stops and joins
  EXPECT_TRUE(loop_ended);
  EXPECT_EQ(job_result.get_future().get(), 7);
}

// Jobs that stay blocked until the gate opens; the gate opens at the latest when it goes away,
// so a failing test still ends. Declared after the runtime, it opens before the runtime stops.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    if (!opened_.exchange(true)) promise_.set_value();
  }
  std::function<void()> blocked_job() {
    return [this] {
      ++started;
      released_.wait();
      ++finished;
    };
  }
  bool wait_started(int n) {
    for (int i = 0; i < 1000 && started < n; ++i) std::this_thread::sleep_for(10ms);
    return started == n;
  }

  std::atomic<int> started{0}, finished{0};

 private:
  std::promise<void> promise_;
  std::shared_future<void> released_ = promise_.get_future().share();
  std::atomic<bool> opened_{false};
};

std::size_t threads_of_this_process() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

TEST(Runtime, JobsBlockedOnTheServiceNeverHoldUpTheNextJob) {
  VirtualClock clock;
  std::promise<void> next;
  Runtime rt(clock);
  Gate stalled;
  constexpr int kBlocked = 12;
  for (int i = 0; i < kBlocked; ++i) rt.post(stalled.blocked_job());
  ASSERT_TRUE(stalled.wait_started(kBlocked)) << "every job runs at once, side by side";

  rt.post([&] { next.set_value(); });
  ASSERT_EQ(next.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stalled.finished, 0) << "the next job ran while all the others were still blocked";

  stalled.open();
  rt.stop();
  EXPECT_EQ(stalled.finished, kBlocked);
}

TEST(Runtime, WorkersStayWithinTheBoundAndEndWhenIdle) {
  VirtualClock clock;
  std::promise<void> later;
  std::thread([] {}).join();  // a sanitizer starts its own thread along with the first one
  const std::size_t before = threads_of_this_process();
  Runtime rt(clock, 3, 20ms);
  Gate stalled;
  for (int i = 0; i < 4; ++i) rt.post(stalled.blocked_job());
  ASSERT_TRUE(stalled.wait_started(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stalled.started, 3) << "the fourth job waits for a free worker";
  EXPECT_EQ(threads_of_this_process(), before + 3);

  stalled.open();
  ASSERT_TRUE(stalled.wait_started(4));
  // Idle workers go away by themselves, without a stop.
  for (int i = 0; i < 1000 && threads_of_this_process() > before; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads_of_this_process(), before);
  EXPECT_EQ(stalled.finished, 4);

  // A later job finds no worker and starts one again.
  rt.post([&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, RealClockSleepIsInterruptedByStop) {
  RealClock clock;
  Runtime rt(clock, 0);
  std::promise<bool> woke;
  rt.spawn([&] { woke.set_value(rt.sleep_for(1h)); });
  std::this_thread::sleep_for(20ms);
  rt.stop();
  EXPECT_FALSE(woke.get_future().get());
}

TEST(Guarded, TryLockFailsWhileHeldAndSucceedsAfter) {
  Guarded<int> g(41);
  {
    auto held = g.lock();
    ++*held;
    std::async(std::launch::async, [&] { EXPECT_FALSE(g.try_lock().has_value()); }).get();
  }
  auto again = g.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 42);
}

TEST(ExitProcess, EndsWithTheCodeFromAnyThread) {
  EXPECT_EXIT({ std::thread([] { exit_process(3); }).join(); }, ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace kestrova
