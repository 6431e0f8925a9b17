#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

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
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // it ticked and sleeps towards the next one
  EXPECT_EQ(ticks, 2);

  clock.advance(95s);  // three periods overdue: ticks at 60, 90 and 120 s fire back to back
  ASSERT_TRUE(clock.wait_for_sleepers(1));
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
  ~Gate() {
    open();
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return finished == started; });
  }
  void open() {
    std::lock_guard lock(mu_);
    opened_ = true;
    changed_.notify_all();
  }
  std::function<void()> blocked_job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++started;
      changed_.notify_all();
      changed_.wait(lock, [&] { return opened_; });
      ++finished;
      changed_.notify_all();
    };
  }
  // True once exactly `n` jobs have started; the limit only ends a failing test.
  bool wait_started(int n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 60s, [&] { return started >= n; });
    return started == n;
  }

  std::atomic<int> started{0}, finished{0};

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool opened_ = false;
};

std::size_t threads_of_this_process() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// A thread that ends sends no signal: the count is read again until it drops to `n`, for up to a
// minute, which only a failing test waits out.
bool threads_drop_to(std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (threads_of_this_process() > n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  return threads_of_this_process() == n;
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
  ASSERT_EQ(next.get_future().wait_for(60s), std::future_status::ready);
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
  // Workers start inside post(): with all three busy, no fourth one can come later.
  ASSERT_TRUE(stalled.wait_started(3));
  EXPECT_EQ(threads_of_this_process(), before + 3);
  EXPECT_EQ(stalled.started, 3) << "the fourth job waits for a free worker";

  stalled.open();
  ASSERT_TRUE(stalled.wait_started(4));
  // Idle workers go away by themselves, without a stop.
  EXPECT_TRUE(threads_drop_to(before));
  EXPECT_EQ(stalled.finished, 4);

  // A later job finds no worker and starts one again.
  rt.post([&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(60s), std::future_status::ready);
}

TEST(Runtime, RealClockSleepIsInterruptedByStop) {
  RealClock clock;
  Runtime rt(clock, 0);
  std::promise<void> sleeping;
  std::promise<bool> woke;
  rt.spawn([&] {
    sleeping.set_value();
    woke.set_value(rt.sleep_for(1h));
  });
  // Stopped either in the sleep or just before it: it must end at once both ways.
  sleeping.get_future().wait();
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
