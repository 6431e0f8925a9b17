#include "core/runtime.h"

#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <system_error>

namespace kestrova {

bool RealClock::sleep_until(Steady deadline, const std::atomic<bool>& stopped) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return stopped.load(); });
  return !stopped;
}

void RealClock::interrupt() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

VirtualClock::VirtualClock()
    : utc_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)),
      steady_(std::chrono::hours(1)) {}

Clock::Utc VirtualClock::utc_now() const {
  std::lock_guard lock(mu_);
  return utc_;
}

Clock::Steady VirtualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

bool VirtualClock::sleep_until(Steady deadline, const std::atomic<bool>& stopped) {
  std::unique_lock lock(mu_);
  auto sleeper = deadlines_.insert(deadline);
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopped.load() || steady_ >= deadline; });
  deadlines_.erase(sleeper);
  return !stopped;
}

void VirtualClock::interrupt() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void VirtualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  steady_ += d;
  utc_ += std::chrono::duration_cast<Utc::duration>(d);
  cv_.notify_all();
}

void VirtualClock::set_utc(Utc t) {
  std::lock_guard lock(mu_);
  utc_ = t;
}

bool VirtualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(
               std::distance(deadlines_.upper_bound(steady_), deadlines_.end())) >= n;
  });
}

namespace {
// The runtime whose pool the current thread works for, so that a job stopping its own runtime
// does not wait for itself.
thread_local const Runtime* pool_of_this_thread = nullptr;
}  // namespace

Runtime::Runtime(Clock& clock, std::size_t max_workers,
                 std::chrono::milliseconds idle_worker_lifetime)
    : clock_(clock), max_workers_(max_workers), idle_worker_lifetime_(idle_worker_lifetime) {}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(task));
}

void Runtime::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // Every waiting job has a worker of its own, or gets one, up to the bound.
  if (jobs_.size() <= idle_workers_) {
    job_posted_.notify_one();
    return;
  }
  if (workers_ >= max_workers_) return;
  try {
    std::thread([this] { work(); }).detach();
    ++workers_;
  } catch (const std::system_error&) {
    // No thread to be had: the job waits for a busy worker, or fails here when there is none.
    if (workers_ > 0) return;
    jobs_.pop_back();
    throw;
  }
}

void Runtime::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    job_posted_.notify_all();
  }
  clock_.interrupt();
  // Whatever the tasks use may go away once stop returns, so they must all have ended. A task
  // may still spawn or post another while it winds down: wait until none is left.
  const std::size_t self = pool_of_this_thread == this ? 1 : 0;
  for (;;) {
    std::vector<std::thread> ending;
    {
      std::unique_lock lock(mu_);
      worker_ended_.wait(lock, [&] { return workers_ == self; });
      if (threads_.empty()) return;
      ending.swap(threads_);
    }
    for (auto& t : ending) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a task that stops its own runtime cannot wait for itself
      } else if (t.joinable()) {
        t.join();
      }
    }
  }
}

void Runtime::work() {
  pool_of_this_thread = this;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_workers_;
    job_posted_.wait_for(lock, idle_worker_lifetime_, [&] { return stopped_ || !jobs_.empty(); });
    --idle_workers_;
    if (jobs_.empty()) break;  // idle for long enough, or stopped with nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before stop() may return
    lock.lock();
  }
  // The last touch of the runtime: once stop() sees the count drop, the runtime may go away.
  --workers_;
  worker_ended_.notify_all();
}

Interval::Interval(Runtime& rt, std::chrono::nanoseconds period) : rt_(rt), period_(period) {}

bool Interval::tick() {
  if (!next_) next_ = rt_.clock().steady_now();
  bool running = rt_.sleep_until(*next_);
  *next_ += period_;
  return running;
}

void exit_process(int code) {
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace kestrova
