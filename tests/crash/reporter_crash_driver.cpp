// The reporter at work until it is killed: one thread sends live reports, one queues reports
// directly, one flushes. After each send_or_queue or enqueue has returned it prints
// "done <id>", so the test that kills it knows which reports the queue or the service must hold.
// It runs until killed, or until the test no longer reads what it prints.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/time.h"
#include "net/service_client.h"
#include "os/linux/linux_env.h"
#include "os/test_env.h"
#include "reporter/reporter.h"

namespace {

using namespace kestrova;
using namespace std::chrono_literals;

// The real files under $XDG_CONFIG_HOME, but no Secret Service (the test session has none, and
// the token is not what this test is about) and a slow disk: a file grows in small steps, so a
// kill often lands in the middle of a write instead of almost never.
class DriverEnv final : public os::LinuxEnv {
 public:
  os::CredentialStore& credentials() override { return memory_; }

  Status write_file(const std::filesystem::path& p, std::string_view data, bool sync) override {
    if (auto created = LinuxEnv::write_file(p, {}, false); !created) return created;
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return error("cannot open " + p.string());
    bool written = true;
    while (written && !data.empty()) {
      std::size_t step = std::min<std::size_t>(data.size(), 64);
      written = ::write(fd, data.data(), step) == static_cast<ssize_t>(step);
      data.remove_prefix(step);
      std::this_thread::sleep_for(200us);
    }
    if (written && sync) written = ::fsync(fd) == 0;
    ::close(fd);
    return written ? ok() : error("cannot write " + p.string());
  }

 private:
  os::testing::MemoryCredentialStore memory_;
};

// The driver lives as long as its reader: once the test has gone, the next line ends it.
void say(const std::string& line) {
  std::string out = line + "\n";
  // One write per line, shorter than PIPE_BUF: the reader never sees half a line.
  if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    _exit(0);
  }
}

reporter::QueuedReport report(const std::string& id) {
  return {"mac_crash", "app_change",
          id,          id,
          "macos",     time::format_rfc3339(std::chrono::system_clock::now()),
          3,           0};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVICE_URL TAG\n", argv[0]);
    return 2;
  }
  const std::string tag = argv[2];
  log::init_from_env();
  DriverEnv env;
  os::set_env(&env);
  net::set_service_base_url_for_tests(argv[1]);
  RealClock clock;
  Runtime runtime(clock, 0);
  auto config = std::make_shared<config::Settings>(config::AgentConfig::defaults(), clock);
  auto reporter = reporter::Reporter::create(config, runtime);
  say("ready");

  std::thread live([&] {
    for (int i = 0;; ++i) {
      std::string id = tag + "-L" + std::to_string(i);
      reporter->send_or_queue(report(id));
      say("done " + id);
    }
  });
  std::thread queued([&] {
    for (int i = 0;; ++i) {
      std::string id = tag + "-Q" + std::to_string(i);
      reporter->enqueue(report(id));
      say("done " + id);
      std::this_thread::sleep_for(3ms);
    }
  });
  for (;;) {
    reporter->flush_queue();
    std::this_thread::sleep_for(1ms);
  }
}
