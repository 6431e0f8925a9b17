/*
 * Drives ReloadLimit with three loads a minute through five timelines; each step pairs a request
 * instant with the instant the load is expected.
 */
#include "shell/gtk/reload_limit.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kestrova::shell::gtk {
namespace {

using std::chrono::milliseconds;

TEST(ReloadLimit, AllowsThreeLoadsAMinuteThenWaitsForTheOldestToAge) {
  // Each step: when the web process ended, and when the page is to load again (milliseconds
  // from an arbitrary start).
  struct Case {
    const char* name;
    std::vector<std::pair<long, long>> steps;
  } cases[] = {
      {"spread out, never waits",
       {{0, 0}, {30'000, 30'000}, {70'000, 70'000}, {200'000, 200'000}, {200'500, 200'500}}},
      {"a burst waits for the minute since its first load, then each later load for the next",
       {{0, 0},
        {1'000, 1'000},
        {2'000, 2'000},
        {3'000, 60'000},
        {60'500, 61'000},
        {61'200, 62'000},
        {62'500, 120'000}}},
      {"a load a whole minute after the first of three is in time",
       {{0, 0}, {0, 0}, {0, 0}, {60'000, 60'000}, {60'000, 60'000}}},
      {"a load a moment short of the minute waits for the rest of it",
       {{0, 0}, {10'000, 10'000}, {20'000, 20'000}, {59'999, 60'000}, {60'001, 70'000}}},
      {"a quiet minute after a wait allows a burst again",
       {{0, 0},
        {1'000, 1'000},
        {2'000, 2'000},
        {3'000, 60'000},
        {200'000, 200'000},
        {200'100, 200'100},
        {200'200, 200'200},
        {200'300, 260'000}}},
  };
  // A default steady instant serves as the zero point; only the differences matter.
  const Clock::Steady start{};
  for (const auto& c : cases) {
    // A fresh limit for each case, so no history carries over.
    ReloadLimit limit(3, std::chrono::minutes(1));
    // Recorded instants are scheduled ones, not requests. In the last case, 3,000 waits to 60,000;
    // then 200,000, 200,100 and 200,200 pass at once, and 200,300 waits for 200,000 plus a minute,
    // which gives 260,000.
    for (const auto& [ended, loads] : c.steps) {
      EXPECT_EQ(limit.schedule(start + milliseconds(ended)), start + milliseconds(loads))
          << c.name << ", ended at " << ended << " ms";
    }
  }
}

}  // namespace
}  // namespace kestrova::shell::gtk
