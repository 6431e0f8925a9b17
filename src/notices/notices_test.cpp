/*
 * Tests the notices module through its public calls and the testing hooks: how a notice record and
 * the store file are read and written, what handle_incoming keeps, shows and emits, the page
 * commands and the child's message to the service. Every fixture case runs with the process-wide
 * state reset on both ends, so each case loads its own notices.json from its own configuration
 * directory. Incoming notices go through receive(), which waits for the announcing job before any
 * check looks at notifications, events or logs. ChildMessageTest adds paired settings and three
 * stored notices on top of that fixture.
 */
#include "notices/notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"
#include "fake_service.h"
#include "notices/notices_testing.h"
#include "os/test_env.h"
#include "shell/headless/headless.h"

namespace kestrova::notices {
namespace {

using kestrova::testing::FakeService;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using Answer = FakeService::Answer;
using Op = os::testing::TestEnv::Op;

// Must equal the module's own log target, or log_.of(kLog) finds no records and the counts below
// pass or fail for the wrong reason.
constexpr std::string_view kLog = "kestrova_agent_lib::notices";

// The smallest record intake accepts: an id and a title that are not blank after trimming; every
// other text defaults to empty.
json::Value incoming(std::string id, std::string title = "Title") {
  json::Value v = json::Value::object();
  v["id"] = std::move(id);
  v["title"] = std::move(title);
  return v;
}

// handle_incoming ignores anything but a non-empty array, so single values are always wrapped.
json::Value batch(std::initializer_list<json::Value> values) { return json::Value(values); }

// Builds a notice as it sits in the store, skipping intake, so a test sets received_at and sent
// directly, including values intake would never produce.
Notice stored(std::string id, std::string received_at, bool sent = false) {
  Notice n;
  n.id = std::move(id);
  n.title = "Title";
  n.received_at = std::move(received_at);
  n.sent = sent;
  return n;
}

// A notice as read from a record that gives nothing but its id.
Notice bare(std::string id) {
  Notice n;
  n.id = std::move(id);
  return n;
}

// Keeps the deque's order, so ElementsAre checks order too; recent is newest first.
std::vector<std::string> ids(const std::deque<Notice>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) out.push_back(n.id);
  return out;
}

std::vector<std::string> ids(const std::vector<Notice>& notices) {
  return ids(std::deque<Notice>(notices.begin(), notices.end()));
}

// Every case starts in a process where the module was never used, with its own config
// directory, a virtual clock behind the shell's run time and the fake service.
class NoticesTest : public ::testing::Test {
 protected:
  // The members are built before this body runs; reset then drops any store and app handle a
  // previous case left in the never-destroyed Process.
  NoticesTest() {
    testing::reset();
    service_.use_as_service();
  }
  // init lets only the first call win, so without this reset a later case's init would be ignored
  // and the process would keep a pointer to this case's destroyed app_.
  ~NoticesTest() override { testing::reset(); }

  // Hands a report answer's notices over and waits until the new ones have been shown.
  static void receive(json::Value notices) {
    handle_incoming(std::move(notices));
    // When no job was started (nothing fresh, or before init), announcing stays false and the wait
    // succeeds at once.
    ASSERT_TRUE(testing::wait_for_announcements());
  }
  // The same path store_path() builds in the module.
  static std::filesystem::path file() { return config::AgentConfig::config_dir() / "notices.json"; }
  // Writes with the standard library, not os::env, so the file a test prepares never counts in
  // saves().
  static void write_file(std::string_view text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  static std::optional<std::string> read_file() {
    std::ifstream in(file(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes of notices.json (each whole, through a temporary file beside it).
  std::size_t saves() const {
    std::size_t n = 0;
    for (const auto& call : env_.calls()) {
      if (call.op == Op::write_file && call.path.parent_path() == file().parent_path() &&
          call.path.filename().string().starts_with("notices.json")) {
        ++n;
      }
    }
    return n;
  }
  // Equals a notice's received_at only after init(app_), because until then the module reads a
  // real clock instead of clock_.
  std::string now_text() const { return time::format_rfc3339(clock_.utc_now()); }
  // Ids in the order the "child-notice" events were emitted, which is the order the job announced
  // them.
  std::vector<std::string> event_ids() const {
    std::vector<std::string> out;
    for (const auto& e : app_.emitted("child-notice")) out.push_back(e.payload.at("id"));
    return out;
  }

  // Declaration order is construction order: runtime_ needs clock_, and app_ needs runtime_.
  os::testing::TestEnv env_;
  VirtualClock clock_;
  Runtime runtime_{clock_, 1};
  shell::HeadlessApp app_{runtime_};
  FakeService service_;
  log::Capture log_;
};

// --- the record and the file ---------------------------------------------------------------

TEST(NoticeRecord, ReadsLeniently_WritesInFixedOrder) {
  // Each input is paired with its compact output, or with nullopt when from_json must fail.
  // Unknown keys such as "x" are dropped, a null optional text is left out, the integer 5 comes
  // back as 5.0 because minutes is a double, and the array form is positional: three values fill
  // id, kind and title, thirteen fill every field, fourteen fail.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"id":"a"})",
       R"({"id":"a","kind":"","title":"","body":"","why":"","todo":"","createdAt":"",)"
       R"("receivedAt":"","sent":false})"},
      {R"({"sent":true,"limit":2.5,"minutes":5,"appName":"Chess","gameName":null,"x":1,)"
       R"("title":"T","id":"a"})",
       R"({"id":"a","kind":"","title":"T","body":"","why":"","todo":"","appName":"Chess",)"
       R"("minutes":5.0,"limit":2.5,"createdAt":"","receivedAt":"","sent":true})"},
      {R"(["a","k","T"])",
       R"({"id":"a","kind":"k","title":"T","body":"","why":"","todo":"","createdAt":"",)"
       R"("receivedAt":"","sent":false})"},
      {R"(["a","k","T","b","w","t","G","A",1,2,"c","r",true])",
       R"({"id":"a","kind":"k","title":"T","body":"b","why":"w","todo":"t","gameName":"G",)"
       R"("appName":"A","minutes":1.0,"limit":2.0,"createdAt":"c","receivedAt":"r","sent":true})"},
      {R"({"title":"no id"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"id":"a","kind":null})", std::nullopt},
      {R"({"id":"a","minutes":"5"})", std::nullopt},
      {R"({"id":"a","sent":null})", std::nullopt},
      {R"({"id":"a","gameName":7})", std::nullopt},
      {R"(["a","k","T","b","w","t","G","A",1,2,"c","r",true,"extra"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const auto& [text, written] : cases) {
    SCOPED_TRACE(text);
    auto n = Notice::from_json(*json::parse(text));
    ASSERT_EQ(n.ok(), written.has_value());
    if (written) {
      EXPECT_EQ(json::compact(n->to_json()), *written);
    }
  }
}

TEST_F(NoticesTest, AnUnreadableFileIsAnEmptyStore) {
  // Any flaw gives an empty store, never part of one: {"seen":["a"]} with one bad notice in recent
  // loads as {}, not as seen ["a"]. A repeated key, text after the value, a third array element
  // and a byte that is never valid UTF-8 all count as flaws.
  const std::pair<std::optional<std::string>, NoticeStore> cases[] = {
      {std::nullopt, {}},
      {"{}", {}},
      {R"( {"other":1,"recent":[{"id":"n1"}],"seen":["a","b"]} )", {{"a", "b"}, {bare("n1")}}},
      {R"([["a"]])", {{"a"}, {}}},
      {R"([["a"],[["n1"]]])", {{"a"}, {bare("n1")}}},
      {R"({"seen":null})", {}},
      {R"({"seen":[1]})", {}},
      {R"({"seen":["a"],"recent":[{"title":"no id"}]})", {}},
      {R"({"seen":["a"],"recent":[{"id":"n","kind":null}]})", {}},
      {R"({"seen":["a"],"recent":[{"id":"n","minutes":"5"}]})", {}},
      {R"({"seen":["a"],"recent":[{"id":"n","id":"m"}]})", {}},
      {R"({"seen":["a"]} x)", {}},
      {R"([["a"],[],[]])", {}},
      {"{\"seen\":[\"\xff\"]}", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("(no file)"));
    // The store is loaded only on the first lock, so each case must reset and then replace or
    // remove the file before store() is called.
    testing::reset();
    std::filesystem::remove(file());
    if (text) write_file(*text);

    EXPECT_EQ(*store(), expected);
  }
  // Loading a bad file is silent and never rewrites it.
  EXPECT_TRUE(log_.records().empty());
  EXPECT_EQ(saves(), 0u);
}

// The file is over both caps (400 seen, 9 recent), yet the caps are enforced only while a notice
// is accepted. "s400" is already seen, so nothing changes and nothing is saved.
TEST_F(NoticesTest, ListsBeyondTheCapsWaitForTheNextAcceptedNotice) {
  json::Value file_value = json::Value::object();
  for (int i = 1; i <= 400; ++i) file_value["seen"].push_back("s" + std::to_string(i));
  for (int i = 1; i <= 9; ++i) file_value["recent"].push_back({{"id", "r" + std::to_string(i)}});
  write_file(json::compact(file_value));
  const std::string before = *read_file();

  receive(batch({incoming("s400")}));
  EXPECT_EQ(store()->seen.size(), 400u);
  EXPECT_EQ(store()->recent.size(), 9u);
  EXPECT_EQ(read_file(), before);

  receive(batch({incoming("new")}));
  auto s = store();
  // Accepting "new" makes seen 401 long; popping from the front down to 300 drops s1 to s101,
  // leaving s102 first.
  EXPECT_EQ(s->seen.size(), 300u);
  EXPECT_EQ(s->seen.front(), "s102");
  EXPECT_EQ(s->seen.back(), "new");
  // Pushing "new" to the front makes recent 10 long; trimming from the back down to 5 keeps new
  // and r1 to r4.
  EXPECT_THAT(ids(s->recent), ElementsAre("new", "r1", "r2", "r3", "r4"));
}

// --- incoming notices ----------------------------------------------------------------------

TEST_F(NoticesTest, EmptyArrayDoesNotEvenLoadTheStore) {
  init(app_);
  receive(json::Value::array());
  receive(json::Value());
  EXPECT_TRUE(env_.calls().empty());
  EXPECT_TRUE(app_.emitted().empty());
}

// Only min(12, 10) = 10 values are read. Each accepted notice goes to the front of recent, so the
// five kept are n10 down to n6, and the whole batch is saved once.
TEST_F(NoticesTest, TwelveNoticesInOneAnswer_TheFirstTenCount) {
  init(app_);
  json::Value values = json::Value::array();
  std::vector<std::string> first_ten;
  for (int i = 1; i <= 12; ++i) {
    values.push_back(incoming("n" + std::to_string(i), "Title " + std::to_string(i)));
    if (i <= 10) first_ten.push_back("n" + std::to_string(i));
  }

  receive(values);

  auto s = store();
  EXPECT_THAT(s->seen, ElementsAreArray(first_ten));
  EXPECT_THAT(ids(s->recent), ElementsAre("n10", "n9", "n8", "n7", "n6"));
  EXPECT_EQ(saves(), 1u);
  EXPECT_THAT(event_ids(), ElementsAreArray(first_ten));
  auto shown = app_.notifications();
  ASSERT_EQ(shown.size(), 10u);
  EXPECT_EQ(shown.front().title, "Title 1");
  EXPECT_EQ(shown.back().title, "Title 10");
  // announce logs one info line for each notice shown.
  EXPECT_EQ(log_.of(kLog).size(), 10u);
}

TEST_F(NoticesTest, ANewNoticeIsStoredShownAndEmitted) {
  init(app_);
  // Input the intake must rewrite: the id, body and appName are trimmed, the blank gameName
  // becomes absent, receivedAt and sent are replaced with the arrival time and false, and "extra"
  // is dropped.
  json::Value v = *json::parse(
      R"({"id":" n-1 ","kind":"limit","title":"Time's up","body":"  Two hours today.\n ",)"
      R"("why":"Limit","todo":"Stop\nStretch","gameName":" ","appName":" Chess ",)"
      R"("minutes":120,"limit":90.5,"createdAt":"2025-12-31T10:00:00Z",)"
      R"("receivedAt":"2020-01-01T00:00:00+00:00","sent":true,"extra":"dropped"})");

  receive(batch({v}));

  const std::string expected =
      R"({"id":"n-1","kind":"limit","title":"Time's up","body":"Two hours today.","why":"Limit",)"
      R"("todo":"Stop\nStretch","appName":"Chess","minutes":120.0,"limit":90.5,)"
      R"("createdAt":"2025-12-31T10:00:00Z","receivedAt":")" +
      now_text() + R"(","sent":false})";
  EXPECT_EQ(read_file(), R"({"seen":["n-1"],"recent":[)" + expected + "]}");
  // The temporary file a save goes through must not be left beside notices.json.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

  auto events = app_.emitted("child-notice");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, expected);  // the page gets the stored key order
  auto shown = app_.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Time's up");
  EXPECT_EQ(shown[0].body, "Two hours today.");
  EXPECT_EQ(log_.of(kLog), (std::vector<log::Record>{{log::Level::info, std::string(kLog),
                                                      "Child notice received: kind=limit"}}));
}

// One intake case: a single value received alone, and the notice kept from it or nothing.
struct IntakeCase {
  const char* name;
  json::Value value;
  // The notice kept, with "receivedAt" left for the test to fill in; absent when skipped.
  std::optional<Notice> kept;
};

// Limits count characters, not bytes: ß, é and the ideographic space take several bytes each in
// UTF-8. For example, "\t a\n" followed by 900 t is trimmed to "a\n" followed by 900 t, then cut
// to 800 characters, which is "a\n" plus 798 t.
TEST_F(NoticesTest, FieldsAreTrimmedAndCutByCharacters) {
  auto notice = [](std::string id, std::string title) {
    Notice n;
    n.id = std::move(id);
    n.title = std::move(title);
    return n;
  };
  auto with = [](json::Value v, const char* key, json::Value value) {
    v[key] = std::move(value);
    return v;
  };
  auto chars = [](std::size_t n, std::string_view ch) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += ch;
    return s;
  };
  Notice long_fields = notice("f", "Title");
  long_fields.kind = chars(20, "k");
  long_fields.body = chars(400, "ß");
  long_fields.why = chars(600, "w");
  long_fields.todo = "a\n" + chars(798, "t");
  long_fields.created_at = chars(40, "c");
  json::Value long_value = incoming("f");
  long_value["kind"] = chars(30, "k");
  long_value["body"] = chars(500, "ß");
  long_value["why"] = chars(700, "w");
  long_value["todo"] = "\t a\n" + chars(900, "t");
  long_value["createdAt"] = chars(50, "c");
  Notice names = notice("g", "Title");
  names.app_name = "Chess";

  const IntakeCase cases[] = {
      {"id and title trimmed", incoming("\u3000 x \n", " T "), notice("x", "T")},
      {"id cut to 120", incoming(chars(130, "é")), notice(chars(120, "é"), "Title")},
      {"title cut to 120", incoming("t", chars(121, "T")), notice("t", chars(120, "T"))},
      {"other texts cut", long_value, long_fields},
      {"blank names are absent",
       with(with(incoming("g"), "gameName", "   "), "appName", "\tChess "), names},
      {"blank id", incoming(" \t "), std::nullopt},
      {"blank title", incoming("b", "\n"), std::nullopt},
      {"no title", json::Value{{"id", "c"}}, std::nullopt},
      {"kind null", with(incoming("d"), "kind", nullptr), std::nullopt},
      {"minutes as text", with(incoming("e"), "minutes", "5"), std::nullopt},
      {"not a record", json::Value(42), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh load and an app handle again, since reset clears both; with the file
    // removed, a skipped value can be shown to write no file.
    testing::reset();
    init(app_);
    std::filesystem::remove(file());

    receive(batch({c.value}));

    auto s = store();
    if (c.kept) {
      Notice want = *c.kept;
      want.received_at = now_text();
      EXPECT_THAT(s->recent, ElementsAre(want));
      EXPECT_THAT(s->seen, ElementsAre(want.id));
    } else {
      EXPECT_TRUE(s->recent.empty());
      EXPECT_TRUE(s->seen.empty());
      // A batch with nothing fresh returns before saving.
      EXPECT_FALSE(std::filesystem::exists(file()));
    }
  }
}

// Duplicates are checked against seen as the loop runs and against the clipped id. The second "a"
// is skipped within its own batch, and id120 followed by "xy" or by "zz" both cut to the same 120
// characters.
TEST_F(NoticesTest, EachIdIsAcceptedOnce) {
  init(app_);
  const std::string id120(120, 'i');
  receive(batch({incoming("a", "first"), incoming("a", "second"), incoming(id120 + "xy")}));
  EXPECT_THAT(ids(store()->recent), ElementsAre(id120, "a"));
  EXPECT_EQ(store()->recent[1].title, "first");

  // A second batch of only seen ids saves nothing and emits nothing.
  const std::size_t saved = saves();
  receive(batch({incoming("a", "again"), incoming(id120 + "zz")}));
  EXPECT_EQ(saves(), saved);
  EXPECT_THAT(event_ids(), ElementsAre("a", id120));
  EXPECT_EQ(store()->recent[1].title, "first");
}

// seen is exactly full with s1 oldest. s1 is first refused even though a stored copy exists; s301
// then pushes s1 out of seen; after that s1 is new again.
TEST_F(NoticesTest, AnIdThatRolledOutOfSeenIsAcceptedAfresh) {
  init(app_);
  {
    auto s = store();
    for (int i = 1; i <= 300; ++i) s->seen.push_back("s" + std::to_string(i));
    s->recent.push_back(stored("s1", "2025-12-31T00:00:00+00:00", /*sent=*/true));
  }
  receive(batch({incoming("s1", "ignored")}));
  EXPECT_TRUE(app_.emitted().empty());

  receive(batch({incoming("s301")}));
  EXPECT_EQ(store()->seen.front(), "s2");

  // On acceptance the older stored s1, which had been sent, is erased and the new copy goes to the
  // front with sent false and this arrival time.
  receive(batch({incoming("s1", "back")}));
  auto s = store();
  EXPECT_EQ(s->seen.size(), 300u);
  EXPECT_EQ(s->seen.back(), "s1");
  ASSERT_THAT(ids(s->recent), ElementsAre("s1", "s301"));
  EXPECT_EQ(s->recent[0].title, "back");
  EXPECT_FALSE(s->recent[0].sent);
  EXPECT_EQ(s->recent[0].received_at, now_text());
}

// With no app handle, handle_incoming saves and returns before queuing anything, so no job runs
// and nothing is logged.
TEST_F(NoticesTest, BeforeInitNoticesAreOnlyStored) {
  receive(batch({incoming("a")}));
  EXPECT_THAT(store()->seen, ElementsAre("a"));
  EXPECT_TRUE(read_file().has_value());
  EXPECT_TRUE(app_.emitted().empty());
  EXPECT_TRUE(app_.notifications().empty());
  EXPECT_TRUE(log_.records().empty());
}

// The failed rename makes the save fail, but the notices stay in memory and are still shown and
// emitted.
TEST_F(NoticesTest, FailuresToShowOrSaveDoNotStopTheOthers) {
  init(app_);
  app_.fail_notifications("no notification daemon");
  env_.fail(Op::rename, file().string() + ".tmp", "disk full");

  receive(batch({incoming("a"), incoming("b")}));

  EXPECT_THAT(ids(store()->recent), ElementsAre("b", "a"));
  EXPECT_FALSE(read_file().has_value());
  EXPECT_THAT(event_ids(), ElementsAre("a", "b"));
  auto records = log_.of(kLog);
  // The save is logged before either announcement, giving: save warning, then an info line and a
  // notify warning for a, then the same two for b.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_THAT(records[0].message, StartsWith("Failed to save notices: "));
  EXPECT_EQ(records[2], (log::Record{log::Level::warn, std::string(kLog),
                                     "Failed to show notification: no notification daemon"}));
}

TEST_F(NoticesTest, ANoticeWithoutBodyIsShownWithoutOne) {
  init(app_);
  receive(batch({incoming("a", "Only a title")}));
  auto shown = app_.notifications();
  ASSERT_EQ(shown.size(), 1u);
  // An empty body is passed to notify as an absent one.
  EXPECT_EQ(shown[0].body, std::nullopt);
}

// A notification server that takes the call and never answers: every hand-off returns at once,
// and what it kept is shown, in the order it came, once the server answers.
TEST_F(NoticesTest, ANotificationServerThatNeverAnswersHoldsUpNoHandOff) {
  init(app_);
  // With notifications held, the job blocks inside notify on the first notice while the reporter
  // thread keeps handing notices over.
  app_.hold_notifications(true);
  std::promise<void> handed_over;
  std::thread reporter([&] {
    handle_incoming(batch({incoming("a", "First"), incoming("b", "Second")}));
    handle_incoming(batch({incoming("c", "Third")}));
    handed_over.set_value();
  });
  const bool returned =
      handed_over.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // This read happens while the job is still blocked, so the job cannot be holding the store lock
  // during notify.
  const std::vector<std::string> stored = ids(store()->recent);
  app_.hold_notifications(false);
  reporter.join();

  EXPECT_TRUE(returned);
  EXPECT_THAT(stored, ElementsAre("c", "b", "a"));
  ASSERT_TRUE(testing::wait_for_announcements());
  std::vector<std::string> titles;
  for (const auto& n : app_.notifications()) titles.push_back(n.title);
  EXPECT_THAT(titles, ElementsAre("First", "Second", "Third"));
  EXPECT_THAT(event_ids(), ElementsAre("a", "b", "c"));
}

// --- the page's notice commands ------------------------------------------------------------

TEST_F(NoticesTest, GetNoticesKeepsThoseOfTheLastDay) {
  // The cutoff is strict: a notice counts when received_at is later than now minus 86400 seconds.
  init(app_);
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto now = clock_.utc_now();
  auto at = [](Clock::Utc t) { return time::format_rfc3339(t); };
  // Formats the UTC instant now minus 86399 seconds plus 330 minutes, then overwrites the last six
  // characters with +05:30. The resulting text names the instant 86399 seconds back, so it is kept
  // only if the parse honours the offset.
  std::string offset_form = at(now - seconds(86399) + std::chrono::minutes(330));
  offset_form.replace(offset_form.size() - 6, 6, "+05:30");
  {
    auto s = store();
    s->recent = {stored("future", at(now + std::chrono::hours(1))),
                 stored("just-fresh", at(now - milliseconds(86'399'900))),
                 stored("a-day-old", at(now - seconds(86'400))),
                 stored("other-offset", offset_form),
                 stored("garbage", "yesterday"),
                 stored("empty", "")};
  }

  // just-fresh is 86399.9 seconds old and is kept, while a-day-old is exactly 86400 and is not.
  // garbage and empty fail to parse and are skipped. The result keeps the store's order.
  EXPECT_THAT(ids(get_notices()), ElementsAre("future", "just-fresh", "other-offset"));
  EXPECT_EQ(store()->recent.size(), 6u);
  EXPECT_EQ(saves(), 0u);
}

TEST_F(NoticesTest, DismissRemovesEveryCopyAndSavesOnlyThen) {
  {
    auto s = store();
    s->seen = {"a", "b"};
    s->recent = {stored("a", ""), stored("b", ""), stored("a", "")};
  }
  // Ids are compared exactly, so " b" matches nothing, and a dismiss that removes nothing does not
  // save.
  dismiss_notice("zzz");
  dismiss_notice(" b");
  EXPECT_EQ(saves(), 0u);
  EXPECT_EQ(store()->recent.size(), 3u);

  // Both copies of "a" go in one save, while seen keeps "a" so it is not taken again.
  dismiss_notice("a");
  EXPECT_EQ(saves(), 1u);
  EXPECT_THAT(ids(store()->recent), ElementsAre("b"));
  EXPECT_THAT(store()->seen, ElementsAre("a", "b"));
  EXPECT_EQ(read_file(),
            R"({"seen":["a","b"],"recent":[)" + json::compact(stored("b", "").to_json()) + "]}");
}

// --- the child's message -------------------------------------------------------------------

class ChildMessageTest : public NoticesTest {
 protected:
  // The store lock taken here is released when the constructor ends. The three notices cover a
  // notice without names, one naming a game and an app, and one already sent.
  ChildMessageTest() {
    config::AgentConfig c;
    c.device_id = "mac_dev-1";
    c.agent_token = "tok";
    c.is_paired = true;
    config_ = std::make_shared<config::Settings>(c, clock_);

    Notice game = stored("n-game", now_text());
    game.game_name = "Chess";
    game.app_name = "Lichess";
    auto s = store();
    s->recent = {stored("n-plain", now_text()), game, stored("n-done", now_text(), true)};
  }

  // An id that is not stored also reads as not sent.
  bool marked(const std::string& id) {
    auto s = store();
    for (const auto& n : s->recent) {
      if (n.id == id) return n.sent;
    }
    return false;
  }

  config::SharedConfig config_;
};

json::Value status(std::string s) {
  json::Value v = json::Value::object();
  v["status"] = std::move(s);
  return v;
}

// Pairing is checked before the store is consulted, so even the already-sent n-done gets the
// error.
TEST_F(ChildMessageTest, AnUnpairedDeviceSendsNothing) {
  config_->lock()->is_paired = false;
  for (auto id : {std::optional<std::string>("n-done"), std::optional<std::string>()}) {
    auto result = send_child_message(config_, id);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "not paired");
  }
  EXPECT_TRUE(service_.requests().empty());
}

// An already-sent notice is answered from the store alone, with no request.
TEST_F(ChildMessageTest, AnAlreadySentNoticeIsNotSentAgain) {
  auto result = send_child_message(config_, "n-done");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, status("sent"));
  EXPECT_TRUE(service_.requests().empty());
}

struct MessageCase {
  const char* name;
  std::optional<std::string> notice_id;
  std::optional<std::string> token;
  int status;
  const char* body;
  // The notice marked as sent afterwards, if any.
  const char* marks;
  // The answer's body ends before its announced length: the status alone decides.
  bool cut = false;
};

// An id that is not stored behaves like no id: the body has no noticeId, nothing is marked and
// nothing is saved. Any 2xx status counts as accepted.
TEST_F(ChildMessageTest, AcceptedMessageNamesTheNoticeAndMarksIt) {
  const MessageCase cases[] = {
      {"without a notice", std::nullopt, "tok", 200,
       R"({"agentToken":"tok","deviceId":"mac_dev-1","kind":"talk"})", nullptr},
      {"with an id that is not stored", "n-gone", "tok", 200,
       R"({"agentToken":"tok","deviceId":"mac_dev-1","kind":"talk"})", nullptr},
      {"without a token", std::nullopt, std::nullopt, 204,
       R"({"agentToken":null,"deviceId":"mac_dev-1","kind":"talk"})", nullptr},
      {"a notice without names", "n-plain", "tok", 201,
       R"({"agentToken":"tok","deviceId":"mac_dev-1","kind":"talk","noticeId":"n-plain"})",
       "n-plain"},
      {"a notice about a game", "n-game", "tok", 200,
       R"({"agentToken":"tok","appName":"Lichess","deviceId":"mac_dev-1","gameName":"Chess",)"
       R"("kind":"talk","noticeId":"n-game"})",
       "n-game"},
      {"an answer cut short", "n-plain", "tok", 200,
       R"({"agentToken":"tok","deviceId":"mac_dev-1","kind":"talk","noticeId":"n-plain"})",
       "n-plain", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undo the marks an earlier case made, so each case starts from the same flags.
    for (auto& n : store()->recent) n.sent = n.id == "n-done";
    config_->lock()->agent_token = c.token;
    service_.clear_requests();
    const std::size_t saved = saves();
    // The response body is never read on success, so even an answer cut short is accepted on its
    // status alone.
    service_.push("/childMessage", c.cut ? Answer::cut_short(c.status, "not read")
                                         : Answer::reply(c.status, "not read"));

    auto result = send_child_message(config_, c.notice_id);

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, status("sent"));
    auto sent = service_.requests("/childMessage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    auto marks = [&](std::string_view id) { return c.marks && c.marks == id; };
    EXPECT_EQ(marked("n-plain"), marks("n-plain"));
    EXPECT_EQ(marked("n-game"), marks("n-game"));
    // The store is saved only when a stored notice was named.
    EXPECT_EQ(saves(), saved + (c.marks ? 1 : 0));
  }
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(ChildMessageTest, RateLimitedAnswersTheWait) {
  auto limited = [](std::string body) { return Answer::reply(429, std::move(body)); };
  // Only a non-negative integer in an object is taken: 30.5, "30", -1 and null fall back to 600,
  // as do a body that is not JSON, an array and a 429 answer cut short.
  const std::pair<Answer, std::uint64_t> cases[] = {
      {limited(R"({"retryAfterSec":30})"), 30},
      {limited(R"({"retryAfterSec":0,"x":1})"), 0},
      {limited(R"({"retryAfterSec":30.5})"), 600},
      {limited(R"({"retryAfterSec":"30"})"), 600},
      {limited(R"({"retryAfterSec":-1})"), 600},
      {limited(R"({"retryAfterSec":null})"), 600},
      {limited(R"({})"), 600},
      {limited(""), 600},
      {limited("slow down"), 600},
      {limited("[30]"), 600},
      {Answer::cut_short(429, R"({"retryAfterSec":30})"), 600},
  };
  for (const auto& [answer, wait] : cases) {
    SCOPED_TRACE(answer.body);
    service_.push("/childMessage", answer);

    auto result = send_child_message(config_, "n-plain");

    ASSERT_TRUE(result.ok()) << result.error();
    json::Value want = json::Value::object();
    want["retryAfterSec"] = wait;
    want["status"] = "rate_limited";
    EXPECT_EQ(*result, want);
    EXPECT_FALSE(marked("n-plain"));
  }
  // A rate-limited answer never marks the notice, so nothing is saved.
  EXPECT_EQ(saves(), 0u);
}

TEST_F(ChildMessageTest, RefusedMessageIsAnErrorWithTheStartOfTheBody) {
  const std::string x200(200, 'x');
  // The body is trimmed, then cut to 200 characters: two spaces, 200 x, "yyyyy" and a newline
  // leave exactly 200 x. An empty or unread body still leaves the ": ". A 302 is neither success
  // nor 429, so it is an error.
  const std::pair<Answer, std::string> cases[] = {
      {Answer::reply(500, ""), "Server returned 500 Internal Server Error: "},
      {Answer::reply(400, "\n bad request \t"), "Server returned 400 Bad Request: bad request"},
      {Answer::reply(503, "  " + x200 + "yyyyy \n"),
       "Server returned 503 Service Unavailable: " + x200},
      {Answer::reply(302, "moved"), "Server returned 302 Found: moved"},
      {Answer::cut_short(500, "oops"), "Server returned 500 Internal Server Error: "},
      {Answer::dropped(), "HTTP error: "},
  };
  for (const auto& [answer, text] : cases) {
    SCOPED_TRACE(text);
    service_.push("/childMessage", answer);

    auto result = send_child_message(config_, "n-plain");

    ASSERT_FALSE(result.ok());
    // A dropped connection gives "HTTP error: " followed by some detail that is not fixed here, so
    // only the prefix and a longer length are checked.
    if (answer.close_without_answer) {
      EXPECT_THAT(result.error(), StartsWith(text));
      EXPECT_GT(result.error().size(), text.size());
    } else {
      EXPECT_EQ(result.error(), text);
    }
    EXPECT_FALSE(marked("n-plain"));
  }
  EXPECT_EQ(saves(), 0u);
}

// The answer is held until its gate opens. The dismissal comes after the request is sent, so after
// find_recent has copied the notice. On success the lookup finds nothing to mark, but the store is
// still saved once.
TEST_F(ChildMessageTest, ANoticeDismissedMeanwhileIsNotBroughtBack) {
  service_.push("/childMessage", Answer::held("dismissed", 200, "{}"));
  auto pending =
      std::async(std::launch::async, [&] { return send_child_message(config_, "n-game"); });
  const bool sent = service_.wait_for_requests("/childMessage", 1);
  if (sent) dismiss_notice("n-game");
  // Counted after the dismissal's own save, so the expected extra save is the one made after the
  // answer.
  const std::size_t saved = saves();
  service_.open_gate("dismissed");

  auto result = pending.get();

  ASSERT_TRUE(sent);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, status("sent"));
  EXPECT_THAT(ids(store()->recent), ElementsAre("n-plain", "n-done"));
  EXPECT_EQ(saves(), saved + 1);
}

// The reporter hands notices over while it holds the settings lock; the child's message takes the
// settings lock and then the store's. Both at once, with the page reading and dismissing, must
// neither deadlock nor race.
TEST_F(ChildMessageTest, ConcurrentUseKeepsEveryNotice) {
  init(app_);
  service_.set_default("/childMessage", Answer::reply(200, "{}"));
  constexpr int kBatches = 20;
  auto reporter = [&](std::string prefix) {
    for (int b = 0; b < kBatches; ++b) {
      json::Value values = json::Value::array();
      for (int i = 0; i < 3; ++i) values.push_back(incoming(prefix + std::to_string(b * 3 + i)));
      auto settings = config_->lock();
      handle_incoming(values);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reporter, "live-");
  threads.emplace_back(reporter, "flush-");
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) (void)send_child_message(config_, "live-" + std::to_string(i));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      auto shown = get_notices();
      if (!shown.empty()) dismiss_notice(shown.back().id);
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(testing::wait_for_announcements());

  auto s = store();
  // 2 × 20 × 3 = 120 distinct ids, below the 300 cap, and dismissals leave seen untouched, so
  // every one must remain and every one must have been emitted.
  EXPECT_EQ(s->seen.size(), 2u * kBatches * 3u);
  EXPECT_EQ(app_.emitted("child-notice").size(), 2u * kBatches * 3u);
}

}  // namespace
}  // namespace kestrova::notices
