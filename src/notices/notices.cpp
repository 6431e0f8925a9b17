#include "notices/notices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "net/service_client.h"
#include "notices/notices_testing.h"
#include "os/env.h"

namespace kestrova::notices {
namespace {

constexpr std::string_view kLog = "kestrova_agent_lib::notices";

// One answer can carry any number of values; only this many are looked at.
constexpr std::size_t kBatchLimit = 10;
// Long enough to keep a notice the service sends again from being taken twice.
constexpr std::size_t kSeenCap = 300;
constexpr std::size_t kRecentCap = 5;
constexpr auto kFreshFor = std::chrono::seconds(86400);

constexpr std::size_t kIdChars = 120;
constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kKindChars = 20;
constexpr std::size_t kBodyChars = 400;
constexpr std::size_t kWhyChars = 600;
constexpr std::size_t kTodoChars = 800;
constexpr std::size_t kNameChars = 120;
constexpr std::size_t kCreatedAtChars = 40;

constexpr std::size_t kErrorBodyChars = 200;
constexpr std::uint64_t kDefaultRetryAfterSec = 600;

struct Process {
  // The store lock. It also guards the one load: the first holder loads, the others wait.
  std::mutex mu;
  std::optional<NoticeStore> store;
  // Written once at start-up, read without a lock afterwards.
  std::atomic<shell::App*> app{nullptr};
  // New notices not yet shown, oldest first, and whether a job is showing them. The notification
  // server is another program, which may answer late or never: one job shows them in turn, so a
  // server that hangs holds that job alone, never the caller nor its locks.
  std::mutex announce_mu;
  std::deque<Notice> to_announce;
  bool announcing = false;
  std::condition_variable announced;
};

Process& process() {
  // Never destroyed: tasks may still reach the store while the process exits.
  static Process* p = new Process;
  return *p;
}

// The run time's clock once the shell is known, so tests can move time.
Clock& clock() {
  if (shell::App* app = process().app.load()) return app->runtime().clock();
  static RealClock* real = new RealClock;
  return *real;
}

std::filesystem::path store_path() { return config::AgentConfig::config_dir() / "notices.json"; }

// A notice as it is kept: its texts trimmed and cut, its arrival ours. Absent when it lacks an id
// or a title worth showing.
std::optional<Notice> intake(const json::Value& value, const std::string& now) {
  auto read = Notice::from_json(value);
  if (!read) return std::nullopt;
  Notice n = std::move(read).value();
  n.id = text::clip(n.id, kIdChars);
  n.title = text::clip(n.title, kTitleChars);
  if (n.id.empty() || n.title.empty()) return std::nullopt;
  n.kind = text::clip(n.kind, kKindChars);
  n.body = text::clip(n.body, kBodyChars);
  n.why = text::clip(n.why, kWhyChars);
  n.todo = text::clip(n.todo, kTodoChars);
  n.game_name = clip_opt(n.game_name);
  n.app_name = clip_opt(n.app_name);
  n.created_at = text::clip(n.created_at, kCreatedAtChars);
  n.received_at = now;
  n.sent = false;
  return n;
}

void announce(shell::App& app, const Notice& n) {
  log::info(kLog, "Child notice received: kind={}", n.kind);
  auto shown =
      app.notify(n.title, n.body.empty() ? std::nullopt : std::optional<std::string>(n.body));
  if (!shown) log::warn(kLog, "Failed to show notification: {}", shown.error());
  app.emit("child-notice", n.to_json());
}

// Shows the notices waiting, in the order they came, until none is left.
void announce_waiting(shell::App& app) {
  Process& p = process();
  for (;;) {
    Notice n;
    {
      std::lock_guard lock(p.announce_mu);
      if (p.to_announce.empty()) {
        p.announcing = false;
        p.announced.notify_all();
        return;
      }
      n = std::move(p.to_announce.front());
      p.to_announce.pop_front();
    }
    announce(app, n);
  }
}

std::optional<Notice> find_recent(const std::string& id) {
  auto s = store();
  auto it =
      std::find_if(s->recent.begin(), s->recent.end(), [&](const Notice& n) { return n.id == id; });
  if (it == s->recent.end()) return std::nullopt;
  return *it;
}

// A whole, non-negative number of seconds from a 429 body, else the default wait.
std::uint64_t retry_after_sec(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return kDefaultRetryAfterSec;
  auto it = value->find("retryAfterSec");
  if (it == value->end() || !it->is_number_integer()) return kDefaultRetryAfterSec;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return kDefaultRetryAfterSec;
  return it->get<std::uint64_t>();
}

json::Value sent_answer() {
  json::Value answer = json::Value::object();
  answer["status"] = "sent";
  return answer;
}

}  // namespace

Result<Notice> Notice::from_json(const json::Value& v) {
  json::RecordReader r(v,
                       {"id", "kind", "title", "body", "why", "todo", "gameName", "appName",
                        "minutes", "limit", "createdAt", "receivedAt", "sent"},
                       1);
  Notice n;
  n.id = r.text("id");
  n.kind = r.text_or("kind", "");
  n.title = r.text_or("title", "");
  n.body = r.text_or("body", "");
  n.why = r.text_or("why", "");
  n.todo = r.text_or("todo", "");
  n.game_name = r.optional_text("gameName");
  n.app_name = r.optional_text("appName");
  n.minutes = r.optional_number("minutes");
  n.limit = r.optional_number("limit");
  n.created_at = r.text_or("createdAt", "");
  n.received_at = r.text_or("receivedAt", "");
  n.sent = r.flag_or("sent", false);
  if (auto s = r.status(); !s) return std::move(s).take_error();
  return n;
}

json::Ordered Notice::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["kind"] = kind;
  o["title"] = title;
  o["body"] = body;
  o["why"] = why;
  o["todo"] = todo;
  if (game_name) o["gameName"] = *game_name;
  if (app_name) o["appName"] = *app_name;
  if (minutes) o["minutes"] = *minutes;
  if (limit) o["limit"] = *limit;
  o["createdAt"] = created_at;
  o["receivedAt"] = received_at;
  o["sent"] = sent;
  return o;
}

Result<NoticeStore> NoticeStore::from_json(const json::Value& v) {
  json::RecordReader r(v, {"seen", "recent"}, 0);
  NoticeStore s;
  auto expect_array = [&](std::string_view key, const json::Value* list) {
    if (list && !list->is_array()) {
      r.fail("invalid type for \"" + std::string(key) + "\": expected an array, found " +
             json::describe_type(*list));
      return false;
    }
    return list != nullptr;
  };
  if (const json::Value* seen = r.find("seen"); expect_array("seen", seen)) {
    for (const json::Value& id : *seen) {
      if (!id.is_string()) {
        r.fail("invalid type in \"seen\": expected a string, found " + json::describe_type(id));
        break;
      }
      s.seen.push_back(id.get<std::string>());
    }
  }
  if (const json::Value* recent = r.find("recent"); expect_array("recent", recent)) {
    for (const json::Value& value : *recent) {
      auto n = Notice::from_json(value);
      if (!n) {
        r.fail("invalid notice in \"recent\": " + n.error());
        break;
      }
      s.recent.push_back(std::move(n).value());
    }
  }
  if (auto st = r.status(); !st) return std::move(st).take_error();
  return s;
}

json::Ordered NoticeStore::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["seen"] = json::Ordered::array();
  for (const auto& id : seen) o["seen"].push_back(id);
  o["recent"] = json::Ordered::array();
  for (const auto& n : recent) o["recent"].push_back(n.to_json());
  return o;
}

NoticeStore NoticeStore::load() {
  auto text = os::env().read_file(store_path());
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value) return {};
  auto s = from_json(*value);
  return s ? std::move(s).value() : NoticeStore{};
}

void NoticeStore::save() const {
  (void)os::env().create_directories(config::AgentConfig::config_dir());
  if (auto s = os::env().replace_file(store_path(), json::compact(to_json())); !s) {
    log::warn(kLog, "Failed to save notices: {}", s.error());
  }
}

StoreLock store() {
  Process& p = process();
  std::unique_lock lock(p.mu);
  if (!p.store) p.store = NoticeStore::load();
  return StoreLock(std::move(lock), &*p.store);
}

void init(shell::App& app) {
  shell::App* none = nullptr;
  process().app.compare_exchange_strong(none, &app);
}

std::optional<std::string> clip_opt(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return text::clip_optional(*s, kNameChars);
}

void handle_incoming(json::Value notices) {
  if (!notices.is_array() || notices.empty()) return;
  const std::string now = time::format_rfc3339(clock().utc_now());

  std::vector<Notice> fresh;
  {
    auto s = store();
    const std::size_t n = std::min(notices.size(), kBatchLimit);
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<Notice> notice = intake(notices[i], now);
      if (!notice) continue;
      if (std::find(s->seen.begin(), s->seen.end(), notice->id) != s->seen.end()) continue;
      s->seen.push_back(notice->id);
      while (s->seen.size() > kSeenCap) s->seen.pop_front();
      std::erase_if(s->recent, [&](const Notice& r) { return r.id == notice->id; });
      s->recent.push_front(*notice);
      while (s->recent.size() > kRecentCap) s->recent.pop_back();
      fresh.push_back(std::move(*notice));
    }
    if (fresh.empty()) return;
    s->save();
  }

  Process& p = process();
  shell::App* app = p.app.load();
  if (!app) return;
  bool start;
  {
    std::lock_guard lock(p.announce_mu);
    for (Notice& n : fresh) p.to_announce.push_back(std::move(n));
    start = !std::exchange(p.announcing, true);
  }
  if (start) app->runtime().post([app] { announce_waiting(*app); });
}

std::vector<Notice> get_notices() {
  const Clock::Utc now = clock().utc_now();
  std::vector<Notice> out;
  auto s = store();
  for (const Notice& n : s->recent) {
    auto received = time::parse_rfc3339(n.received_at);
    if (!received) continue;
    // The age in whole seconds, truncated toward zero, is under a day exactly when the arrival
    // lies less than a day back; compared this way a far-off time cannot overflow the difference,
    // and a notice from the future is fresh.
    if (*received > now - kFreshFor) out.push_back(n);
  }
  return out;
}

void dismiss_notice(const std::string& id) {
  auto s = store();
  if (std::erase_if(s->recent, [&](const Notice& n) { return n.id == id; }) > 0) s->save();
}

Result<json::Value> send_child_message(const config::SharedConfig& config,
                                       const std::optional<std::string>& notice_id) {
  std::string device_id;
  bool is_paired;
  {
    auto c = config->lock();
    device_id = c->device_id;
    is_paired = c->is_paired;
  }
  if (!is_paired) return error("not paired");
  const std::optional<std::string> agent_token = config->call_token();

  // The settings lock is let go before the store's is taken.
  const std::optional<Notice> named = notice_id ? find_recent(*notice_id) : std::nullopt;
  if (named && named->sent) return sent_answer();

  json::Value body = json::Value::object();
  body["agentToken"] = agent_token ? json::Value(*agent_token) : json::Value(nullptr);
  body["deviceId"] = device_id;
  body["kind"] = "talk";
  if (named) {
    body["noticeId"] = named->id;
    if (named->game_name) body["gameName"] = *named->game_name;
    if (named->app_name) body["appName"] = *named->app_name;
  }

  auto client = net::ServiceClient::create();
  if (!client) return std::move(client).take_error();
  auto response = client->post("/childMessage", body);
  if (!response) return error("HTTP error: " + response.error());

  if (response->success()) {
    if (named) {
      auto s = store();
      auto it = std::find_if(s->recent.begin(), s->recent.end(),
                             [&](const Notice& n) { return n.id == named->id; });
      if (it != s->recent.end()) it->sent = true;
      s->save();
    }
    return sent_answer();
  }
  if (response->status == 429) {
    json::Value answer = json::Value::object();
    answer["retryAfterSec"] = retry_after_sec(response->body);
    answer["status"] = "rate_limited";
    return answer;
  }
  return error("Server returned " + net::status_text(response->status) + ": " +
               text::clip(response->body, kErrorBodyChars));
}

namespace testing {

void reset() {
  Process& p = process();
  std::lock_guard lock(p.mu);
  p.store.reset();
  p.app = nullptr;
  std::lock_guard announcing(p.announce_mu);
  p.to_announce.clear();
  p.announcing = false;
}

bool wait_for_announcements(std::chrono::milliseconds limit) {
  Process& p = process();
  std::unique_lock lock(p.announce_mu);
  return p.announced.wait_for(lock, limit, [&] { return !p.announcing; });
}

}  // namespace testing
}  // namespace kestrova::notices
