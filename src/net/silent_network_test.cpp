// A service call on a network whose name servers never answer: a router that is up with no
// internet behind it, or a network that filters DNS. The call runs in a child process with a
// network and mount namespace of its own, where /etc/resolv.conf names servers on loopback
// addresses of that namespace that read nothing and answer nothing; no packet leaves it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "net/service_client.h"

namespace kestrova::net {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLimit = 2s;
// Each silent server holds a query 30 s before the resolver asks the next: a call that waited for
// its name lookup would take about 90 s, far past the limit and this margin.
constexpr std::chrono::milliseconds kMargin = 10s;
constexpr const char* kSilentServers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// In the child: reports a JSON object on `out` and ends.
[[noreturn]] void report(int out, const json::Value& outcome) {
  write_all(out, json::compact(outcome));
  ::_exit(0);
}

[[noreturn]] void refused(int out, const std::string& what) {
  report(out, {{"skip", what + ": " + std::strerror(errno)}});
}

// In the child, which has one thread: the namespaces, then one call.
[[noreturn]] void call_on_a_silent_network(int out, const std::filesystem::path& dir) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    refused(out, "the kernel refused a private network and mount namespace");
  }
  // Before anything is mounted: no mount of this namespace may reach the machine's.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    refused(out, "the mounts could not be made private");
  }
  int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) {
    refused(out, "the loopback interface could not be read");
  }
  loopback.ifr_flags |= IFF_UP;
  if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) {
    refused(out, "the loopback interface could not be brought up");
  }
  std::vector<int> servers;
  for (const char* address : kSilentServers) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      refused(out, std::string("a silent name server could not listen on ") + address);
    }
    servers.push_back(fd);
  }
  {
    std::ofstream resolv(dir / "resolv.conf");
    for (const char* address : kSilentServers) resolv << "nameserver " << address << "\n";
    resolv << "options timeout:30 attempts:1\n";
    // Host names are looked up in the hosts file and then by DNS only, whatever the machine's
    // own choice (a local resolver daemon would answer from outside the namespace).
    std::ofstream(dir / "nsswitch.conf") << "hosts: files dns\n";
  }
  for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
    const std::string file = (dir / name).string();
    const std::string target = std::string("/etc/") + name;
    if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      refused(out, "a private " + target + " could not be mounted");
    }
  }

  set_service_base_url_for_tests("https://service.kestrova.test");
  auto client = ServiceClient::create({.timeout = kLimit});
  if (!client) report(out, {{"error", client.error()}});
  const auto start = std::chrono::steady_clock::now();
  auto answer = client->post("/reportActivity", {{"agentToken", nullptr}, {"deviceId", "mac_t"}});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);

  bool asked = false;
  for (int fd : servers) {
    char byte;
    asked = asked || ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
  }
  report(
      out,
      {{"tookMs", took.count()}, {"error", answer.ok() ? "" : answer.error()}, {"asked", asked}});
}

TEST(ServiceClientOnASilentNetwork, ReturnsWithinItsLimit) {
  char dir_template[] = "/tmp/kestrova-silent-network-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr) << std::strerror(errno);
  const std::filesystem::path dir = dir_template;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0) << std::strerror(errno);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    ::close(pipe_fds[0]);
    call_on_a_silent_network(pipe_fds[1], dir);
  }
  ::close(pipe_fds[1]);

  // The child's answer, waited for no longer than a stuck call could take.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{pipe_fds[0], POLLIN, 0};
    if (left <= 0ms || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::remove_all(dir);

  auto outcome = json::parse(text);
  ASSERT_TRUE(outcome.ok() && outcome->is_object())
      << "the child gave no outcome (wait status " << status << "): " << text;
  if (auto skip = outcome->find("skip"); skip != outcome->end()) {
    GTEST_SKIP() << skip->get<std::string>();
  }
  ASSERT_TRUE(outcome->contains("tookMs")) << outcome->at("error").get<std::string>();
  EXPECT_TRUE(outcome->at("asked").get<bool>()) << "the name never reached the silent servers";
  EXPECT_THAT(outcome->at("error").get<std::string>(), HasSubstr("Timeout was reached"));
  EXPECT_LE(outcome->at("tookMs").get<long>(), (kLimit + kMargin).count());
}

}  // namespace
}  // namespace kestrova::net
