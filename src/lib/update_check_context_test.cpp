// The update check as the agent runs it: its updater configured from the compiled-in context, not
// registered by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "context/context.h"
#include "core/log.h"
#include "fake_service.h"
#include "lib/setup.h"
#include "lib/update_check.h"
#include "shell/headless/headless.h"
#include "updater/updater.h"
#include "updater/updater_testing.h"

namespace kestrova::lib {
namespace {

using ::testing::ElementsAre;
using Answer = testing::FakeService::Answer;
namespace signing = updater::testing;

TEST(UpdateCheckFromTheContext, AsksTheDevelopmentServiceAndVerifiesWithTheCompiledInKey) {
  testing::FakeService service;
  // As for the demo run and the end-to-end tests: the development service moved to a local port.
  ::setenv("KESTROVA_DEV_SERVICE_URL", service.base_url().c_str(), 1);
  auto ctx = context::build();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  context::SemVer next = ctx->package.version;
  ++next.patch;

  // A package signed with the development key for the offered version, that is no program: the
  // check gets as far as the install, which refuses it before it touches this test's own file.
  signing::ScratchDir dir;
  const std::string package = "not a program";
  service.set_default(
      "/kestrova-downloads/latest.json",
      Answer::reply(200, signing::manifest(
                             next.to_string(), service.base_url() + "/p",
                             signing::sign(dir.path(), package,
                                           {.trusted_comment = updater::trusted_comment(next)}))));
  service.set_default("/p", Answer::reply(200, package));

  log::Capture capture;
  VirtualClock clock;
  Runtime runtime(clock);
  shell::HeadlessApp app(runtime);
  add_self_update_facility();
  runtime.spawn([&app] { update_check_task(app); });
  ASSERT_TRUE(service.wait_for_requests("/kestrova-downloads/latest.json", 1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  runtime.stop();

  EXPECT_EQ(service.requests("/kestrova-downloads/latest.json")[0].method, "GET");
  std::vector<std::string> warnings;
  for (const auto& r : capture.of(kTarget)) {
    if (r.level == log::Level::warn) warnings.push_back(r.message);
  }
  EXPECT_THAT(warnings,
              ElementsAre("Update check failed: Failed to install the update: the package is not "
                          "a program"));
  EXPECT_EQ(app.restarts(), 0);
}

}  // namespace
}  // namespace kestrova::lib
