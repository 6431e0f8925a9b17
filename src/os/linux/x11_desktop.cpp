#include "os/linux/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <climits>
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

// One query on the kept connection: holds it for this thread and notes the errors of the query.
class Query {
 public:
  Query(std::mutex& mu, Display*& display) : display_(display), lock_(mu) {
    static std::once_flag once;
    std::call_once(once, [] {
      previous_handler = XSetErrorHandler(on_x_error);
      previous_io_handler = XSetIOErrorHandler(on_x_io_error);
    });
    querying = display_;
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
    if (!display_) {
      display_ = XOpenDisplay(nullptr);
      if (display_) XSetIOErrorExitHandler(display_, on_x_io_exit, nullptr);
      querying = display_;
    }
    return display_;
  }
  void close() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
  }

 private:
  Display*& display_;
  std::lock_guard<std::mutex> lock_;
};

// Window titles come from other programs; a longer one is cut here rather than read whole.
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

std::string window_title(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (auto p = read_property(d, w, net_wm_name, utf8); p && p->format == 8) {
    return text::to_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size()));
  }
  XTextProperty prop{};
  if (!XGetWMName(d, w, &prop) || prop.value == nullptr) return "";
  std::string out;
  std::string_view raw(reinterpret_cast<const char*>(prop.value), prop.nitems);
  if (prop.encoding == XA_STRING) {
    out = latin1_or_utf8(raw);
  } else if (prop.encoding == utf8) {
    out = text::to_valid_utf8(raw);
  } else {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && list) {
      for (int i = 0; i < count; ++i) out += list[i];
      XFreeStringList(list);
    }
    out = text::to_valid_utf8(out);
  }
  XFree(prop.value);
  return out;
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

}  // namespace

// The connection kept for the desktop's life, opened at the first query and again after the
// server was lost.
struct X11Desktop::Connection {
  std::mutex mu;
  Display* display = nullptr;
};

X11Desktop::X11Desktop(AppCatalog& catalog)
    : catalog_(catalog), connection_(std::make_unique<Connection>()) {}

X11Desktop::~X11Desktop() { Query(connection_->mu, connection_->display).close(); }

Result<FrontWindow> X11Desktop::front_window() {
  WindowFacts facts;
  {
    Query q(connection_->mu, connection_->display);
    Display* d = q.open();
    if (!d) return error("cannot open the X display");
    Window root = DefaultRootWindow(d);
    auto active = read_property(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
    if (connection_lost) return error("the connection to the X server was lost");
    if (!active || active->format != 32 || active->words.empty() || active->words[0] == None) {
      return error("no window is active");
    }
    Window w = active->words[0];
    facts.app_id = gtk_application_id(d, w);
    facts.title = window_title(d, w);
    std::tie(facts.wm_instance, facts.wm_class) = class_hint(d, w);
    facts.pid = claimed_pid(d, w);
    if (!facts.pid) facts.pid = server_known_pid(d, w);
    XSync(d, False);
    if (connection_lost) return error("the connection to the X server was lost");
    if (query_failed) return error("the active window went away");
  }
  // The entries are read without the connection held: idle time may be asked meanwhile.
  return catalog_.identify(facts);
}

Result<double> X11Desktop::idle_seconds() {
  Query q(connection_->mu, connection_->display);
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
