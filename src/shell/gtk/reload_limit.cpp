/*
 * Keeps the instants of the last max_loads_ scheduled loads and delays a new load until the oldest
 * of them is one period old.
 */
#include "shell/gtk/reload_limit.h"

#include <algorithm>

namespace kestrova::shell::gtk {

ReloadLimit::ReloadLimit(std::size_t max_loads, std::chrono::nanoseconds period)
    : max_loads_(max_loads), period_(period) {}

Clock::Steady ReloadLimit::schedule(Clock::Steady now) {
  Clock::Steady at = now;
  if (loads_.size() == max_loads_) {
    at = std::max(now, loads_.front() + period_);
    loads_.pop_front();
  }
  loads_.push_back(at);
  return at;
}

}  // namespace kestrova::shell::gtk
