// Kills a process that queues, sends and flushes reports at random moments, and checks what a
// crash may cost: a report may reach the service twice, but none whose enqueue had returned may
// vanish, and queue.json and notices.json always read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.h"
#include "notices/notices.h"
#include "os/test_env.h"
#include "reporter/reporter.h"

extern char** environ;

namespace kestrova::reporter {
namespace {

using namespace std::chrono_literals;
using Answer = testing::FakeService::Answer;

// One run of the driver and its standard output.
class Driver {
 public:
  Driver(const std::filesystem::path& config_home, const std::string& url, const std::string& tag) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) && std::strncmp(*e, "NO_PROXY=", 9) &&
          std::strncmp(*e, "GIO_USE_PROXY_RESOLVER=", 23)) {
        env_text.push_back(*e);
      }
    }
    env_text.push_back("XDG_CONFIG_HOME=" + config_home.string());
    // Direct to the loopback service, whatever the desktop's proxy settings say.
    env_text.push_back("NO_PROXY=127.0.0.1,localhost");
    env_text.push_back("GIO_USE_PROXY_RESOLVER=dummy");
    std::vector<std::string> arg_text = {KESTROVA_CRASH_DRIVER, url, tag};
    // Everything the child needs is made before fork: after it only exec-safe calls follow.
    std::vector<char*> argv, envp;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Driver() {
    kill();
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }

  // Reads until the driver has printed `line` (a whole line); false when it ended or `limit`
  // passed first.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (("\n" + text_).find("\n" + line) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // SIGKILL, reaped; then the rest of its output.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    while (read_some(1000)) {
    }
  }

  // The ids of "done <id>" lines: reports whose send_or_queue or enqueue had returned.
  std::vector<std::string> done() const {
    std::vector<std::string> ids;
    std::istringstream lines(text_);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("done ")) ids.push_back(line.substr(5));
    }
    return ids;
  }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

TEST(ReporterCrash, KilledAtRandomMomentsLosesNoQueuedReportAndLeavesReadableFiles) {
  constexpr int kRounds = 20;
  constexpr std::size_t kPlanned = 20000;

  os::testing::TestEnv env;
  testing::FakeService service;
  const std::string path(kReportPath);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // The service's answers, planned ahead: the n-th report request gets the n-th answer, so the
  // test knows which requests the service accepted. Slow answers widen the window for a kill
  // during a request; accepted answers carry a notice, so notices.json is written all along.
  std::vector<bool> accepts(kPlanned);
  for (std::size_t n = 0; n < kPlanned; ++n) {
    int roll = std::uniform_int_distribution(0, 99)(rng);
    Answer a;
    if (roll < 25) {
      a = {.status = 500, .body = "oops"};
    } else if (roll < 30) {
      a = {.close_without_answer = true};
    } else {
      a = {.status = 200,
           .body = R"({"success":true,"notices":[{"id":"n-)" + std::to_string(n) +
                   R"(","title":"Bedtime"}]})",
           .delay = std::chrono::milliseconds(roll < 40 ? 15 : 0)};
      accepts[n] = true;
    }
    service.push(path, a);
  }

  std::set<std::string> done;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      Driver driver(env.root() / "config", service.base_url(), "r" + std::to_string(round));
      ASSERT_TRUE(driver.started());
      // Now and then during start-up (restoring the queue, the first connection), else once it
      // has got something done.
      if (std::uniform_int_distribution(0, 4)(rng) == 0) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution(0, 60)(rng)));
      } else {
        ASSERT_TRUE(driver.wait_for("done ", 60s));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution(0, 200)(rng)));
      }
      driver.kill();
      for (auto& id : driver.done()) done.insert(id);
    }

    std::set<std::string> held;
    if (std::filesystem::exists(queue_path())) {
      auto queue = read_queue(env.read_file(queue_path()).value());
      ASSERT_TRUE(queue.ok()) << queue.error();
      // Past 500 the queue drops reports by design; this test must stay below that.
      ASSERT_LT(queue->size(), 400u);
      for (auto& r : *queue) held.insert(*r.app_name);
    }
    auto notices_file = config::AgentConfig::config_dir() / "notices.json";
    if (std::filesystem::exists(notices_file)) {
      auto parsed = json::parse(env.read_file(notices_file).value());
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      auto store = notices::NoticeStore::from_json(*parsed);
      ASSERT_TRUE(store.ok()) << store.error();
    }
    auto received = service.requests(path);
    ASSERT_LT(received.size(), kPlanned);
    std::set<std::string> accepted;
    for (std::size_t n = 0; n < received.size(); ++n) {
      if (accepts[n]) accepted.insert(received[n].json["appName"].get<std::string>());
    }
    for (const auto& id : done) {
      EXPECT_TRUE(held.count(id) || accepted.count(id)) << id << " was lost";
    }
  }
  // The rounds did reach the interesting states.
  EXPECT_FALSE(done.empty());
  EXPECT_FALSE(service.requests(path).empty());
}

}  // namespace
}  // namespace kestrova::reporter
