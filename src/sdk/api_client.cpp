// ApiClient construction.
#include "sdk/api_client.hpp"

#include "sdk/tls_policy.hpp"

#include <curl/curl.h>

#include "base/config.hpp"
#include "sdk/grpc_bridge.hpp"
#include "sdk/tls_policy.hpp"
#include "sdk/vcs_channel.hpp"

namespace tolv::sdk {
namespace {

// Round-trips the text through libcurl's URL parser: setting the URL checks it, and reading it
// back gives the form libcurl rebuilds from the parsed parts. Either step's failure comes back as
// libcurl's own error text. The unique_ptr frees the handle on each return path.
std::expected<std::string, std::string> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::unexpected(std::string("out of memory"));
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  char* out = nullptr;
  if (auto rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  // The string from curl_url_get belongs to the caller, so it is copied before curl_free releases
  // it.
  std::string normalised(out);
  curl_free(out);
  return normalised;
}

}  // namespace

std::string default_user_agent() { return std::string("tolv-dev/0.0.0 (gcc/") + __VERSION__ + ")"; }

bool is_valid_header_value(std::string_view value) {
  // The unsigned type matters: where plain char is signed, bytes from 128 up would be negative,
  // fall below 32 and be refused.
  for (unsigned char b : value) {
    if (b != 9 && (b < 32 || b == 127)) return false;
  }
  return true;
}

// BaseUrl is the one kind whose detail is left out here although create fills it in; callers that
// need the parser's reason read detail() or use debug_fmt.
std::string ApiClientError::to_string() const {
  switch (kind_) {
    case Kind::InvalidHeader:
      return "invalid header value";
    case Kind::Http:
      return "failed to build the HTTP client: " + detail_;
    case Kind::BaseUrl:
      return "parsing base url";
    case Kind::InvalidUri:
      return "invalid VCS URI: " + detail_;
    case Kind::Transport:
      return "transport error: " + detail_;
  }
  // Reached only when kind_ holds none of the enumerators, since each case above returns.
  return {};
}

void ApiClientError::debug_fmt(base::DebugWriter& w) const {
  switch (kind_) {
    case Kind::InvalidHeader:
      w.raw("InvalidHeader");
      return;
    case Kind::Http:
      w.tuple("Http").field(detail_).finish();
      return;
    case Kind::BaseUrl:
      w.tuple("BaseUrl").field(detail_).finish();
      return;
    case Kind::InvalidUri:
      w.tuple("InvalidUri").field(detail_).finish();
      return;
    case Kind::Transport:
      w.tuple("Transport").field(detail_).finish();
      return;
  }
}

// The concatenation adds no separator logic: a base ending in "/" yields "//v1". User agent and
// retry stay unset, so create supplies their defaults.
std::expected<ApiClient, ApiClientError> ApiClient::for_org(const base::SecretString& api_key,
                                                            std::string_view api_base_url,
                                                            std::string_view vcs_url) {
  ApiClientConfig config;
  config.base_url = std::string(api_base_url) + "/v1";
  config.api_key = api_key;
  config.vcs_url = std::string(vcs_url);
  return create(std::move(config));
}

std::expected<ApiClient, ApiClientError> ApiClient::create(ApiClientConfig config) {
  using Kind = ApiClientError::Kind;
  // Before any TLS context of curl or gRPC exists: every program that talks to the service
  // gets the one cipher and key-exchange policy, whatever else it links.
  (void)install_tls_policy();
  // Defaults replace absent options only; an empty string counts as present and goes on to the
  // parser.
  std::string base_url =
      config.base_url ? std::move(*config.base_url) : base::rest_base_url(base::kDefaultApiBaseUrl);
  std::string user_agent = config.user_agent ? std::move(*config.user_agent) : default_user_agent();
  std::string vcs_url =
      config.vcs_url ? std::move(*config.vcs_url) : std::string(base::kDefaultVcsUrl);

  if (!is_valid_header_value(user_agent))
    return std::unexpected(ApiClientError(Kind::InvalidHeader));
  std::optional<base::SecretString> authorization;
  if (config.api_key) {
    std::string value = "Bearer ";
    value.append(config.api_key->expose());
    authorization.emplace(value);
    // Runs before the check so that the early return for a refused key also leaves this buffer
    // wiped. Unlike a plain memset on a dying string, explicit_bzero is not optimised away.
    explicit_bzero(value.data(), value.size());
    // "Bearer " itself passes, so only the key can fail here: one read with a trailing newline
    // (byte 10) is refused.
    if (!is_valid_header_value(authorization->expose())) {
      return std::unexpected(ApiClientError(Kind::InvalidHeader));
    }
  }

  // One set of roots serves both the REST client and the gRPC channel.
  const RootLocations roots = platform_root_locations();
  auto http = HttpClient::create(HttpClientOptions{
      .user_agent = std::move(user_agent),
      .authorization = std::move(authorization),
      .proxies = ProxySettings::from_environment(),
      .roots = roots,
  });
  if (!http) return std::unexpected(ApiClientError(Kind::Http, http.error().message));

  // Checked after the HTTP client is built, so if both would fail, the caller sees Http, not
  // BaseUrl.
  auto parsed = parse_url(base_url);
  if (!parsed) return std::unexpected(ApiClientError(Kind::BaseUrl, parsed.error()));

  auto endpoint = parse_vcs_endpoint(vcs_url);
  if (!endpoint) return std::unexpected(ApiClientError(Kind::InvalidUri, endpoint.error().message));
  auto channel = make_vcs_channel(*endpoint, roots);
  if (!channel) return std::unexpected(ApiClientError(Kind::Transport, channel.error().message));

  // Filled in only once every step that can return an error has succeeded, so no caller receives a
  // partly built client.
  ApiClient client;
  client.channel_ = std::move(*channel);
  client.http_ = std::move(*http);
  client.base_url_ = std::move(*parsed);
  client.api_key_ = std::move(config.api_key);
  client.retry_ = config.retry.value_or(RetryConfig{});
  return client;
}

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> ApiClient::send(
    HttpRequest request) const {
  TraceContextInitialiser::init(request);
  // This local copy lives in the coroutine frame and keeps the HttpClient alive while the request
  // is suspended, even if this ApiClient is destroyed meanwhile. The body starts only when
  // awaited, so the ApiClient must still exist at that point.
  auto http = http_;
  co_return co_await http->send(std::move(request));
}

void ApiClient::abandon() const {
  grpc_bridge::abandon_calls(channel_);
  if (http_) http_->abandon();
}

void ApiClient::debug_fmt(base::DebugWriter& w) const {
  w.record("ApiClient")
      .field("base_url", base_url_)
      .field("api_key", api_key_)
      .field("retry", retry_)
      .finish();
}

void TraceContextInitialiser::init(HttpRequest&) {
  // No propagator is installed in this system: the no-op propagator writes no header.
}

}  // namespace tolv::sdk
