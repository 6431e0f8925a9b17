#include "os/linux/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/text.h"

namespace kestrova::os {
namespace {

// Xlib reports protocol errors through one process-wide handler whose default ends the process.
// A window can vanish between two requests of a query, so errors on the connection this thread is
// querying are only noted; those on any other connection (the shell's) go where they went before.
// A lost server is an I/O error, whose default handling ends the process too: on the queried
// connection it only marks the connection to be opened again.
thread_local Display* querying = nullptr;
thread_local bool query_failed = false;
thread_local bool connection_lost = false;
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == querying) {
    query_failed = true;
    return 0;
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

int on_x_io_error(Display* display) {
  if (display == querying) {
    connection_lost = true;
    query_failed = true;
    return 0;
  }
  return previous_io_handler ? previous_io_handler(display) : 0;
}

// Returning from here keeps the process; the query closes the broken connection.
void on_x_io_exit(Display*, void*) {}

// The connection kept for the desktop's life, opened at the first query and again after the
// server was lost, and what it learned: the window in front at the last query, watched for
// changes, and the facts it told then. They stay good until an event says that another window
// came to the front or that one of the properties read changed, so a tick on an unchanged front
// window asks the server nothing.
struct Kept {
  std::mutex mu;
  Display* display = nullptr;
  bool known = false;
  Window front = None;
  std::optional<WindowFacts> facts;  // absent while no window is in front
};

// One query on the kept connection: holds it for this thread and notes the errors of the query.
class Query {
 public:
  explicit Query(Kept& kept) : kept_(kept), lock_(kept.mu) {
    static std::once_flag once;
    std::call_once(once, [] {
      previous_handler = XSetErrorHandler(on_x_error);
      previous_io_handler = XSetIOErrorHandler(on_x_io_error);
    });
    querying = kept_.display;
    query_failed = false;
    connection_lost = false;
  }
  ~Query() {
    if (connection_lost) close();
    querying = nullptr;
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // The kept connection, opened first when there is none; null when the server cannot be reached.
  Display* open() {
    if (!kept_.display) {
      kept_.display = XOpenDisplay(nullptr);
      if (!kept_.display) return nullptr;
      XSetIOErrorExitHandler(kept_.display, on_x_io_exit, nullptr);
      querying = kept_.display;
      XSelectInput(kept_.display, DefaultRootWindow(kept_.display), PropertyChangeMask);
    }
    return kept_.display;
  }
  void close() {
    if (kept_.display) XCloseDisplay(kept_.display);
    kept_.display = nullptr;
    kept_.known = false;
    kept_.front = None;
    kept_.facts.reset();
  }

 private:
  Kept& kept_;
  std::lock_guard<std::mutex> lock_;
};

// Properties come from other programs; a longer one is cut here rather than read whole.
constexpr long kMaxPropertyWords = 4096;

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::vector<unsigned char> bytes{};  // format 8 only
  std::vector<unsigned long> words{};  // format 32 only
};

std::optional<Property> read_property(Display* d, Window w, Atom name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(d, w, name, 0, kMaxPropertyWords, False, type, &actual, &format,
                              &items, &after, &data);
  if (rc != Success || actual == None || data == nullptr) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p{.type = actual, .format = format, .items = items};
  if (format == 8) {
    p.bytes.assign(data, data + items);
  } else if (format == 32) {
    // Xlib hands 32-bit items over as longs, whatever the width of long.
    auto* longs = reinterpret_cast<unsigned long*>(data);
    p.words.assign(longs, longs + items);
  }
  XFree(data);
  return p;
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

// Whether the window names itself; what it says is not needed.
bool has_title(Display* d, Window w) {
  for (Atom name : {XInternAtom(d, "_NET_WM_NAME", False), Atom(XA_WM_NAME)}) {
    if (auto p = read_property(d, w, name, AnyPropertyType); p && p->items > 0) return true;
  }
  return false;
}

// WM_CLASS: the instance and the class part.
std::pair<std::string, std::string> class_hint(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return {};
  std::pair<std::string, std::string> out{hint.res_name ? latin1_or_utf8(hint.res_name) : "",
                                          hint.res_class ? latin1_or_utf8(hint.res_class) : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// The application id a GTK application gives its windows (the name of its desktop entry).
std::string gtk_application_id(Display* d, Window w) {
  Atom name = XInternAtom(d, "_GTK_APPLICATION_ID", False);
  auto p = read_property(d, w, name, XInternAtom(d, "UTF8_STRING", False));
  if (!p || p->format != 8) return "";
  return text::to_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size()));
}

bool same_host(std::string a, std::string b) {
  auto first_label = [](const std::string& s) { return s.substr(0, s.find('.')); };
  return a == b || first_label(a) == first_label(b);
}

// A client's own _NET_WM_PID counts only when it runs on this machine: the same number on
// another host names an unrelated local process.
std::optional<pid_t> claimed_pid(Display* d, Window w) {
  Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  auto p = read_property(d, w, net_wm_pid, XA_CARDINAL);
  if (!p || p->format != 32 || p->words.empty() || p->words[0] == 0 || p->words[0] > INT_MAX) {
    return std::nullopt;
  }
  XTextProperty machine{};
  if (XGetWMClientMachine(d, w, &machine) && machine.value) {
    std::string client_host(reinterpret_cast<const char*>(machine.value), machine.nitems);
    XFree(machine.value);
    char here[HOST_NAME_MAX + 1] = {};
    if (gethostname(here, sizeof here - 1) != 0 || !same_host(client_host, here)) {
      return std::nullopt;
    }
  }
  return static_cast<pid_t>(p->words[0]);
}

// The X server knows the process of each local client, also of those that do not say.
std::optional<pid_t> server_known_pid(Display* d, Window w) {
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  XResClientIdSpec client{.client = w, .mask = XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(d, 1, &client, &count, &ids) != Success) return std::nullopt;
  std::optional<pid_t> pid;
  for (long i = 0; i < count && !pid; ++i) {
    if (pid_t p = XResGetClientPid(&ids[i]); p > 0) pid = p;
  }
  XResClientIdsDestroy(count, ids);
  return pid;
}

// Reads the events that arrived since the last query; true when one of them may change what the
// window in front tells.
bool front_may_have_changed(Display* d, const Kept& kept) {
  const Atom watched[] = {XA_WM_CLASS,
                          XA_WM_NAME,
                          XA_WM_CLIENT_MACHINE,
                          XInternAtom(d, "_NET_WM_NAME", False),
                          XInternAtom(d, "_NET_WM_PID", False),
                          XInternAtom(d, "_GTK_APPLICATION_ID", False)};
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  bool changed = false;
  while (XEventsQueued(d, QueuedAfterReading) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == PropertyNotify && e.xproperty.window == DefaultRootWindow(d)) {
      changed |= e.xproperty.atom == active;
    } else if (e.type == PropertyNotify && e.xproperty.window == kept.front) {
      changed |=
          std::find(std::begin(watched), std::end(watched), e.xproperty.atom) != std::end(watched);
    } else if (e.type == DestroyNotify && e.xdestroywindow.window == kept.front) {
      changed = true;
    }
  }
  return changed;
}

// Moves the watch to `w`. The window watched before may be gone: errors about it are waited for
// here and are no error of the query.
void watch(Display* d, Kept& kept, Window w) {
  if (kept.front == w) return;
  if (kept.front != None) {
    XSelectInput(d, kept.front, NoEventMask);
    bool failed_before = query_failed;
    XSync(d, False);
    query_failed = failed_before;
  }
  kept.front = w;
  if (w != None) XSelectInput(d, w, PropertyChangeMask | StructureNotifyMask);
}

}  // namespace

struct X11Desktop::Connection : Kept {};

X11Desktop::X11Desktop(AppCatalog& catalog)
    : catalog_(catalog), connection_(std::make_unique<Connection>()) {}

X11Desktop::~X11Desktop() { Query(*connection_).close(); }

Result<FrontWindow> X11Desktop::front_window() {
  WindowFacts facts;
  {
    Kept& kept = *connection_;
    Query q(kept);
    Display* d = q.open();
    if (!d) return error("cannot open the X display");
    bool changed = front_may_have_changed(d, kept);
    if (connection_lost) return error("the connection to the X server was lost");
    if (changed || !kept.known) {
      kept.known = false;
      auto active = read_property(d, DefaultRootWindow(d),
                                  XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
      if (connection_lost) return error("the connection to the X server was lost");
      Window w = active && active->format == 32 && !active->words.empty() ? active->words[0] : None;
      // Watched before it is read: a change after the reads below is then an event.
      watch(d, kept, w);
      if (w != None) {
        WindowFacts read{.app_id = gtk_application_id(d, w), .has_title = has_title(d, w)};
        std::tie(read.wm_instance, read.wm_class) = class_hint(d, w);
        read.pid = claimed_pid(d, w);
        if (!read.pid) read.pid = server_known_pid(d, w);
        // Every request above has a reply, so its errors have come in by now.
        if (connection_lost) return error("the connection to the X server was lost");
        if (query_failed) return error("the active window went away");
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
  Query q(*connection_);
  Display* d = q.open();
  if (!d) return error("cannot open the X display");
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(d, &event_base, &error_base)) {
    return error(connection_lost ? "the connection to the X server was lost"
                                 : "the X server has no screen saver extension");
  }
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return error("out of memory");
  Status ok = XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
  double idle = info->idle / 1000.0;
  XFree(info);
  if (!ok || query_failed) return error("the X server did not tell the idle time");
  return idle;
}

}  // namespace kestrova::os
