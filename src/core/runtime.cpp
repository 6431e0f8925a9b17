#include "core/runtime.h"

#include <unistd.h>

#include <cstdio>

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
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopped.load() || steady_ >= deadline; });
  --sleepers_;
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
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

Runtime::Runtime(Clock& clock, std::size_t workers) : clock_(clock) {
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(task));
}

void Runtime::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  cv_.notify_one();
}

void Runtime::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  clock_.interrupt();
  // Whatever the tasks use may go away once stop returns, so they must all have ended. A task
  // may still spawn another while it winds down: join until none is left.
  for (;;) {
    std::vector<std::thread> ending;
    {
      std::lock_guard lock(mu_);
      ending.swap(threads_);
    }
    if (ending.empty()) return;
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
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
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
