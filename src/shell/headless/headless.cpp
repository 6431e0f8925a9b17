#include "shell/headless/headless.h"

#include <future>

namespace kestrova::shell {

// Every call is recorded; only calls that pass a visibility change it, and `unminimize` and
// `set_focus` leave it as it was.
Status HeadlessWindow::record(const char* call, std::optional<bool> visible) {
  std::lock_guard lock(mu_);
  calls_.emplace_back(call);
  if (visible) visible_ = *visible;
  called_.notify_all();
  return ok();
}

Status HeadlessWindow::show() { return record("show", true); }
Status HeadlessWindow::hide() { return record("hide", false); }
Status HeadlessWindow::unminimize() { return record("unminimize", std::nullopt); }
Status HeadlessWindow::set_focus() { return record("set_focus", std::nullopt); }

void HeadlessWindow::on_event(std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

bool HeadlessWindow::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

std::vector<std::string> HeadlessWindow::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool HeadlessWindow::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return called_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

// Each handler sees the same event and may set `prevent_close`. If none does, the window is only
// marked hidden. Returns true when the close was prevented.
bool HeadlessWindow::request_close() {
  std::vector<std::function<void(WindowEvent&)>> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = handlers_;
  }
  WindowEvent event{WindowEvent::Kind::close_requested};
  for (auto& h : handlers) h(event);
  if (!event.prevent_close) {
    std::lock_guard lock(mu_);
    visible_ = false;
  }
  return event.prevent_close;
}

Status HeadlessTray::set_menu(std::vector<MenuItem> items) {
  std::lock_guard lock(mu_);
  // While an error is set, the menu and the count of successful sets stay unchanged.
  if (!set_menu_error_.empty()) return error(set_menu_error_);
  menu_ = std::move(items);
  ++menu_sets_;
  return ok();
}

void HeadlessTray::on_menu_event(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mu_);
  menu_handlers_.push_back(std::move(handler));
}

void HeadlessTray::on_icon_event(std::function<void(const TrayIconEvent&)> handler) {
  std::lock_guard lock(mu_);
  icon_handlers_.push_back(std::move(handler));
}

std::vector<MenuItem> HeadlessTray::menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

int HeadlessTray::menu_sets() const {
  std::lock_guard lock(mu_);
  return menu_sets_;
}

bool HeadlessTray::choose(const std::string& item_id) {
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(mu_);
    bool choosable = false;
    // The id must match an enabled item of the current menu; if none matches, no handler runs and
    // false is returned.
    for (const auto& item : menu_) choosable |= item.id == item_id && item.enabled;
    if (!choosable) return false;
    handlers = menu_handlers_;
  }
  for (auto& h : handlers) h(item_id);
  return true;
}

void HeadlessTray::click_icon(const TrayIconEvent& event) {
  std::vector<std::function<void(const TrayIconEvent&)>> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = icon_handlers_;
  }
  for (auto& h : handlers) h(event);
}

void HeadlessTray::fail_set_menu(std::string error) {
  std::lock_guard lock(mu_);
  set_menu_error_ = std::move(error);
}

Result<bool> HeadlessAutostart::is_enabled() {
  std::lock_guard lock(mu_);
  if (!query_error_.empty()) return error(query_error_);
  return enabled_;
}

Status HeadlessAutostart::enable() {
  std::lock_guard lock(mu_);
  // A failed attempt is counted as well, so tests can see retries.
  ++enable_calls_;
  if (!enable_error_.empty()) return error(enable_error_);
  enabled_ = true;
  return ok();
}

Status HeadlessAutostart::disable() {
  std::lock_guard lock(mu_);
  enabled_ = false;
  return ok();
}

void HeadlessAutostart::fail_query(std::string error) {
  std::lock_guard lock(mu_);
  query_error_ = std::move(error);
}

void HeadlessAutostart::fail_enable(std::string error) {
  std::lock_guard lock(mu_);
  enable_error_ = std::move(error);
}

int HeadlessAutostart::enable_calls() const {
  std::lock_guard lock(mu_);
  return enable_calls_;
}

// The main window and tray exist from the start; `remove_main_window` and `remove_main_tray` only
// hide them from lookup.
HeadlessApp::HeadlessApp(Runtime& runtime)
    : runtime_(runtime),
      main_window_(std::make_shared<HeadlessWindow>(std::string(kMainWindow))),
      main_tray_(std::make_shared<HeadlessTray>(std::string(kMainTray))) {}

void HeadlessApp::emit(std::string_view event, const json::Serialized& payload) {
  std::lock_guard lock(mu_);
  // Keeps both the parsed payload and its text, so tests can check either form.
  emitted_.push_back({std::string(event), payload.parse(), payload.text()});
  cv_.notify_all();
}

std::shared_ptr<Window> HeadlessApp::window(std::string_view label) {
  std::lock_guard lock(mu_);
  // Any other label, or a removed main window, gives a null pointer.
  if (!has_window_ || label != kMainWindow) return nullptr;
  return main_window_;
}

std::shared_ptr<Tray> HeadlessApp::tray(std::string_view id) {
  std::lock_guard lock(mu_);
  if (!has_tray_ || id != kMainTray) return nullptr;
  return main_tray_;
}

Status HeadlessApp::notify(const std::string& title, const std::optional<std::string>& body) {
  std::unique_lock lock(mu_);
  // Blocks while notifications are held. The failure setting is checked only after the hold is
  // released, so it applies to notifications that were waiting too.
  cv_.wait(lock, [&] { return !notifications_held_; });
  if (!notify_error_.empty()) return error(notify_error_);
  notifications_.push_back({title, body});
  return ok();
}

void HeadlessApp::set_accessory_policy() {
  std::lock_guard lock(mu_);
  accessory_ = true;
}

void HeadlessApp::exit(int code) {
  std::lock_guard lock(mu_);
  // Only the first code is kept; later calls still wake any waiter.
  if (!exit_code_) exit_code_ = code;
  cv_.notify_all();
}

Status HeadlessApp::restart() {
  std::lock_guard lock(mu_);
  // The count rises even when the restart is set to fail.
  ++restarts_;
  cv_.notify_all();
  if (!restart_error_.empty()) return error(restart_error_);
  return ok();
}

std::vector<HeadlessApp::Emitted> HeadlessApp::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<HeadlessApp::Emitted> HeadlessApp::emitted(std::string_view event) const {
  std::vector<Emitted> out;
  for (auto& e : emitted()) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

bool HeadlessApp::wait_for_events(std::string_view event, std::size_t count,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (auto& e : emitted_) n += e.event == event;
    return n >= count;
  });
}

std::vector<HeadlessApp::Notification> HeadlessApp::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

bool HeadlessApp::wait_for_exit(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
}

int HeadlessApp::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

bool HeadlessApp::accessory_policy_set() const {
  std::lock_guard lock(mu_);
  return accessory_;
}

void HeadlessApp::remove_main_window() {
  std::lock_guard lock(mu_);
  has_window_ = false;
}

void HeadlessApp::remove_main_tray() {
  std::lock_guard lock(mu_);
  has_tray_ = false;
}

// Notifying after the lock is released wakes `notify` calls that were blocked by the hold.
void HeadlessApp::hold_notifications(bool held) {
  {
    std::lock_guard lock(mu_);
    notifications_held_ = held;
  }
  cv_.notify_all();
}

void HeadlessApp::fail_notifications(std::string error) {
  std::lock_guard lock(mu_);
  notify_error_ = std::move(error);
}

void HeadlessApp::fail_restarts(std::string error) {
  std::lock_guard lock(mu_);
  restart_error_ = std::move(error);
}

// Unlike the other members this is not locked, so it must be set before `invoke` is called from
// any thread.
void HeadlessApp::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

// The handler may answer at once or later from another thread. The result is empty if no answer
// arrives within `limit` or if the responder is dropped without an answer.
std::optional<CommandResult> HeadlessApp::invoke(const std::string& command, json::Value args,
                                                 std::chrono::milliseconds limit) {
  // Only the responder holds the promise: a handler that lets go of it unanswered breaks the
  // promise, which ends the wait at once.
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto future = answer->get_future();
  handler_(*this, command, args,
           [answer = std::move(answer)](CommandResult r) { answer->set_value(std::move(r)); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace kestrova::shell
