#pragma once

#include <memory>
#include <string_view>

#include "os/desktop.h"
#include "os/linux/app_catalog.h"

namespace kestrova::os {

// The X11 session named by $DISPLAY, asked over xcb through the EWMH properties the window manager
// keeps (_NET_ACTIVE_WINDOW), the client's own properties and the MIT-SCREEN-SAVER and X-Resource
// extensions; the window's application is named by `catalog`. One connection serves every call
// (from any thread, one at a time); after the server was lost, or while the desktop rests, the
// next call opens a new one. What the window in front tells is read again only after the server
// reported a change.
class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(AppCatalog& catalog = AppCatalog::session());
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  Result<FrontWindow> front_window() override;
  Result<double> idle_seconds() override;
  void rest() override;

 private:
  struct Connection;
  AppCatalog& catalog_;
  std::unique_ptr<Connection> connection_;
};

// Whether two host names name one host: whole names, in any letter case, with or without the
// final dot of the absolute form. An empty name names none.
bool same_host(std::string_view a, std::string_view b);

}  // namespace kestrova::os
