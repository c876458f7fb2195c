// The REST client's HTTP transport: libcurl driven by one multi handle on a thread of its own.
//
// Requests never block the caller's threads: `send` hands the transfer to the driver thread,
// which runs every transfer of the client and posts each completion to the awaiting
// coroutine's executor. Copies of the shared_ptr share the driver and its connection pool.
//
// Settings, fixed at creation: default headers sent with every request (the authorization value
// is held as a secret and wiped from curl's copies after each request), proxies from the
// environment, TLS verification against the platform's roots (SSL_CERT_FILE / SSL_CERT_DIR
// honoured), no time-outs, no redirects followed, only the http and https schemes.
//
// Connections are bounded, so that a burst of requests never holds descriptors the host process
// needs: at most `kMaxConnectionsPerHost` to one host at a time (further requests wait for one
// of them), at most `kIdleConnectionsKept` kept for reuse once their requests are done, and none
// older than the idle age: a connection is not reused past it, and once no request has run for
// that long every kept connection is closed.
//
// Thread-safe. Dropping the last reference stops the driver: transfers still running complete
// with an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "sdk/tls_roots.hpp"

namespace tolv::sdk {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // besides the defaults; a header of the same name replaces a default
  std::optional<std::string> body;  // POST and PUT send an empty body when absent
};

// The longest body an answer may have: the service's REST answers are records and pages of
// them, far smaller, and a body that never ends would otherwise grow until memory runs out.
// Past it the transfer fails (kind Other) with a text naming the limit.
inline constexpr size_t kMaxResponseBody = size_t{32} << 20;

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case, in order received (final response only)
  std::string body;
};

// A failure of the HTTP client itself (connection, TLS, protocol, shutdown). `kind` is decided
// from libcurl's result code, never from the wording of its message.
struct HttpError {
  enum class Kind {
    Connect,  // no connection was made: refused, unreachable, host or proxy name not resolved
    Timeout,  // an operation ran out of time
    Broken,   // the connection failed after it was made: sending, receiving, nothing answered
    Tls,      // the TLS handshake failed, or the peer's certificate or the local trust settings
    Other,    // anything else: protocol errors, cancellation, shutdown, setting up a transfer
  };

  Kind kind = Kind::Other;
  int curl_code = 0;    // libcurl's result code (a CURLcode); 0 for the client's own failures
  std::string message;  // libcurl's own message, or the client's

  // A failure reported by libcurl with result code `curl_code`.
  static HttpError from_curl(int curl_code, std::string message);
  // A failure of the client itself (kind Other).
  static HttpError client(std::string message);
};

// "Connect", "Timeout", "Broken", "Tls", "Other".
std::string_view to_string(HttpError::Kind kind);

// The proxy settings read from the environment, upper-case name first, then lower-case.
struct ProxySettings {
  std::optional<std::string> http;      // HTTP_PROXY / http_proxy
  std::optional<std::string> https;     // HTTPS_PROXY / https_proxy
  std::optional<std::string> all;       // ALL_PROXY / all_proxy
  std::optional<std::string> no_proxy;  // NO_PROXY / no_proxy

  static ProxySettings from_environment();
  // The proxy for a URL of `scheme` ("http" or "https"), or nothing for a direct connection.
  // NO_PROXY is applied by libcurl.
  std::optional<std::string> for_scheme(std::string_view scheme) const;
};

inline constexpr long kMaxConnectionsPerHost = 16;
inline constexpr long kIdleConnectionsKept = 4;
inline constexpr std::chrono::milliseconds kIdleConnectionAge{5000};

struct HttpClientOptions {
  std::string user_agent;
  std::optional<base::SecretString> authorization;  // the whole header value
  ProxySettings proxies;
  RootLocations roots;
  // How long a kept connection may wait for its next request (tests shorten it).
  std::chrono::milliseconds idle_connection_age = kIdleConnectionAge;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and reads the whole answer. Cancelling the awaiting coroutine aborts the
  // transfer (the result is then an error).
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  // Stops the driver now, as dropping the last reference does: transfers still running, and
  // every later one, complete with an error. For an owner that goes while requests it can no
  // longer wait for may still be running. Thread-safe; never blocks on a transfer.
  void abandon();

  class Driver;

 private:
  explicit HttpClient(std::unique_ptr<Driver> d);
  std::unique_ptr<Driver> driver_;
};

}  // namespace tolv::sdk
