#include "control_server.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/time.h"
#include "loopback.h"

namespace kestrova::testing {
namespace {

void reply(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::compact(body), "application/json");
}

// The request's JSON object; an empty body counts as {} where every key is optional.
std::optional<json::Value> object_of(const httplib::Request& req, httplib::Response& res) {
  if (req.body.empty()) return json::Value::object();
  auto v = json::parse(req.body);
  if (v && v->is_object()) return std::move(*v);
  reply(res, 400, {{"error", v ? "the body must be a JSON object" : v.error()}});
  return std::nullopt;
}

std::string text_or(const json::Value& o, const char* key, std::string fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

struct ControlServer::Impl {
  explicit Impl(FakeService& s) : service(s) {}

  ~Impl() {
    if (listener.joinable()) {
      server.stop();
      listener.join();
    }
  }

  void routes() {
    server.Post("/pair", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = object_of(req, res);
      if (!body) return;
      std::string token = service.pair(text_or(*body, "deviceId", "any"));
      if (token.empty()) return reply(res, 404, {{"paired", false}});
      reply(res, 200, {{"agentToken", token}, {"paired", true}});
    });
    for (const char* verdict : {"approve", "deny"}) {
      bool approve = verdict == std::string_view("approve");
      server.Post(std::string("/") + verdict,
                  [this, approve](const httplib::Request& req, httplib::Response& res) {
                    auto body = object_of(req, res);
                    if (!body) return;
                    std::string id = text_or(*body, "actionId", "");
                    bool decided = approve ? service.approve(id) : service.deny(id);
                    reply(res, decided ? 200 : 404, {{"decided", decided}});
                  });
    }
    server.Post("/notice", [this](const httplib::Request& req, httplib::Response& res) {
      auto notice = object_of(req, res);
      if (!notice) return;
      if (!notice->contains("id")) (*notice)["id"] = "notice_" + std::to_string(++notices);
      if (!notice->contains("createdAt")) {
        (*notice)["createdAt"] = time::format_rfc3339(std::chrono::system_clock::now());
      }
      service.queue_notice(*notice);
      reply(res, 200, {{"queued", *notice}});
    });
    server.Post("/rate-limit", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = object_of(req, res);
      if (!body) return;
      auto seconds = body->find("seconds");
      if (seconds == body->end() || !seconds->is_number_unsigned() || *seconds > 86400 * 365) {
        return reply(res, 400, {{"error", "\"seconds\" must be a whole number of seconds"}});
      }
      service.rate_limit_messages(seconds->get<int>());
      reply(res, 200, {{"retryAfterSec", *seconds}});
    });
    text_setting("/language", "language", [this](std::string v) { service.set_language(v); });
    text_setting("/child-name", "childName", [this](std::string v) { service.set_child_name(v); });
    server.Get("/requests", [this](const httplib::Request&, httplib::Response& res) {
      json::Value all = json::Value::array();
      for (const auto& r : service.requests()) {
        json::Value headers = json::Value::array();
        for (const auto& [name, value] : r.headers) headers.push_back({name, value});
        all.push_back(
            {{"body", r.body}, {"headers", headers}, {"method", r.method}, {"path", r.path}});
      }
      res.set_content(json::compact(all), "application/json");
    });
  }

  template <class Set>
  void text_setting(const char* path, const char* key, Set set) {
    server.Post(path, [key, set](const httplib::Request& req, httplib::Response& res) {
      auto body = object_of(req, res);
      if (!body) return;
      auto it = body->find(key);
      if (it == body->end() || !it->is_string()) {
        return reply(res, 400, {{"error", std::string("\"") + key + "\" must be a text"}});
      }
      set(it->get<std::string>());
      reply(res, 200, {{key, *it}});
    });
  }

  FakeService& service;
  httplib::Server server;
  std::thread listener;
  int port = -1;
  std::atomic<int> notices{0};
};

Result<std::unique_ptr<ControlServer>> ControlServer::start(FakeService& service, int port) {
  auto impl = std::make_unique<Impl>(service);
  impl->routes();
  impl->port = serve_on_loopback(impl->server, port, impl->listener);
  if (impl->port <= 0) return error("cannot listen on 127.0.0.1:" + std::to_string(port));
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlServer::~ControlServer() = default;

int ControlServer::port() const { return impl_->port; }

}  // namespace kestrova::testing
