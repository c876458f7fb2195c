// The organisation's repository listing: one page per request, walked by a lazy stream.
//
//   list_repos_page   GET {base}/{org}/repos[?cursor=…&limit=…&tags=…], each query pair only
//                     when given, in that order, form-encoded; one attempt, no retry.
//   list_repos        a stream of the organisation's repositories. Each page is one retried
//                     request (its own back-off state); the first has no cursor, each later
//                     one the cursor of the page before. The next page is requested only when
//                     the consumer asks past the current one; the listing ends after a page
//                     without `has_more` or without `next_cursor`. A failed page is handed out
//                     as the stream's last item; so is the failure of a listing that repeats a
//                     cursor or goes on past its `ListingBound`.
//
// Creating the stream emits DEBUG "listing repos" (target tolv_dev::client::repos) with the
// fields org and, when given, limit. A stream owns copies of what it needs; it is polled by one
// consumer at a time, and dropping it abandons a request in flight.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sdk/api_client.hpp"
#include "sdk/listing_bound.hpp"
#include "sdk/rest_call.hpp"
#include "sdk/rest_types.hpp"
#include "sdk/sdk_error.hpp"

namespace tolv::sdk {

inline constexpr std::string_view kReposTarget = "tolv_dev::client::repos";

boost::asio::awaitable<std::expected<ListReposResponse, RestError>> list_repos_page(
    ApiClient api, std::string org, std::optional<std::string> cursor, std::optional<int64_t> limit,
    std::optional<std::string> tags);

class RepoStream {
 public:
  using Next = std::optional<std::expected<Repo200ResponseRepo, RestError>>;

  RepoStream(ApiClient api, std::string org, std::optional<int32_t> limit);

  // Replaces the default bound, before the first poll.
  void set_bound(ListingBound bound) { bound_ = bound; }

  // The next repository, a failure (then the end), or the end.
  boost::asio::awaitable<Next> next();

  // Every remaining repository, or the first failure.
  boost::asio::awaitable<std::expected<std::vector<Repo200ResponseRepo>, RestError>> collect();

 private:
  Next past_bound(const std::string& why);

  ApiClient api_;
  std::string org_;
  std::optional<int32_t> limit_;
  std::optional<std::string> cursor_;  // of the next request; none for the first
  RepeatedToken repeated_;             // of the cursors
  std::vector<Repo200ResponseRepo> page_;
  size_t pos_ = 0;
  bool started_ = false;
  bool more_ = false;  // the current page announced a next one, with its cursor
  bool ended_ = false;
  ListingBound bound_;
  uint64_t items_ = 0;  // handed out
  uint64_t pages_ = 0;  // requested
};

// The organisation's repositories, `limit` per page when given.
RepoStream list_repos(const ApiClient& api, std::string org, std::optional<int32_t> limit = {});

}  // namespace tolv::sdk
