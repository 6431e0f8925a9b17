#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrova::time {
namespace {

using namespace std::chrono;

TEST(Rfc3339, FormatsUtcWithTheFewestFractionDigits) {
  Utc base = sys_days(year(2026) / 12 / 16) + hours(9) + minutes(5) + seconds(7);
  struct Case {
    nanoseconds frac;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2026-12-16T09:05:07+00:00"},
      {milliseconds(120), "2026-12-16T09:05:07.120+00:00"},
      {microseconds(1), "2026-12-16T09:05:07.000001+00:00"},
      {nanoseconds(123456789), "2026-12-16T09:05:07.123456789+00:00"},
      {nanoseconds(100), "2026-12-16T09:05:07.000000100+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(base + c.frac), c.text);
}

TEST(Rfc3339, ParsesAnyOffsetAndRejectsOtherText) {
  Utc expected = sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  for (const char* text :
       {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z", "2026-01-02t03:04:05z",
        "2026-01-02T08:34:05+05:30", "2026-01-01T23:34:05-03:30"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, expected) << text;
  }
  EXPECT_EQ(parse_rfc3339("2026-01-02T03:04:05.5Z"), expected + milliseconds(500));
  for (const char* text :
       {"", "yesterday", "2026-01-02", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05",
        "2026-01-02T03:04:05+00:00 ", "2026-13-02T03:04:05Z", "0001-01-01T00:00:00Z",
        "9999-12-31T23:59:59Z", "+026-01-02T03:04:05Z"}) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

TEST(Rfc3339, RoundTrips) {
  Utc t = sys_days(year(2031) / 7 / 9) + nanoseconds(987654321);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
}

// The zone changes under a running process (nobody calls tzset() for it): every read sees the
// zone of the moment.
TEST(LocalOffset, MinutesEastTruncatedTowardZeroInTheZoneOfTheMoment) {
  struct Case {
    const char* tz;
    int minutes;
  } cases[] = {{"UTC0", 0},        {"IST-5:30", 330}, {"NST3:30", -210},
               {"XYZ-0:00:59", 0}, {"IST-5:30", 330}, {"UTC0", 0}};
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(local_offset_minutes(system_clock::now()), c.minutes) << c.tz;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kestrova::time
