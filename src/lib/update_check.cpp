#include "lib/update_check.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "context/context.h"
#include "context/deployment.h"
#include "core/log.h"
#include "core/runtime.h"
#include "lib/setup.h"
#include "net/service_client.h"
#include "updater/updater.h"

namespace kestrova::lib {
namespace {

constexpr std::chrono::seconds kPeriod{21600};

std::atomic<bool> self_update_added{false};

// The versions whose installation or restart failed in this process, with why: the same package
// would fail the same way, and each try would fetch it whole again. A later start tries them anew.
class FailedVersions {
 public:
  std::optional<std::string> why(const context::SemVer& version) const {
    std::lock_guard lock(mu_);
    auto it = failures_.find(version.to_string());
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }
  void add(const context::SemVer& version, std::string why) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(version.to_string(), std::move(why));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> failures_;
};

FailedVersions& failed_versions(shell::App& app) {
  if (auto known = app.state().get<FailedVersions>()) return *known;
  // Two checks racing here keep the first registered.
  app.state().manage(std::make_shared<FailedVersions>());
  return *app.state().get<FailedVersions>();
}

// Null when this shell has no self-update facility.
Result<std::shared_ptr<updater::Updater>> obtain_updater(shell::App& app) {
  if (auto registered = app.state().get<updater::Updater>()) return registered;
  if (!self_update_added) return std::shared_ptr<updater::Updater>();
  auto ctx = context::build();
  if (!ctx) return std::move(ctx).take_error();
  context::UpdaterSettings settings = ctx->config.updater;
  if constexpr (!deployment::kRelease) {
    // A development build's manifest is the development service's (the default): it moves with
    // the service to wherever KESTROVA_DEV_SERVICE_URL points, so that the update check of the
    // real program can be run against a local server.
    const std::string compiled = std::string(deployment::kServiceUrl) + "/";
    for (auto& endpoint : settings.endpoints) {
      if (endpoint.starts_with(compiled))
        endpoint = net::service_base_url() + endpoint.substr(compiled.size() - 1);
    }
  }
  auto made = updater::Updater::create(settings, ctx->package.version);
  if (!made) return std::move(made).take_error();
  // Two checks racing here register one of their two updaters; both are configured alike.
  app.state().manage(std::make_shared<updater::Updater>(std::move(*made)));
  return app.state().get<updater::Updater>();
}

}  // namespace

void add_self_update_facility() { self_update_added = true; }

void update_check_task(shell::App& app) {
  Interval interval(app.runtime(), kPeriod);
  while (interval.tick()) {
    if (auto checked = check_for_update(app); !checked) {
      log::warn(kTarget, "Update check failed: {}", checked.error());
    }
  }
}

Status check_for_update(shell::App& app) {
  auto updater = obtain_updater(app);
  if (!updater) return std::move(updater).take_error();
  if (!*updater) return ok();

  auto update = (*updater)->check();
  if (!update) return std::move(update).take_error();
  if (!*update) return ok();
  const context::SemVer& version = (*update)->version;
  FailedVersions& failed = failed_versions(app);
  if (auto why = failed.why(version))
    return error(fmt::format("Update {} is not fetched again before the agent's next start: {}",
                             version.to_string(), *why));
  log::info(kTarget, "Update available: {}", version.to_string());

  auto package = (*updater)->download(**update);
  if (!package) return std::move(package).take_error();
  if (auto installed = (*updater)->install(*package); !installed) {
    failed.add(version, installed.error());
    return installed;
  }
  log::info(kTarget, "Update installed, restarting");
  // The new program is in place, but this one runs on until the next start tries it.
  if (auto restarted = app.restart(); !restarted) {
    Error why = error("Failed to restart into the update: " + restarted.error());
    failed.add(version, why.text);
    return why;
  }
  return ok();
}

}  // namespace kestrova::lib
