// `ApiClient`: everything needed to talk to the service on behalf of one organisation's key.
//
// It holds the REST transport (an HttpClient with the organisation's default headers), the
// parsed REST base URL, the one gRPC channel to the VCS endpoint that every repository's
// VcsClient of the organisation shares, the API key and the retry settings. Construction makes
// no network request: the channel connects on its first call, the HTTP client per request.
//
// An ApiClient is immutable and cheap to copy: copies share the HTTP client (with its connection
// pool) and the channel, and copy the base URL, key and retry settings. Safe to use from many
// tasks at once.
#pragma once

#include <grpcpp/channel.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/debug_form.hpp"
#include "base/secret.hpp"
#include "sdk/http_client.hpp"
#include "sdk/retry.hpp"

namespace tolv::sdk {

struct ApiClientConfig {
  std::optional<std::string> base_url;        // default: the service's API host followed by "/v1"
  std::optional<std::string> user_agent;      // default: default_user_agent()
  std::optional<base::SecretString> api_key;  // absent: no authorization header
  std::optional<std::string> vcs_url;         // default: the service's VCS host
  std::optional<RetryConfig> retry;           // default: RetryConfig{}
};

// "tolv-dev/0.0.0 (gcc/<version>)".
std::string default_user_agent();

// True when every byte of `value` may stand in an HTTP header value: tab, or 32 and above but
// not 127 (bytes from 128 up pass).
bool is_valid_header_value(std::string_view value);

// Why ApiClient::create failed. The texts never contain the key.
class ApiClientError {
 public:
  enum class Kind {
    InvalidHeader,  // the user agent or the authorization value holds a refused byte
    Http,           // the HTTP client could not be built
    BaseUrl,        // base_url is not a URL
    InvalidUri,     // vcs_url is not a URI
    Transport,      // the TLS settings of the VCS endpoint were refused (or no roots)
  };

  ApiClientError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The underlying error's text (the HTTP client's, the URL parser's, ...); empty for
  // InvalidHeader.
  const std::string& detail() const { return detail_; }

  std::string to_string() const;
  void debug_fmt(base::DebugWriter& w) const;

 private:
  Kind kind_;
  std::string detail_;
};

class ApiClient {
 public:
  // ApiClientConfig with base_url = api_base_url + "/v1" (plain concatenation), the key, the VCS
  // URL unchanged and the default user agent and retry settings.
  static std::expected<ApiClient, ApiClientError> for_org(const base::SecretString& api_key,
                                                          std::string_view api_base_url,
                                                          std::string_view vcs_url);

  static std::expected<ApiClient, ApiClientError> create(ApiClientConfig config);

  // The shared gRPC channel (connects on first use).
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // The REST base URL as parsed and normalised; REST paths are appended to it as segments.
  const std::string& base_url() const { return base_url_; }
  const std::optional<base::SecretString>& api_key() const { return api_key_; }
  const RetryConfig& retry() const { return retry_; }
  const std::shared_ptr<HttpClient>& http() const { return http_; }

  // Sends a REST request through the HTTP client, after the request initialiser has run.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  // Ends the requests and calls in flight on the HTTP client and the channel with an error, and
  // every later one as it starts (shared by every copy): for an owner that goes while some may
  // wait on a service that never answers. Waits for nothing.
  void abandon() const;

  // ApiClient { base_url: "…", api_key: Some([REDACTED]), retry: RetryConfig { … } }
  void debug_fmt(base::DebugWriter& w) const;

 private:
  ApiClient() = default;

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<HttpClient> http_;
  std::string base_url_;
  std::optional<base::SecretString> api_key_;
  RetryConfig retry_;
};

// The one initialiser run on every REST request: it adds the trace-context headers of the
// process-wide propagator. None is installed, so it adds nothing.
struct TraceContextInitialiser {
  static void init(HttpRequest& request);
};

}  // namespace tolv::sdk
