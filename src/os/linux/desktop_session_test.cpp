#include "os/linux/desktop_session.h"

#include <gtest/gtest.h>

namespace kestrova::os {
namespace {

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
      return c.offers_toplevels;
    });
    SCOPED_TRACE(c.facts.session_type + " / " + c.facts.wayland_display + " / " +
                 c.facts.current_desktop);
    EXPECT_EQ(got, c.want);
    // Asking the compositor costs a connection: only a Wayland session of no known desktop does.
    EXPECT_EQ(asked, c.want == wlroots || c.want == other_wayland ? 1 : 0);
  }
}

}  // namespace
}  // namespace kestrova::os
