// Repository listing pages and the stream over them.
#include "sdk/repos.hpp"

#include "runtime/trace.hpp"
#include "sdk/validation.hpp"

namespace tolv::sdk {

namespace asio = boost::asio;
namespace trace = runtime::trace;

// Fetches an organisation's repositories page by page and hands them out one at a time.
// RepoStream::next serves the buffered page first and, once that is used up, requests the next
// through with_retry, page_once and list_repos_page. The cursor, the buffer and the counters live
// in the stream and change with each poll, so polls must not overlap. After a failure or the last
// entry, `ended_` makes each later poll return the end.
asio::awaitable<std::expected<ListReposResponse, RestError>> list_repos_page(
    ApiClient api, std::string org, std::optional<std::string> cursor, std::optional<int64_t> limit,
    std::optional<std::string> tags) {
  if (auto ok = check_list_repos(org, limit); !ok) co_return std::unexpected(std::move(ok.error()));
  QueryPairs query;
  if (cursor) query.emplace_back("cursor", *cursor);
  if (limit) query.emplace_back("limit", std::to_string(*limit));
  if (tags) query.emplace_back("tags", *tags);
  auto url = build_rest_url(api.base_url(), {org, "repos"}, query);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto response = co_await send_rest(api, rest_request("GET", std::move(*url)));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return ListReposResponse::from_http(*response);
}

namespace {

// Turns error statuses into a RestError, which with_retry needs to judge whether to try again;
// list_repos_page leaves them in the typed answer.
asio::awaitable<std::expected<Repo200Response, RestError>> page_once(
    ApiClient api, std::string org, std::optional<std::string> cursor,
    std::optional<int64_t> limit) {
  auto typed = co_await list_repos_page(std::move(api), std::move(org), std::move(cursor), limit,
                                        std::nullopt);
  if (!typed) co_return std::unexpected(std::move(typed.error()));
  co_return std::move(*typed).into_error();
}

}  // namespace

RepoStream::RepoStream(ApiClient api, std::string org, std::optional<int32_t> limit)
    : api_(std::move(api)), org_(std::move(org)), limit_(limit) {}

asio::awaitable<RepoStream::Next> RepoStream::next() {
  for (;;) {
    if (ended_) co_return std::nullopt;
    if (pos_ < page_.size()) {
      // Counted before it is handed out: with a bound of 1000000, entry 1000001 is withheld and
      // the failure returned instead.
      if (auto past = bound_.exceeded(++items_, pages_); !past.empty()) co_return past_bound(past);
      co_return Next(std::move(page_[pos_++]));
    }
    // `started_` tells a stream that has fetched nothing from one whose last page announced no
    // successor; `more_` is false in both.
    if (started_ && !more_) {
      ended_ = true;
      co_return std::nullopt;
    }
    page_.clear();
    pos_ = 0;
    if (cursor_ && repeated_.seen(*cursor_)) {
      // A server that hands back a cursor it already gave would have us page forever.
      ended_ = true;
      co_return Next(std::unexpected(
          RestError(GeneralError("repository listing repeated cursor " + *cursor_))));
    }
    // Checked before sending, so with a bound of 20000 the 20001st request is never made. Retries
    // of one page count once.
    if (auto past = bound_.exceeded(items_, ++pages_); !past.empty()) co_return past_bound(past);
    // Marked ended while the request runs: a poll abandoned in flight leaves a spent stream.
    started_ = true;
    ended_ = true;
    std::optional<int64_t> limit;
    if (limit_) limit = *limit_;
    RestAttempt<Repo200Response> attempt = [api = api_, org = org_, cursor = cursor_, limit] {
      return page_once(api, org, cursor, limit);
    };
    auto page = co_await with_retry<Repo200Response>(api_.retry(), std::move(attempt));
    if (!page) co_return Next(std::unexpected(std::move(page.error())));
    // Reached only on success; a failed page leaves the stream ended, so its error is the last
    // item.
    ended_ = false;
    // An empty page that announces another does not end the listing: the loop goes round and
    // requests the next.
    more_ = page->has_more && page->next_cursor.has_value();
    cursor_ = std::move(page->next_cursor);
    page_ = std::move(page->repos);
  }
}

// Drops the rest of the buffered page too, so nothing follows the failure.
RepoStream::Next RepoStream::past_bound(const std::string& why) {
  ended_ = true;
  page_.clear();
  repeated_.clear();
  return Next(std::unexpected(RestError(GeneralError("repository " + why))));
}

// On failure the entries gathered so far are discarded. On a stream that has already ended, the
// result is an empty list.
asio::awaitable<std::expected<std::vector<Repo200ResponseRepo>, RestError>> RepoStream::collect() {
  std::vector<Repo200ResponseRepo> all;
  while (auto item = co_await next()) {
    if (!*item) co_return std::unexpected(std::move(item->error()));
    all.push_back(std::move(**item));
  }
  co_return all;
}

// Sends nothing itself; the first request waits for the first poll.
RepoStream list_repos(const ApiClient& api, std::string org, std::optional<int32_t> limit) {
  if (limit) {
    trace::event(trace::Level::Debug, kReposTarget, "listing repos",
                 {trace::field("org", org), trace::field("limit", static_cast<int64_t>(*limit))});
  } else {
    trace::event(trace::Level::Debug, kReposTarget, "listing repos", {trace::field("org", org)});
  }
  return RepoStream(api, std::move(org), limit);
}

}  // namespace tolv::sdk
