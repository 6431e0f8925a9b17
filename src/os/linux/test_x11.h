#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Windows for tests that run against the X server of tests/with-desktop --x11, never the user's.
namespace kestrova::os::testing {

// The trimmed standard output of a shell command line made of fixed words and window ids.
std::string run(const std::string& command);

// True inside the X session of tests/with-desktop --x11 with xmessage and xdotool at hand.
bool in_test_x11_session();

// A small window of one program that the test changes the properties of; ended with the object.
// By default the program is xmessage, which sets WM_NAME and WM_CLASS but no _NET_WM_PID;
// `command` may start another one that shows a window titled `title`.
class Probe {
 public:
  explicit Probe(const std::string& title, std::vector<std::string> command = {});
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The window's id; empty when the program did not start.
  const std::string& window() const { return window_; }
  // Asks the window manager to make the window active: true once it is.
  [[nodiscard]] bool activate() const;
  void set_class(const std::string& instance, const std::string& klass) const;
  // `format_and_name` as xprop takes them: "8u _NET_WM_NAME".
  void set(const std::string& format_and_name, const std::string& value) const;
  void remove(const std::string& name) const;

 private:
  pid_t pid_ = 0;
  std::string window_;
};

}  // namespace kestrova::os::testing
