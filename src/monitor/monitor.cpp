#include "monitor/monitor.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/log.h"
#include "core/time.h"
#include "pairing/pairing.h"

namespace kestrova::monitor {

std::string process_name_of(std::string identity, const std::string& app_name) {
  std::string name = std::move(identity);
  constexpr std::string_view kBundleSuffix = ".app";
  if (name.ends_with(kBundleSuffix)) name.resize(name.size() - kBundleSuffix.size());
  return name.empty() ? app_name : name;
}

std::optional<std::uint64_t> whole_idle_seconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // 2^64: every double from here on is past the largest value.
  constexpr double kPastMax = 18446744073709551616.0;
  if (seconds >= kPastMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

std::shared_ptr<Monitor> Monitor::create(config::SharedConfig config,
                                         std::shared_ptr<reporter::Reporter> reporter,
                                         Runtime& runtime, os::Desktop& desktop) {
  return std::shared_ptr<Monitor>(
      new Monitor(std::move(config), std::move(reporter), runtime, desktop));
}

Monitor::Monitor(config::SharedConfig config, std::shared_ptr<reporter::Reporter> reporter,
                 Runtime& runtime, os::Desktop& desktop)
    : config_(std::move(config)),
      reporter_(std::move(reporter)),
      last_heartbeat_(runtime.clock().steady_now()),
      runtime_(runtime),
      desktop_(desktop) {}

std::optional<ActiveWindow> Monitor::get_active_window() const {
  auto front = desktop_.front_window();
  if (!front) {
    log::debug(kLogTarget, "Failed to get active window: {}", log::quoted(front.error()));
    return std::nullopt;
  }
  ActiveWindow window{.app_name = front->owner_name,
                      .process_name = process_name_of(front->app_id, front->owner_name),
                      .has_title = front->has_title};
  if (window.app_name.empty() && !window.has_title) return std::nullopt;
  return window;
}

void Monitor::start() {
  log::info(kLogTarget, "Monitor started - checking every 3 seconds");
  Interval interval(runtime_, kTickPeriod);
  while (interval.tick()) tick();
}

reporter::QueuedReport Monitor::make_report(std::string device_id, std::string_view type,
                                            const std::optional<ActiveWindow>& window) const {
  Clock::Utc now = runtime_.clock().utc_now();
  reporter::QueuedReport report;
  report.device_id = std::move(device_id);
  report.type = type;
  report.platform = pairing::kPlatform;
  report.timestamp = time::format_rfc3339(now);
  if (window) {
    report.app_name = window->app_name;
    report.process_name = window->process_name;
  }
  if (auto idle = desktop_.idle_seconds()) report.idle_sec = whole_idle_seconds(*idle);
  report.tz_offset = time::local_offset_minutes(now);
  return report;
}

void Monitor::tick() {
  std::string device_id;
  bool skipped = false;
  {
    auto settings = config_->lock();
    skipped = !settings->is_paired || settings->is_paused;
    device_id = settings->device_id;
  }
  if (skipped) {
    desktop_.rest();
    return;
  }

  std::optional<ActiveWindow> current = get_active_window();

  auto last = last_window_.lock();
  bool closed = last->has_value() && !current;
  bool changed = current && (!last->has_value() || (*last)->process_name != current->process_name);
  if (closed || changed) {
    if (closed) {
      log::info(kLogTarget, "App closed / returned to desktop");
    } else {
      log::info(kLogTarget, "App changed: {} ({})", current->app_name, current->process_name);
    }
    reporter_->send_or_queue(make_report(std::move(device_id), "app_change", current));
    *last = std::move(current);
    Clock::Steady now = runtime_.clock().steady_now();
    *last_heartbeat_.lock() = now;
    return;
  }

  auto heartbeat = last_heartbeat_.lock();
  auto quiet =
      std::chrono::duration_cast<std::chrono::seconds>(runtime_.clock().steady_now() - *heartbeat);
  if (quiet < kHeartbeatAfter) return;
  log::debug(kLogTarget, "Sending heartbeat");
  reporter_->send_or_queue(make_report(std::move(device_id), "heartbeat", std::nullopt));
  *heartbeat = runtime_.clock().steady_now();
}

}  // namespace kestrova::monitor
