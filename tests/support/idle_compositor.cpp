/*
 * Runs a minimal Wayland server on a thread of its own. The constructor makes a private folder and
 * socket, creates the display with a seat global and an idle-notifier global, then starts serve(),
 * which loops dispatching events. Other threads never touch the display: hold_inhibitor,
 * idle_timeout_passes and input wrap their work in jobs. run_on_compositor queues each job under
 * mu_ and signals it through an eventfd, and on_job runs it on the compositor thread and reports
 * back through changed_. Notifications live in notifications_ for that thread alone, while asked_
 * records each request under mu_ for asked() to wait on.
 */
#include "idle_compositor.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ext-idle-notify-v1-server-protocol.h"

namespace kestrova::testing {
namespace {

// Reads errno when called, so it has to follow the failing call directly.
Status system_error(const std::string& what) { return error(what + ": " + std::strerror(errno)); }

// A listening socket at `path`, or -1.
int listen_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below takes size()+1 bytes for the terminating NUL, so a path that fills sun_path
  // exactly is refused as well.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

IdleCompositor::IdleCompositor(std::uint32_t notifier_version)
    : offered_notifier_(ext_idle_notifier_v1_interface) {
  // Only the copy's version changes, so the global can be offered above the version the generated
  // interface declares.
  offered_notifier_.version = static_cast<int>(notifier_version);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-compositor.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why pattern is built as a writable string; an
  // empty TMPDIR falls back to /tmp.
  if (!mkdtemp(pattern.data())) {
    started_ = system_error("cannot make the compositor's folder");
    return;
  }
  folder_ = pattern;
  socket_path_ = folder_ + "/wayland-0";
  int fd = listen_at(socket_path_);
  if (fd < 0) {
    started_ = system_error("cannot listen at " + socket_path_);
    return;
  }
  // If this or anything below fails, thread_ is never started, so run_on_compositor does nothing
  // and the destructor skips the join.
  display_ = wl_display_create();
  // The display takes the socket over only once it serves it.
  if (!display_ || wl_display_add_socket_fd(display_, fd) != 0) {
    close(fd);
    started_ = error("cannot serve Wayland at " + socket_path_);
    return;
  }
  // Non-blocking, so the read in on_job cannot stall the loop; if eventfd fails, job_source_ stays
  // null and the check below reports it.
  job_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (job_fd_ >= 0) {
    job_source_ = wl_event_loop_add_fd(wl_display_get_event_loop(display_), job_fd_,
                                       WL_EVENT_READABLE, on_job, this);
  }
  if (!job_source_ || !wl_global_create(display_, &wl_seat_interface, 1, this, bind_seat) ||
      !wl_global_create(display_, &offered_notifier_, offered_notifier_.version, this,
                        bind_notifier)) {
    started_ = error("cannot set the compositor up");
    return;
  }
  // Started last, once started_ can no longer change, so the compositor thread only ever sees a
  // fully built display.
  thread_ = std::thread([this] { serve(); });
}

IdleCompositor::~IdleCompositor() {
  if (thread_.joinable()) {
    // The flag is set from a job, so serve() sees it as soon as that dispatch returns and the join
    // cannot hang in a blocked dispatch.
    run_on_compositor([this] { stopping_ = true; });
    thread_.join();
  }
  if (job_source_) wl_event_source_remove(job_source_);
  if (display_) {
    // Clients go first so that their resources, and forget_notification on each, are destroyed
    // while the display is still whole.
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  if (job_fd_ >= 0) close(job_fd_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::vector<IdleCompositor::Asked> IdleCompositor::asked(std::size_t count,
                                                         std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns whatever was recorded when the limit runs out, so the caller gets fewer than count
  // entries on a timeout.
  changed_.wait_for(lock, limit, [&] { return asked_.size() >= count; });
  return asked_;
}

void IdleCompositor::hold_inhibitor(bool held) {
  run_on_compositor([this, held] { inhibited_ = held; });
}

void IdleCompositor::idle_timeout_passes() {
  run_on_compositor([this] {
    // Skipping those already idle means idled is sent once for each change to idle, never twice in
    // a row.
    for (auto& n : notifications_) {
      if (n.idle) continue;
      // Only notifications made with get_idle_notification heed the inhibitor; releasing it sends
      // nothing until the next idle_timeout_passes.
      if (inhibited_ && n.request == Request::idle_notification) continue;
      ext_idle_notification_v1_send_idled(n.resource);
      n.idle = true;
    }
  });
}

void IdleCompositor::input() {
  run_on_compositor([this] {
    for (auto& n : notifications_) {
      if (!n.idle) continue;
      ext_idle_notification_v1_send_resumed(n.resource);
      n.idle = false;
    }
  });
}

void IdleCompositor::run_on_compositor(std::function<void()> job) {
  // Must not be called from the compositor thread, not even from inside a job: it would wait for a
  // job that only it could run.
  if (!thread_.joinable()) return;
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // Jobs are numbered in the order they are posted; wait() below releases mu_ so on_job can take
  // the queue.
  std::uint64_t mine = ++jobs_posted_;
  std::uint64_t one = 1;
  (void)!write(job_fd_, &one, sizeof one);
  // One batch can cover several posters: if jobs 3 and 4 are queued before on_job reads, it sets
  // jobs_done_ to 4 and both callers wake.
  changed_.wait(lock, [&] { return jobs_done_ >= mine; });
}

void IdleCompositor::serve() {
  wl_event_loop* loop = wl_display_get_event_loop(display_);
  while (!stopping_) {
    // Flushing before each blocking dispatch sends the events that the previous dispatch's
    // requests queued.
    wl_display_flush_clients(display_);
    wl_event_loop_dispatch(loop, -1);
  }
}

int IdleCompositor::on_job(int fd, std::uint32_t, void* data) {
  auto* self = static_cast<IdleCompositor*>(data);
  std::uint64_t ignored;
  (void)!read(fd, &ignored, sizeof ignored);
  std::vector<std::function<void()>> jobs;
  std::uint64_t taken;
  {
    std::lock_guard lock(self->mu_);
    jobs.swap(self->jobs_);
    taken = self->jobs_posted_;
  }
  // Jobs run without mu_ held, since they may reach make_notification, which takes the lock
  // itself.
  for (auto& job : jobs) job();
  // Flushed before jobs_done_ advances, so a caller returns only after the job's events have left
  // for the clients.
  wl_display_flush_clients(self->display_);
  {
    std::lock_guard lock(self->mu_);
    self->jobs_done_ = taken;
  }
  self->changed_.notify_all();
  return 0;
}

void IdleCompositor::bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  // Nobody asks the seat anything here: it only names the seat that notifications watch.
  wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  if (!seat) wl_client_post_no_memory(client);
}

void IdleCompositor::bind_notifier(wl_client* client, void* data, std::uint32_t version,
                                   std::uint32_t id) {
  // Shared by every bind; the timeout and seat arguments are ignored, as notifications change only
  // when the test calls in.
  static const struct ext_idle_notifier_v1_interface implementation = {
      .destroy = [](wl_client*, wl_resource* notifier) { wl_resource_destroy(notifier); },
      .get_idle_notification =
          [](wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t,
             wl_resource*) { make_notification(client, notifier, id, Request::idle_notification); },
      .get_input_idle_notification =
          [](wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t,
             wl_resource*) {
            make_notification(client, notifier, id, Request::input_idle_notification);
          },
  };
  auto* self = static_cast<IdleCompositor*>(data);
  wl_resource* notifier =
      wl_resource_create(client, &self->offered_notifier_, static_cast<int>(version), id);
  if (!notifier) {
    wl_client_post_no_memory(client);
    return;
  }
  // The compositor travels as user data, which is how make_notification finds it from the
  // notifier.
  wl_resource_set_implementation(notifier, &implementation, self, nullptr);
}

void IdleCompositor::make_notification(wl_client* client, wl_resource* notifier, std::uint32_t id,
                                       Request request) {
  static const struct ext_idle_notification_v1_interface implementation = {
      .destroy = [](wl_client*, wl_resource* notification) { wl_resource_destroy(notification); },
  };
  auto* self = static_cast<IdleCompositor*>(wl_resource_get_user_data(notifier));
  // The notification takes the notifier's bound version, and that same version is what asked_
  // records.
  wl_resource* notification = wl_resource_create(client, &ext_idle_notification_v1_interface,
                                                 wl_resource_get_version(notifier), id);
  if (!notification) {
    wl_client_post_no_memory(client);
    return;
  }
  // The destroy callback also runs when a client disconnects, so notifications_ never keeps a
  // freed resource.
  wl_resource_set_implementation(notification, &implementation, self, forget_notification);
  // notifications_ belongs to the compositor thread and needs no lock; asked_ is shared with
  // asked() and does.
  self->notifications_.push_back({notification, request});
  {
    std::lock_guard lock(self->mu_);
    self->asked_.push_back(
        {static_cast<std::uint32_t>(wl_resource_get_version(notifier)), request});
  }
  self->changed_.notify_all();
}

void IdleCompositor::forget_notification(wl_resource* resource) {
  auto* self = static_cast<IdleCompositor*>(wl_resource_get_user_data(resource));
  std::erase_if(self->notifications_,
                [resource](const Notification& n) { return n.resource == resource; });
}

}  // namespace kestrova::testing
