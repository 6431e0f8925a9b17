#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

namespace kestrova::shell {

// Labels by which the agent finds its window and its tray icon.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMainTray = "main";

struct WindowEvent {
  enum class Kind { close_requested, focused, unfocused, moved, resized, other };
  Kind kind = Kind::other;
  // Set by a handler of a close request to keep the window open.
  bool prevent_close = false;
};

// Every operation may be called from any thread; the backend carries it out on its event loop.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  // Handlers run on the event loop's thread, in registration order.
  virtual void on_event(std::function<void(WindowEvent&)> handler) = 0;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState button_state = ButtonState::up;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::string id() const = 0;
  // Replaces the menu with plain text items; from a task it returns once the menu is in place.
  virtual Status set_menu(std::vector<MenuItem> items) = 0;
  // Handlers run on the event loop's thread.
  virtual void on_menu_event(std::function<void(const std::string& item_id)> handler) = 0;
  virtual void on_icon_event(std::function<void(const TrayIconEvent&)> handler) = 0;
};

// Launch at login: a per-user entry that starts the agent with "--minimized".
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// Shared objects registered once and looked up by type, like the command state.
class StateRegistry {
 public:
  // Returns false (and keeps the first) when a value of that type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// What the agent asks of the desktop shell. Safe to use from any thread.
class App {
 public:
  virtual ~App() = default;

  // Sends a named event with a JSON payload to every window's page.
  virtual void emit(std::string_view event, const json::Serialized& payload) = 0;
  // nullptr when there is no such window or tray icon.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::shared_ptr<Tray> tray(std::string_view id) = 0;
  // A desktop notification with a title and an optional body (plain text).
  virtual Status notify(const std::string& title, const std::optional<std::string>& body) = 0;
  virtual Autostart& autostart() = 0;
  virtual StateRegistry& state() = 0;
  // The async run time on which the agent's tasks run.
  virtual Runtime& runtime() = 0;
  // No dock or taskbar presence and no application menu.
  virtual void set_accessory_policy() = 0;
  // Ends the process with `code`; the product backend does not return.
  virtual void exit(int code) = 0;
  // Starts the program again with the same arguments in place of this process; returns only when
  // it could not be started, with the reason.
  virtual Status restart() = 0;
};

}  // namespace kestrova::shell

namespace kestrova::shell {

// The answer to one page command: a JSON value, or an error text that rejects the page's call.
using CommandResult = Result<json::Serialized>;
using Responder = std::function<void(CommandResult)>;
// The agent's handler of the page's own commands. It answers through `respond` exactly once, on
// any thread; a command that ends the process never answers.
using CommandHandler = std::function<void(App& app, const std::string& command,
                                          const json::Value& args, Responder respond)>;

}  // namespace kestrova::shell
