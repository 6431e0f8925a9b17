#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "core/runtime.h"

namespace kestrova::shell::gtk {

// When a page whose web process has ended may load again: at once, unless that would make more
// than `max_loads` loads within one `period`; then once the oldest of them is a period old. A web
// process that dies on every start thus costs a few loads a period, not a loop.
class ReloadLimit {
 public:
  // `max_loads` is at least 1.
  ReloadLimit(std::size_t max_loads, std::chrono::nanoseconds period);

  // Takes a load asked for at `now` and returns the instant it is to happen, `now` or later.
  Clock::Steady schedule(Clock::Steady now);

 private:
  const std::size_t max_loads_;
  const std::chrono::nanoseconds period_;
  // The instants of the last `max_loads_` loads, oldest first.
  std::deque<Clock::Steady> loads_;
};

}  // namespace kestrova::shell::gtk
