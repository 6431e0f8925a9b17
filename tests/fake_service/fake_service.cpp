/*
 * Runs an HTTPS server on loopback that logs each request and answers it either from an answer a
 * test scripted for its path or from Model, a locked in-memory imitation of the service's devices,
 * actions and notices. Impl owns the server, its listener thread and one mutex with one condition
 * variable, `changed`. That lock and variable are shared by the request log, the scripted answers,
 * the open gates and the stop flag. A handler thread records the request and picks an answer under
 * that lock. It may then wait on `changed` for a delay, a gate or the stop before writing the
 * answer directly or through a content provider. The destructor sets `stopping` and wakes every
 * waiter before stopping the server; the model forwarders use Model's own lock.
 */
#include "fake_service.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "loopback.h"
#include "net/service_client.h"

namespace kestrova::testing {
namespace {

// The status and JSON body that the model hands back to handle(), which serialises the body
// compactly.
struct Reply {
  int status;
  json::Value body;
};

// Every model error has this shape, e.g. failure("Unknown action") gives {"error": "Unknown
// action", "success": false}.
json::Value failure(std::string text) { return {{"error", std::move(text)}, {"success", false}}; }

// Yields nothing both when the key is absent and when its value is not a string, so a numeric
// "deviceId" counts as missing.
std::optional<std::string> text_of(const json::Value& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The service as far as the agent can tell: devices register and wait for a parent, a parent
// pairs them and decides their requests, and notices wait for the next activity report.
class Model {
 public:
  // Runs with the model lock held for the whole answer. The order matters: the two pairing calls
  // and a disconnect report need no token, an unknown path gets 404 before any token check, and
  // only then does a missing or wrong token give 401.
  Reply answer(const std::string& path, const json::Value& body) {
    if (!body.is_object()) return {400, failure("the body must be a JSON object")};
    std::lock_guard lock(mu_);
    if (path == "/registerAgent") return register_agent(body);
    if (path == "/checkPairing") return check_pairing(body);
    // A missing "type" yields an empty optional, which compares unequal to "disconnect", so such a
    // report must be authorized.
    if (path == "/reportActivity" && text_of(body, "type") == "disconnect") {
      return {200, {{"success", true}}};
    }
    Device* device = authorized(body);
    bool known_path = path == "/requestAgentAction" || path == "/checkActionStatus" ||
                      path == "/cancelAgentAction" || path == "/reportActivity" ||
                      path == "/childMessage";
    if (!known_path) return {404, failure("no such path: " + path)};
    if (!device) return {401, failure("Invalid agent token")};
    if (path == "/requestAgentAction") return request_action(*device, body);
    if (path == "/reportActivity") return report_activity();
    if (path == "/childMessage") {
      if (retry_after_ > 0) return {429, {{"retryAfterSec", retry_after_}}};
      return {200, {{"success", true}}};
    }
    // Only /checkActionStatus and /cancelAgentAction reach this point, and both need an action
    // owned by this device.
    Action* action = find_action(*device, body);
    if (!action) return {404, failure("Unknown action")};
    if (path == "/checkActionStatus") {
      return {200, {{"actionType", action->type}, {"status", action->status}}};
    }
    // Cancelling an action already approved or denied still answers success but leaves its status
    // alone.
    if (action->status == "pending") action->status = "cancelled";
    return {200, {{"success", true}}};
  }

  // With "any", picks the device with the highest registration order among unpaired devices
  // holding a pairing code; e.g. two waiting devices with orders 1 and 2 give the second.
  std::string pair(const std::string& device_id) {
    std::lock_guard lock(mu_);
    Device* device = nullptr;
    if (device_id == "any") {
      for (auto& [id, d] : devices_) {
        if (!d.paired && !d.pairing_code.empty() && (!device || d.order > device->order)) {
          device = &d;
        }
      }
      if (!device) return "";
    } else {
      // device_named creates the device when it is unknown, so an explicit id always pairs.
      device = &device_named(device_id);
    }
    // Pairing an already paired device keeps its token, so repeated calls return the same one.
    if (!device->paired) {
      device->paired = true;
      device->token = "tok_" + hex(16);
    }
    return device->token;
  }

  // Walks actions newest first, so an empty id decides the most recent pending action, and an
  // explicit id never matches an action that is no longer pending.
  bool decide(const std::string& action_id, const char* status) {
    std::lock_guard lock(mu_);
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
      if (it->status != "pending" || (!action_id.empty() && it->id != action_id)) continue;
      it->status = status;
      if (it->status == "approved" && it->type == "unpair") {
        Device& d = device_named(it->device);
        d.paired = false;
        // Clearing the pairing code as well keeps pair("any") from choosing this device again
        // until it registers anew.
        d.token.clear();
        d.pairing_code.clear();
      }
      return true;
    }
    return false;
  }

  void queue_notice(json::Value notice) {
    std::lock_guard lock(mu_);
    notices_.push_back(std::move(notice));
  }
  void rate_limit_messages(int seconds) {
    std::lock_guard lock(mu_);
    retry_after_ = seconds;
  }
  void set_language(std::string code) {
    std::lock_guard lock(mu_);
    language_ = std::move(code);
  }
  void set_child_name(std::string name) {
    std::lock_guard lock(mu_);
    child_name_ = std::move(name);
  }

 private:
  struct Device {
    std::string id;
    std::string pairing_code;
    bool paired = false;
    std::string token;
    std::uint64_t order = 0;  // of registration, for pair("any")
  };
  // Status starts as "pending" and changes at most once, since decide() and cancelling only touch
  // pending actions.
  struct Action {
    std::string id, device, type, status;
  };

  // Registering again while unpaired replaces the pairing code and gives the device the newest
  // order, making it the pair("any") choice.
  Reply register_agent(const json::Value& body) {
    auto id = text_of(body, "deviceId");
    if (!id) return {400, failure("deviceId is required")};
    // An empty id is replaced by "mac_" and a 36-character UUID, and that new id is echoed back.
    if (id->empty()) id = "mac_" + uuid();
    Device& d = device_named(*id);
    if (d.paired) return {409, failure("Device is already paired")};
    // The range 100000 to 999999 keeps the code at exactly six digits.
    d.pairing_code = std::to_string(std::uniform_int_distribution<int>(100000, 999999)(random_));
    d.order = ++registrations_;
    return {200, {{"deviceId", *id}, {"pairingCode", d.pairing_code}, {"success", true}}};
  }

  // An unknown device is reported as unpaired rather than as an error.
  Reply check_pairing(const json::Value& body) {
    auto id = text_of(body, "deviceId");
    if (!id) return {400, failure("deviceId is required")};
    auto it = devices_.find(*id);
    if (it == devices_.end() || !it->second.paired) return {200, {{"isPaired", false}}};
    return {200,
            {{"agentToken", it->second.token},
             {"childName", child_name_},
             {"isPaired", true},
             {"language", language_},
             {"parentEmail", "sam@kestrova.example"},
             {"parentName", "Sam"},
             {"parentUserId", "parent_1"}}};
  }

  Reply request_action(const Device& device, const json::Value& body) {
    auto type = text_of(body, "actionType");
    // A missing actionType is an empty optional that matches none of the three, so it also gets
    // 400.
    if (type != "pause" && type != "quit" && type != "unpair") {
      return {400, failure("Unknown action type")};
    }
    // Actions are never removed, so size plus one gives unique sequential ids: act_1, act_2 and so
    // on.
    std::string id = "act_" + std::to_string(actions_.size() + 1);
    actions_.push_back({id, device.id, *type, "pending"});
    return {200, {{"actionId", id}, {"success", true}}};
  }

  Reply report_activity() {
    json::Value answer = {{"childName", child_name_}, {"language", language_}, {"success", true}};
    if (!notices_.empty()) {
      // The explicit clear leaves the queue empty whatever state the move left it in, so each
      // notice reaches one report only.
      answer["notices"] = std::move(notices_);
      notices_.clear();
    }
    return {200, std::move(answer)};
  }

  // Both keys must be strings, the device must exist and be paired, and the token must match;
  // otherwise the result is null.
  Device* authorized(const json::Value& body) {
    auto id = text_of(body, "deviceId");
    auto token = text_of(body, "agentToken");
    if (!id || !token) return nullptr;
    auto it = devices_.find(*id);
    if (it == devices_.end() || !it->second.paired || it->second.token != *token) return nullptr;
    return &it->second;
  }

  // Matches on id and owning device, so a device cannot check or cancel another device's action; a
  // missing actionId matches nothing.
  Action* find_action(const Device& device, const json::Value& body) {
    auto id = text_of(body, "actionId");
    for (auto& a : actions_) {
      if (id == a.id && a.device == device.id) return &a;
    }
    return nullptr;
  }

  // operator[] inserts a default device for an unknown id; writing the id each time gives new
  // entries their key.
  Device& device_named(const std::string& id) {
    Device& d = devices_[id];
    d.id = id;
    return d;
  }

  // Each random byte becomes two lowercase digits, high nibble first; e.g. byte 167 gives "a7", so
  // hex(16) returns 32 characters.
  std::string hex(int bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < bytes; ++i) {
      auto b = std::uniform_int_distribution<int>(0, 255)(random_);
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out;
  }

  // Sets the version digit to 4 and the variant digit to one of 8, 9, a or b, then splits the 32
  // digits 8-4-4-4-12 into the 36-character UUID form.
  std::string uuid() {
    std::string h = hex(16);
    h[12] = '4';
    h[16] = "89ab"[std::uniform_int_distribution<int>(0, 3)(random_)];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
  }

  // Taken by every public method, since server handler threads call answer() while the test thread
  // calls pair(), decide() and the setters.
  std::mutex mu_;
  std::map<std::string, Device> devices_;
  std::vector<Action> actions_;
  std::vector<json::Value> notices_;
  int retry_after_ = 0;
  std::string language_ = "en";
  std::string child_name_ = "Alex";
  std::uint64_t registrations_ = 0;
  // Seeded from random_device, so pairing codes, tokens and ids differ from run to run.
  std::mt19937_64 random_{std::random_device{}()};
};

// The server's task queue, which sees every accepted connection.
class CountingQueue : public httplib::TaskQueue {
 public:
  explicit CountingQueue(std::atomic<std::size_t>& accepted) : accepted_(accepted), pool_(32) {}
  void enqueue(std::function<void()> fn) override {
    // The count rises before the task runs, so connections_accepted() includes connections still
    // waiting for a pool thread.
    ++accepted_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<std::size_t>& accepted_;
  httplib::ThreadPool pool_;
};

// Headers that cpp-httplib adds to a request of its own; they never crossed the wire.
bool added_by_library(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

struct FakeService::Impl {
  Impl(const std::string& cert, const std::string& key) : server(cert.c_str(), key.c_str()) {}

  // Fails with an error text when the certificate cannot be loaded or no port was obtained; the
  // certificate directory comes from the compile-time KESTROVA_TEST_CA_DIR.
  static Result<std::unique_ptr<Impl>> start(Options options) {
    // A client that hangs up mid-answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string dir = KESTROVA_TEST_CA_DIR;
    std::string name = options.untrusted_certificate ? "untrusted-server" : "server";
    auto impl = std::make_unique<Impl>(dir + "/" + name + ".pem", dir + "/" + name + ".key");
    if (!impl->server.is_valid()) {
      return error("cannot load the test certificate " + dir + "/" + name + ".pem");
    }
    impl->serve(options.port);
    // The port returned by serve_on_loopback is stored, and zero or less counts as a failure to
    // listen.
    if (impl->port <= 0) {
      return error("cannot listen on 127.0.0.1:" + std::to_string(options.port));
    }
    return impl;
  }

  // For the constructors, which cannot return an error: the reason goes to stderr and the process
  // aborts.
  static std::unique_ptr<Impl> start_or_abort(Options options) {
    auto impl = start(options);
    if (!impl) {
      std::fprintf(stderr, "FakeService: %s\n", impl.error().c_str());
      std::abort();
    }
    return std::move(*impl);
  }

  void serve(int wanted_port) {
    // The server builds its task queue through this factory, so every accepted connection passes
    // through CountingQueue and is counted in `accepted`.
    server.new_task_queue = [this] { return new CountingQueue(accepted); };
    // Idle connections stay open long enough to be reused by back-to-back calls, and short
    // enough not to hold up the end of a test.
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(2);
    // A loaded machine running sanitized tests can take seconds to start a TLS handshake; the
    // library's 5 seconds would drop such a client as if it had stalled.
    server.set_read_timeout(std::chrono::seconds(60));
    server.set_write_timeout(std::chrono::seconds(60));
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    };
    // Every method and path reaches handle(); scripted answers serve any method, while the model
    // answers only POST.
    server.Post(".*", handler);
    server.Get(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    port = serve_on_loopback(server, wanted_port, listener);
  }

  // Waking all waiters first lets every handler held by a delay, gate, stall, pace or silenced
  // connection return before the server is stopped and the listener thread joined.
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    changed.notify_all();
    if (listener.joinable()) {
      server.stop();
      listener.join();
    }
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The json field stays null unless the body parses.
    Request r{req.method, req.path, {}, req.body, nullptr};
    for (const auto& [name, value] : req.headers) {
      if (!added_by_library(name)) r.headers.emplace(name, value);
    }
    if (auto parsed = json::parse(req.body)) r.json = std::move(*parsed);

    std::optional<Answer> scripted;
    {
      std::unique_lock lock(mu);
      // Logged before any scripting decision, so requests on silenced connections are recorded
      // too.
      log.push_back(r);
      // On a silenced connection, waiters are woken for the new log entry, then the handler blocks
      // until the service stops and shuts the socket without answering.
      if (silenced_ports.contains(req.remote_port)) {
        changed.notify_all();
        changed.wait(lock, [this] { return stopping; });
        ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        return;
      }
      // Remembered by client port so that silence_connections_used_so_far() can later include this
      // connection.
      used_ports.insert(req.remote_port);
      // Queued answers are consumed one per request; a default is copied so it serves every later
      // request on that path.
      if (auto q = queued.find(req.path); q != queued.end() && !q->second.empty()) {
        scripted = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto d = defaults.find(req.path); d != defaults.end()) {
        scripted = d->second;
      }
    }
    // Wakes wait_for_requests() now that the log has grown.
    changed.notify_all();

    if (!scripted) {
      Reply reply = req.method == "POST" ? model.answer(req.path, r.json)
                                         : Reply{405, failure("only POST is served")};
      res.status = reply.status;
      res.set_content(json::compact(reply.body), "application/json");
      return;
    }
    // The delay wait ends early only on stop; the gate wait then passes at once for an ungated
    // answer, since the empty gate is always open.
    if (scripted->delay.count() > 0 || !scripted->gate.empty()) {
      std::unique_lock lock(mu);
      changed.wait_for(lock, scripted->delay, [this] { return stopping; });
      changed.wait(lock, [&] { return stopping || open_gates.contains(scripted->gate); });
      // Stopping during either wait turns the answer into a dropped connection.
      if (stopping) scripted->close_without_answer = true;
    }
    if (scripted->close_without_answer) {
      // The client sees the connection end without a byte of an answer.
      ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      return;
    }
    res.status = scripted->status;
    for (const auto& [name, value] : scripted->headers) res.set_header(name.c_str(), value);
    // One body mode applies, in this order of precedence: a cut body, pacing, chunking, then a
    // plain body; an empty plain body sets no content.
    if (scripted->body_sent) {
      send_part_of_body(res, *scripted);
    } else if (scripted->pace) {
      send_body_slowly(res, *scripted);
    } else if (scripted->chunked) {
      send_body_chunked(res, *scripted);
    } else if (!scripted->body.empty()) {
      res.set_content(scripted->body, "application/json");
    }
  }

  // The headers go out with the whole body's length; the provider then writes the part and fails,
  // which ends the connection mid-body.
  void send_part_of_body(httplib::Response& res, const Answer& answer) {
    // The body is shared with the provider, which the library calls after handle() has returned
    // and the Answer is gone.
    auto body = std::make_shared<const std::string>(answer.body);
    // Clamped to the body length; e.g. cut_short(200, "{}") announces 18 bytes, the part plus 16
    // spaces, and writes only the first 2.
    const std::size_t sent = std::min(*answer.body_sent, body->size());
    auto provide = [this, body, sent, stall = answer.stall_body](std::size_t offset, std::size_t,
                                                                 httplib::DataSink& sink) {
      if (offset < sent) return sink.write(body->data() + offset, sent - offset);
      if (stall) {
        std::unique_lock lock(mu);
        changed.wait(lock, [this] { return stopping; });
      }
      return false;
    };
    res.set_content_provider(body->size(), "application/json", std::move(provide));
  }

  // The first piece goes out at once, each later one after `every`; e.g. a 10-byte body with
  // 4-byte pieces goes out as 4, 4 and 2 bytes with two waits.
  void send_body_slowly(httplib::Response& res, const Answer& answer) {
    auto body = std::make_shared<const std::string>(answer.body);
    auto provide = [this, body, pace = *answer.pace](std::size_t offset, std::size_t,
                                                     httplib::DataSink& sink) {
      if (offset > 0) {
        std::unique_lock lock(mu);
        // wait_for returns the predicate's value, so true means the service is stopping and the
        // rest of the body is abandoned.
        if (changed.wait_for(lock, pace.every, [this] { return stopping; })) return false;
      }
      return sink.write(body->data() + offset, std::min(pace.bytes, body->size() - offset));
    };
    res.set_content_provider(body->size(), "application/json", std::move(provide));
  }

  void send_body_chunked(httplib::Response& res, const Answer& answer) {
    auto body = std::make_shared<const std::string>(answer.body);
    // E.g. a 1200-byte body goes out as chunks of 512, 512 and 176, then the closing chunk from
    // done().
    static constexpr std::size_t kChunk = 512;
    auto provide = [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      return sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
    };
    res.set_chunked_content_provider("application/json", std::move(provide));
  }

  httplib::SSLServer server;
  std::thread listener;
  // Stays -1 until serve() stores the listening port.
  int port = -1;
  // Atomic because it is incremented on server threads and read by tests without the lock.
  std::atomic<std::size_t> accepted{0};
  Model model;

  mutable std::mutex mu;
  // Signals a recorded request, an opened gate, and the stop to answers that wait out a delay or
  // a gate.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::set<std::string> open_gates{""};  // an answer without a gate passes the empty one
  // Per-path FIFO of one-shot answers, consumed ahead of the defaults.
  std::map<std::string, std::deque<Answer>> queued;
  std::map<std::string, Answer> defaults;
  std::vector<Request> log;
  // Connections by the client's port: those that carried a request, and those silenced.
  std::set<int> used_ports;
  std::set<int> silenced_ports;
};

FakeService::FakeService() : FakeService(Options{}) {}
FakeService::FakeService(Options options) : impl_(Impl::start_or_abort(options)) {}
FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeService::~FakeService() = default;

// Reports a startup failure as an error instead of aborting; `new` is used because the constructor
// taking an Impl is private, out of make_unique's reach.
Result<std::unique_ptr<FakeService>> FakeService::start(Options options) {
  auto impl = Impl::start(options);
  if (!impl) return std::move(impl).take_error();
  return std::unique_ptr<FakeService>(new FakeService(std::move(*impl)));
}

int FakeService::port() const { return impl_->port; }

std::string FakeService::base_url() const {
  return "https://localhost:" + std::to_string(impl_->port);
}

void FakeService::use_as_service() const { net::set_service_base_url_for_tests(base_url()); }

void FakeService::push(const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[path].push_back(std::move(answer));
}

void FakeService::set_default(const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[path] = std::move(answer);
}

// The gate stays open for good; the notify after unlocking wakes held answers so they recheck
// their gate.
void FakeService::open_gate(const std::string& gate) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->open_gates.insert(gate);
  }
  impl_->changed.notify_all();
}

std::vector<FakeService::Request> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<FakeService::Request> FakeService::requests(const std::string& path) const {
  std::vector<Request> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Recounts matching log entries on every wakeup, so a clear_requests() in between lowers the
// count; at the limit the predicate's last result is returned.
bool FakeService::wait_for_requests(const std::string& path, std::size_t n,
                                    std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& r : impl_->log) seen += r.path == path;
    return seen >= n;
  });
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::size_t FakeService::connections_accepted() const { return impl_->accepted; }

// Client ports are matched by number in handle(), so each later request from any port copied here
// is held.
void FakeService::silence_connections_used_so_far() {
  std::lock_guard lock(impl_->mu);
  impl_->silenced_ports.insert(impl_->used_ports.begin(), impl_->used_ports.end());
}

// The model calls take Model's own lock, not impl_->mu, so they never wait on a held answer.
std::string FakeService::pair(const std::string& device_id) { return impl_->model.pair(device_id); }
bool FakeService::approve(const std::string& action_id) {
  return impl_->model.decide(action_id, "approved");
}
bool FakeService::deny(const std::string& action_id) {
  return impl_->model.decide(action_id, "denied");
}
void FakeService::queue_notice(json::Value notice) { impl_->model.queue_notice(std::move(notice)); }
void FakeService::rate_limit_messages(int seconds) { impl_->model.rate_limit_messages(seconds); }
void FakeService::set_language(std::string code) { impl_->model.set_language(std::move(code)); }
void FakeService::set_child_name(std::string name) { impl_->model.set_child_name(std::move(name)); }

}  // namespace kestrova::testing

// Read by ThreadSanitizer at start, ignored by every other build. The TLS, HTTP and GLib libraries
// below the service client and this service are not instrumented: their own locks and atomics are
// invisible to it, so their memory reuse looks like races.
extern "C" const char* __tsan_default_suppressions() {
  // Each newline-ended entry is one suppression rule; called_from_lib drops reports whose frames
  // come from the named shared library.
  return "called_from_lib:libcrypto.so.3\n"
         "called_from_lib:libssl.so.3\n"
         "called_from_lib:libcurl.so.4\n"
         "called_from_lib:libcpp-httplib.so.0.11\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libproxy.so.1\n";
}
