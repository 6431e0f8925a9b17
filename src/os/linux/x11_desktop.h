#pragma once

#include "os/desktop.h"
#include "os/linux/app_catalog.h"

namespace kestrova::os {

// The X11 session named by $DISPLAY, asked through the EWMH properties the window manager keeps
// (_NET_ACTIVE_WINDOW), the client's own properties and the XScreenSaver and X-Resource
// extensions; the window's application is named by `catalog`. Every call opens a connection of
// its own, so calls from any thread are safe and a restarted X server is found again.
class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(AppCatalog& catalog = AppCatalog::session()) : catalog_(catalog) {}

  Result<FrontWindow> front_window() override;
  Result<double> idle_seconds() override;

 private:
  AppCatalog& catalog_;
};

}  // namespace kestrova::os
