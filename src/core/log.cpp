/*
 * Keeps one process-wide logging state behind a single mutex. That state holds a filter (a default
 * level plus per-target levels), a stderr logger and an optional capture buffer. set_filter parses
 * the filter text, and enabled and write both resolve a target's level by the longest configured
 * prefix that covers it. write appends to the capture buffer first, whatever the filter, and then
 * prints outside the lock. Capture turns that buffer on for its own lifetime.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace kestrova::log {
namespace {

struct State {
  std::mutex mu;
  Level default_level = Level::error;
  std::map<std::string, Level, std::less<>> levels;
  std::shared_ptr<spdlog::logger> out;
  // Engaged only while a Capture exists; when empty, write keeps nothing.
  std::optional<std::vector<Record>> captured;
  std::condition_variable recorded;  // a captured record came
};

State& state() {
  // Never destroyed: tasks may still log while the process exits.
  static State* s = [] {
    auto* st = new State;
    st->out = std::make_shared<spdlog::logger>("kestrova",
                                               std::make_shared<spdlog::sinks::stderr_sink_mt>());
    st->out->set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ %l %n] %v", spdlog::pattern_time_type::utc);
    // The logger itself lets every level through; which records print is decided by level_for
    // before log is called.
    st->out->set_level(spdlog::level::trace);
    return st;
  }();
  return *s;
}

std::optional<Level> parse_level(std::string_view s) {
  if (s == "error") return Level::error;
  if (s == "warn") return Level::warn;
  if (s == "info") return Level::info;
  if (s == "debug") return Level::debug;
  if (s == "trace") return Level::trace;
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::error:
      return spdlog::level::err;
    case Level::warn:
      return spdlog::level::warn;
    case Level::info:
      return spdlog::level::info;
    case Level::debug:
      return spdlog::level::debug;
    case Level::trace:
      return spdlog::level::trace;
  }
  // Reached only for a value outside the five enumerators.
  return spdlog::level::err;
}

// Matches whole segments: prefix "a" covers "a" and "a::b" but not "ab", because what follows the
// prefix must begin with "::".
bool covers(std::string_view prefix, std::string_view target) {
  return target == prefix ||
         (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
}

Level level_for(const State& st, std::string_view target) {
  Level level = st.default_level;
  std::size_t best = 0;
  for (const auto& [prefix, l] : st.levels) {
    // The longest covering prefix wins, and with no match the default level stays. Two distinct
    // prefixes of equal length cannot both cover one target.
    if (prefix.size() >= best && covers(prefix, target)) {
      best = prefix.size();
      level = l;
    }
  }
  return level;
}

}  // namespace

void init_from_env() {
  const char* filter = std::getenv(kFilterVariable);
  set_filter(filter ? filter : "");
}

void set_filter(std::string_view filter) {
  State& st = state();
  std::lock_guard lock(st.mu);
  // Each call starts again from only-errors, so nothing of an earlier filter survives.
  st.default_level = Level::error;
  st.levels.clear();
  while (!filter.empty()) {
    auto comma = filter.find(',');
    std::string_view item = filter.substr(0, comma);
    // With no comma left this was the last item, and the empty view ends the loop; a trailing
    // comma ends it the same way.
    filter = comma == filter.npos ? std::string_view{} : filter.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == item.npos) {
      // Items whose level does not parse, empty ones included, are skipped without any error.
      if (auto l = parse_level(item)) st.default_level = *l;
    } else if (auto l = parse_level(item.substr(eq + 1))) {
      st.levels[std::string(item.substr(0, eq))] = *l;
    }
  }
}

bool enabled(Level level, std::string_view target) {
  State& st = state();
  std::lock_guard lock(st.mu);
  // Levels rise with verbosity (error 0 to trace 4). With "info" set, debug (3) is not shown since
  // 3 > 2.
  return level <= level_for(st, target);
}

void write(Level level, std::string_view target, std::string message) {
  State& st = state();
  bool show;
  {
    std::lock_guard lock(st.mu);
    // Kept before the filter check, so a Capture also sees records the filter hides.
    if (st.captured) {
      st.captured->push_back({level, std::string(target), message});
      st.recorded.notify_all();
    }
    show = level <= level_for(st, target);
  }
  // Printed after the lock is released, so a slow stderr write does not hold up other threads; out
  // is set once and never replaced.
  if (show) st.out->log(to_spdlog(level), "{}: {}", target, message);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Capture::Capture() {
  std::lock_guard lock(state().mu);
  // Starts with an empty buffer, replacing any records already kept.
  state().captured.emplace();
}

Capture::~Capture() {
  std::lock_guard lock(state().mu);
  state().captured.reset();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state().mu);
  // Returns a copy, so of and contains scan it without holding the lock; the buffer must be
  // engaged, which it is while this Capture lives.
  return *state().captured;
}

std::vector<Record> Capture::of(std::string_view target) const {
  std::vector<Record> out;
  for (auto& r : records()) {
    if (r.target == target) out.push_back(r);
  }
  return out;
}

bool Capture::contains(Level level, std::string_view message) const {
  for (auto& r : records()) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

bool Capture::wait_for(Level level, std::string_view message,
                       std::chrono::milliseconds limit) const {
  std::unique_lock lock(state().mu);
  // The predicate is checked under the lock before any wait, so a record already kept returns true
  // at once; write notifies on every append.
  return state().recorded.wait_for(lock, limit, [&] {
    for (auto& r : *state().captured) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  });
}

void Capture::clear() {
  std::lock_guard lock(state().mu);
  // Capturing goes on; only the records kept so far are dropped.
  state().captured->clear();
}

}  // namespace kestrova::log
