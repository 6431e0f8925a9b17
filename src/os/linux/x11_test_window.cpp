// Shows one window titled TITLE that has no WM_CLASS and names its process as toolkits do: its own
// process id in _NET_WM_PID, this host in WM_CLIENT_MACHINE. Runs until the X server goes away or
// the program is ended.
//
//   x11-test-window TITLE
//
// Exits with 2 when the X server cannot be reached.
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) return 2;
  xcb_ewmh_connection_t ewmh{};
  if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr)) return 2;

  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, ewmh.screens[screen]->root, 0, 0, 64, 64, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      std::strlen(argv[1]), argv[1]);
  xcb_ewmh_set_wm_pid(&ewmh, w, static_cast<uint32_t>(getpid()));
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                      std::strlen(host), host);
  xcb_map_window(c, w);
  xcb_flush(c);

  while (std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>(xcb_wait_for_event(c),
                                                                    &std::free)) {
  }
  xcb_ewmh_connection_wipe(&ewmh);
  xcb_disconnect(c);
  return 0;
}
