#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/app.h"

// The parent's notices: the process-wide store kept in notices.json, the intake of the notices
// that arrive with report answers, and the page's notice commands.
namespace kestrova::notices {

// One notice from the parent. Field order is the written key order.
struct Notice {
  std::string id;
  std::string kind;
  std::string title;
  std::string body;
  std::string why;
  std::string todo;
  std::optional<std::string> game_name;
  std::optional<std::string> app_name;
  // Passed through to the page and the service, never interpreted.
  std::optional<double> minutes;
  std::optional<double> limit;
  // The service's time, kept as text.
  std::string created_at;
  // The agent's arrival time, RFC 3339 in UTC.
  std::string received_at;
  // Whether the child has messaged the parent about it.
  bool sent = false;

  bool operator==(const Notice&) const = default;

  // An object with the camel-case keys, or an array of at most 13 values in key order; only "id"
  // is required. A text may not be null, an optional text or a number may.
  static Result<Notice> from_json(const json::Value& v);
  // Keys in field order; absent optional fields are left out.
  json::Ordered to_json() const;
};

struct NoticeStore {
  // Ids of every accepted notice, oldest first, so an old notice is not taken twice.
  std::deque<std::string> seen;
  // The stored notices, newest first.
  std::deque<Notice> recent;

  bool operator==(const NoticeStore&) const = default;

  // Reads notices.json in the configuration directory; anything unreadable is an empty store.
  static NoticeStore load();
  // Writes notices.json whole (a crash leaves the old or the new file); a failure is logged.
  void save() const;

  // The file's form: {"seen": [...], "recent": [...]}, or an array of those two values; either
  // may be left out.
  static Result<NoticeStore> from_json(const json::Value& v);
  json::Ordered to_json() const;
};

// The process's store, held under its lock. The store is loaded at the first lock.
class StoreLock {
 public:
  NoticeStore& operator*() const { return *store_; }
  NoticeStore* operator->() const { return store_; }

 private:
  friend StoreLock store();
  StoreLock(std::unique_lock<std::mutex> lock, NoticeStore* store)
      : lock_(std::move(lock)), store_(store) {}
  std::unique_lock<std::mutex> lock_;
  NoticeStore* store_;
};

// Takes the store lock. Nothing that holds it takes another lock or waits on the network.
StoreLock store();

// Keeps the application handle for notifications, events and the clock. The first call wins;
// `app` must outlive the process's use of this module.
void init(shell::App& app);

// Takes the "notices" array of a report answer: keeps what is new (at most the first 10 values
// are looked at) and saves once. Each new notice is then shown and "child-notice" emitted for it,
// in order, by a job of the run time: the caller, and the locks it holds, never wait on the
// notification server. Before init() the notices are only stored.
void handle_incoming(json::Value notices);

// Trimmed and cut to 120 characters; absent when empty.
std::optional<std::string> clip_opt(const std::optional<std::string>& s);

// The stored notices received less than 24 hours ago (or in the future), newest first.
std::vector<Notice> get_notices();

// Removes every stored notice with this id; its id stays seen.
void dismiss_notice(const std::string& id);

// The child's message to the parent about a notice (or about nothing in particular when the id
// is absent or not stored). Answers {"status": "sent"} or {"retryAfterSec": n, "status":
// "rate_limited"}, or an error text; marks the notice as sent once the service accepted it.
Result<json::Value> send_child_message(const config::SharedConfig& config,
                                       const std::optional<std::string>& notice_id);

}  // namespace kestrova::notices
