#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "net/service_client.h"

namespace kestrova::reporter {

inline constexpr std::string_view kLogTarget = "kestrova_agent_lib::reporter";
inline constexpr std::string_view kReportPath = "/reportActivity";
// Past this many queued reports an enqueue drops the oldest kDropOnOverflow at once.
inline constexpr std::size_t kQueueLimit = 500;
inline constexpr std::size_t kDropOnOverflow = 100;
inline constexpr std::chrono::seconds kFlushPeriod{30};

// One activity report; the fields are also the keys of queue.json, in this order.
struct QueuedReport {
  std::string device_id;
  std::string type;
  std::optional<std::string> app_name;
  std::optional<std::string> process_name;
  std::string platform;
  std::string timestamp;
  std::optional<std::uint64_t> idle_sec;
  std::optional<std::int32_t> tz_offset;

  bool operator==(const QueuedReport&) const = default;
};

// queue.json: an indented array of reports, oldest first; every key written, absent as null.
std::string write_queue(const std::vector<QueuedReport>& reports);
// The whole list or an error: one bad element makes the whole file unreadable.
Result<std::vector<QueuedReport>> read_queue(std::string_view text);
std::filesystem::path queue_path();

// The service's answer to a report; every key optional.
struct ReportResponse {
  bool success = false;
  std::optional<std::string> child_name;
  std::optional<std::string> language;
  // The "notices" array, handed on to the notice module unread.
  std::optional<json::Value> notices;
};

Result<ReportResponse> read_response(std::string_view body);

// Delivers activity reports and keeps the undelivered ones in queue.json until a flush gets them
// through. Lock order: the queue, then the settings, then the notice store.
class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  // Restores queue.json. Ends the process with "Failed to create HTTP client" when the client
  // cannot be built: without it nothing the monitor sees could ever leave the machine.
  static std::shared_ptr<Reporter> create(config::SharedConfig config, Runtime& runtime);
  // The same with a client of the caller's (benchmarks compare connection policies).
  static std::shared_ptr<Reporter> create(config::SharedConfig config, Runtime& runtime,
                                          net::ServiceClient client);

  // One attempt. No answer when a 2xx body is not a readable answer.
  Result<std::optional<ReportResponse>> send_report(const QueuedReport& report) const;
  // Sends, and queues the report when the send fails; never fails towards the caller. The answer's
  // child name and language are taken over only while the pairing the report was sent under lasts.
  void send_or_queue(QueuedReport report);
  // Returns once the report is in queue.json (or the write failed and was logged).
  void enqueue(QueuedReport report);
  // Resends the queue oldest first and stops at the first failure, holding the queue throughout.
  void flush_queue();
  // Flushes at once and then every 30 seconds, for as long as the runtime runs.
  void start_queue_flusher();

 private:
  using Queue = std::vector<QueuedReport>;

  Reporter(net::ServiceClient client, config::SharedConfig config, Runtime& runtime);
  void save_queue_inner(const Queue& queue) const;
  void queue_flusher_task();

  net::ServiceClient client_;
  std::shared_ptr<Guarded<Queue>> queue_;
  config::SharedConfig config_;
  Runtime& runtime_;
};

}  // namespace kestrova::reporter
