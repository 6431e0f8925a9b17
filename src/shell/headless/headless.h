#pragma once

#include <chrono>
#include <condition_variable>
#include <map>

#include "shell/app.h"

namespace kestrova::shell {

// A shell without a desktop: it records every call and lets tests play the user and the page.
class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  void on_event(std::function<void(WindowEvent&)> handler) override;

  // Test side.
  bool visible() const;
  // The window operations in call order: "show", "hide", "unminimize", "set_focus".
  std::vector<std::string> calls() const;
  // Waits in real time until `count` operations were called.
  bool wait_for_calls(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Delivers a close request as the window manager would; true when the window stayed open.
  bool request_close();

 private:
  Status record(const char* call, std::optional<bool> visible);
  const std::string label_;
  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  bool visible_ = false;
  std::vector<std::string> calls_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
};

class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  Status set_menu(std::vector<MenuItem> items) override;
  void on_menu_event(std::function<void(const std::string&)> handler) override;
  void on_icon_event(std::function<void(const TrayIconEvent&)> handler) override;

  // Test side.
  std::vector<MenuItem> menu() const;
  int menu_sets() const;
  // Chooses a menu item as the user would; disabled or unknown items cannot be chosen.
  bool choose(const std::string& item_id);
  void click_icon(const TrayIconEvent& event);
  // The next set_menu calls fail with this text (empty: succeed again).
  void fail_set_menu(std::string error);

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::vector<MenuItem> menu_;
  int menu_sets_ = 0;
  std::string set_menu_error_;
  std::vector<std::function<void(const std::string&)>> menu_handlers_;
  std::vector<std::function<void(const TrayIconEvent&)>> icon_handlers_;
};

class HeadlessAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

  // Test side: a query or enable that fails with this text (empty: works).
  void fail_query(std::string error);
  void fail_enable(std::string error);
  int enable_calls() const;

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  int enable_calls_ = 0;
  std::string query_error_, enable_error_;
};

class HeadlessApp final : public App {
 public:
  explicit HeadlessApp(Runtime& runtime);

  void emit(std::string_view event, const json::Serialized& payload) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::shared_ptr<Tray> tray(std::string_view id) override;
  Status notify(const std::string& title, const std::optional<std::string>& body) override;
  Autostart& autostart() override { return autostart_; }
  StateRegistry& state() override { return state_; }
  Runtime& runtime() override { return runtime_; }
  void set_accessory_policy() override;
  // Recorded; the caller goes on, so tests can look at what happened next.
  void exit(int code) override;
  // Recorded; fails with the text given to fail_restarts, if any.
  Status restart() override;

  // Test side.
  struct Emitted {
    std::string event;
    json::Value payload;
    // The payload as it would reach the page, key order included.
    std::string text;
  };
  struct Notification {
    std::string title;
    std::optional<std::string> body;
  };
  std::vector<Emitted> emitted() const;
  std::vector<Emitted> emitted(std::string_view event) const;
  // Waits in real time until `count` events of that name were emitted.
  bool wait_for_events(std::string_view event, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::vector<Notification> notifications() const;
  std::optional<int> exit_code() const;
  bool wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  int restarts() const;
  bool accessory_policy_set() const;
  HeadlessWindow& main_window() { return *main_window_; }
  HeadlessTray& main_tray() { return *main_tray_; }
  HeadlessAutostart& headless_autostart() { return autostart_; }
  // Makes the window or tray icon disappear, as a shell without one would behave.
  void remove_main_window();
  void remove_main_tray();
  void fail_notifications(std::string error);
  void fail_restarts(std::string error);
  // While held, a notification waits without an answer, as with a notification server that took
  // the call and hangs; released, the waiting ones are shown.
  void hold_notifications(bool held);

  // Page side: runs a command through the registered handler and waits for its answer; absent
  // once the handler let go of the responder unanswered (as a command that ended the process
  // does), or when none came within `limit`.
  void set_command_handler(CommandHandler handler);
  std::optional<CommandResult> invoke(const std::string& command,
                                      json::Value args = json::Value::object(),
                                      std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  Runtime& runtime_;
  StateRegistry state_;
  HeadlessAutostart autostart_;
  std::shared_ptr<HeadlessWindow> main_window_;
  std::shared_ptr<HeadlessTray> main_tray_;
  CommandHandler handler_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool has_window_ = true, has_tray_ = true, accessory_ = false;
  std::vector<Emitted> emitted_;
  std::vector<Notification> notifications_;
  std::string notify_error_;
  bool notifications_held_ = false;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  std::string restart_error_;
};

}  // namespace kestrova::shell
