#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/runtime.h"
#include "os/desktop.h"
#include "reporter/reporter.h"

namespace kestrova::monitor {

inline constexpr std::string_view kLogTarget = "kestrova_agent_lib::monitor";
inline constexpr std::chrono::seconds kTickPeriod{3};
// A heartbeat goes out once this many whole seconds passed without any report.
inline constexpr std::chrono::seconds kHeartbeatAfter{90};

// The frontmost window at one tick. Always has a non-empty app_name or a title.
struct ActiveWindow {
  std::string app_name;
  // What tells applications apart: the desktop's identity of the application ("firefox-esr"),
  // else app_name.
  std::string process_name;
  // Whether the window has a title; the title itself is never reported, so it is not held.
  bool has_title = false;

  bool operator==(const ActiveWindow&) const = default;
};

// The application's identity without one trailing ".app"; app_name when that leaves nothing.
std::string process_name_of(std::string identity, const std::string& app_name);

// Whole seconds, cut toward zero and saturating; absent for negative, infinite or NaN readings.
std::optional<std::uint64_t> whole_idle_seconds(double seconds);

// Samples the frontmost application every 3 seconds while the device is paired and not paused,
// and reports each change of application (or its closing) and a heartbeat after 90 seconds
// without a report. Lock order: the last window, then the last heartbeat, then the reporter's.
class Monitor {
 public:
  static std::shared_ptr<Monitor> create(config::SharedConfig config,
                                         std::shared_ptr<reporter::Reporter> reporter,
                                         Runtime& runtime, os::Desktop& desktop = os::desktop());

  // One frontmost-window query; absent when nothing is in front or the desktop cannot tell.
  std::optional<ActiveWindow> get_active_window() const;
  // Ticks at once and then every 3 seconds, for as long as the runtime runs.
  void start();
  // One tick of the loop; waits until its report, if any, was sent or queued.
  void tick();

 private:
  Monitor(config::SharedConfig config, std::shared_ptr<reporter::Reporter> reporter,
          Runtime& runtime, os::Desktop& desktop);
  reporter::QueuedReport make_report(std::string device_id, std::string_view type,
                                     const std::optional<ActiveWindow>& window) const;

  config::SharedConfig config_;
  std::shared_ptr<reporter::Reporter> reporter_;
  Guarded<std::optional<ActiveWindow>> last_window_;
  Guarded<Clock::Steady> last_heartbeat_;
  Runtime& runtime_;
  os::Desktop& desktop_;
};

}  // namespace kestrova::monitor
