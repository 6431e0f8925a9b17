#include "reporter/reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/time.h"
#include "fake_service/fake_service.h"
#include "notices/notices.h"
#include "notices/notices_testing.h"
#include "os/test_env.h"
#include "pairing/pairing.h"
#include "shell/headless/headless.h"

namespace kestrova::reporter {
namespace {

using namespace std::chrono_literals;
using Answer = testing::FakeService::Answer;
using log::Level;

QueuedReport make_report(const std::string& app,
                         std::string timestamp = "2026-01-01T00:00:00+00:00") {
  return {"mac_test", "app_change", app, app, "macos", std::move(timestamp), 5, 60};
}

std::vector<QueuedReport> make_reports(std::size_t n) {
  std::vector<QueuedReport> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(make_report("app-" + std::to_string(i)));
  return out;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- queue.json ---------------------------------------------------------------------------------

TEST(QueueFile, WritesEveryKeyInOrderWithAbsentAsNull) {
  EXPECT_EQ(write_queue({}), "[]");
  std::vector<QueuedReport> reports = {
      {"mac_1", "app_change", "Café \"Menu\"", "cafe", "macos", "2026-01-01T00:00:00+00:00",
       18446744073709551615u, -210},
      {"mac_1", "heartbeat", std::nullopt, std::nullopt, "macos", "2026-01-01T00:01:30+00:00",
       std::nullopt, std::nullopt},
  };
  EXPECT_EQ(write_queue(reports), R"([
  {
    "device_id": "mac_1",
    "type": "app_change",
    "app_name": "Café \"Menu\"",
    "process_name": "cafe",
    "platform": "macos",
    "timestamp": "2026-01-01T00:00:00+00:00",
    "idle_sec": 18446744073709551615,
    "tz_offset": -210
  },
  {
    "device_id": "mac_1",
    "type": "heartbeat",
    "app_name": null,
    "process_name": null,
    "platform": "macos",
    "timestamp": "2026-01-01T00:01:30+00:00",
    "idle_sec": null,
    "tz_offset": null
  }
])");
  auto back = read_queue(write_queue(reports));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, reports);
}

TEST(QueueFile, ReadRules) {
  const std::string req =
      R"("device_id":"d","type":"heartbeat","platform":"macos","timestamp":"t")";
  struct Case {
    std::string name;
    std::string text;
    std::optional<QueuedReport> first;  // nullopt: the whole file is unreadable
  } cases[] = {
      {"keys in any order, unknown ignored",
       R"([{"tz_offset":-60,"timestamp":"t","idle_sec":7,"platform":"macos","process_name":"p",)"
       R"("app_name":"a","type":"app_change","device_id":"d","extra":[1,{"x":2}]}])",
       QueuedReport{"d", "app_change", "a", "p", "macos", "t", 7, -60}},
      {"optional keys missing or null", "[{" + req + R"(,"app_name":null,"idle_sec":null}])",
       QueuedReport{"d", "heartbeat", std::nullopt, std::nullopt, "macos", "t", std::nullopt,
                    std::nullopt}},
      {"array of all eight values", R"([["d","app_change","a","p","macos","t",7,-60]])",
       QueuedReport{"d", "app_change", "a", "p", "macos", "t", 7, -60}},
      {"array without the last two", R"([["d","heartbeat",null,null,"macos","t"]])",
       QueuedReport{"d", "heartbeat", std::nullopt, std::nullopt, "macos", "t", std::nullopt,
                    std::nullopt}},
      {"extremes that fit",
       "[{" + req + R"(,"idle_sec":18446744073709551615,"tz_offset":-2147483648}])",
       QueuedReport{"d", "heartbeat", std::nullopt, std::nullopt, "macos", "t",
                    18446744073709551615u, -2147483647 - 1}},
      {"array of five values", R"([["d","heartbeat",null,null,"macos"]])", std::nullopt},
      {"array of nine values", R"([["d","heartbeat",null,null,"macos","t",1,2,3]])", std::nullopt},
      {"missing timestamp", R"([{"device_id":"d","type":"heartbeat","platform":"macos"}])",
       std::nullopt},
      {"key given twice", "[{" + req + R"(,"type":"app_change"}])", std::nullopt},
      {"required text null", R"([{"device_id":null,"type":"h","platform":"m","timestamp":"t"}])",
       std::nullopt},
      {"idle_sec with a fraction", "[{" + req + R"(,"idle_sec":1.5}])", std::nullopt},
      {"idle_sec written as a float", "[{" + req + R"(,"idle_sec":1.0}])", std::nullopt},
      {"idle_sec negative", "[{" + req + R"(,"idle_sec":-1}])", std::nullopt},
      {"idle_sec past 64 bits", "[{" + req + R"(,"idle_sec":18446744073709551616}])", std::nullopt},
      {"idle_sec as text", "[{" + req + R"(,"idle_sec":"5"}])", std::nullopt},
      {"tz_offset past 32 bits", "[{" + req + R"(,"tz_offset":2147483648}])", std::nullopt},
      {"tz_offset below 32 bits", "[{" + req + R"(,"tz_offset":-2147483649}])", std::nullopt},
      {"app_name a number", "[{" + req + R"(,"app_name":3}])", std::nullopt},
      {"element a string", R"(["report"])", std::nullopt},
      {"element null", R"([null])", std::nullopt},
      {"one bad element spoils the file", "[{" + req + "},7]", std::nullopt},
      {"top level an object", "{" + req + "}", std::nullopt},
      {"text after the array", "[] []", std::nullopt},
      {"cut short", "[{" + req, std::nullopt},
      {"not UTF-8", "[{" + req + ",\"app_name\":\"\xff\"}]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_queue(c.text);
    if (!c.first) {
      EXPECT_FALSE(read.ok());
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front(), *c.first);
  }
}

TEST(ReportAnswer, ReadRules) {
  struct Case {
    std::string body;
    bool readable;
    std::optional<std::string> language = std::nullopt;
    std::optional<std::string> child_name = std::nullopt;
    bool has_notices = false;
  } cases[] = {
      {R"({"success":true,"childName":"Mia","language":"sv","notices":[1,"x",{}],"x":0})", true,
       "sv", "Mia", true},
      {R"({})", true},
      {R"({"childName":null,"language":null,"notices":null,"success":false})", true},
      {R"({"success":null})", false},
      {R"({"success":"true"})", false},
      {R"({"language":5})", false},
      {R"({"notices":{}})", false},
      {R"({"success":true,"success":true})", false},
      {R"({"success":true} x)", false},
      {R"([true,"Mia","sv",[]])", false},
      {R"({"notices":[)" + std::string(64, '[') + std::string(64, ']') + "]}", false},
      {R"({"notices":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_response(c.body);
    ASSERT_EQ(read.ok(), c.readable);
    if (!c.readable) continue;
    EXPECT_EQ(read->language, c.language);
    EXPECT_EQ(read->child_name, c.child_name);
    EXPECT_EQ(read->notices.has_value(), c.has_notices);
  }
}

// --- the reporter against the fake service -----------------------------------------------------

class ReporterTest : public ::testing::Test {
 protected:
  ReporterTest() {
    notices::testing::reset();
    notices::init(app_);
    service_.use_as_service();
    // The monitor reports only while the device is paired.
    config::AgentConfig paired = config::AgentConfig::defaults();
    paired.is_paired = true;
    config_ = std::make_shared<config::Settings>(paired, clock_);
    clock_.set_utc(*time::parse_rfc3339("2026-03-01T12:00:00+00:00"));
  }
  ~ReporterTest() override {
    runtime_.stop();
    notices::testing::reset();
  }

  // A configuration directory of its own for one case of a table, and a notice store read from it.
  void start_case(const std::string& name) {
    env_.set_user_config_dir(env_.root() / name);
    notices::testing::reset();
    notices::init(app_);
    capture_.clear();
  }
  void write_queue_file(const std::string& text) {
    std::filesystem::create_directories(queue_path().parent_path());
    std::ofstream(queue_path(), std::ios::binary) << text;
  }
  std::string queue_file() const { return read_text(queue_path()); }
  std::vector<testing::FakeService::Request> reports_received() const {
    return service_.requests(std::string(kReportPath));
  }
  void answer(Answer a) { service_.push(std::string(kReportPath), std::move(a)); }
  std::vector<log::Record> records() const { return capture_.of(kLogTarget); }
  std::size_t config_writes() const {
    const auto calls = env_.calls();
    const auto written = config::AgentConfig::config_dir() / "config.json.tmp";
    return std::count_if(calls.begin(), calls.end(), [&](const os::testing::TestEnv::Call& c) {
      return c.op == os::testing::TestEnv::Op::write_file && c.path == written;
    });
  }

  os::testing::TestEnv env_;
  VirtualClock clock_;
  Runtime runtime_{clock_};
  shell::HeadlessApp app_{runtime_};
  testing::FakeService service_;
  config::SharedConfig config_;
  log::Capture capture_;
};

TEST_F(ReporterTest, BodyCarriesTheReportAndTheTokenOfTheMomentInSortedKeys) {
  auto reporter = Reporter::create(config_, runtime_);
  answer({.status = 204});
  answer({.status = 204});
  ASSERT_TRUE(reporter->send_report(make_report("Safari")).ok());
  config_->lock()->agent_token = "tok-1";
  QueuedReport heartbeat{"mac_x", "heartbeat", std::nullopt, std::nullopt,
                         "macos", "bad",       std::nullopt, std::nullopt};
  ASSERT_TRUE(reporter->send_report(heartbeat).ok());

  auto got = reports_received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body,
            R"({"agentToken":null,"appName":"Safari","deviceId":"mac_test","idleSec":5,)"
            R"("platform":"macos","processName":"Safari","queued":true,"type":"app_change",)"
            R"("tzOffset":60})");
  EXPECT_EQ(got[1].body,
            R"({"agentToken":"tok-1","appName":null,"deviceId":"mac_x","idleSec":null,)"
            R"("platform":"macos","processName":null,"queued":false,"type":"heartbeat",)"
            R"("tzOffset":null})");
}

TEST_F(ReporterTest, QueuedOnlyWhenTheTimestampIsAtLeast61WholeSecondsOld) {
  // Now is 2026-03-01T12:00:00Z.
  struct Case {
    const char* timestamp;
    bool queued;
  } cases[] = {
      {"2026-03-01T11:58:59.1+00:00", false},  // 60.9 s
      {"2026-03-01T11:58:59+00:00", true},     // 61 s
      {"2026-03-01T11:59:00+00:00", false},    // 60 s
      {"2026-03-01T13:58:59+02:00", true},     // 61 s, another offset
      {"2026-03-01T11:58:59Z", true},         {"2026-02-28T12:00:00+00:00", true},
      {"1700-01-01T00:00:00+00:00", true},   // too far back for a difference in nanoseconds
      {"1679-01-01T00:00:00Z", true},        // the earliest year read
      {"2261-12-31T23:59:59Z", false},       // the latest year read
      {"2026-03-01T12:01:05+00:00", false},  // ahead of now
      {"2026-03-01 11:00:00", false},         {"", false},
  };
  auto reporter = Reporter::create(config_, runtime_);
  for (const auto& c : cases) {
    answer({.status = 200, .body = "{}"});
    ASSERT_TRUE(reporter->send_report(make_report("A", c.timestamp)).ok());
  }
  auto got = reports_received();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].json["queued"], cases[i].queued) << cases[i].timestamp;
  }
}

TEST_F(ReporterTest, LiveSendOutcomes) {
  const std::string notice = R"({"id":"n-1","title":"Bedtime","kind":"limit"})";
  struct Case {
    std::string name;
    Answer answer;
    std::optional<std::string> stored_name;
    // Expected afterwards.
    bool queued = false;
    std::string language = "en";
    std::optional<std::string> child_name = std::nullopt;
    bool synced = false;
    std::size_t notices = 0;
    std::string warning = "";
  } cases[] = {
      {"error status",
       {.status = 500, .body = "oops"},
       "Mia",
       true,
       "en",
       "Mia",
       false,
       0,
       "Failed to send report, queuing: Server returned 500 Internal Server Error: oops"},
      {"error status without body",
       {.status = 404},
       std::nullopt,
       true,
       "en",
       std::nullopt,
       false,
       0,
       "Failed to send report, queuing: Server returned 404 Not Found: "},
      {"204 without body", {.status = 204}, "Mia", false, "en", "Mia"},
      {"2xx that is not an answer", {.status = 200, .body = "<html>"}, "Mia", false, "en", "Mia"},
      {"2xx whose notices nest far too deep",
       {.status = 200,
        .body = R"({"success":true,"childName":"Noa","notices":)" + std::string(100000, '[') +
                std::string(100000, ']') + "}"},
       "Mia",
       false,
       "en",
       "Mia"},
      {"2xx whose answer ends early",
       Answer::cut_short(200, R"({"language":"sv","childName":"Noa","notices":[)" + notice + "]}"),
       "Mia", false, "en", "Mia"},
      {"error status whose body ends early", Answer::cut_short(500, "oops"), "Mia", true, "en",
       "Mia", false, 0,
       "Failed to send report, queuing: Server returned 500 Internal Server Error: "},
      {"unreadable answer hands nothing on",
       {.status = 200,
        .body = R"({"success":null,"language":"sv","childName":"Noa","notices":[)" + notice + "]}"},
       "Mia",
       false,
       "en",
       "Mia"},
      {"new language",
       {.status = 200, .body = R"({"language":"sv","childName":"Mia"})"},
       "Mia",
       false,
       "sv",
       "Mia",
       true},
      {"language in upper case",
       {.status = 200, .body = R"({"language":"SV","childName":"Mia"})"},
       "Mia",
       false,
       "en",
       "Mia"},
      {"language with region",
       {.status = 200, .body = R"({"language":"sv-SE","childName":"Mia"})"},
       "Mia",
       false,
       "en",
       "Mia"},
      {"same language", {.status = 200, .body = R"({"language":"en"})"}, std::nullopt, false, "en"},
      {"rejected language but new name",
       {.status = 200, .body = R"({"language":"xx","childName":"Noa"})"},
       "Mia",
       false,
       "en",
       "Noa",
       true},
      {"padded name that clips to the stored one",
       {.status = 200, .body = R"({"childName":" Mia \u3000"})"},
       "Mia",
       false,
       "en",
       "Mia"},
      {"blank name while one is stored",
       {.status = 200, .body = R"({"childName":" \t "})"},
       "Mia",
       false,
       "en",
       "Mia",
       true},
      {"first name",
       {.status = 200, .body = R"({"childName":"Noa"})"},
       std::nullopt,
       false,
       "en",
       "Noa",
       true},
      {"no name while one is stored",
       {.status = 200, .body = R"({"success":true})"},
       "Mia",
       false,
       "en",
       "Mia",
       true},
      {"null name while one is stored",
       {.status = 200, .body = R"({"childName":null})"},
       "Mia",
       false,
       "en",
       "Mia",
       true},
      {"notices handed on",
       {.status = 200, .body = R"({"notices":[)" + notice + "]}"},
       std::nullopt,
       false,
       "en",
       std::nullopt,
       false,
       1},
      {"transport failure",
       {.close_without_answer = true},
       std::nullopt,
       true,
       "en",
       std::nullopt,
       false,
       0,
       "Failed to send report, queuing: HTTP error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.name);
    std::size_t events_before = app_.emitted("child-notice").size();
    config_->lock()->child_name = c.stored_name;
    config_->lock()->language = "en";
    config_->lock()->last_report_at.reset();
    auto reporter = Reporter::create(config_, runtime_);
    answer(c.answer);

    reporter->send_or_queue(make_report("Safari"));
    ASSERT_TRUE(notices::testing::wait_for_announcements());

    auto cfg = *config_->lock();
    EXPECT_EQ(cfg.language, c.language);
    EXPECT_EQ(cfg.child_name, c.child_name);
    if (c.queued) {
      EXPECT_EQ(queue_file(), write_queue({make_report("Safari")}));
      EXPECT_EQ(cfg.last_report_at, std::nullopt);
      ASSERT_FALSE(records().empty());
      EXPECT_EQ(records().front().level, Level::warn);
      // Only a transport failure's text goes on with the HTTP client's own words.
      if (c.answer.close_without_answer) {
        EXPECT_TRUE(records().front().message.starts_with(c.warning)) << records().front().message;
      } else {
        EXPECT_EQ(records().front().message, c.warning);
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(queue_path()));
      EXPECT_EQ(cfg.last_report_at, "2026-03-01T12:00:00+00:00");
      // What was stamped (and synced) is on disk too.
      EXPECT_EQ(config::AgentConfig::load(), cfg);
      std::vector<log::Record> expected = {
          {Level::debug, std::string(kLogTarget), "Report sent: type=app_change"}};
      if (c.synced) {
        expected.push_back({Level::info, std::string(kLogTarget),
                            "Synced language/childName from server response"});
      }
      EXPECT_EQ(records(), expected);
    }
    EXPECT_EQ(app_.emitted("child-notice").size() - events_before, c.notices);
  }
}

// A notification server that takes the call and never answers holds up neither the report whose
// answer brought the notice nor the next one, and leaves the settings free meanwhile.
TEST_F(ReporterTest, ANotificationServerThatNeverAnswersHoldsUpNoReport) {
  app_.hold_notifications(true);
  auto reporter = Reporter::create(config_, runtime_);
  answer(Answer::reply(200, R"({"success":true,"notices":[{"id":"n1","title":"Homework"}]})"));
  answer(Answer::reply(200, R"({"success":true})"));
  std::promise<void> sent;
  std::thread monitor([&] {
    reporter->send_or_queue(make_report("A"));
    reporter->send_or_queue(make_report("B"));
    sent.set_value();
  });
  const bool reported = sent.get_future().wait_for(60s) == std::future_status::ready;
  const bool settings_free = config_->try_lock().has_value();
  const bool shown_meanwhile = !app_.notifications().empty();
  app_.hold_notifications(false);
  monitor.join();

  EXPECT_TRUE(reported);
  EXPECT_TRUE(settings_free);
  EXPECT_FALSE(shown_meanwhile);
  EXPECT_EQ(reports_received().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(queue_path()));
  ASSERT_TRUE(notices::testing::wait_for_announcements());
  ASSERT_EQ(app_.notifications().size(), 1u);
  EXPECT_EQ(app_.notifications()[0].title, "Homework");
  EXPECT_EQ(app_.emitted("child-notice").size(), 1u);
}

TEST_F(ReporterTest, AReportTheServiceTookIsNotSentAgainWhenItsAnswerIsLost) {
  // Long enough for a loaded machine to get the status line through, short for the stall.
  auto client = net::ServiceClient::create({.timeout = 3s, .share_connections = true});
  ASSERT_TRUE(client.ok()) << client.error();
  auto reporter = Reporter::create(config_, runtime_, std::move(*client));

  answer(Answer::stalled_body(200));
  reporter->send_or_queue(make_report("Safari"));
  EXPECT_FALSE(std::filesystem::exists(queue_path()));
  EXPECT_EQ(config_->lock()->last_report_at, "2026-03-01T12:00:00+00:00");

  reporter->enqueue(make_report("A"));
  reporter->enqueue(make_report("B"));
  answer(Answer::cut_short(200, "{}"));
  answer(Answer::cut_short(201, ""));
  reporter->flush_queue();
  EXPECT_EQ(queue_file(), "[]");
  reporter->flush_queue();
  EXPECT_EQ(reports_received().size(), 3u);
}

TEST_F(ReporterTest, EveryAnswerWithoutANameSavesAndLogsTheSyncAgain) {
  config_->lock()->child_name = "Mia";
  auto reporter = Reporter::create(config_, runtime_);
  service_.set_default(std::string(kReportPath), {.status = 200, .body = R"({"success":true})"});
  reporter->send_or_queue(make_report("A"));
  reporter->send_or_queue(make_report("B"));
  auto got = records();
  EXPECT_EQ(std::count(got.begin(), got.end(),
                       log::Record{Level::info, std::string(kLogTarget),
                                   "Synced language/childName from server response"}),
            2);
  EXPECT_EQ(config_->lock()->child_name, "Mia");
  // The stamp and the take-over each save: two writes of config.json per report.
  EXPECT_EQ(config_writes(), 4u);
}

// The status sync keeps the child's name trimmed and cut to 100 characters. Were a report's
// answer to store it as sent, the two would differ at every report and every sync, and each would
// write config.json again.
TEST_F(ReporterTest, APaddedLongNameIsStoredClippedAndThenLeavesConfigJsonAlone) {
  std::string letters, first_100;
  for (int i = 0; i < 150; ++i) letters += "é";
  for (int i = 0; i < 100; ++i) first_100 += "é";
  const std::string name = R"(  )" + letters + R"( \u3000)";
  config_->lock()->agent_token = "tok";
  service_.set_default(std::string(kReportPath),
                       Answer::reply(200, R"({"childName":")" + name + R"("})"));
  service_.set_default(
      "/checkPairing",
      Answer::reply(200, R"({"isPaired":true,"agentToken":"tok","childName":")" + name + R"("})"));
  auto reporter = Reporter::create(config_, runtime_);
  reporter->send_or_queue(make_report("A"));
  EXPECT_EQ(config_->lock()->child_name, first_100);

  const std::string file = read_text(config::AgentConfig::config_dir() / "config.json");
  const std::size_t writes = config_writes();
  capture_.clear();
  pairing::sync_device_info(config_);
  reporter->send_or_queue(make_report("B"));
  pairing::sync_device_info(config_);

  EXPECT_EQ(read_text(config::AgentConfig::config_dir() / "config.json"), file);
  EXPECT_EQ(config_writes() - writes, 1u) << "the second report's stamp alone";
  EXPECT_EQ(records(), (std::vector<log::Record>{{Level::debug, std::string(kLogTarget),
                                                  "Report sent: type=app_change"}}));
  EXPECT_TRUE(capture_.of("kestrova_agent_lib::pairing").empty());
}

// --- restoring and bounding the queue ----------------------------------------------------------

TEST_F(ReporterTest, RestoreAtStart) {
  const auto three = make_reports(3);
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no queue.json
    std::vector<QueuedReport> restored;
    std::optional<std::string> record;
  } cases[] = {
      {"no file", std::nullopt, {}, std::nullopt},
      {"empty list", "[]", {}, "Loaded 0 queued reports from disk"},
      {"three reports", write_queue(three), three, "Loaded 3 queued reports from disk"},
      {"not JSON", "[{", {}, std::nullopt},
      {"one bad element", R"([{"device_id":"d"}])", {}, std::nullopt},
      {"not UTF-8", "\xff\xfe", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.name);
    if (c.file) write_queue_file(*c.file);

    auto reporter = Reporter::create(config_, runtime_);

    std::vector<log::Record> expected;
    if (c.record) expected.push_back({Level::info, std::string(kLogTarget), *c.record});
    EXPECT_EQ(records(), expected);
    // An unreadable file stays as it was until the queue has something to keep.
    if (c.file) {
      EXPECT_EQ(queue_file(), *c.file);
    }
    auto after = c.restored;
    after.push_back(make_report("new"));
    reporter->enqueue(make_report("new"));
    EXPECT_EQ(queue_file(), write_queue(after));
  }
}

TEST_F(ReporterTest, AFailedSendBeyond500DropsTheOldest100) {
  struct Case {
    std::size_t on_disk;
    std::size_t left;
    std::string first_left;
  } cases[] = {
      {499, 500, "app-0"},    // exactly 500: nothing dropped
      {500, 401, "app-100"},  // 501
      {600, 501, "app-100"},  // restored whole, then only 100 dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_disk);
    start_case(std::to_string(c.on_disk));
    write_queue_file(write_queue(make_reports(c.on_disk)));
    auto reporter = Reporter::create(config_, runtime_);
    EXPECT_TRUE(capture_.contains(
        Level::info, "Loaded " + std::to_string(c.on_disk) + " queued reports from disk"));
    answer({.status = 503});

    reporter->send_or_queue(make_report("newest"));

    EXPECT_EQ(capture_.contains(Level::warn, "Queue exceeded 500 items, dropping oldest 100"),
              c.left != c.on_disk + 1);
    auto queue = read_queue(queue_file());
    ASSERT_TRUE(queue.ok()) << queue.error();
    ASSERT_EQ(queue->size(), c.left);
    EXPECT_EQ(queue->front().app_name, c.first_left);
    EXPECT_EQ(queue->back().app_name, "newest");
  }
}

TEST_F(ReporterTest, AFailedQueueWriteKeepsTheQueueInMemoryForTheNextWrite) {
  auto reporter = Reporter::create(config_, runtime_);
  env_.fail(os::testing::TestEnv::Op::rename, std::filesystem::path(queue_path()) += ".tmp",
            "disk full");
  reporter->enqueue(make_report("first"));
  EXPECT_FALSE(std::filesystem::exists(queue_path()));
  ASSERT_FALSE(records().empty());
  EXPECT_EQ(records().back().level, Level::warn);
  EXPECT_TRUE(records().back().message.ends_with(": disk full")) << records().back().message;

  env_.clear_failures();
  reporter->enqueue(make_report("second"));
  EXPECT_EQ(queue_file(), write_queue({make_report("first"), make_report("second")}));
}

// --- flushing ------------------------------------------------------------------------------------

TEST_F(ReporterTest, FlushStopsAtTheFirstFailureAndKeepsTheRestInOrder) {
  auto five = make_reports(5);
  write_queue_file(write_queue(five));
  auto reporter = Reporter::create(config_, runtime_);
  answer({.status = 200, .body = "{}"});
  answer({.status = 204});
  answer({.status = 500, .body = "down"});
  capture_.clear();

  reporter->flush_queue();

  auto got = reports_received();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].json["appName"], *five[i].app_name);
  EXPECT_EQ(queue_file(), write_queue({five[2], five[3], five[4]}));
  auto t = std::string(kLogTarget);
  EXPECT_EQ(records(),
            (std::vector<log::Record>{
                {Level::info, t, "Flushing 5 queued reports"},
                {Level::debug, t, "Queued report sent successfully"},
                {Level::debug, t, "Queued report sent successfully"},
                {Level::warn, t,
                 "Still offline, re-queuing: Server returned 500 Internal Server Error: down"}}));
}

TEST_F(ReporterTest, AFullFlushWritesAnEmptyListAndHandsOnNoticesButTakesNothingOver) {
  write_queue_file(write_queue(make_reports(2)));
  config_->lock()->child_name = "Mia";
  auto reporter = Reporter::create(config_, runtime_);
  answer({.status = 200,
          .body = R"({"language":"sv","notices":[{"id":"n-7","title":"Homework first"}]})"});
  answer({.status = 200, .body = R"({"childName":"Noa"})"});

  reporter->flush_queue();
  ASSERT_TRUE(notices::testing::wait_for_announcements());

  EXPECT_EQ(queue_file(), "[]");
  EXPECT_EQ(app_.emitted("child-notice").size(), 1u);
  auto cfg = *config_->lock();
  EXPECT_EQ(cfg.language, "en");
  EXPECT_EQ(cfg.child_name, "Mia");
  EXPECT_EQ(cfg.last_report_at, std::nullopt);
}

TEST_F(ReporterTest, FlushOfAnEmptyQueueDoesNothing) {
  auto reporter = Reporter::create(config_, runtime_);
  reporter->flush_queue();
  EXPECT_TRUE(reports_received().empty());
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(std::filesystem::exists(queue_path()));
}

TEST_F(ReporterTest, FlusherRunsAtOnceAndThenEvery30Seconds) {
  write_queue_file(write_queue(make_reports(1)));
  auto reporter = Reporter::create(config_, runtime_);
  answer({.status = 502});
  service_.set_default(std::string(kReportPath), {.status = 200, .body = "{}"});

  reporter->start_queue_flusher();
  ASSERT_TRUE(service_.wait_for_requests(std::string(kReportPath), 1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(queue_file(), write_queue(make_reports(1)));

  clock_.advance(29s);
  EXPECT_EQ(reports_received().size(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(service_.wait_for_requests(std::string(kReportPath), 2));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // that flush is over
  EXPECT_EQ(queue_file(), "[]");
}

}  // namespace
}  // namespace kestrova::reporter
