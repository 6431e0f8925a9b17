// The desktop's proxy lookup when GNOME's proxy mode is "auto": the resolver asks the PAC runner
// over the session bus, and a runner stuck on a silent PAC server answers nobody. Runs inside the
// private session of tests/with-desktop, in a process of its own: GIO picks its proxy resolver
// once per process, from the environment at the first lookup.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connect_proxy.h"
#include "context/deployment.h"
#include "fake_service.h"
#include "net/desktop_proxy_testing.h"
#include "net/service_client.h"

namespace kestrova::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPacRunnerXml = R"(<node>
  <interface name="org.gtk.GLib.PACRunner">
    <method name="Lookup">
      <arg type="s" name="pac_url" direction="in"/>
      <arg type="s" name="lookup_url" direction="in"/>
      <arg type="as" name="proxies" direction="out"/>
    </method>
  </interface>
</node>)";

// Stands in for GNOME's PAC runner on the session bus: answers each lookup with the proxy it was
// given, or holds it unanswered.
class FakePacRunner {
 public:
  FakePacRunner() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakePacRunner() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  bool serving() const { return serving_; }
  // Absent: every lookup from now on is held.
  void answer(std::optional<std::string> proxy) {
    std::lock_guard lock(mu_);
    answer_ = std::move(proxy);
  }
  std::vector<std::string> lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

 private:
  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* failure = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    GDBusConnection* bus =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &failure)
            : nullptr;
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPacRunnerXml, nullptr);
    static const GDBusInterfaceVTable kVtable = {&FakePacRunner::on_call, nullptr, nullptr, {}};
    if (bus &&
        g_dbus_connection_register_object(bus, "/org/gtk/GLib/PACRunner", node->interfaces[0],
                                          &kVtable, this, nullptr, &failure) > 0) {
      // Owned before anyone asks, so that the bus does not start the real runner.
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.gtk.GLib.PACRunner", 4u /* do not queue */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
      guint32 reply = 0;
      if (owned) g_variant_get(owned, "(u)", &reply);
      serving_ = reply == 1;  // the primary owner
      if (owned) g_variant_unref(owned);
    }
    if (failure) ADD_FAILURE() << failure->message;
    g_clear_error(&failure);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();

    g_main_loop_run(loop_);
    for (GDBusMethodInvocation* held : held_) {
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed",
                                                 "the test ended");
    }
    if (bus) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<FakePacRunner*>(user);
    const gchar* pac_url = nullptr;
    const gchar* url = nullptr;
    g_variant_get(parameters, "(&s&s)", &pac_url, &url);
    std::lock_guard lock(self->mu_);
    self->lookups_.push_back(url);
    if (!self->answer_) {
      self->held_.push_back(invocation);
      return;
    }
    const gchar* proxies[] = {self->answer_->c_str(), nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", proxies));
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool serving_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::optional<std::string> answer_;
  std::vector<std::string> lookups_;
  std::vector<GDBusMethodInvocation*> held_;
};

TEST(DesktopProxyLookup, CountsWithinTheCallsTimeLimit) {
  if (deployment::kRelease) GTEST_SKIP() << "a release build does not trust the test CA";
  ASSERT_NE(std::getenv("KESTROVA_TEST_DESKTOP"), nullptr) << "run inside tests/with-desktop";
  testing::use_gnome_proxy_settings_in_memory();
  FakePacRunner runner;
  ASSERT_TRUE(runner.serving());
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  const gchar* no_hosts[] = {nullptr};
  g_settings_set_strv(settings, "ignore-hosts", no_hosts);
  g_settings_set_string(settings, "autoconfig-url", "http://127.0.0.1:9/proxy.pac");
  g_settings_set_string(settings, "mode", "auto");

  kestrova::testing::FakeService fake;
  fake.use_as_service();
  kestrova::testing::ConnectProxy proxy;
  auto client = ServiceClient::create({.timeout = 2s});
  ASSERT_TRUE(client.ok()) << client.error();
  const json::Value body = {{"agentToken", nullptr}, {"deviceId", "mac_test"}};
  const std::string service_url = fake.base_url() + "/checkPairing";

  // The runner's answer is the proxy the call takes.
  runner.answer(proxy.url());
  auto answered = client->post("/checkPairing", body);
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_THAT(proxy.tunnels(), ::testing::ElementsAre("localhost:" + std::to_string(fake.port())));

  // A runner that never answers holds the call no longer than its own limit: it fails in time
  // (the D-Bus call alone would wait 25 s) and goes nowhere.
  runner.answer(std::nullopt);
  auto unanswered = client->post("/checkPairing", body);
  ASSERT_FALSE(unanswered.ok());
  EXPECT_THAT(unanswered.error(),
              ::testing::HasSubstr("the desktop's proxy settings gave no answer"));
  EXPECT_THAT(runner.lookups(), ::testing::ElementsAre(service_url, service_url));
  EXPECT_EQ(fake.requests("/checkPairing").size(), 1u);

  g_object_unref(settings);
}

}  // namespace
}  // namespace kestrova::net
