#include "os/linux/x11_desktop.h"

#include <unistd.h>
#include <xcb/res.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.h"

namespace kestrova::os {
namespace {

// xcb hands out replies, events and errors that the caller frees.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

constexpr const char* kLost = "the connection to the X server was lost";

// The connection kept for the desktop's life, opened at the first call and again after the server
// was lost or the desktop rested, and what it learned: the window in front at the last query,
// watched for changes, and the facts it told then. They stay good until an event says that
// another window came to the front or that one of the properties read changed, so a tick on an
// unchanged front window asks the server nothing. xcb gives each request its own error and marks
// a lost server on the connection alone, so nothing here touches state that the shell's own X
// connection (GDK's, through Xlib) shares.
struct Kept {
  std::mutex mu;
  xcb_connection_t* c = nullptr;
  xcb_ewmh_connection_t ewmh{};  // the EWMH atoms and screens, while `c` is open
  int screen = 0;
  xcb_window_t root = XCB_NONE;
  xcb_atom_t gtk_application_id = XCB_NONE;
  bool known = false;
  xcb_window_t front = XCB_NONE;
  std::optional<WindowFacts> facts;  // absent while no window is in front

  void close() {
    if (!c) return;
    xcb_ewmh_connection_wipe(&ewmh);
    xcb_disconnect(c);
    c = nullptr;
    known = false;
    front = XCB_NONE;
    facts.reset();
  }

  // The connection, opened first when there is none; null when the server cannot be reached.
  xcb_connection_t* open() {
    if (c) return c;
    c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      c = nullptr;
      return nullptr;
    }
    constexpr std::string_view kGtkId = "_GTK_APPLICATION_ID";
    xcb_intern_atom_cookie_t* atoms = xcb_ewmh_init_atoms(c, &ewmh);
    auto gtk_id = xcb_intern_atom(c, 0, kGtkId.size(), kGtkId.data());
    // Asked now, answered when first needed.
    xcb_prefetch_extension_data(c, &xcb_res_id);
    xcb_prefetch_extension_data(c, &xcb_screensaver_id);
    bool ewmh_ready = xcb_ewmh_init_atoms_replies(&ewmh, atoms, nullptr);
    Owned<xcb_intern_atom_reply_t> gtk(xcb_intern_atom_reply(c, gtk_id, nullptr));
    if (ewmh_ready && gtk && screen >= 0 && screen < ewmh.nb_screens) {
      gtk_application_id = gtk->atom;
      root = ewmh.screens[screen]->root;
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
      return c;
    }
    // The replies' function wipes the atoms itself when it fails.
    if (ewmh_ready) xcb_ewmh_connection_wipe(&ewmh);
    xcb_disconnect(c);
    c = nullptr;
    return nullptr;
  }
};

// One call on the kept connection: holds it, and lets it go at the end when the server was lost.
class Query {
 public:
  explicit Query(Kept& kept) : kept_(kept), lock_(kept.mu) {}
  ~Query() {
    if (lost()) kept_.close();
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  bool lost() const { return kept_.c && xcb_connection_has_error(kept_.c); }

 private:
  Kept& kept_;
  std::lock_guard<std::mutex> lock_;
};

// The replies of one query. Another program's window can vanish between two of its requests:
// the reply of any request then is an error, and the query has failed.
class Replies {
 public:
  explicit Replies(xcb_connection_t* c) : c_(c) {}

  template <class Reply, class Cookie>
  Owned<Reply> take(Reply* (*reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                    Cookie cookie) {
    xcb_generic_error_t* e = nullptr;
    Owned<Reply> r(reply(c_, cookie, &e));
    note(e);
    return r;
  }
  void note(xcb_generic_error_t* e) {
    failed_ |= e != nullptr;
    std::free(e);
  }
  bool failed() const { return failed_; }

 private:
  xcb_connection_t* c_;
  bool failed_ = false;
};

// Properties come from other programs; a longer one is cut here rather than read whole.
constexpr uint32_t kMaxPropertyWords = 4096;

xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type,
                              uint32_t words = kMaxPropertyWords) {
  return xcb_get_property(c, 0, w, name, type, 0, words);
}

// The bytes of a property of `type` and format 8; empty when it has another or none.
std::string_view text_of(const xcb_get_property_reply_t* p, xcb_atom_t type) {
  if (!p || p->type != type || p->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(p)),
          static_cast<size_t>(xcb_get_property_value_length(p))};
}

// Whether a property asked for with no length holds anything: the server tells how much is left
// to read without handing over any of it.
bool holds_anything(const xcb_get_property_reply_t* p) {
  return p && p->type != XCB_NONE && p->bytes_after > 0;
}

// ICCCM texts of type STRING are Latin-1, but programs often put UTF-8 there: bytes that already
// read as UTF-8 are taken as such.
std::string latin1_or_utf8(std::string_view bytes) {
  if (text::to_valid_utf8(bytes) == bytes) return std::string(bytes);
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// WM_CLASS: the instance and the class part, each ended by a NUL.
std::pair<std::string, std::string> class_hint(std::string_view bytes) {
  auto part = [&bytes] {
    auto end = std::min(bytes.find('\0'), bytes.size());
    std::string_view out = bytes.substr(0, end);
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    return latin1_or_utf8(out);
  };
  auto instance = part();
  return {instance, part()};
}

bool same_host(std::string a, std::string b) {
  auto first_label = [](const std::string& s) { return s.substr(0, s.find('.')); };
  return a == b || first_label(a) == first_label(b);
}

// A client's own _NET_WM_PID stands in where the server cannot tell its process (a client over
// the network, a server without X-Resource). It counts only when the client runs on this
// machine: the same number on another host names an unrelated local process.
std::optional<pid_t> claimed_pid(std::optional<uint32_t> pid,
                                 const xcb_get_property_reply_t* machine) {
  if (!pid || *pid == 0 || *pid > INT_MAX) return std::nullopt;
  if (machine && machine->type != XCB_NONE) {
    std::string_view client_host;
    if (machine->format == 8) {
      client_host = {static_cast<const char*>(xcb_get_property_value(machine)),
                     static_cast<size_t>(xcb_get_property_value_length(machine))};
    }
    char here[HOST_NAME_MAX + 1] = {};
    if (gethostname(here, sizeof here - 1) != 0 || !same_host(std::string(client_host), here)) {
      return std::nullopt;
    }
  }
  return static_cast<pid_t>(*pid);
}

// The X server knows the process of each client on this machine, also of those that do not say,
// and names it as this machine's processes see it: a client in a pid namespace of its own (every
// sandboxed application) writes into _NET_WM_PID the number it has there, which here names
// another process or none. Only the process id was asked for, so each value the answer holds is
// one.
std::optional<pid_t> server_known_pid(const xcb_res_query_client_ids_reply_t* ids) {
  if (!ids) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids); it.rem;
       xcb_res_client_id_value_next(&it)) {
    if (xcb_res_client_id_value_value_length(it.data) >= 1) {
      uint32_t pid = xcb_res_client_id_value_value(it.data)[0];
      if (pid > 0 && pid <= INT_MAX) return static_cast<pid_t>(pid);
    }
  }
  return std::nullopt;
}

// Reads the events that arrived since the last query; true when one of them may change what the
// window in front tells. Errors come here too, of the requests that have no reply: the watch of a
// window that had gone.
bool front_may_have_changed(const Kept& kept) {
  const xcb_atom_t watched[] = {XCB_ATOM_WM_CLASS,          XCB_ATOM_WM_NAME,
                                XCB_ATOM_WM_CLIENT_MACHINE, kept.ewmh._NET_WM_NAME,
                                kept.ewmh._NET_WM_PID,      kept.gtk_application_id};
  bool changed = false;
  while (Owned<xcb_generic_event_t> e{xcb_poll_for_event(kept.c)}) {
    switch (e->response_type & ~0x80) {
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e.get());
        if (p->window == kept.root && p->atom == kept.ewmh._NET_ACTIVE_WINDOW) {
          changed = true;
        } else if (p->window == kept.front) {
          changed |=
              std::find(std::begin(watched), std::end(watched), p->atom) != std::end(watched);
        }
        break;
      }
      case XCB_DESTROY_NOTIFY:
        changed |=
            reinterpret_cast<const xcb_destroy_notify_event_t*>(e.get())->window == kept.front;
        break;
      default:
        break;
    }
  }
  return changed;
}

// Moves the watch to `w`. The window watched before may be gone; the error about it is one of
// the events read above. Any program may name the root as the active window: the root keeps the
// mask open() gave it, as that alone tells when the window in front changes, and its property
// changes reach the watch through that mask.
void watch(Kept& kept, xcb_window_t w) {
  if (kept.front == w) return;
  if (kept.front != XCB_NONE && kept.front != kept.root) {
    const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(kept.c, kept.front, XCB_CW_EVENT_MASK, &none);
  }
  kept.front = w;
  if (w != XCB_NONE && w != kept.root) {
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(kept.c, w, XCB_CW_EVENT_MASK, &mask);
  }
}

// What window `w` tells, asked in one go; absent when it went away meanwhile.
std::optional<WindowFacts> read_facts(Kept& kept, xcb_window_t w) {
  xcb_connection_t* c = kept.c;
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  auto app_id = ask(c, w, kept.gtk_application_id, kept.ewmh.UTF8_STRING);
  // A title of any type counts; none of it is read.
  auto net_name = ask(c, w, kept.ewmh._NET_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0);
  auto name = ask(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0);
  auto klass = ask(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  auto pid = xcb_ewmh_get_wm_pid(&kept.ewmh, w);
  auto machine = ask(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY);
  std::optional<xcb_res_query_client_ids_cookie_t> ids;
  if (res && res->present) {
    const xcb_res_client_id_spec_t wanted{.client = w,
                                          .mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    ids = xcb_res_query_client_ids(c, 1, &wanted);
  }

  Replies replies(c);
  WindowFacts facts;
  auto app_id_reply = replies.take(xcb_get_property_reply, app_id);
  facts.app_id = text::to_valid_utf8(text_of(app_id_reply.get(), kept.ewmh.UTF8_STRING));
  auto net_name_reply = replies.take(xcb_get_property_reply, net_name);
  auto name_reply = replies.take(xcb_get_property_reply, name);
  facts.has_title = holds_anything(net_name_reply.get()) || holds_anything(name_reply.get());
  auto class_reply = replies.take(xcb_get_property_reply, klass);
  std::tie(facts.wm_instance, facts.wm_class) =
      class_hint(text_of(class_reply.get(), XCB_ATOM_STRING));
  uint32_t claimed = 0;
  xcb_generic_error_t* e = nullptr;
  bool has_pid = xcb_ewmh_get_wm_pid_reply(&kept.ewmh, pid, &claimed, &e);
  replies.note(e);
  auto machine_reply = replies.take(xcb_get_property_reply, machine);
  if (ids) facts.pid = server_known_pid(replies.take(xcb_res_query_client_ids_reply, *ids).get());
  if (!facts.pid) {
    facts.pid = claimed_pid(has_pid ? std::optional(claimed) : std::nullopt, machine_reply.get());
  }
  if (replies.failed()) return std::nullopt;
  return facts;
}

}  // namespace

struct X11Desktop::Connection : Kept {};

X11Desktop::X11Desktop(AppCatalog& catalog)
    : catalog_(catalog), connection_(std::make_unique<Connection>()) {}

X11Desktop::~X11Desktop() { connection_->close(); }

Result<FrontWindow> X11Desktop::front_window() {
  WindowFacts facts;
  {
    Kept& kept = *connection_;
    Query q(kept);
    if (!kept.open()) return error("cannot open the X display");
    bool changed = front_may_have_changed(kept);
    if (q.lost()) return error(kLost);
    if (changed || !kept.known) {
      kept.known = false;
      Replies replies(kept.c);
      xcb_window_t w = XCB_NONE;
      xcb_generic_error_t* e = nullptr;
      auto active = xcb_ewmh_get_active_window(&kept.ewmh, kept.screen);
      if (!xcb_ewmh_get_active_window_reply(&kept.ewmh, active, &w, &e)) w = XCB_NONE;
      replies.note(e);
      if (q.lost()) return error(kLost);
      if (replies.failed()) return error("the X server did not tell the active window");
      // Watched before it is read: a change after the reads below is then an event.
      watch(kept, w);
      if (w != XCB_NONE) {
        auto read = read_facts(kept, w);
        if (q.lost()) return error(kLost);
        if (!read) return error("the active window went away");
        kept.facts = std::move(read);
      } else {
        kept.facts.reset();
      }
      kept.known = true;
    }
    if (!kept.facts) return error("no window is active");
    facts = *kept.facts;
  }
  // The entries are read without the connection held: idle time may be asked meanwhile.
  return catalog_.identify(facts);
}

Result<double> X11Desktop::idle_seconds() {
  Kept& kept = *connection_;
  Query q(kept);
  if (!kept.open()) return error("cannot open the X display");
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(kept.c, &xcb_screensaver_id);
  if (q.lost()) return error(kLost);
  if (!ext || !ext->present) return error("the X server has no screen saver extension");
  Replies replies(kept.c);
  auto info =
      replies.take(xcb_screensaver_query_info_reply, xcb_screensaver_query_info(kept.c, kept.root));
  if (q.lost()) return error(kLost);
  if (!info) return error("the X server did not tell the idle time");
  return info->ms_since_user_input / 1000.0;
}

void X11Desktop::rest() {
  std::lock_guard lock(connection_->mu);
  connection_->close();
}

}  // namespace kestrova::os
