// REST URLs, answers, transport failures and retry warnings.
#include "sdk/rest_call.hpp"

#include "runtime/trace.hpp"
#include "sdk/api_client.hpp"

namespace tolv::sdk {

namespace trace = runtime::trace;

namespace {

// Builds the URLs and requests of the REST calls, sends them, and sorts failures into those worth
// repeating and those that are final. build_rest_url escapes path segments and query pairs by
// different rules, and rest_request wraps the result for send_rest. A transport failure is wrapped
// there as an HttpTransportError, which is the type is_transient looks for when with_retry asks
// about another attempt.
bool in_path_encode_set(unsigned char c) {
  // Control characters and bytes beyond printable ASCII are escaped one by one, so a UTF-8 "é"
  // becomes "%C3%A9".
  if (c < 0x20 || c > 0x7e) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    // A bare "/" would split the name into two segments, and a bare "%" could be read as an
    // escape: "a%2Fb" has to go out as "a%252Fb".
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

// The high four bits give the first digit and the low four the second: "/" is 0x2F, so 2 and 15
// give "%2F". `c` must stay unsigned, or bytes from 0x80 up could give a negative index.
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

HttpTransportError HttpTransportError::from(const HttpError& error) {
  const bool transient =
      error.kind == HttpError::Kind::Connect || error.kind == HttpError::Kind::Timeout;
  return HttpTransportError{error.message, error.kind, transient};
}

void HttpTransportError::debug_fmt(base::DebugWriter& w) const {
  w.record("HttpTransportError")
      .field("message", message)
      .field("kind", sdk::to_string(kind))
      .field("connect_or_timeout", connect_or_timeout)
      .finish();
}

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (in_path_encode_set(c)) {
      append_escaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Differs from the path rule: a blank becomes "+", so a real "+" must be escaped. "a b+c" gives
// "a+b%2Bc".
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::expected<std::string, RestError> build_rest_url(
    std::string_view base_url, std::initializer_list<std::string_view> segments,
    const QueryPairs& query) {
  // Only a URL with an authority ("scheme://host...") has a path that takes segments.
  const auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::unexpected(RestError(GeneralError("URL cannot be a base")));
  }
  // The base's own query and fragment (none in practice) stay behind the path.
  const auto path_end = base_url.find_first_of("?#", scheme_end + 3);
  std::string_view head = base_url.substr(0, path_end);
  std::string_view tail =
      path_end == std::string_view::npos ? std::string_view{} : base_url.substr(path_end);
  std::string url(head);
  // A base without a path ("http://host") has the path "/": segments go right after it.
  if (url.find('/', scheme_end + 3) == std::string::npos) url.push_back('/');
  bool first = url.back() == '/';
  for (std::string_view segment : segments) {
    // Escaping leaves dots alone, and URL normalisation would resolve ".." to the parent path.
    // Skipping such a segment leaves the URL one segment shorter.
    if (segment == "." || segment == "..") continue;
    if (!first) url.push_back('/');
    first = false;
    url += encode_path_segment(segment);
  }
  if (!query.empty()) {
    // The pairs replace whatever query the base carried; its fragment stays last.
    const auto hash = tail.find('#');
    // With no "#" the tail becomes empty; otherwise only the fragment is kept.
    tail = hash == std::string_view::npos ? std::string_view{} : tail.substr(hash);
    url.push_back('?');
    for (size_t i = 0; i < query.size(); ++i) {
      if (i) url.push_back('&');
      url += form_encode(query[i].first);
      url.push_back('=');
      url += form_encode(query[i].second);
    }
  }
  url += tail;
  return url;
}

// When the body does not decode, the caller gets the decoding failure in place of the HTTP status,
// and is_transient does not repeat it.
std::expected<ErrorResponse, RestError> parse_response(const HttpResponse& response) {
  auto body = ErrorResponse::from_json(response.body);
  if (!body) return std::unexpected(RestError::deserialization(std::move(body.error())));
  return std::move(*body);
}

// An absent body and an empty one stay distinct: the GET calls leave it out, while the session
// POST passes an empty string.
HttpRequest rest_request(std::string method, std::string url, std::optional<std::string> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

// `api` is held by reference across the wait, so the caller must keep it alive until the call
// completes.
boost::asio::awaitable<std::expected<HttpResponse, RestError>> send_rest(const ApiClient& api,
                                                                         HttpRequest request) {
  auto response = co_await api.send(std::move(request));
  if (!response) {
    co_return std::unexpected(
        RestError(GeneralError::from(HttpTransportError::from(response.error()))));
  }
  co_return std::move(*response);
}

bool is_transient(const RestError& error) {
  if (const auto* e = error.get_if<RestError::ClientError>()) return e->status == 429;
  // A 500 is final here, although it also arrives as a ServerError.
  if (const auto* e = error.get_if<RestError::ServerError>()) {
    return e->status == 502 || e->status == 503 || e->status == 504;
  }
  if (const auto* e = error.get_if<RestError::Client>()) {
    // Only a transport failure held as the error itself: validation reports, URL and
    // decoding failures never carry one.
    const auto* transport = e->chain().front().get_if<HttpTransportError>();
    return transport && transport->connect_or_timeout;
  }
  // UnexpectedResponse ends up here, so a status the call does not list is not retried.
  return false;
}

// with_retry calls this after a delay has been granted and before it waits, so the final failure
// gives no warning.
void warn_rest_retry(const RestError& error, std::chrono::nanoseconds delay) {
  trace::event(trace::Level::Warn, kRetryTarget, "retrying REST call after transient error",
               {trace::field("error", trace::debug(error)),
                trace::field("retry_after", trace::debug(delay))});
}

}  // namespace tolv::sdk
