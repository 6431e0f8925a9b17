#include "os/test_desktop.h"

namespace kestrova::os::testing {

FakeDesktop::FakeDesktop() { set_desktop(this); }

FakeDesktop::~FakeDesktop() { set_desktop(nullptr); }

void FakeDesktop::set_front(Result<FrontWindow> front) {
  std::lock_guard lock(mu_);
  front_ = std::move(front);
}

void FakeDesktop::set_idle(Result<double> seconds) {
  std::lock_guard lock(mu_);
  idle_ = std::move(seconds);
}

int FakeDesktop::front_queries() const {
  std::lock_guard lock(mu_);
  return front_queries_;
}

Result<FrontWindow> FakeDesktop::front_window() {
  std::lock_guard lock(mu_);
  ++front_queries_;
  return front_;
}

Result<double> FakeDesktop::idle_seconds() {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace kestrova::os::testing
