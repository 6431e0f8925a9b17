#include "os/linux/desktop_session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "os/linux/wlr_desktop.h"
#include "os/test_desktop.h"

namespace kestrova::os {
namespace {

using namespace std::chrono_literals;

TEST(DesktopSessionTest, TheSessionPicksTheBackend) {
  using enum DesktopSession;
  struct Case {
    SessionFacts facts;
    bool offers_toplevels;
    DesktopSession want;
  } cases[] = {
      {{"x11", "", "GNOME"}, true, x11},
      {{"x11", "wayland-0", "sway"}, true, x11},  // a nested compositor's display
      {{"", "", ""}, true, x11},
      {{"tty", "", ""}, true, x11},
      {{"wayland", "wayland-0", "GNOME"}, false, gnome},
      {{"wayland", "wayland-0", "ubuntu:GNOME"}, false, gnome},
      {{"wayland", "", "gnome-classic:gnome"}, false, gnome},
      {{"wayland", "wayland-0", "KDE"}, false, kde},
      {{"wayland", "wayland-0", "sway"}, true, wlroots},
      {{"wayland", "wayland-1", "Hyprland"}, true, wlroots},
      {{"tty", "wayland-1", "sway"}, true, wlroots},  // started by hand from a console
      {{"", "wayland-1", ""}, true, wlroots},
      {{"wayland", "wayland-0", "GNOMEish"}, false, other_wayland},
      {{"wayland", "wayland-0", "weston"}, false, other_wayland},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto got = choose_session(c.facts, [&] {
      ++asked;
      return Result<bool>(c.offers_toplevels);
    });
    SCOPED_TRACE(c.facts.session_type + " / " + c.facts.wayland_display + " / " +
                 c.facts.current_desktop);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
    // Asking the compositor costs a connection: only a Wayland session of no known desktop does.
    EXPECT_EQ(asked, c.want == wlroots || c.want == other_wayland ? 1 : 0);
  }

  // A compositor that did not answer leaves the session unknown, rather than guessed.
  auto unanswered = choose_session({"wayland", "wayland-0", "sway"}, [] {
    return Result<bool>(error("the Wayland compositor did not answer within 5000 ms"));
  });
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error(), "the Wayland compositor did not answer within 5000 ms");
}

// A compositor that takes the connection and never answers: the probe gives up at its deadline.
TEST(DesktopSessionTest, TheProbeGivesUpOnACompositorThatNeverAnswers) {
  testing::StuckCompositor compositor;
  auto offered = WlrDesktop::offered(20ms);
  ASSERT_FALSE(offered.ok());
  EXPECT_EQ(offered.error(), "the Wayland compositor did not answer within 20 ms");
  EXPECT_EQ(compositor.connections(), 1);
}

// Its connection is bounded too: a compositor that answered the probe and then stopped answering
// holds neither the backend's first query nor its end.
TEST(DesktopSessionTest, TheWaylandBackendGivesUpOnACompositorThatStoppedAnswering) {
  testing::StuckCompositor compositor;
  {
    WlrDesktop desktop;
    auto front = desktop.front_window();
    ASSERT_FALSE(front.ok());
    EXPECT_EQ(front.error(), "the Wayland compositor cannot be reached");
    EXPECT_FALSE(desktop.idle_seconds().ok());
  }
  EXPECT_EQ(compositor.connections(), 1);
}

}  // namespace
}  // namespace kestrova::os
