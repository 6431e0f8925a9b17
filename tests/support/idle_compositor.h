#pragma once

#include <wayland-server-core.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

// A Wayland compositor of the tests' own, reached through a socket in a private folder. It offers a
// wl_seat and the idle notifier (ext_idle_notifier_v1) at a version of the test's choosing, which
// no compositor in Debian 12 offers beyond 1, records how clients ask for idle notifications, and
// answers as the protocol has a compositor do: a notification asked for with
// get_idle_notification stays active while an idle inhibitor is held, one asked for with
// get_input_idle_notification heeds input alone.
namespace kestrova::testing {

class IdleCompositor {
 public:
  enum class Request { idle_notification, input_idle_notification };
  // One notification a client asked for, with the version it bound the notifier at.
  struct Asked {
    std::uint32_t notifier_version = 0;
    Request request = Request::idle_notification;
  };

  explicit IdleCompositor(std::uint32_t notifier_version);
  ~IdleCompositor();
  IdleCompositor(const IdleCompositor&) = delete;
  IdleCompositor& operator=(const IdleCompositor&) = delete;

  // Whether it listens; an error says why not.
  const Status& started() const { return started_; }
  // What WAYLAND_DISPLAY names to reach it.
  const std::string& display_name() const { return socket_path_; }

  // The notifications asked for so far, once there are at least `count` of them (waiting up to
  // `limit` for them).
  std::vector<Asked> asked(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

  // What happens on the seat; each returns once the events it brings are sent.
  // A program holds an idle inhibitor (a video player while it plays), or lets it go.
  void hold_inhibitor(bool held);
  // The seat has had no input for longer than any notification's timeout.
  void idle_timeout_passes();
  // The user touches the keyboard or the mouse.
  void input();

 private:
  struct Notification {
    wl_resource* resource;
    Request request;
    bool idle = false;
  };

  // Runs `job` on the compositor's thread and returns once it ran and its events were sent.
  void run_on_compositor(std::function<void()> job);
  void serve();
  static void bind_seat(wl_client* client, void* self, std::uint32_t version, std::uint32_t id);
  static void bind_notifier(wl_client* client, void* self, std::uint32_t version, std::uint32_t id);
  static void make_notification(wl_client* client, wl_resource* notifier, std::uint32_t id,
                                Request request);
  static void forget_notification(wl_resource* resource);
  static int on_job(int fd, std::uint32_t mask, void* self);

  Status started_ = ok();
  // The notifier's interface as offered: at a version above the one described here, a client's
  // bind is still taken, so that a client that binds what it does not know shows.
  wl_interface offered_notifier_;
  std::string folder_, socket_path_;
  wl_display* display_ = nullptr;
  int job_fd_ = -1;
  wl_event_source* job_source_ = nullptr;
  std::thread thread_;

  // The compositor thread's own.
  std::vector<Notification> notifications_;
  bool inhibited_ = false;
  bool stopping_ = false;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Asked> asked_;
  std::vector<std::function<void()>> jobs_;
  std::uint64_t jobs_posted_ = 0, jobs_done_ = 0;
};

}  // namespace kestrova::testing
