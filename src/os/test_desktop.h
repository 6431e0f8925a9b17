#pragma once

#include <mutex>

#include "os/desktop.h"

namespace kestrova::os::testing {

// A desktop whose front window and idle time a test sets. Installs itself as os::desktop() for
// its lifetime (one at a time).
class FakeDesktop final : public Desktop {
 public:
  FakeDesktop();
  ~FakeDesktop() override;

  void set_front(Result<FrontWindow> front);
  void set_idle(Result<double> seconds);
  // How often front_window() was asked.
  int front_queries() const;

  Result<FrontWindow> front_window() override;
  Result<double> idle_seconds() override;

 private:
  mutable std::mutex mu_;
  Result<FrontWindow> front_ = error("no window is active");
  Result<double> idle_ = 0.0;
  int front_queries_ = 0;
};

}  // namespace kestrova::os::testing
