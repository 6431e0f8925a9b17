#include "os/linux/desktop_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "core/log.h"
#include "os/linux/desktop_test_support.h"
#include "os/linux/wlr_desktop.h"
#include "os/test_desktop.h"

namespace kestrova::os {
namespace {

using namespace std::chrono_literals;
using log::Level;
using testing::eventually;

TEST(DesktopSessionTest, TheSessionPicksTheBackend) {
  using enum DesktopSession;
  struct Case {
    SessionFacts facts;
    bool offers_toplevels;
    DesktopSession want;
  } cases[] = {
      {{"x11", "", "GNOME"}, true, x11},
      {{"x11", "wayland-0", "sway"}, true, x11},  // a nested compositor's display
      {{"", "", ""}, true, x11},
      {{"tty", "", ""}, true, x11},
      {{"wayland", "wayland-0", "GNOME"}, false, gnome},
      {{"wayland", "wayland-0", "ubuntu:GNOME"}, false, gnome},
      {{"wayland", "", "gnome-classic:gnome"}, false, gnome},
      {{"wayland", "wayland-0", "KDE"}, false, kde},
      {{"wayland", "wayland-0", "sway"}, true, wlroots},
      {{"wayland", "wayland-1", "Hyprland"}, true, wlroots},
      {{"tty", "wayland-1", "sway"}, true, wlroots},  // started by hand from a console
      {{"", "wayland-1", ""}, true, wlroots},
      {{"wayland", "wayland-0", "GNOMEish"}, false, other_wayland},
      {{"wayland", "wayland-0", "weston"}, false, other_wayland},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto got = choose_session(c.facts, [&] {
      ++asked;
      return Result<bool>(c.offers_toplevels);
    });
    SCOPED_TRACE(c.facts.session_type + " / " + c.facts.wayland_display + " / " +
                 c.facts.current_desktop);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
    // Asking the compositor costs a connection: only a Wayland session of no known desktop does.
    EXPECT_EQ(asked, c.want == wlroots || c.want == other_wayland ? 1 : 0);
  }

  // A compositor that did not answer leaves the session unknown, rather than guessed.
  auto unanswered = choose_session({"wayland", "wayland-0", "sway"}, [] {
    return Result<bool>(error("the Wayland compositor did not answer within 5000 ms"));
  });
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error(), "the Wayland compositor did not answer within 5000 ms");
}

// A compositor that takes the connection and never answers: the probe gives up at its deadline.
TEST(DesktopSessionTest, TheProbeGivesUpOnACompositorThatNeverAnswers) {
  testing::StuckCompositor compositor;
  auto offered = WlrDesktop::offered(20ms);
  ASSERT_FALSE(offered.ok());
  EXPECT_EQ(offered.error(), "the Wayland compositor did not answer within 20 ms");
  EXPECT_EQ(compositor.connections(), 1);
}

// The session of such a compositor: neither naming the agent's desktop nor asking it waits on the
// compositor, and the session is asked again later rather than guessed.
TEST(SessionDesktopTest, ACompositorThatNeverAnswersHoldsNothingUp) {
  testing::StuckCompositor compositor;
  log::Capture capture;
  {
    SessionDesktop desktop([] { return session_from_environment(20ms); }, make_backend, 1h);
    desktop.rest();
    EXPECT_EQ(compositor.connections(), 0) << "the session was asked before the first query";
    auto front = desktop.front_window();
    ASSERT_FALSE(front.ok());
    EXPECT_TRUE(front.error().starts_with("the desktop session is not known yet")) << front.error();

    const std::string unknown =
        "the desktop session is not known yet: the Wayland compositor did not answer within 20 ms";
    ASSERT_TRUE(eventually([&] {
      auto f = desktop.front_window();
      return !f.ok() && f.error() == unknown;
    }));
    auto idle = desktop.idle_seconds();
    ASSERT_FALSE(idle.ok());
    EXPECT_EQ(idle.error(), unknown);
    EXPECT_EQ(compositor.connections(), 1);
  }
  EXPECT_EQ(capture.of(std::string(kDesktopLogTarget)),
            (std::vector<log::Record>{
                {Level::warn, std::string(kDesktopLogTarget),
                 "The desktop session is not known: the Wayland compositor did not answer within "
                 "20 ms; no window in front can be seen until it is, asking again"}}))
      << "no backend was made";
}

// Its connection is bounded too: a compositor that answered the probe and then stopped answering
// holds neither the backend's first query nor its end.
TEST(DesktopSessionTest, TheWaylandBackendGivesUpOnACompositorThatStoppedAnswering) {
  testing::StuckCompositor compositor;
  {
    WlrDesktop desktop;
    auto front = desktop.front_window();
    ASSERT_FALSE(front.ok());
    EXPECT_EQ(front.error(), "the Wayland compositor cannot be reached");
    EXPECT_FALSE(desktop.idle_seconds().ok());
  }
  EXPECT_EQ(compositor.connections(), 1);
}

// A desktop with fixed answers, standing for a backend that was made.
class FixedDesktop final : public Desktop {
 public:
  Result<FrontWindow> front_window() override {
    return FrontWindow{.app_id = "org.example.Editor", .owner_name = "Editor", .has_title = true};
  }
  Result<double> idle_seconds() override { return 7.0; }
  void rest() override { ++rests; }

  std::atomic<int> rests = 0;
};

// The session's answers as a test hands them out, one per choice; a choice waits for its answer.
class ScriptedChoice {
 public:
  void answer(Result<DesktopSession> session) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(session));
    cv_.notify_all();
  }
  Result<DesktopSession> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !answers_.empty(); });
    auto session = std::move(answers_.front());
    answers_.pop_front();
    return session;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<DesktopSession>> answers_;
};

TEST(SessionDesktopTest, QueriesFailAtOnceUntilTheBackendStandsAndThenGoToIt) {
  log::Capture capture;
  ScriptedChoice choice;
  std::mutex mu;
  std::vector<DesktopSession> made;
  FixedDesktop* backend = nullptr;
  SessionDesktop desktop([&] { return choice.next(); },
                         [&](DesktopSession session) -> std::unique_ptr<Desktop> {
                           std::lock_guard lock(mu);
                           made.push_back(session);
                           auto fixed = std::make_unique<FixedDesktop>();
                           backend = fixed.get();
                           return fixed;
                         },
                         0ms);
  // A test that ends early still lets the choice end.
  struct Release {
    ScriptedChoice& choice;
    ~Release() { choice.answer(DesktopSession::x11); }
  } release{choice};

  // The choice is under way and waits: the queries do not.
  for (int i = 0; i < 3; ++i) {
    auto front = desktop.front_window();
    ASSERT_FALSE(front.ok());
    EXPECT_EQ(front.error(), "the desktop session is not known yet");
    auto idle = desktop.idle_seconds();
    ASSERT_FALSE(idle.ok());
    EXPECT_EQ(idle.error(), "the desktop session is not known yet");
  }

  // Failed choices are made again, and recorded once.
  choice.answer(error("no answer"));
  ASSERT_TRUE(eventually([&] {
    return desktop.front_window().error() == "the desktop session is not known yet: no answer";
  }));
  choice.answer(error("still no answer"));
  ASSERT_TRUE(eventually([&] {
    return desktop.front_window().error() ==
           "the desktop session is not known yet: still no answer";
  }));
  choice.answer(DesktopSession::wlroots);
  ASSERT_TRUE(eventually([&] { return desktop.front_window().ok(); }));

  auto front = desktop.front_window();
  EXPECT_EQ(front->app_id, "org.example.Editor");
  EXPECT_EQ(front->owner_name, "Editor");
  EXPECT_TRUE(front->has_title);
  EXPECT_EQ(*desktop.idle_seconds(), 7.0);
  desktop.rest();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(made, std::vector<DesktopSession>{DesktopSession::wlroots});
    EXPECT_EQ(backend->rests, 1);
  }
  EXPECT_EQ(
      capture.of(std::string(kDesktopLogTarget)),
      (std::vector<log::Record>{
          {Level::warn, std::string(kDesktopLogTarget),
           "The desktop session is not known: no answer; no window in front can be seen "
           "until it is, asking again"},
          {Level::info, std::string(kDesktopLogTarget), "The desktop session is known now"}}));
}

TEST(SessionDesktopTest, ABackendThatCannotBeMadeIsRecordedOnceAndEveryQuerySaysWhy) {
  struct Case {
    const char* name;
    SessionDesktop::Choose choose;
    SessionDesktop::Make make;
    std::string why;
  } cases[] = {
      {"the making throws", [] { return Result<DesktopSession>(DesktopSession::gnome); },
       [](DesktopSession) -> std::unique_ptr<Desktop> {
         throw std::runtime_error("the session bus is gone");
       },
       "the session bus is gone"},
      {"the choice throws",
       []() -> Result<DesktopSession> { throw std::runtime_error("out of threads"); },
       [](DesktopSession) -> std::unique_ptr<Desktop> { return std::make_unique<FixedDesktop>(); },
       "out of threads"},
      {"nothing is made", [] { return Result<DesktopSession>(DesktopSession::x11); },
       [](DesktopSession) -> std::unique_ptr<Desktop> { return nullptr; },
       "no backend serves this session"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    SessionDesktop desktop(c.choose, c.make, 0ms);
    const std::string failed = "the desktop backend could not be made: " + c.why;
    ASSERT_TRUE(eventually([&] { return desktop.front_window().error() == failed; }));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(desktop.front_window().error(), failed);
      EXPECT_EQ(desktop.idle_seconds().error(), failed);
    }
    EXPECT_EQ(capture.of(std::string(kDesktopLogTarget)),
              (std::vector<log::Record>{{Level::error, std::string(kDesktopLogTarget),
                                         "The desktop backend could not be made: " + c.why +
                                             "; no window in front can be seen"}}));
  }
}

}  // namespace
}  // namespace kestrova::os
