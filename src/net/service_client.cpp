#include "net/service_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "context/deployment.h"
#include "core/log.h"
#include "net/ca_bundle.h"

namespace kestrova::net {
namespace {

constexpr std::string_view kTarget = "kestrova_agent_lib::net";
// A bound on what one answer may cost in memory; the service's answers are a few hundred bytes.
constexpr std::size_t kMaxBody = 8 << 20;
// The two clocks behind NetworkState::suspended are read one after the other, microseconds apart:
// a second more of difference was spent suspended.
constexpr std::chrono::seconds kSuspendNoticed{1};

// Idle handles a sharing client keeps, each with its open connection: enough for the reporter's
// live send and queue flush running side by side.
constexpr std::size_t kMaxIdleHandles = 4;

// The IANA registry's reason phrases (RFC 9110 names).
constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

struct BaseUrlOverride {
  std::mutex mu;
  std::string url;
};

BaseUrlOverride& base_url_override() {
  static BaseUrlOverride o;
  return o;
}

Status start_curl() {
  static const CURLcode code = [] {
    // Calls run with CURLOPT_NOSIGNAL (they run on many threads), so libcurl does not shield
    // writes to a connection the peer has closed: those must fail with EPIPE rather than end the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  if (code != CURLE_OK) return error(curl_easy_strerror(code));
  return ok();
}

// libcurl reads these itself; when one names a proxy, the desktop's settings are not asked.
// HTTP_PROXY only concerns http URLs, but setting it still says the user chose by environment.
// NO_PROXY names no proxy and keeps applying to the desktop's answer too.
bool proxy_variable_set() {
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// What one lookup of the desktop's proxy found: a proxy, a direct connection (none), or the
// lookup's own failure, which connects directly as the desktop would.
struct ProxyLookup {
  std::optional<std::string> proxy;
  std::optional<std::string> failure;
};

// Absent when the lookup was cancelled: that is no answer about the proxy.
std::optional<ProxyLookup> ask_proxy_resolver(const std::string& url, GCancellable* cancellable) {
  ProxyLookup found;
  GError* failure = nullptr;
  gchar** proxies =
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), cancellable, &failure);
  if (!proxies) {
    std::optional<ProxyLookup> answer;
    if (!g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      answer =
          ProxyLookup{.proxy = std::nullopt, .failure = failure ? failure->message : "no answer"};
    }
    g_clear_error(&failure);
    return answer;
  }
  if (proxies[0] && std::string_view(proxies[0]) != "direct://") {
    found.proxy = proxies[0];
    // GIO's "socks://" means a SOCKS proxy that resolves host names; libcurl wants that spelled.
    if (found.proxy->starts_with("socks://")) found.proxy->replace(0, 8, "socks5h://");
  }
  g_strfreev(proxies);
  return found;
}

// The agent's addresses are https: their tunnel goes to host and port, so the proxy found for one
// path of an origin serves every other.
std::string origin_of(const std::string& url) {
  gchar* scheme = nullptr;
  gchar* host = nullptr;
  gint port = -1;
  if (!g_uri_split_network(url.c_str(), G_URI_FLAGS_NONE, &scheme, &host, &port, nullptr)) {
    return url;
  }
  std::string origin = fmt::format("{}://{}:{}", scheme, host, port);
  g_free(scheme);
  g_free(host);
  return origin;
}

// A lookup that every caller gave up on, cancelled, and still running this long after it began
// is one that ignores its cancellation, and may never end: it is left to itself, and the next
// caller asks afresh. At most this many are left running so, however often a resolver does that.
constexpr std::chrono::seconds kWriteOffAfter{60};
constexpr std::size_t kMaxWrittenOff = 2;

// The desktop's proxy lookups of the process, one at a time. A lookup may ask another program
// (GNOME's PAC runner over D-Bus, which waits 25 s on a silent PAC server), and a resolver may
// ignore its cancellation; so it runs on a thread of its own that no caller waits for beyond its
// limit. With one lookup at a time, a resolver that hangs holds one thread, not one per call.
class DesktopProxyLookups {
 public:
  // Never destroyed: a lookup's thread may outlive every caller, up to the process's end.
  static DesktopProxyLookups& instance() {
    static DesktopProxyLookups* const lookups = new DesktopProxyLookups;
    return *lookups;
  }

  // Looks up the proxy of `url` within `limit`. While a lookup runs, a caller takes the last
  // answer for its origin, or, without one, waits for that lookup or its turn; a lookup that
  // every caller gave up on is cancelled.
  Result<ProxyLookup> find(const std::string& url, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string origin = origin_of(url);
    std::unique_lock lock(mu_);
    for (;;) {
      write_off_if_stuck();
      if (started_ == finished_) {
        if (std::chrono::steady_clock::now() >= deadline) return timed_out(limit);
        if (auto started = start(url, origin); !started) return std::move(started).take_error();
      } else if (auto last = last_.find(origin); last != last_.end()) {
        return last->second.found;
      } else if (running_origin_ != origin) {
        if (!ended_.wait_until(lock, deadline, [&] { return started_ == finished_; })) {
          return timed_out(limit);
        }
        continue;
      }
      const std::uint64_t awaited = started_;
      ++waiting_;
      const bool ended = ended_.wait_until(lock, deadline, [&] { return finished_ >= awaited; });
      --waiting_;
      if (!ended) {
        std::shared_ptr<GCancellable> abandoned = waiting_ == 0 ? running_cancellable_ : nullptr;
        if (abandoned) running_abandoned_ = true;
        lock.unlock();
        if (abandoned) g_cancellable_cancel(abandoned.get());
        return timed_out(limit);
      }
      if (auto last = last_.find(origin); last != last_.end() && last->second.lookup == awaited) {
        return last->second.found;
      }
      // Cancelled as another caller gave up: this one still has time to ask again.
    }
  }

 private:
  struct Answer {
    ProxyLookup found;
    std::uint64_t lookup;
  };

  static Error timed_out(std::chrono::milliseconds limit) {
    return error(
        fmt::format("Timeout was reached: the desktop's proxy settings gave no answer "
                    "within {} ms",
                    limit.count()));
  }

  // Under mu_.
  Status start(const std::string& url, const std::string& origin) {
    std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), g_object_unref);
    const std::uint64_t lookup = started_ + 1;
    try {
      std::thread([this, url, origin, cancellable, lookup] {
        finish(lookup, origin, ask_proxy_resolver(url, cancellable.get()));
      }).detach();
    } catch (const std::system_error& e) {
      return error(std::string("cannot look up the desktop's proxy: ") + e.what());
    }
    started_ = lookup;
    running_origin_ = origin;
    running_cancellable_ = std::move(cancellable);
    running_since_ = std::chrono::steady_clock::now();
    running_abandoned_ = false;
    return ok();
  }

  void finish(std::uint64_t lookup, const std::string& origin, std::optional<ProxyLookup> found) {
    {
      std::lock_guard lock(mu_);
      if (lookup <= finished_) {
        --written_off_;  // it ended after all
      } else {
        finished_ = lookup;
        running_cancellable_.reset();
      }
      // An answer that a later lookup of the origin has already replaced is not taken back.
      if (auto last = last_.find(origin);
          found && (last == last_.end() || last->second.lookup < lookup)) {
        last_.insert_or_assign(origin, Answer{std::move(*found), lookup});
      }
    }
    ended_.notify_all();
  }

  // Under mu_.
  void write_off_if_stuck() {
    if (started_ == finished_ || !running_abandoned_ || written_off_ >= kMaxWrittenOff ||
        std::chrono::steady_clock::now() - running_since_ < kWriteOffAfter) {
      return;
    }
    log::warn(kTarget,
              "The desktop's proxy lookup has given no answer for {} s and ignores being "
              "cancelled; it is left to itself and asked again",
              kWriteOffAfter.count());
    ++written_off_;
    finished_ = started_;
    running_cancellable_.reset();
    ended_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable ended_;
  // Lookups are numbered from 1; one runs while started_ is ahead of finished_.
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  std::string running_origin_;
  std::shared_ptr<GCancellable> running_cancellable_;
  std::chrono::steady_clock::time_point running_since_;
  // Every caller of the running lookup gave up on it, and it was cancelled.
  bool running_abandoned_ = false;
  // Lookups left running on their own, which have not ended yet.
  std::size_t written_off_ = 0;
  // Callers waiting for the lookup in flight.
  std::size_t waiting_ = 0;
  // By origin: a handful, the service's and the update files'.
  std::map<std::string, Answer> last_;
};

// The desktop's proxy for `url` (GNOME settings, PAC, ...), absent for a direct connection, found
// within `limit`: past that the call fails in time.
Result<std::optional<std::string>> desktop_proxy(const std::string& url,
                                                 std::chrono::milliseconds limit) {
  auto lookup = DesktopProxyLookups::instance().find(url, limit);
  if (!lookup) return std::move(lookup).take_error();
  if (lookup->failure) {
    log::debug(kTarget, "Desktop proxy lookup failed, connecting directly: {}", *lookup->failure);
  }
  return std::move(lookup->proxy);
}

bool moved_on(const NetworkState& before, const NetworkState& now) {
  return now.suspended - before.suspended >= kSuspendNoticed || now.addresses != before.addresses;
}

struct Headers {
  curl_slist* list = nullptr;
  explicit Headers(bool json_body) {
    // Empty values remove libcurl's default Accept and Expect headers: the content type of a
    // body is the only header the agent sets.
    if (json_body) list = curl_slist_append(list, "Content-Type: application/json");
    for (const char* h : {"Accept:", "Expect:"}) list = curl_slist_append(list, h);
  }
  ~Headers() { curl_slist_free_all(list); }
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
};

struct Sink {
  std::size_t limit = 0;
  std::string body;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink.body.size() + n > sink.limit) {
    sink.too_large = true;
    return 0;
  }
  sink.body.append(data, n);
  return n;
}

std::string too_large(std::size_t limit) {
  if (limit % (1 << 20) == 0) return fmt::format("the answer is larger than {} MiB", limit >> 20);
  return fmt::format("the answer is larger than {} bytes", limit);
}

// The compiled-in roots, read once for the process. Reading the bundle's PEM was most of a fresh
// client's cost, and every service call but the reporter's builds a fresh client.
X509_STORE* trusted_roots() {
  static X509_STORE* const roots = [] {
    X509_STORE* store = X509_STORE_new();
    if (!store) return store;
    // As libcurl sets up a store of its own.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    const std::string_view pem = embedded_ca_bundle();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos =
        bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509) X509_STORE_add_cert(store, info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(bio);
    return store;
  }();
  return roots;
}

// libcurl's own sockets are inherited by every program that this one starts or becomes (the
// restart after an update): the service connections are opened close-on-exec instead.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl's hook before a handshake: the connection trusts the shared roots and nothing else.
CURLcode use_trusted_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* roots = trusted_roots();
  if (!roots || X509_STORE_up_ref(roots) != 1) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

// One exchange on a handle the caller owns: a POST of `payload`, or a GET without one. Every call
// of the agent goes through here, so the trust rules are set in one place.
Result<Response> exchange(CURL* h, const std::string& url, const std::string* payload,
                          const FetchOptions& limits, CURLSH* share) {
  const std::string_view trust = embedded_ca_bundle();
  curl_blob blob{const_cast<char*>(trust.data()), trust.size(), CURL_BLOB_NOCOPY};
  // The lookup of the desktop's proxy counts within the call's time, as part of connecting.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> proxy;
  if (!proxy_variable_set()) {
    auto looked_up = desktop_proxy(
        url, limits.low_speed
                 ? std::min<std::chrono::milliseconds>(limits.timeout, limits.low_speed->time)
                 : limits.timeout);
    if (!looked_up) return std::move(looked_up).take_error();
    proxy = std::move(*looked_up);
  }
  const auto left = limits.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start);
  if (left <= std::chrono::milliseconds::zero())
    return error(fmt::format("Timeout was reached: the desktop's proxy settings took all of {} ms",
                             limits.timeout.count()));

  Headers headers(payload != nullptr);
  Sink sink;
  sink.limit = limits.max_body;
  char failure[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The token travels in the body: never in clear text, and never to another origin.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (payload) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  if (limits.low_speed) {
    const auto& [bytes_per_second, time] = *limits.low_speed;
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(time.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(time).count()));
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Without a signal to cut it short, a name lookup runs on a thread of libcurl's, which would
  // otherwise be waited for once the time has run out: a network whose name servers never answer
  // held a call for 90 s past a 2 s limit. The thread ends on its own when the lookup does.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  // No CA file or directory, so the system store is never consulted; the handshake gets the
  // compiled-in roots instead. The same roots judge an HTTPS proxy.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_trusted_roots);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  if (proxy) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  // An answer announced as too large is refused before its body comes; the sink stops one whose
  // length is not announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, failure);

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  if (code == CURLE_OK) return Response{status, std::move(sink.body), std::nullopt};
  std::string text;
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    text = too_large(limits.max_body);
  } else {
    // The kind of failure comes from the code: libcurl 7.88 may leave an earlier, harmless message
    // in the buffer (a getpeername() on a socket still connecting) and fail later for another
    // reason.
    text = curl_easy_strerror(code);
    if (failure[0]) text += std::string(": ") + failure;
  }
  // A final status that arrived before the failure stands: the service has acted on the call (a
  // report it accepted must not be sent again), only its answer is lost. An interim 1xx is not a
  // final status.
  if (status >= 200) return Response{status, "", std::move(text)};
  return error(text);
}

}  // namespace

struct ServiceClient::Shared {
  explicit Shared(Options o) : options(o) {}
  ~Shared() {
    // Handles go first: a share still in use by one cannot be cleaned up.
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  // A handle for one call, exclusively: an easy handle is not thread-safe. A sharing client hands
  // out its idle handles again, with the connection each keeps open; libcurl's shared connection
  // cache is not safe across threads, so connections are not shared that way.
  CURL* take() {
    if (!options.share_connections) return curl_easy_init();
    std::optional<NetworkState> now;
    if (options.network_state) now = options.network_state();
    std::vector<CURL*> stale;
    CURL* h = nullptr;
    {
      std::lock_guard lock(idle_mu);
      if (now && last_state && moved_on(*last_state, *now)) stale.swap(idle);
      if (now) last_state = std::move(now);
      if (!idle.empty()) {
        h = idle.back();
        idle.pop_back();
      }
    }
    if (!stale.empty()) {
      log::debug(kTarget,
                 "Dropping {} kept connections: the machine was suspended or its network "
                 "changed",
                 stale.size());
    }
    for (CURL* dropped : stale) curl_easy_cleanup(dropped);
    return h ? h : curl_easy_init();
  }

  void give_back(CURL* h) {
    if (options.share_connections) {
      // Drops the options, which point into the finished call; the open connection and the TLS
      // session stay.
      curl_easy_reset(h);
      std::lock_guard lock(idle_mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(data).unlock();
  }

  const Options options;
  // TLS sessions and name lookups, shared so that a second connection opened while the first is
  // busy resumes the session instead of a full handshake.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<CURL*> idle;
  // As the call before found it.
  std::optional<NetworkState> last_state;
};

NetworkState current_network_state() {
  NetworkState state;
  timespec boot{}, monotonic{};
  ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  auto since_start = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  state.suspended = since_start(boot) - since_start(monotonic);

  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return state;
  std::vector<std::string> addresses;
  for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP) ||
        !(i->ifa_flags & IFF_RUNNING)) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = "";
    const int family = i->ifa_addr->sa_family;
    if (family == AF_INET) {
      ::inet_ntop(family, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (family == AF_INET6) {
      ::inet_ntop(family, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    addresses.push_back(fmt::format("{} {}", i->ifa_name, text));
  }
  ::freeifaddrs(interfaces);
  std::sort(addresses.begin(), addresses.end());
  state.addresses = fmt::format("{}", fmt::join(addresses, "\n"));
  return state;
}

std::string service_base_url() {
  {
    auto& o = base_url_override();
    std::lock_guard lock(o.mu);
    if (!o.url.empty()) return o.url;
  }
  if constexpr (!deployment::kRelease) {
    static const std::string dev = [] {
      const char* v = std::getenv("KESTROVA_DEV_SERVICE_URL");
      return std::string(v ? v : "");
    }();
    if (!dev.empty()) return dev;
  }
  return deployment::kServiceUrl;
}

void set_service_base_url_for_tests(std::string url) {
  auto& o = base_url_override();
  std::lock_guard lock(o.mu);
  o.url = std::move(url);
}

std::string status_text(long code) {
  for (const auto& [known, phrase] : kReasonPhrases) {
    if (known == code) return std::to_string(code) + " " + std::string(phrase);
  }
  return std::to_string(code) + " <unknown status code>";
}

Result<ServiceClient> ServiceClient::create(Options options) {
  if (options.timeout <= std::chrono::milliseconds::zero()) {
    return error("Failed to create HTTP client: the timeout must be positive");
  }
  if (auto started = start_curl(); !started) {
    return error("Failed to create HTTP client: " + started.error());
  }
  auto shared = std::make_shared<Shared>(options);
  if (options.share_connections) {
    shared->share = curl_share_init();
    if (!shared->share) return error("Failed to create HTTP client: out of memory");
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  return ServiceClient(std::move(shared));
}

Result<Response> ServiceClient::post(std::string_view path, const json::Value& body) const {
  std::string url = service_base_url();
  url += path;
  const std::string payload = json::compact(body);
  CURL* h = shared_->take();
  if (!h) return error("Failed to create HTTP client: out of memory");
  auto answer =
      exchange(h, url, &payload, {.timeout = shared_->options.timeout, .max_body = kMaxBody},
               shared_->share);
  shared_->give_back(h);
  return answer;
}

Result<Response> fetch(std::string_view url, const FetchOptions& options) {
  if (options.timeout <= std::chrono::milliseconds::zero()) {
    return error("Failed to create HTTP client: the timeout must be positive");
  }
  if (auto started = start_curl(); !started) {
    return error("Failed to create HTTP client: " + started.error());
  }
  CURL* h = curl_easy_init();
  if (!h) return error("Failed to create HTTP client: out of memory");
  auto answer = exchange(h, std::string(url), nullptr, options, nullptr);
  curl_easy_cleanup(h);
  // A file is of use only whole; a refusal is judged by its status as in the service calls.
  if (answer && answer->success() && answer->body_error) return error(*answer->body_error);
  return answer;
}

}  // namespace kestrova::net
