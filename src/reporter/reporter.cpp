#include "reporter/reporter.h"

#include <chrono>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "notices/notices.h"
#include "os/env.h"
#include "pairing/pairing.h"

namespace kestrova::reporter {
namespace {

const std::vector<std::string_view> kReportKeys = {"device_id",    "type",     "app_name",
                                                   "process_name", "platform", "timestamp",
                                                   "idle_sec",     "tz_offset"};
// An element written as an array may leave off idle_sec and tz_offset.
constexpr std::size_t kMinReportValues = 6;

const std::vector<std::string_view> kResponseKeys = {"success", "childName", "language", "notices"};

template <class T>
json::Ordered or_null(const std::optional<T>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

template <class T>
json::Value value_or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// The service only learns whether a report waited, so the cut-off is whole seconds toward zero
// (more than 60 of them is at least 61), and a time stamp that cannot be read or lies ahead counts
// as fresh. Compared as instants, not as a difference in nanoseconds, which a time stamp from the
// earliest years the reader accepts would overflow.
bool waited_in_queue(std::string_view timestamp, Clock::Utc now) {
  auto made = time::parse_rfc3339(timestamp);
  if (!made) return false;
  return *made <= now - std::chrono::seconds(61);
}

}  // namespace

std::string write_queue(const std::vector<QueuedReport>& reports) {
  json::Ordered list = json::Ordered::array();
  for (const auto& r : reports) {
    json::Ordered o = json::Ordered::object();
    o["device_id"] = r.device_id;
    o["type"] = r.type;
    o["app_name"] = or_null(r.app_name);
    o["process_name"] = or_null(r.process_name);
    o["platform"] = r.platform;
    o["timestamp"] = r.timestamp;
    o["idle_sec"] = or_null(r.idle_sec);
    o["tz_offset"] = or_null(r.tz_offset);
    list.push_back(std::move(o));
  }
  return json::indented(list);
}

Result<std::vector<QueuedReport>> read_queue(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_array()) {
    return error("expected an array of reports, found " + json::describe_type(*parsed));
  }
  std::vector<QueuedReport> reports;
  reports.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    json::RecordReader in((*parsed)[i], kReportKeys, kMinReportValues);
    QueuedReport r;
    r.device_id = in.text("device_id");
    r.type = in.text("type");
    r.app_name = in.optional_text("app_name");
    r.process_name = in.optional_text("process_name");
    r.platform = in.text("platform");
    r.timestamp = in.text("timestamp");
    r.idle_sec = in.optional_u64("idle_sec");
    r.tz_offset = in.optional_i32("tz_offset");
    if (!in.ok()) return error("report " + std::to_string(i) + ": " + in.status().error());
    reports.push_back(std::move(r));
  }
  return reports;
}

std::filesystem::path queue_path() { return config::AgentConfig::config_dir() / "queue.json"; }

Result<ReportResponse> read_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_object()) {
    return error("expected an object, found " + json::describe_type(*parsed));
  }
  json::RecordReader in(*parsed, kResponseKeys, kResponseKeys.size());
  ReportResponse r;
  r.success = in.flag_or("success", false);
  r.child_name = in.optional_text("childName");
  r.language = in.optional_text("language");
  if (const json::Value* notices = in.find("notices"); notices && !notices->is_null()) {
    if (notices->is_array()) {
      r.notices = *notices;
    } else {
      in.fail("invalid type for \"notices\": expected an array or null, found " +
              json::describe_type(*notices));
    }
  }
  if (!in.ok()) return error(in.status().error());
  return r;
}

std::shared_ptr<Reporter> Reporter::create(config::SharedConfig config, Runtime& runtime) {
  net::ServiceClient::Options options;
  options.timeout = std::chrono::seconds(15);
  options.share_connections = true;
  auto client = net::ServiceClient::create(options);
  if (!client) {
    // The client's error reads "Failed to create HTTP client: ...".
    log::error(kLogTarget, "{}", client.error());
    exit_process(1);
  }
  return create(std::move(config), runtime, std::move(client).value());
}

std::shared_ptr<Reporter> Reporter::create(config::SharedConfig config, Runtime& runtime,
                                           net::ServiceClient client) {
  std::shared_ptr<Reporter> reporter(new Reporter(std::move(client), std::move(config), runtime));
  // A file that cannot be read stays as it is until the queue has something to write.
  auto path = queue_path();
  if (!os::env().exists(path)) return reporter;
  auto text = os::env().read_file(path);
  if (!text) return reporter;
  auto restored = read_queue(*text);
  if (!restored) return reporter;
  log::info(kLogTarget, "Loaded {} queued reports from disk", restored->size());
  *reporter->queue_->lock() = std::move(restored).value();
  return reporter;
}

Reporter::Reporter(net::ServiceClient client, config::SharedConfig config, Runtime& runtime)
    : client_(std::move(client)),
      queue_(std::make_shared<Guarded<Queue>>()),
      config_(std::move(config)),
      runtime_(runtime) {}

Result<std::optional<ReportResponse>> Reporter::send_report(const QueuedReport& report) const {
  std::optional<std::string> token = config_->call_token();

  json::Value body = json::Value::object();
  body["agentToken"] = value_or_null(token);
  body["appName"] = value_or_null(report.app_name);
  body["deviceId"] = report.device_id;
  body["idleSec"] = value_or_null(report.idle_sec);
  body["platform"] = report.platform;
  body["processName"] = value_or_null(report.process_name);
  body["queued"] = waited_in_queue(report.timestamp, runtime_.clock().utc_now());
  body["type"] = report.type;
  body["tzOffset"] = value_or_null(report.tz_offset);

  auto response = client_.post(kReportPath, body);
  if (!response) return error("HTTP error: " + response.error());
  if (!response->success()) {
    return error("Server returned " + net::status_text(response->status) + ": " +
                 text::to_valid_utf8(response->body));
  }
  // The service took the report: an answer lost on the way, or one that is no answer, only means
  // that there is nothing to hand on.
  if (response->body_error) return std::optional<ReportResponse>();
  auto answer = read_response(response->body);
  if (!answer) return std::optional<ReportResponse>();
  return std::optional<ReportResponse>(std::move(answer).value());
}

void Reporter::send_or_queue(QueuedReport report) {
  // Taken before send_report reads the token, so that the token the report carries belongs to
  // this pairing too.
  const auto sent_under = pairing::PairingStamp::of(*config_->lock());
  auto sent = send_report(report);
  if (!sent) {
    log::warn(kLogTarget, "Failed to send report, queuing: {}", sent.error());
    enqueue(std::move(report));
    return;
  }
  log::debug(kLogTarget, "Report sent: type={}", report.type);

  // Held until the end: the notice hand-off and the take-over see the settings just stamped.
  auto cfg = config_->lock();
  cfg->last_report_at = time::format_rfc3339(runtime_.clock().utc_now());
  cfg->save();
  if (!sent->has_value()) return;
  ReportResponse& answer = **sent;
  if (answer.notices) notices::handle_incoming(std::move(*answer.notices));

  // The name and the language are the family's: after an unpairing or a new pairing they are
  // another family's than the one this answer speaks for.
  if (!sent_under.holds_paired(*cfg)) return;
  bool take_language = answer.language && pairing::is_valid_language(*answer.language);
  bool language_differs = take_language && *answer.language != cfg->language;
  const auto child_name = pairing::clip_name(answer.child_name);
  // An answer without a name against a stored one counts as a difference; the update then only
  // saves again with the name unchanged.
  bool name_differs = child_name != cfg->child_name;
  if (!language_differs && !name_differs) return;
  cfg->update([&](config::AgentConfig& c) {
    if (take_language) c.language = *answer.language;
    if (child_name) c.child_name = child_name;
  });
  log::info(kLogTarget, "Synced language/childName from server response");
}

void Reporter::enqueue(QueuedReport report) {
  auto queue = queue_->lock();
  queue->push_back(std::move(report));
  if (queue->size() > kQueueLimit) {
    log::warn(kLogTarget, "Queue exceeded 500 items, dropping oldest 100");
    queue->erase(queue->begin(), queue->begin() + kDropOnOverflow);
  }
  save_queue_inner(*queue);
}

void Reporter::save_queue_inner(const Queue& queue) const {
  // Written through a temporary file and a rename: a crash during the write keeps the old queue
  // instead of an empty or torn file. The directory is made again if it went missing, so that an
  // offline agent still keeps what it could not send.
  auto path = queue_path();
  auto written = os::env().create_directories(path.parent_path());
  if (written) written = os::env().replace_file(path, write_queue(queue));
  if (!written) {
    log::warn(kLogTarget, "Failed to save queue to {}: {}", log::quoted(path.string()),
              written.error());
  }
}

void Reporter::flush_queue() {
  // Held across every request: a live report that fails meanwhile waits for the flush, so the
  // queue keeps its order and queue.json has one writer.
  auto queue = queue_->lock();
  if (queue->empty()) return;
  log::info(kLogTarget, "Flushing {} queued reports", queue->size());
  std::size_t sent = 0;
  for (const auto& report : *queue) {
    auto result = send_report(report);
    if (!result) {
      log::warn(kLogTarget, "Still offline, re-queuing: {}", result.error());
      break;
    }
    log::debug(kLogTarget, "Queued report sent successfully");
    if (result->has_value() && (*result)->notices) {
      notices::handle_incoming(std::move(*(*result)->notices));
    }
    ++sent;
  }
  queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(sent));
  save_queue_inner(*queue);
}

void Reporter::start_queue_flusher() {
  runtime_.spawn([self = shared_from_this()] { self->queue_flusher_task(); });
}

void Reporter::queue_flusher_task() {
  Interval every(runtime_, kFlushPeriod);
  while (every.tick()) flush_queue();
}

}  // namespace kestrova::reporter
