#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kestrova::context {

// A window-label pattern: literal text in which "*" stands for any run of characters.
class WindowPattern {
 public:
  // Fails on an empty pattern or on characters that no window label holds.
  static Result<WindowPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Which of the shell's built-in commands ("plugin:<group>|<command>") a page may call. Every entry
// allows one window pattern and local content only: the page served from the app's own scheme.
// The agent's own commands are not built-ins and never consult the list.
class AccessList {
 public:
  struct Allowance {
    WindowPattern window;
  };

  // The granted set for the window "main".
  static Result<AccessList> build();

  // Refuses, with a text naming the command, a key without an entry, another window or a page
  // that is not local.
  Status check(std::string_view key, std::string_view window_label, bool local_content) const;

  // Every key, in ascending order.
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, Allowance, std::less<>> entries_;
};

}  // namespace kestrova::context
