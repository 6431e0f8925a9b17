// Opens windows one after another, has the window manager make each the active one and destroys
// it as soon as it is: the window in front keeps going away while others ask about it.
//
//   x11-window-churn COUNT
//
// Exits with 0 once COUNT windows were active and destroyed, 1 when the window manager did not
// make one active within 10 seconds, 2 when the X server cannot be reached.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};

using Clock = std::chrono::steady_clock;

// Waits for events until `done` holds for one of them, up to `until`.
template <class Done>
bool wait_for(xcb_connection_t* c, Clock::time_point until, Done done) {
  for (;;) {
    while (std::unique_ptr<xcb_generic_event_t, Free> e{xcb_poll_for_event(c)}) {
      if (done(e.get())) return true;
    }
    if (xcb_connection_has_error(c)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{.fd = xcb_get_file_descriptor(c), .events = POLLIN, .revents = 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) return 2;
  xcb_ewmh_connection_t ewmh{};
  if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr)) return 2;
  xcb_window_t root = ewmh.screens[screen]->root;
  const uint32_t root_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &root_mask);

  int status = 0;
  for (int i = 0; i < count && status == 0; ++i) {
    xcb_window_t w = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 64, 64, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &mask);
    static constexpr char kClass[] = "churn\0Churn";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof kClass, kClass);
    std::string title = "Churn " + std::to_string(i);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        title.size(), title.data());
    xcb_map_window(c, w);
    xcb_flush(c);
    auto until = Clock::now() + std::chrono::seconds(10);
    // Activation is asked once the window manager has shown the window, and done once it names
    // the window active.
    bool shown = wait_for(c, until, [&](xcb_generic_event_t* e) {
      return (e->response_type & ~0x80) == XCB_MAP_NOTIFY &&
             reinterpret_cast<xcb_map_notify_event_t*>(e)->window == w;
    });
    if (shown) {
      xcb_ewmh_request_change_active_window(&ewmh, screen, w, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                            XCB_CURRENT_TIME, XCB_NONE);
      xcb_flush(c);
    }
    auto is_active = [&] {
      xcb_window_t now = XCB_NONE;
      return xcb_ewmh_get_active_window_reply(&ewmh, xcb_ewmh_get_active_window(&ewmh, screen),
                                              &now, nullptr) &&
             now == w;
    };
    bool active = shown && (is_active() || wait_for(c, until, [&](xcb_generic_event_t* e) {
                              return (e->response_type & ~0x80) == XCB_PROPERTY_NOTIFY &&
                                     reinterpret_cast<xcb_property_notify_event_t*>(e)->atom ==
                                         ewmh._NET_ACTIVE_WINDOW &&
                                     is_active();
                            }));
    if (!active) status = 1;
    xcb_destroy_window(c, w);
    xcb_flush(c);
  }
  xcb_ewmh_connection_wipe(&ewmh);
  xcb_disconnect(c);
  return status;
}
