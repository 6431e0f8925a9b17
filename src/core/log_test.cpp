/*
 * Checks the process-wide filter against a table of filter texts, levels and targets. It also
 * checks that a Capture keeps records the filter hides, and how quoted escapes text.
 */
#include "core/log.h"

#include <gtest/gtest.h>

namespace kestrova::log {
namespace {

TEST(LogFilter, OnlyErrorsWithoutSettingsAndTargetsCoverTheirChildren) {
  // In the cases, "kestrova_agent_libx" is not covered by "kestrova_agent_lib" because its rest
  // does not begin with "::". The longer "monitor=error" overrides its parent's debug. Every item
  // of "nonsense,=,x=loud" is ignored, so only errors remain.
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool shown;
  } cases[] = {
      {"", Level::error, "kestrova_agent_lib", true},
      {"", Level::warn, "kestrova_agent_lib", false},
      {"info", Level::info, "kestrova_agent_lib::config", true},
      {"info", Level::debug, "kestrova_agent_lib::config", false},
      {"warn,kestrova_agent_lib::pairing=debug", Level::debug, "kestrova_agent_lib::pairing", true},
      {"warn,kestrova_agent_lib::pairing=debug", Level::info, "kestrova_agent_lib::reporter",
       false},
      {"kestrova_agent_lib=info", Level::info, "kestrova_agent_lib::monitor", true},
      {"kestrova_agent_lib=info", Level::info, "kestrova_agent_libx", false},
      {"kestrova_agent_lib=debug,kestrova_agent_lib::monitor=error", Level::info,
       "kestrova_agent_lib::monitor", false},
      {"nonsense,=,x=loud", Level::warn, "kestrova_agent_lib", false},
  };
  // The filter is global, so each case replaces it before calling enabled.
  for (const auto& c : cases) {
    set_filter(c.filter);
    EXPECT_EQ(enabled(c.level, c.target), c.shown) << c.filter << " " << c.target;
  }
  // Restores only-errors for the tests that run after this one.
  set_filter("");
}

TEST(LogCapture, KeepsEveryRecordWhateverTheFilter) {
  // With only errors shown, the info and debug records below reach the capture but not stderr.
  set_filter("");
  Capture capture;
  info("kestrova_agent_lib", "Loaded {} queued reports from disk", 3);
  debug("kestrova_agent_lib::reporter", "Report sent: type={}", "heartbeat");
  EXPECT_EQ(capture.records(),
            (std::vector<Record>{
                {Level::info, "kestrova_agent_lib", "Loaded 3 queued reports from disk"},
                {Level::debug, "kestrova_agent_lib::reporter", "Report sent: type=heartbeat"}}));
  EXPECT_EQ(capture.of("kestrova_agent_lib::reporter").size(), 1u);
}

TEST(LogQuoted, EscapesLikeADebugString) {
  EXPECT_EQ(quoted("/home/a b/\"x\"\\y"), R"("/home/a b/\"x\"\\y")");
  EXPECT_EQ(quoted("tab\tnl\n\x1b"), R"("tab\tnl\n\u{1b}")");
}

}  // namespace
}  // namespace kestrova::log
