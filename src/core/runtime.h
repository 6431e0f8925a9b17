#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrova {

// Runs `work` on a thread of its own and waits at most `limit` for its answer: for a call that
// another program, or a filesystem of its choosing, may never answer. Absent when the time ran
// out; the thread then ends whenever the call does, with nobody waiting, so `work` owns all that
// it uses. Throws std::system_error when no thread can be started.
template <class Work>
std::optional<std::invoke_result_t<Work&>> run_aside(Work work, std::chrono::milliseconds limit) {
  std::packaged_task<std::invoke_result_t<Work&>()> task(std::move(work));
  auto answer = task.get_future();
  std::thread(std::move(task)).detach();
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Every "now" and every wait of the agent goes through a Clock, so tests can run hours of
// schedule in milliseconds.
class Clock {
 public:
  using Utc = std::chrono::system_clock::time_point;
  using Steady = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Utc utc_now() const = 0;
  virtual Steady steady_now() const = 0;
  // Blocks until `deadline` has come or `stopped` is set; returns false when stopped.
  virtual bool sleep_until(Steady deadline, const std::atomic<bool>& stopped) = 0;
  // Wakes every sleeper so that it looks at its stop flag again.
  virtual void interrupt() = 0;
};

class RealClock final : public Clock {
 public:
  Utc utc_now() const override { return std::chrono::system_clock::now(); }
  Steady steady_now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_until(Steady deadline, const std::atomic<bool>& stopped) override;
  void interrupt() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Time moves only when a test says so.
class VirtualClock final : public Clock {
 public:
  VirtualClock();
  Utc utc_now() const override;
  Steady steady_now() const override;
  bool sleep_until(Steady deadline, const std::atomic<bool>& stopped) override;
  void interrupt() override;

  // Moves both clocks forward and wakes the sleepers whose deadline has come.
  void advance(std::chrono::nanoseconds d);
  void set_utc(Utc t);
  // Waits (in real time, up to `limit`) until at least `n` threads sleep on this clock towards a
  // deadline still to come. A sleeper whose deadline an advance reached does not count while it
  // wakes: it counts again once it has done its work and sleeps towards its next deadline.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Utc utc_;
  Steady steady_;
  // The deadline of every thread asleep on this clock.
  std::multiset<Steady> deadlines_;
};

// The agent's tasks: long-lived loops on threads of their own, and short jobs (the page's
// commands, the tray's choices) on a pool that starts a worker whenever a job finds every worker
// busy, so a job that waits on a stalled service call never holds up the next one. Workers end
// after a while without work: an idle agent keeps none.
// The product never stops a runtime; tests do, which wakes every sleeper and waits until every
// task and job has ended.
class Runtime {
 public:
  // A job waits on service calls of up to 15 seconds each. A stalled service keeps about three of
  // the page's 5-second approval polls waiting at once, plus the few commands and tray choices a
  // person starts meanwhile: 32 workers leave ample room for that, while a runaway caller cannot
  // start threads without end. Beyond the bound, jobs wait in order for the next free worker.
  static constexpr std::size_t kMaxWorkers = 32;
  // Longer than the page's polling periods (3 and 5 seconds), so a steady poll keeps reusing one
  // worker, while the extra workers of a burst end soon after it.
  static constexpr std::chrono::milliseconds kIdleWorkerLifetime{10'000};

  explicit Runtime(Clock& clock, std::size_t max_workers = kMaxWorkers,
                   std::chrono::milliseconds idle_worker_lifetime = kIdleWorkerLifetime);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Clock& clock() { return clock_; }
  void spawn(std::function<void()> task);
  void post(std::function<void()> job);

  bool sleep_until(Clock::Steady deadline) { return clock_.sleep_until(deadline, stopped_); }
  bool sleep_for(std::chrono::nanoseconds d) { return sleep_until(clock_.steady_now() + d); }
  bool stopped() const { return stopped_; }
  // Wakes every sleeper and waits until every task and job has ended; jobs already posted still
  // run.
  void stop();

 private:
  void work();

  Clock& clock_;
  const std::size_t max_workers_;
  // Measured in real time whatever the clock: it only returns idle threads to the system.
  const std::chrono::milliseconds idle_worker_lifetime_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable job_posted_;
  std::condition_variable worker_ended_;
  std::deque<std::function<void()>> jobs_;
  // Workers run detached; these counts are how stop() knows they have all ended.
  std::size_t workers_ = 0;
  std::size_t idle_workers_ = 0;
  std::vector<std::thread> threads_;
};

// A periodic timer: the first tick comes at once; ticks are due at start + k * period, so after a
// late tick the missed ones follow back to back.
class Interval {
 public:
  Interval(Runtime& rt, std::chrono::nanoseconds period);
  // Waits for the next tick; false when the runtime was stopped.
  bool tick();

 private:
  Runtime& rt_;
  std::chrono::nanoseconds period_;
  std::optional<Clock::Steady> next_;
};

// One value behind one lock, reachable only through a guard.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Guard(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  Guard lock() { return Guard(std::unique_lock(mu_), &value_); }
  std::optional<Guard> try_lock() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), &value_);
  }

 private:
  std::mutex mu_;
  T value_;
};

// Ends the process from any thread without running static destructors under live threads.
// Standard streams are flushed first; every file the agent writes is complete when written.
[[noreturn]] void exit_process(int code);

}  // namespace kestrova
