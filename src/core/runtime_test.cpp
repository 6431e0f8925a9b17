#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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
