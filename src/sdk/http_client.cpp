// libcurl multi-handle driver.
#include "sdk/http_client.hpp"

#include <curl/curl.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/text.hpp"

namespace tolv::sdk {

namespace asio = boost::asio;
using Result = std::expected<HttpResponse, HttpError>;

namespace {

std::optional<std::string> env_pair(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v && *v) return std::string(v);
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view scheme_of(std::string_view url) {
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
  return ProxySettings{
      .http = env_pair("HTTP_PROXY", "http_proxy"),
      .https = env_pair("HTTPS_PROXY", "https_proxy"),
      .all = env_pair("ALL_PROXY", "all_proxy"),
      .no_proxy = env_pair("NO_PROXY", "no_proxy"),
  };
}

std::optional<std::string> ProxySettings::for_scheme(std::string_view scheme) const {
  if (base::ascii_iequals(scheme, "https") && https) return https;
  if (base::ascii_iequals(scheme, "http") && http) return http;
  return all;
}

namespace {

// The kinds of libcurl's result codes; codes not named here are Other.
HttpError::Kind curl_error_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpError::Kind::Broken;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    default:
      return HttpError::Kind::Other;
  }
}

}  // namespace

HttpError HttpError::from_curl(int curl_code, std::string message) {
  return HttpError{curl_error_kind(static_cast<CURLcode>(curl_code)), curl_code,
                   std::move(message)};
}

HttpError HttpError::client(std::string message) {
  return HttpError{Kind::Other, 0, std::move(message)};
}

std::string_view to_string(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Connect:
      return "Connect";
    case HttpError::Kind::Timeout:
      return "Timeout";
    case HttpError::Kind::Broken:
      return "Broken";
    case HttpError::Kind::Tls:
      return "Tls";
    case HttpError::Kind::Other:
      break;
  }
  return "Other";
}

namespace {

// One request in flight: everything libcurl points into lives here until the transfer ends.
struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  int socket_errno = 0;  // why the last socket could not be made
  bool body_over = false;     // the body passed kMaxResponseBody
  bool headers_done = false;  // the blank line after the final response's headers came
  std::move_only_function<void(Result)> complete;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    // The list holds the authorization value: wipe every copy before it is freed.
    for (curl_slist* h = headers; h; h = h->next) {
      if (h->data) explicit_bzero(h->data, std::strlen(h->data));
    }
    curl_slist_free_all(headers);
  }
};

curl_socket_t open_socket(void* ud, curlsocktype /*purpose*/, curl_sockaddr* a) {
  const curl_socket_t sock = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (sock == CURL_SOCKET_BAD) static_cast<Transfer*>(ud)->socket_errno = errno;
  return sock;
}

// The failure of a transfer that ended with `rc`. A connection that could not be made because
// the process has no descriptor left says so, and is not a failure to connect: retrying it only
// holds the caller while the host process needs descriptors back.
HttpError transfer_error(const Transfer& t, CURLcode rc) {
  if (rc == CURLE_COULDNT_CONNECT && (t.socket_errno == EMFILE || t.socket_errno == ENFILE)) {
    return HttpError{HttpError::Kind::Other, rc,
                     std::string("out of file descriptors: ") + strerror(t.socket_errno)};
  }
  if (t.body_over) {
    return HttpError{HttpError::Kind::Other, rc,
                     "response body exceeds the limit of " + std::to_string(kMaxResponseBody) +
                         " bytes (" + std::to_string(kMaxResponseBody >> 20) + " MiB)"};
  }
  // libcurl refuses a header line longer than it takes with its out-of-memory code and no
  // message of its own; while the headers are still coming, that is what the code means.
  if (rc == CURLE_OUT_OF_MEMORY && !t.error[0] && !t.headers_done) {
    return HttpError{HttpError::Kind::Other, rc,
                     "response header too large: a header line is over " +
                         std::to_string(CURL_MAX_HTTP_HEADER) + " bytes (" +
                         std::to_string(CURL_MAX_HTTP_HEADER >> 10) + " KiB), the longest taken"};
  }
  return HttpError::from_curl(rc, t.error[0] ? t.error : curl_easy_strerror(rc));
}

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (size * n > kMaxResponseBody - t->response.body.size()) {
    t->body_over = true;
    return 0;  // not all taken: libcurl ends the transfer
  }
  t->response.body.append(p, size * n);
  return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  // A new status line starts another response (an interim one came first): keep the last only.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->headers_done = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  t->response.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return size * n;
}

// A multi handle with the client's connection bounds, or null.
CURLM* new_multi() {
  CURLM* multi = curl_multi_init();
  if (!multi) return nullptr;
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnectionsKept);
  return multi;
}

}  // namespace

class HttpClient::Driver {
 public:
  explicit Driver(HttpClientOptions options, CURLM* multi)
      : options_(std::move(options)), multi_(multi) {
    thread_ = std::thread([this] { run(); });
  }

  ~Driver() {
    stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // cannot happen by design: completions never run on this thread
    } else if (thread_.joinable()) {
      thread_.join();
    }
    curl_multi_cleanup(multi_);
  }

  // The driver thread completes what runs with an error and ends; later transfers are refused.
  void stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    curl_multi_wakeup(multi_);
  }

  uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Takes over a prepared transfer; it starts on the driver thread.
  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      if (!stop_) {
        incoming_.push_back(std::move(t));
        t = nullptr;
        curl_multi_wakeup(multi_);
      }
    }
    if (t) t->complete(std::unexpected(HttpError::client("HTTP client shut down")));
  }

  void cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    cancels_.push_back(id);
    curl_multi_wakeup(multi_);
  }

  std::expected<std::unique_ptr<Transfer>, HttpError> prepare(HttpRequest req);

 private:
  void run();
  void finish(CURL* easy, Result r) {
    auto it = running_.find(easy);
    if (it == running_.end()) return;
    auto t = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    t->complete(std::move(r));
  }

  // Closes every kept connection by replacing the multi handle, when nothing has run for the
  // idle age. Driver thread only, with no transfer running; `mu_` held, so that wake-ups go to
  // the handle in use. Answers the handle to clean up (after the lock), or null.
  CURLM* retire_idle_locked(std::chrono::steady_clock::time_point now) {
    if (!used_since_retired_ || !running_.empty() || !incoming_.empty()) return nullptr;
    if (now - last_active_ < options_.idle_connection_age) return nullptr;
    CURLM* fresh = new_multi();
    if (!fresh) return nullptr;  // tried again on the next pass
    used_since_retired_ = false;
    return std::exchange(multi_, fresh);
  }

  HttpClientOptions options_;
  std::thread thread_;
  std::atomic<uint64_t> next_id_{1};

  std::mutex mu_;
  CURLM* multi_;  // replaced only by the driver thread, under `mu_`
  bool stop_ = false;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<uint64_t> cancels_;

  // Driver thread only.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
  std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
  bool used_since_retired_ = false;
};

std::expected<std::unique_ptr<Transfer>, HttpError> HttpClient::Driver::prepare(HttpRequest req) {
  auto t = std::make_unique<Transfer>();
  t->id = next_id();
  t->request = std::move(req);
  t->easy = curl_easy_init();
  if (!t->easy) return std::unexpected(HttpError::client("failed to create a transfer"));
  CURL* e = t->easy;
  const auto& r = t->request;

  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  // A kept connection idle for longer is not reused (the server may have dropped it since).
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::max<int64_t>(
                       1, std::chrono::duration_cast<std::chrono::seconds>(
                              options_.idle_connection_age + std::chrono::milliseconds(999))
                              .count())));

  // TLS trust: the platform's roots, for the server and for an HTTPS proxy alike.
  if (options_.roots.file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.roots.file->c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, options_.roots.file->c_str());
  }
  if (options_.roots.dir) {
    curl_easy_setopt(e, CURLOPT_CAPATH, options_.roots.dir->c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, options_.roots.dir->c_str());
  }

  // Proxies are decided here, from the settings read at creation; an empty proxy stops libcurl
  // from consulting the environment on its own (it ignores upper-case HTTP_PROXY).
  auto proxy = options_.proxies.for_scheme(scheme_of(r.url));
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  if (options_.proxies.no_proxy) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, options_.proxies.no_proxy->c_str());
  }

  // Headers: the defaults unless the request replaces them, then the request's own.
  auto has = [&](std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (base::ascii_iequals(k, name)) return true;
    }
    return false;
  };
  auto add = [&](std::string_view name, std::string_view value) {
    std::string line;
    line.reserve(name.size() + value.size() + 2);
    line.append(name);
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (value.empty()) {
      line.append(";");
    } else {
      line.append(": ").append(value);
    }
    t->headers = curl_slist_append(t->headers, line.c_str());
    explicit_bzero(line.data(), line.size());
  };
  if (!has("user-agent")) add("user-agent", options_.user_agent);
  if (options_.authorization && !has("authorization")) {
    add("authorization", options_.authorization->expose());
  }
  for (const auto& [k, v] : r.headers) add(k, v);
  // libcurl's own additions that the service does not expect.
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (!has("content-type")) t->headers = curl_slist_append(t->headers, "Content-Type:");
  if (!has("accept")) t->headers = curl_slist_append(t->headers, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    static const std::string kEmpty;
    const std::string& body = r.body ? *r.body : kEmpty;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  }
  return t;
}

void HttpClient::Driver::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<uint64_t> cancels;
    bool stop;
    CURLM* retired = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!stop_) retired = retire_idle_locked(std::chrono::steady_clock::now());
      incoming.swap(incoming_);
      cancels.swap(cancels_);
      stop = stop_;
    }
    if (retired) curl_multi_cleanup(retired);
    for (auto& t : incoming) {
      CURL* e = t->easy;
      if (auto rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) {
        t->complete(std::unexpected(HttpError::client(curl_multi_strerror(rc))));
        continue;
      }
      running_.emplace(e, std::move(t));
    }
    for (uint64_t id : cancels) {
      for (auto& [e, t] : running_) {
        if (t->id == id) {
          finish(e, std::unexpected(HttpError::client("request cancelled")));
          break;
        }
      }
    }
    if (stop) {
      while (!running_.empty()) {
        finish(running_.begin()->first,
               std::unexpected(HttpError::client("HTTP client shut down")));
      }
      return;
    }
    int still_running = 0;
    curl_multi_perform(multi_, &still_running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      CURLcode rc = m->data.result;
      auto it = running_.find(e);
      if (it == running_.end()) continue;
      Transfer& t = *it->second;
      if (rc == CURLE_OK) {
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.response.status);
        finish(e, std::move(t.response));
      } else {
        finish(e, std::unexpected(transfer_error(t, rc)));
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (!running_.empty() || !incoming.empty()) {
      last_active_ = now;
      used_since_retired_ = true;
    }
    // Wake up in time to close the kept connections once the idle age has passed.
    auto wait = std::chrono::milliseconds(1000);
    if (running_.empty() && used_since_retired_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          last_active_ + options_.idle_connection_age - now);
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(
    HttpClientOptions options) {
  static std::once_flag once;
  static CURLcode init_rc = CURLE_OK;
  std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_rc != CURLE_OK)
    return std::unexpected(HttpError::from_curl(init_rc, curl_easy_strerror(init_rc)));
  CURLM* multi = new_multi();
  if (!multi) return std::unexpected(HttpError::client("failed to create the HTTP client"));
  return std::shared_ptr<HttpClient>(
      new HttpClient(std::make_unique<Driver>(std::move(options), multi)));
}

HttpClient::HttpClient(std::unique_ptr<Driver> d) : driver_(std::move(d)) {}
HttpClient::~HttpClient() = default;

void HttpClient::abandon() { driver_->stop(); }

asio::awaitable<Result> HttpClient::send(HttpRequest request) {
  // The driver must outlive the transfer even if the caller drops its reference meanwhile.
  auto keep_alive = shared_from_this();
  auto prepared = driver_->prepare(std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto transfer = std::move(*prepared);
  Driver* driver = driver_.get();
  auto init = [&](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([driver, id = transfer->id](asio::cancellation_type) { driver->cancel(id); });
    }
    transfer->complete = [h = std::move(handler), work = std::move(work)](Result r) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(r));
      });
      work.reset();
    };
    driver->submit(std::move(transfer));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      init, asio::use_awaitable);
}

}  // namespace tolv::sdk
