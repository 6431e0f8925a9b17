#include "os/linux/wlr_desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "os/linux/app_catalog.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace kestrova::os {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The compositor says "idle" after this long without input; below it the user counts as active.
constexpr auto kIdleTimeout = 1000ms;
// The idle notifier's version that adds the notification heeding input alone. The plain one stays
// active while any program holds an idle inhibitor, as a video player does for the length of a
// film, though nobody touches anything.
constexpr uint32_t kIdleNotifierVersion =
    EXT_IDLE_NOTIFIER_V1_GET_INPUT_IDLE_NOTIFICATION_SINCE_VERSION;
constexpr auto kReconnectPause = 2s;
constexpr auto kFirstConnectionWait = 2s;

std::string no_answer(std::chrono::milliseconds deadline) {
  return fmt::format("the Wayland compositor did not answer within {} ms", deadline.count());
}

// What the connection thread last saw; read by the queries.
struct Seen {
  bool connected = false;
  std::optional<WindowFacts> front{};
  bool idle_known = false;
  // When the user counts as idle: the instant of the last input (the notification's instant less
  // the timeout). Absent while the user is active.
  std::optional<Clock::time_point> idle_since{};
};

// Runs `f` inside a Wayland callback: nothing may be thrown through libwayland's C frames.
template <class F>
void guarded(bool& failed, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    failed = true;
  }
}

// How one wait for the compositor ended.
enum class Wait { dispatched, woken, timed_out, failed };

// Sends what is queued, then reads and dispatches what the compositor sent, waiting for it up to
// `timeout` (without one, for as long as it takes) or until `wake_fd` (unless -1) is signalled.
Wait dispatch_events(wl_display* display, int wake_fd,
                     std::optional<std::chrono::milliseconds> timeout) {
  while (wl_display_prepare_read(display) != 0) {
    if (wl_display_dispatch_pending(display) < 0) return Wait::failed;
  }
  short events = POLLIN;
  if (wl_display_flush(display) < 0) {
    if (errno != EAGAIN) {
      wl_display_cancel_read(display);
      return Wait::failed;
    }
    // The socket is full: what is left goes out once it has room, at the next wait.
    events |= POLLOUT;
  }
  pollfd fds[2] = {{wl_display_get_fd(display), events, 0}, {wake_fd, POLLIN, 0}};
  int ready = poll(fds, 2, timeout ? static_cast<int>(timeout->count()) : -1);
  if (ready < 0 && errno != EINTR) {
    wl_display_cancel_read(display);
    return Wait::failed;
  }
  if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
    if (wl_display_read_events(display) < 0) return Wait::failed;
  } else {
    wl_display_cancel_read(display);
  }
  if (wl_display_dispatch_pending(display) < 0) return Wait::failed;
  if (fds[1].revents & POLLIN) return Wait::woken;
  return ready == 0 ? Wait::timed_out : Wait::dispatched;
}

// wl_display_roundtrip with an end: a compositor that takes the connection and never answers
// must not hold its caller for good. `dispatched` once the compositor has handled every request
// sent before and its events were dispatched.
Wait roundtrip(wl_display* display, Clock::time_point deadline, int wake_fd) {
  bool done = false;
  static constexpr wl_callback_listener listener = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback* callback = wl_display_sync(display);
  wl_callback_add_listener(callback, &listener, &done);
  Wait wait = Wait::dispatched;
  while (!done) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      wait = Wait::timed_out;
      break;
    }
    wait = dispatch_events(display, wake_fd, left);
    if (wait == Wait::failed || wait == Wait::woken) break;
  }
  wl_callback_destroy(callback);
  return done && wait != Wait::failed ? Wait::dispatched : wait;
}

// One connection to the compositor and the objects bound on it. Lives on the connection thread.
class Link {
 public:
  Link(std::mutex& mu, Seen& seen, bool list_toplevels)
      : mu_(mu), seen_(seen), list_toplevels_(list_toplevels) {}
  ~Link() { close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects and learns the present toplevels, unless the compositor takes longer than
  // `deadline` or `wake_fd` is signalled. An error text when it cannot.
  std::optional<std::string> open(std::chrono::milliseconds deadline, int wake_fd) {
    display_ = wl_display_connect(nullptr);
    if (!display_) return "cannot connect to the Wayland compositor";
    auto end = Clock::now() + deadline;
    auto failure = [&](Wait wait) -> std::optional<std::string> {
      switch (wait) {
        case Wait::dispatched:
          return failed_
                     ? std::optional<std::string>("the compositor's events could not be followed")
                     : std::nullopt;
        case Wait::woken:
          return "stopped";
        case Wait::timed_out:
          return no_answer(deadline);
        case Wait::failed:
          break;
      }
      return "the Wayland compositor broke the connection";
    };
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // The first round trip announces the globals, the second the objects made from them.
    if (auto why = failure(roundtrip(display_, end, wake_fd))) return why;
    if (list_toplevels_ && !manager_) {
      return "the Wayland compositor does not list its toplevel windows";
    }
    if (seat_) {
      if (ext_notifier_) {
        auto timeout = static_cast<uint32_t>(kIdleTimeout.count());
        ext_notification_ =
            ext_idle_notifier_v1_get_version(ext_notifier_) >= kIdleNotifierVersion
                ? ext_idle_notifier_v1_get_input_idle_notification(ext_notifier_, timeout, seat_)
                : ext_idle_notifier_v1_get_idle_notification(ext_notifier_, timeout, seat_);
        ext_idle_notification_v1_add_listener(ext_notification_, &kExtIdleListener, this);
      } else if (kde_idle_) {
        kde_timeout_ = org_kde_kwin_idle_get_idle_timeout(
            kde_idle_, seat_, static_cast<uint32_t>(kIdleTimeout.count()));
        org_kde_kwin_idle_timeout_add_listener(kde_timeout_, &kKdeIdleListener, this);
      }
    }
    if (auto why = failure(roundtrip(display_, end, wake_fd))) return why;
    std::lock_guard lock(mu_);
    seen_.connected = true;
    seen_.idle_known = ext_notification_ || kde_timeout_;
    seen_.idle_since.reset();
    publish_front_locked();
    return std::nullopt;
  }

  // Follows the compositor's events until the connection fails or `wake_fd` is signalled.
  std::string run(int wake_fd, const std::atomic<bool>& stop) {
    while (!stop.load()) {
      if (dispatch_events(display_, wake_fd, std::nullopt) == Wait::failed) return lost();
      if (failed_) return "the compositor's events could not be followed";
      if (finished_) return "the Wayland compositor stopped listing toplevel windows";
    }
    return "stopped";
  }

  void close() {
    for (auto& [handle, toplevel] : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    toplevels_.clear();
    if (ext_notification_) ext_idle_notification_v1_destroy(ext_notification_);
    if (ext_notifier_) ext_idle_notifier_v1_destroy(ext_notifier_);
    if (kde_timeout_) org_kde_kwin_idle_timeout_release(kde_timeout_);
    if (kde_idle_) org_kde_kwin_idle_destroy(kde_idle_);
    if (manager_ && !finished_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    ext_notification_ = nullptr;
    ext_notifier_ = nullptr;
    kde_timeout_ = nullptr;
    kde_idle_ = nullptr;
    manager_ = nullptr;
    seat_ = nullptr;
    registry_ = nullptr;
    display_ = nullptr;
  }

 private:
  struct Toplevel {
    // As the compositor sends them; they take effect together at "done".
    std::string pending_app_id{};
    bool pending_has_title = false, pending_activated = false;
    std::string app_id{};
    bool has_title = false, activated = false;
    // Orders activations: with several active toplevels (several seats), the latest wins.
    std::uint64_t activated_at = 0;
  };

  std::string lost() {
    int code = wl_display_get_error(display_);
    return std::string("the Wayland connection failed: ") + std::strerror(code ? code : errno);
  }

  void publish_front_locked() {
    const Toplevel* front = nullptr;
    for (const auto& [handle, t] : toplevels_) {
      if (t.activated && (!front || t.activated_at > front->activated_at)) front = &t;
    }
    if (front) {
      seen_.front = WindowFacts{.app_id = front->app_id, .has_title = front->has_title};
    } else {
      seen_.front.reset();
    }
  }

  void publish_front() {
    std::lock_guard lock(mu_);
    publish_front_locked();
  }

  void set_idle(bool idle) {
    std::lock_guard lock(mu_);
    if (idle) {
      seen_.idle_since = Clock::now() - kIdleTimeout;
    } else {
      seen_.idle_since.reset();
    }
  }

  // Registry.
  static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                        uint32_t version) {
    auto* self = static_cast<Link*>(data);
    guarded(self->failed_, [&] {
      std::string_view iface(interface);
      if (iface == zwlr_foreign_toplevel_manager_v1_interface.name && self->list_toplevels_ &&
          !self->manager_) {
        self->manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface,
                             std::min<uint32_t>(version, 3)));
        zwlr_foreign_toplevel_manager_v1_add_listener(self->manager_, &kManagerListener, self);
      } else if (iface == wl_seat_interface.name && !self->seat_) {
        self->seat_ =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
      } else if (iface == ext_idle_notifier_v1_interface.name && !self->ext_notifier_) {
        self->ext_notifier_ = static_cast<ext_idle_notifier_v1*>(
            wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface,
                             std::min(version, kIdleNotifierVersion)));
      } else if (iface == org_kde_kwin_idle_interface.name && !self->kde_idle_) {
        self->kde_idle_ = static_cast<org_kde_kwin_idle*>(
            wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
      }
    });
  }
  static void on_global_remove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

  // Toplevel list.
  static void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                          zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<Link*>(data);
    guarded(self->failed_, [&] {
      self->toplevels_.emplace(handle, Toplevel{});
      zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, self);
    });
  }
  static void on_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
    auto* self = static_cast<Link*>(data);
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    self->finished_ = true;
  }
  static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {on_toplevel,
                                                                                 on_finished};

  Toplevel* find(zwlr_foreign_toplevel_handle_v1* handle) {
    auto it = toplevels_.find(handle);
    return it == toplevels_.end() ? nullptr : &it->second;
  }

  static void on_title(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
    auto* self = static_cast<Link*>(data);
    guarded(self->failed_, [&] {
      if (auto* t = self->find(handle)) t->pending_has_title = title && *title;
    });
  }
  static void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
    auto* self = static_cast<Link*>(data);
    guarded(self->failed_, [&] {
      if (auto* t = self->find(handle)) t->pending_app_id = text::to_valid_utf8(app_id);
    });
  }
  static void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void on_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
    auto* self = static_cast<Link*>(data);
    auto* t = self->find(handle);
    if (!t) return;
    t->pending_activated = false;
    const auto* values = static_cast<const uint32_t*>(states->data);
    for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
      if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->pending_activated = true;
    }
  }
  static void on_done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<Link*>(data);
    guarded(self->failed_, [&] {
      auto* t = self->find(handle);
      if (!t) return;
      if (t->pending_activated && !t->activated) t->activated_at = ++self->activations_;
      t->app_id = t->pending_app_id;
      t->has_title = t->pending_has_title;
      t->activated = t->pending_activated;
      self->publish_front();
    });
  }
  static void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<Link*>(data);
    guarded(self->failed_, [&] {
      self->toplevels_.erase(handle);
      zwlr_foreign_toplevel_handle_v1_destroy(handle);
      self->publish_front();
    });
  }
  static void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {
  }
  static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandleListener = {
      on_title, on_app_id, on_output, on_output, on_state, on_done, on_closed, on_parent};

  // Idle notifications: both protocols say only "idle" and "back", each with its own object.
  template <bool idle, class Notification>
  static void on_idle_change(void* data, Notification*) {
    auto* self = static_cast<Link*>(data);
    guarded(self->failed_, [&] { self->set_idle(idle); });
  }
  static constexpr ext_idle_notification_v1_listener kExtIdleListener = {
      on_idle_change<true, ext_idle_notification_v1>,
      on_idle_change<false, ext_idle_notification_v1>};
  static constexpr org_kde_kwin_idle_timeout_listener kKdeIdleListener = {
      on_idle_change<true, org_kde_kwin_idle_timeout>,
      on_idle_change<false, org_kde_kwin_idle_timeout>};

  std::mutex& mu_;
  Seen& seen_;
  const bool list_toplevels_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  ext_idle_notifier_v1* ext_notifier_ = nullptr;
  ext_idle_notification_v1* ext_notification_ = nullptr;
  org_kde_kwin_idle* kde_idle_ = nullptr;
  org_kde_kwin_idle_timeout* kde_timeout_ = nullptr;
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels_;
  std::uint64_t activations_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace

struct WlrDesktop::Session {
  explicit Session(bool list_toplevels) : list_toplevels(list_toplevels) {}

  const bool list_toplevels;
  std::mutex mu;
  std::condition_variable first_attempt;
  bool attempted = false;
  Seen seen;
  std::atomic<bool> stop{false};
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread thread;

  ~Session() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
  }

  // Sleeps up to `d`, or until woken to stop.
  void pause(std::chrono::milliseconds d) {
    pollfd fd{wake_fd, POLLIN, 0};
    poll(&fd, 1, static_cast<int>(d.count()));
  }

  void run() {
    bool reported = false;  // a failure is logged once until a connection stands again
    while (!stop.load()) {
      std::string why;
      {
        Link link(mu, seen, list_toplevels);
        auto failure = link.open(kAnswerDeadline, wake_fd);
        {
          std::lock_guard lock(mu);
          attempted = true;
        }
        first_attempt.notify_all();
        if (!failure) {
          if (reported) log::info(kDesktopLogTarget, "Connected to the Wayland compositor again");
          reported = false;
          why = link.run(wake_fd, stop);
        } else {
          why = *failure;
        }
      }
      {
        std::lock_guard lock(mu);
        seen = Seen{};
      }
      if (stop.load()) break;
      if (!reported) log::warn(kDesktopLogTarget, "Wayland: {}; trying again", why);
      reported = true;
      pause(kReconnectPause);
    }
  }
};

Result<bool> WlrDesktop::offered(std::chrono::milliseconds deadline) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return false;
  bool found = false;
  wl_registry* registry = wl_display_get_registry(display);
  static constexpr wl_registry_listener listener = {
      [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
        if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
          *static_cast<bool*>(data) = true;
        }
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(registry, &listener, &found);
  Wait wait = roundtrip(display, Clock::now() + deadline, -1);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (wait == Wait::timed_out) return error(no_answer(deadline));
  return found;
}

WlrDesktop::WlrDesktop(bool list_toplevels) : session_(std::make_unique<Session>(list_toplevels)) {
  Session* s = session_.get();
  s->thread = std::thread([s] { s->run(); });
  std::unique_lock lock(s->mu);
  s->first_attempt.wait_for(lock, kFirstConnectionWait, [s] { return s->attempted; });
}

WlrDesktop::~WlrDesktop() {
  session_->stop.store(true);
  session_->wake();
  session_->thread.join();
}

Result<FrontWindow> WlrDesktop::front_window() {
  std::optional<WindowFacts> facts;
  {
    std::lock_guard lock(session_->mu);
    if (!session_->seen.connected) return error("the Wayland compositor cannot be reached");
    facts = session_->seen.front;
  }
  if (!facts) return error("no window is active");
  return AppCatalog::session().identify(*facts);
}

Result<double> WlrDesktop::idle_seconds() {
  std::lock_guard lock(session_->mu);
  const Seen& seen = session_->seen;
  if (!seen.connected) return error("the Wayland compositor cannot be reached");
  if (!seen.idle_known) return error("the Wayland compositor tells no idle time");
  if (!seen.idle_since) return 0.0;
  return std::chrono::duration<double>(Clock::now() - *seen.idle_since).count();
}

}  // namespace kestrova::os
