#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "os/linux/session_bus.h"

namespace kestrova::os {

// A thread of its own that follows the session bus for a desktop backend: each connection is
// handed to follow() until it closes or stop is asked, and made again after a pause. Between
// connections forget() drops what was learned on the last one. The backend is told of its peer's
// window reports on an object this serves for it; only the peer itself may report.
class BusFollower {
 public:
  struct Reports {
    const char* peer;  // who reports, as log and error texts name it ("KWin")
    const char* xml;   // the reports interface; GDBus lets only its methods and their
                       // arguments through
  };

  explicit BusFollower(Reports reports);
  virtual ~BusFollower();
  BusFollower(const BusFollower&) = delete;
  BusFollower& operator=(const BusFollower&) = delete;

  // Starts the thread; the derived object must be complete by then.
  void start();
  // Stops the thread and waits for it, before the derived object goes.
  void finish();

  SessionBus bus;

 protected:
  // Follows the peer on one connection until it closes or stop is asked (wait_until_closed).
  virtual void follow(GDBusConnection* c) = 0;
  // Drops what was learned on the connection that went.
  virtual void forget() = 0;
  // Takes a report made by `method` of the interface; false when the sender is not the one peer
  // allowed to report. May throw.
  virtual bool report(const gchar* sender, std::string_view method, GVariant* args) = 0;
  // Called about once a second while a connection stands; must not throw.
  virtual void tick() noexcept {}

  // Serves the reports object on the connection: its id, or 0 (logged) when it cannot be.
  guint serve_reports(GDBusConnection* c);
  // Runs the thread's context until the connection closes or stop is asked.
  void wait_until_closed(GDBusConnection* c);
  // Runs `then` once on the thread, `after` from now. Until then `pending` holds the source, and
  // cancel(pending) stops it; it is empty again when `then` runs, which may set it anew. What
  // `then` throws is logged at error as `failure`.
  void later(GSource*& pending, std::chrono::milliseconds after, std::function<void()> then,
             const char* failure);
  static void cancel(GSource*& source);
  // Whether the sender is the peer whose unique name is known (empty while it does not run).
  static bool is_peer(const std::string& peer, const gchar* sender);

 private:
  void run();
  // A timeout source attached to the thread's context (a reference of the caller's own).
  GSource* timeout(std::chrono::milliseconds after, GSourceFunc f, gpointer data,
                   GDestroyNotify done = nullptr);
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                             gpointer data);

  Reports reports_;
  std::atomic<bool> stop_{false};
  GMainContext* context_ = g_main_context_new();
  std::thread thread_;
};

}  // namespace kestrova::os
