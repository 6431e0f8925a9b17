// The fake service as a program, for end-to-end tests and the demo run:
//
//   kestrova-fake-service [--port N] [--control-port M]
//
// Serves the service on https://localhost:N (default 8765) with the build tree's test
// certificate, and the control API on http://127.0.0.1:M (default 8766); both listen on loopback
// only. Runs until SIGINT or SIGTERM.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "control_server.h"
#include "fake_service.h"

namespace {

bool read_port(std::string_view text, int& port) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8765, control_port = 8766;
  // Options come in pairs: a name and its port.
  for (int i = 1; i < argc; i += 2) {
    std::string_view arg = argv[i];
    int* target = arg == "--port" ? &port : arg == "--control-port" ? &control_port : nullptr;
    if (!target || i + 1 == argc || !read_port(argv[i + 1], *target)) {
      std::fprintf(stderr, "usage: %s [--port N] [--control-port M]\n", argv[0]);
      return 2;
    }
  }

  // Blocked before any thread starts, so that every thread leaves them to sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto service = kestrova::testing::FakeService::start({.port = port});
  if (!service) {
    std::fprintf(stderr, "kestrova-fake-service: %s\n", service.error().c_str());
    return 1;
  }
  auto control = kestrova::testing::ControlServer::start(**service, control_port);
  if (!control) {
    std::fprintf(stderr, "kestrova-fake-service: %s\n", control.error().c_str());
    return 1;
  }
  std::printf("Service: %s\nControl: http://127.0.0.1:%d\n", (*service)->base_url().c_str(),
              (*control)->port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
