#pragma once

#include <cstdlib>

namespace kestrova::net::testing {

// Leaves the proxy choice to the desktop: no proxy variable is set, and GIO asks GNOME's proxy
// settings, kept in memory for this process only. GIO picks its resolver once per process, at
// the first lookup, so a test calls this before any.
inline void use_gnome_proxy_settings_in_memory() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(v);
  }
  setenv("GIO_USE_PROXY_RESOLVER", "gnome", 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
}

}  // namespace kestrova::net::testing
