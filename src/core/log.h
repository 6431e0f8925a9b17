#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

// The environment variable that sets the filter, e.g. "info" or
// "warn,kestrova_agent_lib::pairing=debug". A target setting covers its sub-targets
// ("a" covers "a::b"); the longest match wins. Without the variable only errors are written.
inline constexpr const char* kFilterVariable = "KESTROVA_LOG";

// Reads the filter from the environment; records go to standard error.
void init_from_env();
// Replaces the filter (the variable's syntax).
void set_filter(std::string_view filter);
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::debug, target, fmt::format(f, std::forward<A>(a)...));
}

// A JSON-style quoted text with backslash escapes, as paths appear in records.
std::string quoted(std::string_view s);

struct Record {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

// While one exists, every record of every level is also kept here (whatever the filter says),
// so tests can check what was written.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // The records of one target.
  std::vector<Record> of(std::string_view target) const;
  bool contains(Level level, std::string_view message) const;
  // Waits in real time until such a record came; false when `limit` passed first.
  bool wait_for(Level level, std::string_view message,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  void clear();
};

}  // namespace kestrova::log
