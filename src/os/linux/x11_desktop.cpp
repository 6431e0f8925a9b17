#include "os/linux/x11_desktop.h"

#include <glib.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <climits>
#include <cstdint>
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

bool same_host(std::string_view a, std::string_view b) {
  auto whole = [](std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    return name;
  };
  a = whole(a);
  b = whole(b);
  return !a.empty() && std::ranges::equal(a, b, [](char x, char y) {
    return g_ascii_tolower(x) == g_ascii_tolower(y);
  });
}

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

// A process id as the protocol carries it; none for 0 or a number that no process here can have.
std::optional<pid_t> as_pid(uint32_t n) {
  if (n == 0 || n > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(n);
}

// Whether the window's client runs on this machine by its own word. WM_CLIENT_MACHINE names the
// host it runs on; a client that names none is taken as one of this machine.
bool runs_here(const xcb_get_property_reply_t* machine) {
  if (!machine || machine->type == XCB_NONE) return true;
  std::string_view client_host;
  if (machine->format == 8) {
    client_host = {static_cast<const char*>(xcb_get_property_value(machine)),
                   static_cast<size_t>(xcb_get_property_value_length(machine))};
  }
  char here[HOST_NAME_MAX + 1] = {};
  return gethostname(here, sizeof here - 1) == 0 && same_host(client_host, here);
}

// Whose a window is, as the X-Resource extension tells: the client that made it, named by its
// resource base, and that client's process where the server knows it.
struct Owner {
  std::optional<uint32_t> client;
  std::optional<pid_t> pid;
};

xcb_res_query_client_ids_cookie_t ask_owner(xcb_connection_t* c, xcb_window_t w) {
  const xcb_res_client_id_spec_t wanted{
      .client = w,
      .mask = XCB_RES_CLIENT_ID_MASK_CLIENT_XID | XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  return xcb_res_query_client_ids(c, 1, &wanted);
}

Owner owner_in(const xcb_res_query_client_ids_reply_t* ids) {
  Owner owner;
  if (!ids) return owner;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids); it.rem;
       xcb_res_client_id_value_next(&it)) {
    // What was asked of the server (the window, which ids), and the bytes of the answer's values.
    const auto& [asked, value_bytes] = *it.data;
    if (asked.mask & XCB_RES_CLIENT_ID_MASK_CLIENT_XID) owner.client = asked.client;
    if ((asked.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        value_bytes >= sizeof(std::uint32_t)) {
      owner.pid = as_pid(xcb_res_client_id_value_value(it.data)[0]);
    }
  }
  return owner;
}

// The X server owns the root of each screen and the windows it makes itself (the composite
// overlay). It names itself as the owner of the root, with its own process.
bool of_the_server(const Owner& window, const Owner& root) {
  return (window.client && window.client == root.client) || (window.pid && window.pid == root.pid);
}

// The process on this machine that shows the window, if one is known. A client of another host
// has none here: the process the server knows for it is the local end of its connection (the
// forwarder of `ssh -X`), and its _NET_WM_PID a number of its own host. The server knows the
// process of each client on this machine's local transport, as this machine's processes see it,
// while a client in a pid namespace of its own (every sandboxed application) writes into
// _NET_WM_PID the number it has there. So where the server can tell whose a window is (`owner`),
// its word alone counts: a client it knows no process of came over the network, and its claim
// may name any process here. The claim stands in only on a server without X-Resource.
std::optional<pid_t> local_pid(const xcb_get_property_reply_t* machine,
                               const std::optional<Owner>& owner, std::optional<uint32_t> claimed) {
  if (!runs_here(machine)) return std::nullopt;
  if (owner) return owner->pid;
  return claimed ? as_pid(*claimed) : std::nullopt;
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

// What window `w` tells, asked in one go; absent when it is one of the server's own, an error
// when it went away meanwhile.
Result<std::optional<WindowFacts>> read_facts(Kept& kept, xcb_window_t w) {
  xcb_connection_t* c = kept.c;
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  auto app_id = ask(c, w, kept.gtk_application_id, kept.ewmh.UTF8_STRING);
  // A title of any type counts; none of it is read.
  auto net_name = ask(c, w, kept.ewmh._NET_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0);
  auto name = ask(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0);
  auto klass = ask(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  auto pid = xcb_ewmh_get_wm_pid(&kept.ewmh, w);
  auto machine = ask(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY);
  std::optional<xcb_res_query_client_ids_cookie_t> owner_ids, server_ids;
  if (res && res->present) {
    owner_ids = ask_owner(c, w);
    server_ids = ask_owner(c, kept.root);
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
  std::optional<Owner> owner;
  bool servers = false;
  if (owner_ids) {
    owner = owner_in(replies.take(xcb_res_query_client_ids_reply, *owner_ids).get());
    servers = of_the_server(
        *owner, owner_in(replies.take(xcb_res_query_client_ids_reply, *server_ids).get()));
  }
  facts.pid =
      local_pid(machine_reply.get(), owner, has_pid ? std::optional(claimed) : std::nullopt);
  if (replies.failed()) return error("the active window went away");
  if (servers) return std::nullopt;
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
      // The root is the server's: any program may name it, and window managers name it (or none)
      // while no window has the focus.
      if (w != XCB_NONE && w != kept.root) {
        auto read = read_facts(kept, w);
        if (q.lost()) return error(kLost);
        if (!read.ok()) return std::move(read).take_error();
        kept.facts = std::move(*read);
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
