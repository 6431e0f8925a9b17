// The desktop's proxy settings, read through GIO, in a process of their own: GIO picks its proxy
// resolver once per process, from the environment at the first lookup.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "connect_proxy.h"
#include "context/deployment.h"
#include "fake_service.h"
#include "net/desktop_proxy_testing.h"
#include "net/service_client.h"

namespace kestrova::net {
namespace {

TEST(DesktopProxy, IsUsedWhenNoVariableNamesAProxy) {
  if (deployment::kRelease) GTEST_SKIP() << "a release build does not trust the test CA";
  testing::use_gnome_proxy_settings_in_memory();

  kestrova::testing::FakeService fake;
  fake.use_as_service();
  kestrova::testing::ConnectProxy proxy;
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  GSettings* https = g_settings_new("org.gnome.system.proxy.https");
  const gchar* no_hosts[] = {nullptr};
  g_settings_set_strv(settings, "ignore-hosts", no_hosts);
  g_settings_set_string(https, "host", "127.0.0.1");
  g_settings_set_int(https, "port", proxy.port());
  g_settings_set_string(settings, "mode", "manual");

  auto client = ServiceClient::create();
  ASSERT_TRUE(client.ok()) << client.error();
  const json::Value body = {{"agentToken", nullptr}, {"deviceId", "mac_test"}};
  auto r = client->post("/checkPairing", body);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(proxy.tunnels(), ::testing::ElementsAre("localhost:" + std::to_string(fake.port())));

  // NO_PROXY still applies to the desktop's proxy.
  setenv("NO_PROXY", "localhost", 1);
  ASSERT_TRUE(client->post("/checkPairing", body).ok());
  unsetenv("NO_PROXY");
  // A proxy variable, even one for http URLs only, means the user chose by environment.
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ASSERT_TRUE(client->post("/checkPairing", body).ok());
  EXPECT_EQ(proxy.tunnels().size(), 1u);

  g_object_unref(https);
  g_object_unref(settings);
}

}  // namespace
}  // namespace kestrova::net
