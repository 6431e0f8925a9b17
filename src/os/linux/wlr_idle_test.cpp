#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "os/linux/desktop_test_support.h"
#include "os/linux/wlr_desktop.h"
#include "support/idle_compositor.h"

namespace kestrova::testing {

const char* name(IdleCompositor::Request request) {
  return request == IdleCompositor::Request::idle_notification ? "get_idle_notification"
                                                               : "get_input_idle_notification";
}
void PrintTo(IdleCompositor::Request request, std::ostream* out) { *out << name(request); }

}  // namespace kestrova::testing

// The choice between the idle notifier's versions, against the tests' own compositor: the
// compositors of the desktop tests offer version 1 only.
namespace kestrova::os {
namespace {

using kestrova::testing::IdleCompositor;
using testing::eventually;
using Request = IdleCompositor::Request;

struct Offer {
  std::uint32_t offered;
  std::uint32_t bound;
  Request request;
};

void PrintTo(const Offer& offer, std::ostream* out) {
  *out << "offered " << offer.offered << ", bound " << offer.bound << ", "
       << kestrova::testing::name(offer.request);
}

class WlrIdleTest : public ::testing::TestWithParam<Offer> {
 protected:
  void SetUp() override {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display) saved_display_ = display;
  }
  void TearDown() override {
    if (saved_display_) {
      setenv("WAYLAND_DISPLAY", saved_display_->c_str(), 1);
    } else {
      unsetenv("WAYLAND_DISPLAY");
    }
  }

 private:
  std::optional<std::string> saved_display_;
};

double idle(Desktop& desktop) {
  auto seconds = desktop.idle_seconds();
  return seconds.ok() ? *seconds : -1;
}

// A video plays: its player holds an idle inhibitor while nobody touches anything. Where the
// notifier offers the notification that heeds input alone, that is the one asked for, and the idle
// time grows regardless; where it does not, the plain notification is kept, whose idle time grows
// only once the inhibitor is let go. Either way the time comes from the notification, and input
// brings it back to 0.
TEST_P(WlrIdleTest, IdleTimeFollowsInputAloneWhereTheNotifierOffersIt) {
  const Offer& offer = GetParam();
  IdleCompositor compositor(offer.offered);
  ASSERT_TRUE(compositor.started().ok()) << compositor.started().error();
  setenv("WAYLAND_DISPLAY", compositor.display_name().c_str(), 1);

  // Only the idle time is followed, as KWin's session has it: this compositor lists no windows.
  WlrDesktop desktop(false);
  auto asked = compositor.asked(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].notifier_version, offer.bound);
  EXPECT_EQ(asked[0].request, offer.request);
  ASSERT_TRUE(eventually([&] { return desktop.idle_seconds().ok(); }))
      << desktop.idle_seconds().error();
  EXPECT_EQ(idle(desktop), 0.0);

  compositor.hold_inhibitor(true);
  compositor.idle_timeout_passes();
  if (offer.request == Request::idle_notification) {
    compositor.hold_inhibitor(false);
    compositor.idle_timeout_passes();
  }
  EXPECT_TRUE(eventually([&] { return idle(desktop) >= 1.0; })) << idle(desktop);

  compositor.input();
  EXPECT_TRUE(eventually([&] { return idle(desktop) == 0.0; })) << idle(desktop);
}

INSTANTIATE_TEST_SUITE_P(NotifierVersions, WlrIdleTest,
                         ::testing::Values(Offer{1, 1, Request::idle_notification},
                                           Offer{2, 2, Request::input_idle_notification},
                                           // A later version is bound at the one the agent knows.
                                           Offer{3, 2, Request::input_idle_notification}),
                         [](const ::testing::TestParamInfo<Offer>& info) {
                           return "Offered" + std::to_string(info.param.offered);
                         });

}  // namespace
}  // namespace kestrova::os
