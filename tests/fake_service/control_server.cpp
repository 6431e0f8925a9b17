/*
 * Serves a test's control API over HTTP on loopback. Each POST route turns a JSON object body into
 * a call on the shared FakeService and answers with JSON, while GET /requests lists what the
 * service has received. start registers every route before it starts listening. The POST routes
 * are also kept in a map, so a pre-routing handler can run one for a bodyless POST that
 * cpp-httplib would otherwise refuse.
 */
#include "control_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "core/time.h"
#include "loopback.h"

namespace kestrova::testing {
namespace {

void reply(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::compact(body), "application/json");
}

// Falls back when the key is missing or not a string: {"deviceId":5} pairs as "any".
std::string text_or(const json::Value& o, const char* key, std::string fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

struct ControlServer::Impl {
  // A POST route gets the body as a JSON object; an empty body counts as {}.
  using Route = std::function<void(json::Value body, httplib::Response& res)>;

  explicit Impl(FakeService& s) : service(s) {}

  // Stops the server only when a listener thread was started.
  ~Impl() {
    if (listener.joinable()) {
      server.stop();
      listener.join();
    }
  }

  void routes() {
    post("/pair", [this](json::Value body, httplib::Response& res) {
      // An empty token from pair is answered with 404 and paired false.
      std::string token = service.pair(text_or(body, "deviceId", "any"));
      if (token.empty()) return reply(res, 404, {{"paired", false}});
      reply(res, 200, {{"agentToken", token}, {"paired", true}});
    });
    // One loop registers both /approve and /deny, which differ only in the service call. A missing
    // actionId is passed on as empty, and an undecided id gets 404.
    for (bool approve : {true, false}) {
      post(approve ? "/approve" : "/deny",
           [this, approve](json::Value body, httplib::Response& res) {
             std::string id = text_or(body, "actionId", "");
             bool decided = approve ? service.approve(id) : service.deny(id);
             reply(res, decided ? 200 : 404, {{"decided", decided}});
           });
    }
    post("/notice", [this](json::Value notice, httplib::Response& res) {
      // A missing id becomes "notice_N" from a counter starting at 1, and a missing createdAt
      // becomes now. The reply echoes the completed notice.
      if (!notice.contains("id")) notice["id"] = "notice_" + std::to_string(++notices);
      if (!notice.contains("createdAt")) {
        notice["createdAt"] = time::format_rfc3339(std::chrono::system_clock::now());
      }
      service.queue_notice(notice);
      reply(res, 200, {{"queued", notice}});
    });
    post("/rate-limit", [this](json::Value body, httplib::Response& res) {
      auto seconds = body.find("seconds");
      // Anything but an unsigned whole number, or more than 31,536,000 seconds (a year), is
      // refused with 400. The cap keeps get<int> in range.
      if (seconds == body.end() || !seconds->is_number_unsigned() || *seconds > 86400 * 365) {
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
        // Each header becomes a [name, value] pair, so repeated headers all stay listed.
        for (const auto& [name, value] : r.headers) headers.push_back({name, value});
        all.push_back(
            {{"body", r.body}, {"headers", headers}, {"method", r.method}, {"path", r.path}});
      }
      reply(res, 200, all);
    });
    // `curl -X POST URL` sends no Content-Length, which cpp-httplib refuses as a bad request
    // before any route runs; such a request has no body to read, so it is routed here.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Handles only a POST to a registered path with neither Content-Length nor
      // Transfer-Encoding, passing it an empty object. Everything else is left Unhandled for
      // normal routing.
      auto route = posts.find(req.path);
      if (req.method != "POST" || route == posts.end() || req.has_header("Content-Length") ||
          req.has_header("Transfer-Encoding")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      route->second(json::Value::object(), res);
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  // The wrapper gives an empty body as {}, answers an unparsable body with 400 and the parse
  // error, and answers a non-object with 400.
  void post(const std::string& path, Route route) {
    posts[path] = route;
    server.Post(path, [route](const httplib::Request& req, httplib::Response& res) {
      if (req.body.empty()) return route(json::Value::object(), res);
      auto body = json::parse(req.body);
      if (!body) return reply(res, 400, {{"error", body.error()}});
      if (!body->is_object()) return reply(res, 400, {{"error", "the body must be a JSON object"}});
      route(std::move(*body), res);
    });
  }

  template <class Set>
  void text_setting(const char* path, const char* key, Set set) {
    // The reply echoes the value under its key: POST /language {"language":"de"} answers 200
    // {"language":"de"}.
    post(path, [key, set](json::Value body, httplib::Response& res) {
      auto it = body.find(key);
      if (it == body.end() || !it->is_string()) {
        return reply(res, 400, {{"error", std::string("\"") + key + "\" must be a text"}});
      }
      set(it->get<std::string>());
      reply(res, 200, {{key, *it}});
    });
  }

  FakeService& service;
  httplib::Server server;
  // Filled only by routes(), before the server starts, and read by the bodyless-POST handler.
  std::map<std::string, Route> posts;
  std::thread listener;
  int port = -1;
  // Atomic because cpp-httplib can run handlers on several threads at once.
  std::atomic<int> notices{0};
};

Result<std::unique_ptr<ControlServer>> ControlServer::start(FakeService& service, int port) {
  auto impl = std::make_unique<Impl>(service);
  impl->routes();
  // A port of zero or less means nothing listens. The error then names the port that was asked
  // for.
  impl->port = serve_on_loopback(impl->server, port, impl->listener);
  if (impl->port <= 0) return error("cannot listen on 127.0.0.1:" + std::to_string(port));
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlServer::~ControlServer() = default;

int ControlServer::port() const { return impl_->port; }

}  // namespace kestrova::testing
