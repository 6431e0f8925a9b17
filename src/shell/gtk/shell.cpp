#include "shell/gtk/shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would shadow kestrova::Status.
#undef Status
#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "shell/gtk/autostart.h"
#include "shell/gtk/reload_limit.h"
#include "shell/gtk/restart.h"
#include "shell/gtk/single_instance.h"

namespace kestrova::shell::gtk {
namespace {

constexpr std::string_view kTarget = "kestrova_shell";
constexpr std::string_view kPageRoot = "kestrova://localhost/";
constexpr const char* kChannel = "kestrova";
// A web process that ends at every start gets its page loaded again this often, not in a loop.
constexpr std::size_t kReloadsPerMinute = 3;

std::thread::id g_main_thread;

// GLib, GTK and WebKit call into this file from C, and the single-instance lock calls from a thread
// of its own: an exception must never unwind through them. Every such callback runs its body
// through here: an exception is logged as the failure of `what`, handed as text to `failed` (which
// must not throw), and the callback returns a zero value.
struct IgnoreFailure {
  void operator()(const std::string&) const {}
};
template <class F, class Failed = IgnoreFailure>
auto guarded(std::string_view what, F&& fn, Failed&& failed = {}) noexcept
    -> std::invoke_result_t<F&> {
  std::string text;
  try {
    return fn();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "an unknown exception";
  }
  log::error(kTarget, "{} failed: {}", what, text);
  failed(text);
  return std::invoke_result_t<F&>();
}

// Runs `fn` on the event loop: at once when called there, else queued to it (also before the loop
// runs, when another thread could otherwise take the loop's context and run `fn` itself).
void post(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_main_thread) return fn();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guarded("A call on the event loop", *static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` on the event loop and waits for its result. The loop never waits for another
// thread, so a caller on a task cannot deadlock with it.
template <class F>
auto on_main(F fn) -> std::invoke_result_t<F> {
  if (std::this_thread::get_id() == g_main_thread) return fn();
  using R = std::invoke_result_t<F>;
  std::promise<R> done;
  auto result = done.get_future();
  post([&] {
    // The caller gets the exception on its own thread; the loop goes on.
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  return result.get();
}

// JSON as a JavaScript expression. JSON text is one already, except that older engines end a line
// at U+2028 and U+2029 inside a string; escaped, they stay plain characters everywhere.
std::string js(const json::Serialized& v) {
  std::string out;
  const std::string& text = v.text();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string valid_utf8(const std::string& s) {
  gchar* fixed = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

GdkPixbuf* pixbuf(const context::Image& img) {
  // The pixels are compiled in and outlive every pixbuf made from them.
  return gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(img.rgba.data()),
                                  GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4,
                                  nullptr, nullptr);
}

// The web engine is tuned here for what this window is: one small page of our own, hidden most of
// the day, that polls the agent every few seconds. The engine reads these switches from the
// environment of the agent and of the processes it starts.
//
// The window never draws with GL: hardware acceleration is off and the page is painted in
// software. Yet GTK probes GLX when it opens the display, and WebKit probes EGL for its DMA-BUF
// renderer and for a render device; each probe loads Mesa's software rasteriser (libLLVM, some
// 20 MB of relocated code, and a pool of rasteriser threads) and holds up the start. The first
// three switches keep the probes off; the render device is one that cannot exist, so that no
// device is looked for.
//
// Idle, most of what the agent and its web process cost was the engine's housekeeping: its own
// allocator returns freed pages to the system from a thread that wakes many times a second while
// anything is freed, and each return interrupts every core; its garbage collector starts a
// marking thread per core for a heap of a few hundred kilobytes; and its memory-pressure monitor
// wakes a thread in the agent every few seconds to read the system's memory figures, so that the
// web process may drop caches this page hardly has. The system allocator and a single marker do
// the same work without that, and the web process still watches its own size. The allocator is
// chosen as the engine's library loads, before this runs, so only the processes the engine starts
// change allocator, not the agent. The switch also drops the engine's caging of script-reachable
// memory, a defence against hostile scripts: this page runs no script but its own (the security
// policy and the navigation check see to that).
//
// Only switches the environment has no value for are set, and they are taken out again once the
// engine has read them (the page has started loading), so that what the agent starts later, such
// as the browser of a link, sees the environment the agent was given. The web process started for
// the page's reload after a crash goes without them, as other threads run by then: it costs more,
// and does the same.
constexpr std::pair<const char*, const char*> kEngineSwitches[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null/no-render-device"},
    {"Malloc", "1"},
    {"JSC_numberOfGCMarkers", "1"},
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
};
// Main thread only. They are set before any other thread exists: setting may move the
// environment's storage under a reader. Taking them out only moves the entries after them.
std::vector<const char*> g_switched;

void set_engine_switches() {
  for (const auto& [name, value] : kEngineSwitches) {
    if (g_getenv(name)) continue;
    g_setenv(name, value, TRUE);
    g_switched.push_back(name);
  }
}

void restore_environment() {
  for (const char* name : g_switched) g_unsetenv(name);
  g_switched.clear();
}

// The desktop's notification server: every call to it, and the wait for the session bus, takes at
// most this long, so a server that takes calls and never answers fails the notification instead of
// holding its caller for D-Bus's default of 25 s.
constexpr int kNotificationCallMs = 5000;
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// The session bus, reached on a thread aside: a bus that does not answer its caller's first
// messages holds only that thread. Callers meanwhile wait for the same attempt, each within its
// own bound; once reached, the (process-wide) connection is kept.
struct SessionBusReach {
  std::mutex mu;
  std::condition_variable cv;
  bool reaching = false;
  GDBusConnection* bus = nullptr;
  std::string failure;
};

Result<GDBusConnection*> notification_bus() {
  // Never freed: a thread still reaching the bus may outlive every caller.
  static auto* reach = new SessionBusReach;
  std::unique_lock lock(reach->mu);
  if (!reach->bus && !reach->reaching) {
    try {
      std::thread([] {
        GError* e = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        std::lock_guard lock(reach->mu);
        reach->bus = bus;
        if (e) {
          reach->failure = e->message;
          g_error_free(e);
        }
        reach->reaching = false;
        reach->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return error(std::string("cannot reach the session bus: ") + e.what());
    }
    reach->reaching = true;
  }
  if (!reach->cv.wait_for(lock, std::chrono::milliseconds(kNotificationCallMs),
                          [] { return !reach->reaching; }))
    return error("Timeout was reached: the session bus gave no answer");
  if (!reach->bus) return error(reach->failure);
  return static_cast<GDBusConnection*>(g_object_ref(reach->bus));
}

// A call to the notification server; null with `e` set when it failed or gave no answer in time.
// The server may be started by the bus at the first call, as desktops install it.
GVariant* call_notifications(GDBusConnection* bus, const char* method, GVariant* args,
                             const char* reply_type, GError** e) {
  return g_dbus_connection_call_sync(bus, kNotifications, kNotificationsPath, kNotifications,
                                     method, args, G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NONE, kNotificationCallMs, nullptr, e);
}

// Asked for every notification: the server may have been replaced since the last one. Only a
// server that named its capabilities without "body-markup" is known to read none. A failed query
// gives no list, as would a server that names nothing: either may read markup.
bool server_may_read_markup(GDBusConnection* bus) {
  GVariant* reply = call_notifications(bus, "GetCapabilities", nullptr, "(as)", nullptr);
  if (!reply) return true;
  const gchar** caps = nullptr;
  g_variant_get(reply, "(^a&s)", &caps);
  bool markup = !caps[0] || g_strv_contains(caps, "body-markup");
  g_free(caps);
  g_variant_unref(reply);
  return markup;
}

const char* mime_type(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js")) return "text/javascript";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

class UnavailableAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() override { return error("launch at login is not set up"); }
  Status enable() override { return error("launch at login is not set up"); }
  Status disable() override { return error("launch at login is not set up"); }
};

// The answer to one page message. WebKit's reply, and the script context its value is made in,
// belong to the event loop: the answer is given there and both are released there, wherever the
// last holder lets go. The page reads the JSON text [ok, value].
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply() {
    post([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // Main thread only.
  void send(bool ok, const json::Serialized& value) {
    std::string text = fmt::format("[{},{}]", ok ? "true" : "false", value.text());
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* answer = jsc_value_new_string_from_bytes(context_, bytes);
    webkit_script_message_reply_return_value(reply_, answer);
    g_object_unref(answer);
    g_bytes_unref(bytes);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class ShellApp;

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  ShellWindow(ShellApp& app, const context::WindowSettings& settings);
  // Main thread: builds the widgets and starts loading the page.
  void create(bool accessory);

  std::string label() const override { return settings_.label; }
  Status show() override {
    return act([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Status hide() override {
    return act([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  Status unminimize() override { return act(gtk_window_deiconify); }
  Status set_focus() override {
    return act([](GtkWindow* w) {
      // The server time stamp lets the window manager grant focus to a request that no user
      // input of ours carries, as when a second launch brings the window forward.
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
      guint32 t = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(w, t);
    });
  }
  void on_event(std::function<void(WindowEvent&)> handler) override {
    std::lock_guard lock(mu_);
    handlers_.push_back(std::move(handler));
  }

  // Main thread only below.
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk() const { return window_; }
  void evaluate(const std::string& script) {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void apply_accessory() {
    if (!window_) return;
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_skip_pager_hint(window_, TRUE);
  }
  GdkWindowState state() const { return state_; }
  Status start_dragging();
  void toggle_maximize() {
    if (!window_ || !gtk_window_get_resizable(window_)) return;
    if (state_ & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  }

 private:
  template <class F>
  Status act(F f) {
    return on_main([&]() -> Status {
      if (!window_) return error(fmt::format("window \"{}\" no longer exists", settings_.label));
      f(window_);
      return ok();
    });
  }
  void deliver(WindowEvent& event) {
    std::vector<std::function<void(WindowEvent&)>> handlers;
    {
      std::lock_guard lock(mu_);
      handlers = handlers_;
    }
    for (auto& h : handlers) h(event);
  }
  // Main thread only.
  void load_page();
  void reload_after(WebKitWebProcessTerminationReason reason);
  void on_message(const std::string& text, const std::shared_ptr<PageReply>& reply);
  void dispatch(const std::string& command, const json::Value& args, const Responder& respond);
  static Responder responder(std::shared_ptr<PageReply> reply);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEvent* e, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load(WebKitWebView*, WebKitLoadEvent e, gpointer self);
  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                            gpointer);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

  ShellApp& app_;
  const context::WindowSettings settings_;
  std::mutex mu_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkWindowState state_ = GdkWindowState(0);
  guint32 last_press_time_ = GDK_CURRENT_TIME;
  ReloadLimit reloads_{kReloadsPerMinute, std::chrono::minutes(1)};
  // The source of a load that waits for its turn, or 0.
  guint waiting_load_ = 0;
};

// The indicator falls back to GTK's status icon while no indicator host is on the bus (at login
// before the panel, or with no panel). That icon lives only in an X11 tray: elsewhere it has none,
// and every icon set on it trips GTK's checks. This kind of indicator has no fallback.
struct IndicatorWithoutFallback {
  AppIndicator parent;
};
struct IndicatorWithoutFallbackClass {
  AppIndicatorClass parent;
};
G_DEFINE_TYPE(IndicatorWithoutFallback, indicator_without_fallback, APP_INDICATOR_TYPE)
void indicator_without_fallback_class_init(IndicatorWithoutFallbackClass* c) {
  c->parent.fallback = nullptr;
}
void indicator_without_fallback_init(IndicatorWithoutFallback*) {}

class ShellTray final : public Tray {
 public:
  ShellTray(std::string id, AppIndicator* indicator) : id_(std::move(id)), indicator_(indicator) {}
  std::string id() const override { return id_; }
  Status set_menu(std::vector<MenuItem> items) override;
  void on_menu_event(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mu_);
    menu_handlers_.push_back(std::move(handler));
  }
  // The indicator protocol opens the menu on a click and reports no clicks of its own.
  void on_icon_event(std::function<void(const TrayIconEvent&)> handler) override {
    std::lock_guard lock(mu_);
    icon_handlers_.push_back(std::move(handler));
  }

 private:
  void chosen(const std::string& item_id) {
    std::vector<std::function<void(const std::string&)>> handlers;
    {
      std::lock_guard lock(mu_);
      handlers = menu_handlers_;
    }
    for (auto& h : handlers) h(item_id);
  }

  const std::string id_;
  AppIndicator* const indicator_;
  std::mutex mu_;
  std::vector<std::function<void(const std::string&)>> menu_handlers_;
  std::vector<std::function<void(const TrayIconEvent&)>> icon_handlers_;
};

std::string program_path(const std::vector<std::string>& args) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, n) : args.at(0);
}

class ShellApp final : public App {
 public:
  ShellApp(context::AppContext ctx, std::vector<std::string> args)
      : ctx_(std::move(ctx)),
        args_(std::move(args)),
        program_(program_path(args_)),
        index_policy_(context::with_script_hash(ctx_.config.security.content_security_policy,
                                                ctx_.assets.script_sha256())),
        runtime_(clock_),
        autostart_(std::make_unique<UnavailableAutostart>()) {}

  void emit(std::string_view event, const json::Serialized& payload) override {
    emit_to(std::nullopt, event, payload);
  }
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(mu_);
    for (auto& w : windows_) {
      if (w->label() == label) return w;
    }
    return nullptr;
  }
  std::shared_ptr<Tray> tray(std::string_view id) override {
    std::lock_guard lock(mu_);
    if (tray_ && tray_->id() == id) return tray_;
    return nullptr;
  }
  Status notify(const std::string& title, const std::optional<std::string>& body) override;
  Autostart& autostart() override { return *autostart_; }
  StateRegistry& state() override { return state_; }
  Runtime& runtime() override { return runtime_; }
  void set_accessory_policy() override {
    on_main([this] {
      accessory_ = true;
      for (auto& w : all_windows()) w->apply_accessory();
    });
  }
  void exit(int code) override { exit_process(code); }
  Status restart() override;

  // Start-up, main thread.
  void enable_notifications() { notifications_ = true; }
  void enable_autostart(std::vector<std::string> launch_args);
  Status create_tray();
  void create_windows();
  void set_command_handler(CommandHandler h) { commands_ = std::move(h); }

  const context::AppContext& context() const { return ctx_; }
  const std::string& index_policy() const { return index_policy_; }
  const CommandHandler& commands() const { return commands_; }
  std::vector<std::shared_ptr<ShellWindow>> all_windows() {
    std::lock_guard lock(mu_);
    return windows_;
  }
  void emit_to(std::optional<std::string> label, std::string_view event,
               const json::Serialized& payload) {
    std::string script = fmt::format("window.__KESTROVA__ && window.__KESTROVA__._emit({}, {})",
                                     js(json::Value(std::string(event))), js(payload));
    post([this, label = std::move(label), script = std::move(script)] {
      for (auto& w : all_windows()) {
        if (!label || w->label() == *label) w->evaluate(script);
      }
    });
  }
  // A built-in command that the access list allowed; runs on the main thread.
  void builtin(ShellWindow& caller, const std::string& command, const json::Value& args,
               Responder respond);

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  // Finishes the request last: nothing after that can throw.
  void serve_file(WebKitURISchemeRequest* request);

  const context::AppContext ctx_;
  const std::vector<std::string> args_;
  // The program's file as it was at start: once an update has been renamed over it,
  // /proc/self/exe names the replaced (deleted) file, while this path holds the new program.
  const std::string program_;
  const std::string index_policy_;
  RealClock clock_;
  Runtime runtime_;
  StateRegistry state_;
  std::unique_ptr<Autostart> autostart_;
  CommandHandler commands_;
  bool notifications_ = false;
  bool accessory_ = false;
  std::mutex mu_;
  std::vector<std::shared_ptr<ShellWindow>> windows_;
  std::shared_ptr<ShellTray> tray_;
  std::uint64_t next_listener_ = 1;
};

// ---- window

ShellWindow::ShellWindow(ShellApp& app, const context::WindowSettings& settings)
    : app_(app), settings_(settings) {}

void ShellWindow::create(bool accessory) {
  const auto& ctx = app_.context();
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, settings_.title.c_str());
  gtk_window_set_decorated(window_, settings_.decorations);
  gtk_window_set_resizable(window_, settings_.resizable);
  gtk_window_set_default_size(window_, settings_.width, settings_.height);
  if (settings_.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = pixbuf(ctx.window_icon);
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);
  if (accessory) apply_accessory();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (ctx.config.global_script_interface) {
    for (std::size_t i = 0; i < ctx.global_scripts.size(); ++i) {
      std::string source(ctx.global_scripts[i]);
      // The shell's own script is a function of the window's label.
      if (i == 0) source = fmt::format("({})({});", source, js(json::Value(settings_.label)));
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
  }
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                       "settings", web_settings, "web-context",
                                       webkit_web_context_get_default(), nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);
  gtk_widget_set_size_request(GTK_WIDGET(view_), settings_.width, settings_.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // "event" comes before the view's own press handler, which ends the emission.
  g_signal_connect(view_, "event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
  // No reload, back or inspector entries: the page is the whole application.
  auto refuse_menu = +[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) -> gboolean { return TRUE; };
  g_signal_connect(view_, "context-menu", G_CALLBACK(refuse_menu), nullptr);
  gtk_widget_realize(GTK_WIDGET(window_));
  load_page();
}

// The page's own start: the same document as at launch, whatever the page had moved to.
void ShellWindow::load_page() {
  if (view_) webkit_web_view_load_uri(view_, (std::string(kPageRoot) + settings_.page).c_str());
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  WindowEvent event{WindowEvent::Kind::close_requested};
  // A window whose close request was not handled to the end stays: it cannot be made again.
  guarded(
      "A close request", [&] { static_cast<ShellWindow*>(self)->deliver(event); },
      [&](const std::string&) { event.prevent_close = true; });
  return event.prevent_close;
}

gboolean ShellWindow::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  static_cast<ShellWindow*>(self)->state_ = e->new_window_state;
  return FALSE;
}

gboolean ShellWindow::on_focus(GtkWidget*, GdkEventFocus* e, gpointer self) {
  WindowEvent event{e->in ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused};
  guarded("A focus change", [&] { static_cast<ShellWindow*>(self)->deliver(event); });
  return FALSE;
}

gboolean ShellWindow::on_press(GtkWidget*, GdkEvent* e, gpointer self) {
  if (e->type == GDK_BUTTON_PRESS)
    static_cast<ShellWindow*>(self)->last_press_time_ = e->button.time;
  return FALSE;
}

void ShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
}

void ShellWindow::on_load(WebKitWebView* view, WebKitLoadEvent e, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  // The web engine's processes run by now and have read their switches.
  if (e == WEBKIT_LOAD_COMMITTED) restore_environment();
  if (e == WEBKIT_LOAD_FINISHED) {
    guarded("A page load", [&] {
      const char* uri = webkit_web_view_get_uri(view);
      log::info(kTarget, "Window {} loaded {}", w->settings_.label, uri ? uri : "");
    });
  }
}

// The view stays blank until it loads a page again, which starts a new web process.
void ShellWindow::on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer self) {
  guarded("A web process's end", [&] { static_cast<ShellWindow*>(self)->reload_after(reason); });
}

void ShellWindow::reload_after(WebKitWebProcessTerminationReason reason) {
  // The load that waits for its turn starts the next web process.
  if (waiting_load_) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "it exceeded its memory limit"
                        : "it was ended on request";
  Clock& clock = app_.runtime().clock();
  Clock::Steady now = clock.steady_now();
  Clock::Steady at = reloads_.schedule(now);
  if (at == now) {
    log::warn(kTarget, "Window {} lost its web process ({}); loading the page again",
              settings_.label, why);
    return load_page();
  }
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - now);
  log::warn(kTarget,
            "Window {} lost its web process ({}) more than {} times within a minute; loading the "
            "page again in {} s",
            settings_.label, why, kReloadsPerMinute,
            std::chrono::ceil<std::chrono::seconds>(wait).count());
  waiting_load_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
      [](gpointer self) -> gboolean {
        auto* w = static_cast<ShellWindow*>(self);
        w->waiting_load_ = 0;
        guarded("A page load", [w] { w->load_page(); });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// The view shows the embedded page and nothing else: no other address, no new windows.
gboolean ShellWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                gpointer) {
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && std::string_view(uri).starts_with(kPageRoot)) {
      webkit_policy_decision_use(d);
    } else {
      guarded("A navigation refusal",
              [&] { log::warn(kTarget, "Refused to navigate to {}", uri ? uri : ""); });
      webkit_policy_decision_ignore(d);
    }
    return TRUE;
  }
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}

gboolean ShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self) {
  guarded("A page message", [&] {
    auto answer = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
      answer->send(false, json::Serialized(json::Value("a page message must be JSON text")));
      return;
    }
    gchar* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    static_cast<ShellWindow*>(self)->on_message(message, answer);
  });
  return TRUE;
}

Responder ShellWindow::responder(std::shared_ptr<PageReply> reply) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [reply = std::move(reply), answered](CommandResult r) {
    if (answered->exchange(true)) return;
    auto value = r.ok() ? r.value() : json::Serialized(json::Value(r.error()));
    post([reply, ok = r.ok(), value = std::move(value)] { reply->send(ok, value); });
  };
}

void ShellWindow::on_message(const std::string& text, const std::shared_ptr<PageReply>& reply) {
  Responder respond = responder(reply);
  auto msg = json::parse(text);
  if (!msg) {
    respond(error(fmt::format("a command message must be JSON: {}", msg.error())));
    return;
  }
  if (!msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
    respond(error("a command message needs a command name"));
    return;
  }
  std::string command = (*msg)["cmd"].get<std::string>();
  json::Value args = msg->value("args", json::Value::object());
  if (!args.is_object()) {
    respond(error(fmt::format("arguments of {} must be an object", command)));
    return;
  }
  // A command whose handling throws is answered with the error, and the agent goes on.
  guarded(
      "Command " + command, [&] { dispatch(command, args, respond); },
      [&](const std::string& text) {
        respond(error(fmt::format("{} failed: {}", command, text)));
      });
}

void ShellWindow::dispatch(const std::string& command, const json::Value& args,
                           const Responder& respond) {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  bool local = uri && std::string_view(uri).starts_with(kPageRoot);
  if (command.starts_with("plugin:")) {
    auto allowed = app_.context().access.check(command, settings_.label, local);
    if (!allowed) {
      respond(std::move(allowed).take_error());
      return;
    }
    app_.builtin(*this, command, args, respond);
  } else if (!local) {
    respond(error(fmt::format("{} not allowed from remote content", command)));
  } else if (!app_.commands()) {
    respond(error(fmt::format("command {} not found", command)));
  } else {
    app_.commands()(app_, command, args, respond);
  }
}

Status ShellWindow::start_dragging() {
  if (!window_) return error("window no longer exists");
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  GdkModifierType mask{};
  if (!gw || !pointer) return ok();
  gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
  // The press may already be over by the time the page's message arrives.
  if (!(mask & GDK_BUTTON1_MASK)) return ok();
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, last_press_time_);
  log::debug(kTarget, "Window {} moves with the pointer", settings_.label);
  return ok();
}

// ---- tray

Status ShellTray::set_menu(std::vector<MenuItem> items) {
  return on_main([&]() -> Status {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : items) {
      GtkWidget* w = gtk_menu_item_new_with_label(valid_utf8(item.text).c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      using Choice = std::pair<ShellTray*, std::string>;
      auto activate = +[](GtkMenuItem*, gpointer data) {
        auto* choice = static_cast<Choice*>(data);
        guarded("A tray menu choice", [&] { choice->first->chosen(choice->second); });
      };
      g_signal_connect_data(
          w, "activate", G_CALLBACK(activate), new Choice(this, item.id),
          [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    g_object_unref(menu);
    return ok();
  });
}

// ---- application

Status ShellApp::notify(const std::string& title, const std::optional<std::string>& body) {
  if (!notifications_) return error("notifications are not set up");
  auto bus = notification_bus();
  if (!bus) return std::move(bus).take_error();
  // The body is plain text: a server that may read markup in it gets it escaped, so that it shows
  // as written. The title is plain text to every server.
  gchar* shown_body = nullptr;
  if (body) {
    std::string plain = valid_utf8(*body);
    shown_body = server_may_read_markup(*bus) ? g_markup_escape_text(plain.c_str(), -1)
                                              : g_strdup(plain.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(getpid()));
  // No notification replaced, no icon, no actions, and the server's own display time.
  GVariant* args = g_variant_new("(susss@asa{sv}i)", ctx_.package.name.c_str(), 0u, "",
                                 valid_utf8(title).c_str(), shown_body ? shown_body : "",
                                 g_variant_new_strv(nullptr, 0), &hints, -1);
  g_free(shown_body);
  GError* err = nullptr;
  GVariant* id = call_notifications(*bus, "Notify", args, "(u)", &err);
  g_object_unref(*bus);
  if (id) {
    g_variant_unref(id);
    return ok();
  }
  std::string text = err->message;
  g_error_free(err);
  return error(text);
}

Status ShellApp::restart() { return exec_program(program_, args_); }

void ShellApp::enable_autostart(std::vector<std::string> launch_args) {
  autostart_ = std::make_unique<XdgAutostart>(ctx_.package.name, program_, std::move(launch_args));
}

Status ShellApp::create_tray() {
  const auto& settings = ctx_.config.tray_icon;
  // The indicator protocol takes an icon file, not pixels: the compiled-in image is written to
  // the user's private runtime directory.
  std::string dir = std::string(g_get_user_runtime_dir()) + "/" + ctx_.config.identifier;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return error(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
  std::string icon = dir + "/tray-" + settings.id + ".png";
  GdkPixbuf* image = pixbuf(ctx_.tray_image);
  GError* err = nullptr;
  bool saved = gdk_pixbuf_save(image, icon.c_str(), "png", &err, nullptr);
  g_object_unref(image);
  if (!saved) {
    std::string text = fmt::format("cannot write the tray icon {}: {}", icon, err->message);
    g_error_free(err);
    return error(text);
  }
  GType kind = GDK_IS_X11_DISPLAY(gdk_display_get_default())
                   ? APP_INDICATOR_TYPE
                   : indicator_without_fallback_get_type();
  auto* indicator = APP_INDICATOR(
      g_object_new(kind, "id", (ctx_.config.identifier + "." + settings.id).c_str(), "category",
                   "ApplicationStatus", "icon-name", icon.c_str(), nullptr));
  app_indicator_set_title(indicator, settings.tooltip.c_str());
  if (settings.title) app_indicator_set_label(indicator, settings.title->c_str(), nullptr);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  auto tray = std::make_shared<ShellTray>(settings.id, indicator);
  // The indicator is only announced once it has a menu.
  auto empty = tray->set_menu({});
  if (!empty) return empty;
  std::lock_guard lock(mu_);
  tray_ = std::move(tray);
  return ok();
}

void ShellApp::create_windows() {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web, "kestrova", serve, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), "kestrova");
  for (const auto& settings : ctx_.config.windows) {
    auto w = std::make_shared<ShellWindow>(*this, settings);
    w->create(accessory_);
    std::lock_guard lock(mu_);
    windows_.push_back(std::move(w));
  }
}

void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* e = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

void ShellApp::serve(WebKitURISchemeRequest* request, gpointer self) {
  guarded(
      "A page request", [&] { static_cast<ShellApp*>(self)->serve_file(request); },
      [&](const std::string& text) { fail_request(request, G_IO_ERROR_FAILED, text); });
}

void ShellApp::serve_file(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto stream = uri.starts_with(kPageRoot) ? ctx_.assets.find(path) : std::nullopt;
  if (!stream) return fail_request(request, G_IO_ERROR_NOT_FOUND, "not found: " + uri);
  auto bytes = context::decompress(*stream);
  if (!bytes) return fail_request(request, G_IO_ERROR_INVALID_DATA, path + ": " + bytes.error());

  GBytes* data = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* input = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(input, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, mime_type(path));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime_type(path));
  if (path == "/index.html")
    soup_message_headers_append(headers, "Content-Security-Policy", index_policy_.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(input);
  g_bytes_unref(data);
}

void ShellApp::builtin(ShellWindow& caller, const std::string& command, const json::Value& args,
                       Responder respond) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto missing = [&](const char* key) {
    respond(error(fmt::format("invalid args for command {}: missing text `{}`", command, key)));
  };
  std::string_view group = std::string_view(command).substr(7);
  std::string_view name = group.substr(group.find('|') + 1);
  group = group.substr(0, group.find('|'));

  if (group == "event") {
    if (name == "listen") {
      if (!text_arg("event")) return missing("event");
      return respond(json::Value(next_listener_++));
    }
    if (name == "unlisten") return respond(json::Value());
    if (name == "emit" || name == "emit_to") {
      auto event = text_arg("event");
      if (!event) return missing("event");
      std::optional<std::string> target;
      if (name == "emit_to") {
        // The window's label, given as such or as the "label" of an object.
        auto t = args.find("target");
        const json::Value* label = t == args.end() ? nullptr : &*t;
        if (label && label->is_object()) {
          auto inner = label->find("label");
          label = inner == label->end() ? nullptr : &*inner;
        }
        if (!label || !label->is_string()) return missing("target");
        target = label->get<std::string>();
      }
      emit_to(target, *event, args.value("payload", json::Value()));
      return respond(json::Value());
    }
  } else if (group == "app") {
    if (name == "version") return respond(json::Value(ctx_.package.version.to_string()));
    if (name == "name") return respond(json::Value(ctx_.package.name));
    if (name == "identifier") return respond(json::Value(ctx_.config.identifier));
    if (name == "supports_multiple_windows") return respond(json::Value(true));
  } else if (group == "window") {
    std::shared_ptr<ShellWindow> target = caller.shared_from_this();
    if (auto label = text_arg("label")) {
      target = nullptr;
      for (auto& w : all_windows()) {
        if (w->label() == *label && w->alive()) target = w;
      }
      if (!target) return respond(error(fmt::format("window \"{}\" not found", *label)));
    }
    GtkWindow* w = target->gtk();
    if (!w) return respond(error("window no longer exists"));
    auto done = [&](Status s) {
      respond(s.ok() ? CommandResult(json::Value()) : CommandResult(error(s.error())));
    };
    auto flag = [&](bool b) { respond(json::Value(b)); };
    GdkWindowState st = target->state();
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    if (name == "minimize") {
      gtk_window_iconify(w);
      return done(ok());
    }
    if (name == "close") {
      // A close request like the window manager's: the window's handlers may veto it.
      gtk_window_close(w);
      return done(ok());
    }
    if (name == "internal_toggle_maximize") {
      target->toggle_maximize();
      return done(ok());
    }
    if (name == "hide") return done(target->hide());
    if (name == "show") return done(target->show());
    if (name == "set_focus") return done(target->set_focus());
    if (name == "start_dragging") return done(target->start_dragging());
    if (name == "title") {
      const char* title = gtk_window_get_title(w);
      return respond(json::Value(title ? title : ""));
    }
    if (name == "is_visible") return flag(gtk_widget_get_visible(GTK_WIDGET(w)));
    if (name == "is_minimized") return flag(st & GDK_WINDOW_STATE_ICONIFIED);
    if (name == "is_maximized") return flag(st & GDK_WINDOW_STATE_MAXIMIZED);
    if (name == "is_fullscreen") return flag(st & GDK_WINDOW_STATE_FULLSCREEN);
    if (name == "is_always_on_top") return flag(st & GDK_WINDOW_STATE_ABOVE);
    if (name == "is_focused") return flag(gtk_window_is_active(w));
    if (name == "is_decorated") return flag(gtk_window_get_decorated(w));
    if (name == "is_resizable" || name == "is_maximizable")
      return flag(gtk_window_get_resizable(w));
    if (name == "is_minimizable") return flag(true);
    if (name == "is_closable") return flag(gtk_window_get_deletable(w));
    if (name == "is_enabled") return flag(gtk_widget_is_sensitive(GTK_WIDGET(w)));
    if (name == "scale_factor") return respond(json::Value(scale));
    if (name == "inner_size" || name == "outer_size") {
      gint width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      return respond(json::Value{{"width", width * scale}, {"height", height * scale}});
    }
    if (name == "inner_position" || name == "outer_position") {
      gint x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      return respond(json::Value{{"x", x * scale}, {"y", y * scale}});
    }
    if (name == "get_all_windows") {
      json::Value labels = json::Value::array();
      for (auto& win : all_windows()) labels.push_back(win->label());
      return respond(labels);
    }
  } else if (group == "autostart") {
    // File and bus work stays off the event loop.
    std::string op(name);
    return runtime_.post([this, op, respond] {
      if (op == "is_enabled") {
        auto r = autostart_->is_enabled();
        return respond(r.ok() ? CommandResult(json::Value(*r)) : CommandResult(error(r.error())));
      }
      auto s = op == "enable" ? autostart_->enable() : autostart_->disable();
      respond(s.ok() ? CommandResult(json::Value()) : CommandResult(error(s.error())));
    });
  } else if (group == "notification") {
    if (name == "is_permission_granted") return respond(json::Value(notifications_));
    if (name == "request_permission" || name == "permission_state")
      return respond(json::Value(notifications_ ? "granted" : "denied"));
    if (name == "notify" || name == "show") {
      json::Value options = args.value("options", args);
      auto title = options.find("title");
      if (!options.is_object() || title == options.end() || !title->is_string())
        return missing("title");
      std::optional<std::string> body;
      if (auto b = options.find("body"); b != options.end() && b->is_string())
        body = b->get<std::string>();
      return runtime_.post([this, t = title->get<std::string>(), body, respond] {
        auto s = notify(t, body);
        respond(s.ok() ? CommandResult(json::Value()) : CommandResult(error(s.error())));
      });
    }
  }
  respond(error(fmt::format("{} not available", command)));
}

}  // namespace

Builder& Builder::single_instance(SecondInstanceHandler on_second_instance,
                                  std::filesystem::path data_dir) {
  facilities_.push_back(Facility::single_instance);
  on_second_instance_ = std::move(on_second_instance);
  data_dir_ = std::move(data_dir);
  return *this;
}

Builder& Builder::notifications() {
  facilities_.push_back(Facility::notifications);
  return *this;
}

Builder& Builder::autostart(std::vector<std::string> launch_args) {
  facilities_.push_back(Facility::autostart);
  autostart_args_ = std::move(launch_args);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::commands(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}

Error Builder::run(context::AppContext context, int argc, char** argv) {
  g_main_thread = std::this_thread::get_id();
  set_engine_switches();
  std::vector<std::string> args(argv, argv + argc);
  // Lives as long as the process: tasks and callbacks hold on to it until the very end.
  auto* app = new ShellApp(std::move(context), args);

  for (Facility f : facilities_) {
    switch (f) {
      case Facility::single_instance: {
        auto dir = SingleInstance::default_dir();
        if (!dir) return std::move(dir).take_error();
        std::error_code ec;
        std::string cwd = std::filesystem::current_path(ec).string();
        auto role = SingleInstance::start(
            *dir, app->context().config.identifier, data_dir_, args, cwd,
            [app, handler = on_second_instance_](std::vector<std::string> a, std::string c) {
              guarded("A second launch", [&] {
                if (handler) handler(*app, std::move(a), std::move(c));
              });
            });
        if (!role) return std::move(role).take_error();
        if (*role == SingleInstance::Role::handed_over) exit_process(0);
        if (*role == SingleInstance::Role::data_dir_in_use) {
          // Started in another environment (another runtime directory) than the running
          // instance: there is no window to bring forward, so the reason goes to the log.
          log::error(kTarget, "{} already runs with the data in {}; this start ends",
                     app->context().config.product_name, log::quoted(data_dir_.string()));
          exit_process(0);
        }
        break;
      }
      case Facility::notifications:
        app->enable_notifications();
        break;
      case Facility::autostart:
        app->enable_autostart(autostart_args_);
        break;
    }
  }

  log::debug(kTarget, "Facilities started");
  if (!gtk_init_check(&argc, &argv)) return error("cannot open the display");
  log::debug(kTarget, "Display opened");
  if (auto tray = app->create_tray(); !tray) return std::move(tray).take_error();
  log::debug(kTarget, "Tray icon created");
  app->set_command_handler(commands_);

  struct Start {
    ShellApp* app;
    SetupStep setup;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* start = static_cast<Start*>(p);
        auto failed = [](const std::string& text) {
          log::error(kTarget, "Failed to set up the application: {}", text);
          exit_process(1);
        };
        guarded(
            "The setup step",
            [start, &failed] {
              start->app->create_windows();
              log::debug(kTarget, "Windows created");
              if (!start->setup) return;
              if (auto done = start->setup(*start->app); !done) failed(done.error());
            },
            failed);
        return G_SOURCE_REMOVE;
      },
      new Start{app, setup_}, [](gpointer p) { delete static_cast<Start*>(p); });
  gtk_main();
  exit_process(0);
}

}  // namespace kestrova::shell::gtk
