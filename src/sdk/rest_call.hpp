// The machinery shared by the REST calls: URLs, typed answers, failures and retry.
//
// One attempt of a call validates its parameters, builds its URL from the organisation's base
// URL (each name one percent-encoded path segment, "/" and "%" included, so a name can never
// reach another resource), sends the request through the ApiClient's HTTP client (default
// headers, request initialiser, no redirects followed) and turns the answer into the call's
// typed answer by status:
//   200                                the decoded record
//   400, 401, 403, 404, 406, 409, 500  the decoded error body -> ClientError / ServerError
//   503 (calls that list it)           ServerError 503 with an empty body
//   any other status                   UnexpectedResponse (201 and 204 included)
// A body that does not decode is RestError::Client with the decoder's path and message.
//
// `with_retry` runs complete attempts until one succeeds, fails permanently or the back-off of
// retry.hpp gives up (the last error is returned). Transient: ClientError 429, ServerError 502,
// 503 and 504, and a transport failure that is a failed connection or a time-out. Before each
// new attempt it emits WARN "retrying REST call after transient error" (target
// tolv_dev::client::retry) with the error's debug form and the delay; waits are asynchronous.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug_form.hpp"
#include "sdk/http_client.hpp"
#include "sdk/rest_types.hpp"
#include "sdk/retry.hpp"
#include "sdk/sdk_error.hpp"

namespace tolv::sdk {

class ApiClient;

inline constexpr std::string_view kRetryTarget = "tolv_dev::client::retry";

// A failure of the HTTP client itself (sending the request or reading the answer), as carried
// by RestError::Client. `connect_or_timeout` marks the failures worth another attempt: a
// connection that could not be made, or a time-out.
struct HttpTransportError {
  std::string message;  // the HTTP client's own text
  HttpError::Kind kind = HttpError::Kind::Other;
  bool connect_or_timeout = false;

  static HttpTransportError from(const HttpError& error);
  std::string to_string() const { return message; }
  void debug_fmt(base::DebugWriter& w) const;
};

// One name as one path segment: the URL path percent-encode set plus "/" and "%".
std::string encode_path_segment(std::string_view segment);
// application/x-www-form-urlencoded: letters, digits and "*-._" stay, blank is "+".
std::string form_encode(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// `base_url` with `segments` appended as path segments (a segment "." or ".." is left out, no
// "/" is added at the end) and the query pairs in order ("?" only when there is one).
// RestError::Client "URL cannot be a base" when the base URL has no hierarchical path.
std::expected<std::string, RestError> build_rest_url(
    std::string_view base_url, std::initializer_list<std::string_view> segments,
    const QueryPairs& query = {});

// Reads an error status's body as ErrorResponse (the decoding failure otherwise).
std::expected<ErrorResponse, RestError> parse_response(const HttpResponse& response);

// The answer of one REST call, by status. `kLists503` marks the call whose description lists
// 503 (without a body).
template <class T, bool kLists503>
class TypedRestResponse {
 public:
  struct Success {
    T record;
  };
  struct ErrorBody {
    uint16_t status;
    ErrorResponse body;
  };
  struct Unavailable {};  // 503 of a call that lists it
  struct Other {
    long status;
  };
  using Variant = std::variant<Success, ErrorBody, Unavailable, Other>;

  explicit TypedRestResponse(Variant v) : v_(std::move(v)) {}

  // Dispatches on the status; a body that does not decode is RestError::Client.
  static std::expected<TypedRestResponse, RestError> from_http(const HttpResponse& response) {
    const long status = response.status;
    if (status == 200) {
      auto record = T::from_json(response.body);
      if (!record) return std::unexpected(RestError::deserialization(std::move(record.error())));
      return TypedRestResponse(Success{std::move(*record)});
    }
    if (is_listed_error_status(status)) {
      auto body = parse_response(response);
      if (!body) return std::unexpected(std::move(body.error()));
      return TypedRestResponse(ErrorBody{static_cast<uint16_t>(status), std::move(*body)});
    }
    if (kLists503 && status == 503) return TypedRestResponse(Unavailable{});
    return TypedRestResponse(Other{status});
  }

  const Variant& variant() const { return v_; }

  // The record, or the RestError the answer stands for.
  std::expected<T, RestError> into_error() && {
    if (auto* s = std::get_if<Success>(&v_)) return std::move(s->record);
    if (auto* e = std::get_if<ErrorBody>(&v_)) {
      return std::unexpected(RestError::from_error_response(e->status, e->body));
    }
    if (std::holds_alternative<Unavailable>(v_)) {
      return std::unexpected(RestError(RestError::ServerError{503, {}}));
    }
    return std::unexpected(RestError(RestError::UnexpectedResponse{}));
  }

  static bool is_listed_error_status(long status) {
    switch (status) {
      case 400:
      case 401:
      case 403:
      case 404:
      case 406:
      case 409:
      case 500:
        return true;
      default:
        return false;
    }
  }

 private:
  Variant v_;
};

using GetRepoResponse = TypedRestResponse<Repo200ResponseRepo, false>;
using ListReposResponse = TypedRestResponse<Repo200Response, false>;
using CreateMpSessionResponse = TypedRestResponse<Mp200Response, true>;

// A request without headers of its own: the client's defaults are all it carries.
HttpRequest rest_request(std::string method, std::string url,
                         std::optional<std::string> body = std::nullopt);

// Sends one request through the organisation's client; a failure of the HTTP client becomes
// RestError::Client holding an HttpTransportError.
boost::asio::awaitable<std::expected<HttpResponse, RestError>> send_rest(const ApiClient& api,
                                                                         HttpRequest request);

// Whether another attempt may help (see the file comment).
bool is_transient(const RestError& error);

// WARN "retrying REST call after transient error" { error, retry_after } in the current span.
void warn_rest_retry(const RestError& error, std::chrono::nanoseconds delay);

// Runs `attempt` until it succeeds or fails for good, with one back-off state for the whole
// call, created now. `attempt` must build everything it sends anew each time.
template <class T>
using RestAttempt = std::function<boost::asio::awaitable<std::expected<T, RestError>>()>;

template <class T>
boost::asio::awaitable<std::expected<T, RestError>> with_retry(RetryConfig retry,
                                                               RestAttempt<T> attempt) {
  namespace asio = boost::asio;
  Backoff backoff(retry);
  for (;;) {
    auto result = co_await attempt();
    if (result || !is_transient(result.error())) co_return result;
    const auto delay = backoff.next_delay();
    if (!delay) co_return result;
    warn_rest_retry(result.error(), *delay);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, *delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return std::unexpected(RestError(GeneralError("REST call abandoned")));
    }
  }
}

}  // namespace tolv::sdk
