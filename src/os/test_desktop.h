#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // How often the desktop was let rest.
  int rests() const;

  Result<FrontWindow> front_window() override;
  Result<double> idle_seconds() override;
  void rest() override;

 private:
  mutable std::mutex mu_;
  Result<FrontWindow> front_ = error("no window is active");
  Result<double> idle_ = 0.0;
  int front_queries_ = 0;
  int rests_ = 0;
};

// A Wayland compositor that takes every connection and never answers. For its lifetime the
// process's environment names a Wayland session of no known desktop whose display is this one
// (by its full path); the environment is put back at the end.
class StuckCompositor {
 public:
  StuckCompositor();
  ~StuckCompositor();
  StuckCompositor(const StuckCompositor&) = delete;
  StuckCompositor& operator=(const StuckCompositor&) = delete;

  // How many clients have connected so far. They stay connected, and unanswered.
  int connections();

 private:
  std::filesystem::path dir_;
  int listener_ = -1;
  std::vector<int> clients_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrova::os::testing
