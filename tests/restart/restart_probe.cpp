// The agent at the moment of its restart after an update: a service connection kept for the next
// report, another call still waiting for its answer, the update fetched and installed, and then the
// installed program started in this process's place as the shell's restart does.
//
//   restart_probe BASE_URL MANIFEST_URL PROGRAM
//
// It reads one line from standard input before it asks for the update: the test sends it once
// the waiting call has reached the service.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "context/deployment.h"
#include "net/service_client.h"
#include "shell/gtk/restart.h"
#include "updater/updater.h"

using namespace kestrova;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "restart_probe: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: restart_probe BASE_URL MANIFEST_URL PROGRAM");
  const std::string program = argv[3];
  net::set_service_base_url_for_tests(argv[1]);
  const json::Value body = {{"agentToken", nullptr}, {"deviceId", "mac_restart"}};

  auto kept = net::ServiceClient::create({.share_connections = true});
  if (!kept) return fail(kept.error());
  if (auto sent = kept->post("/checkPairing", body); !sent) return fail(sent.error());
  std::thread([body] {
    if (auto waiting = net::ServiceClient::create()) (void)waiting->post("/reportActivity", body);
  }).detach();
  std::string go;
  std::getline(std::cin, go);

  auto updater =
      updater::Updater::create({.endpoints = {argv[2]}, .pubkey = deployment::kUpdatePubkey},
                               *context::SemVer::parse("1.2.16"),
                               // As in the tests: a busy test machine starts a package slowly.
                               {.executable = program, .probe_timeout = std::chrono::seconds(30)});
  if (!updater) return fail(updater.error());
  auto update = updater->check();
  if (!update || !*update) return fail(update ? "no update offered" : update.error());
  auto package = updater->download(**update);
  if (!package) return fail(package.error());
  if (auto installed = updater->install(*package); !installed) return fail(installed.error());
  auto started = shell::gtk::exec_program(program, {program});
  return fail("restart failed: " + started.error());
}
