// Paged list streams: `paginate` turns a page fetch (one ListRefs, ListChanges or ListTree call
// through the call wrapper) into an asynchronous stream of items.
//
// A stream is polled by one consumer with `next()`: the next item (or the error of a failed
// page request, after which the stream ends), or nothing at the end. Pages are fetched lazily,
// one at a time, only when the consumer asks for an item past the current page; items are moved
// out of the answer. A listing ends at the first answer whose next_page_token is empty. A
// server that hands back tokens this stream has already sent, round and round, would make the
// listing go on for ever: the stream then ends with INTERNAL "server repeated a page token". One
// that hands out new tokens for ever is stopped by the stream's `ListingBound` (of entries and
// of pages): past it the stream ends with INTERNAL naming the bound. Beyond the current page the
// stream keeps a fixed amount of state, however many pages it goes through.
//
// A stream owns all its state (a copy of what the calls need), so it may outlive the client
// that made it. Not thread-safe: one poll at a time. Dropping it abandons a fetch in flight.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/listing_bound.hpp"
#include "sdk/sdk_error.hpp"
#include "tolv/vcs/vcs.pb.h"

namespace tolv::sdk {

template <class Item>
struct Page {
  std::vector<Item> items;
  std::string next_page_token;
};

template <class Item>
using PageFetch =
    std::function<boost::asio::awaitable<std::expected<Page<Item>, VcsError>>(vcs::PageRequest)>;

template <class Item>
class PagedStream {
 public:
  using Next = std::optional<std::expected<Item, VcsError>>;

  PagedStream(std::optional<uint32_t> page_size, PageFetch<Item> fetch)
      : fetch_(std::move(fetch)), page_size_(page_size.value_or(0)) {}

  // Replaces the default bound, before the first poll.
  void set_bound(ListingBound bound) { bound_ = bound; }

  // The next item, an error item (then the end), or the end.
  boost::asio::awaitable<Next> next() {
    for (;;) {
      switch (state_) {
        case State::Finished:
          co_return std::nullopt;
        case State::Yielding:
          if (pos_ < page_.size()) {
            if (auto past = bound_.exceeded(++items_, pages_); !past.empty()) co_return past_bound(past);
            co_return Next(std::move(page_[pos_++]));
          }
          page_.clear();
          pos_ = 0;
          if (kept_token_.empty()) {
            state_ = State::Finished;
            co_return std::nullopt;
          }
          if (repeated_.seen(kept_token_)) {
            state_ = State::Finished;
            co_return Next(std::unexpected(
                VcsError::grpc(GrpcStatus(GrpcCode::Internal, "server repeated a page token"))));
          }
          token_ = std::move(kept_token_);
          kept_token_.clear();
          [[fallthrough]];
        case State::NotStarted: {
          if (auto past = bound_.exceeded(items_, ++pages_); !past.empty()) co_return past_bound(past);
          state_ = State::Fetching;
          vcs::PageRequest request;
          request.set_page_size(page_size_);
          request.set_page_token(token_);
          auto page = co_await fetch_(std::move(request));
          if (!page) {
            state_ = State::Finished;
            co_return Next(std::unexpected(std::move(page.error())));
          }
          page_ = std::move(page->items);
          kept_token_ = std::move(page->next_page_token);
          pos_ = 0;
          state_ = State::Yielding;
          break;
        }
        case State::Fetching:
          // A poll abandoned during its fetch: the stream is spent.
          state_ = State::Finished;
          co_return std::nullopt;
      }
    }
  }

 private:
  enum class State { NotStarted, Fetching, Yielding, Finished };

  Next past_bound(const std::string& why) {
    state_ = State::Finished;
    page_.clear();
    repeated_.clear();
    return Next(std::unexpected(VcsError::grpc(GrpcStatus(GrpcCode::Internal, why))));
  }

  PageFetch<Item> fetch_;
  uint32_t page_size_;
  State state_ = State::NotStarted;
  std::string token_;
  std::vector<Item> page_;
  size_t pos_ = 0;
  std::string kept_token_;
  RepeatedToken repeated_;
  ListingBound bound_;
  uint64_t items_ = 0;  // handed out
  uint64_t pages_ = 0;  // requested
};

template <class Item>
PagedStream<Item> paginate(std::optional<uint32_t> page_size, PageFetch<Item> fetch) {
  return PagedStream<Item>(page_size, std::move(fetch));
}

// The bookmark names: the refs listed under "refs/heads/", each name without that prefix (a
// name that does not start with it, which a server may return anyway, is kept whole).
class BookmarkStream {
 public:
  using Next = std::optional<std::expected<std::string, VcsError>>;

  explicit BookmarkStream(PagedStream<vcs::RefInfo> refs) : refs_(std::move(refs)) {}

  boost::asio::awaitable<Next> next() {
    if (done_) co_return std::nullopt;
    auto item = co_await refs_.next();
    if (!item) {
      done_ = true;
      co_return std::nullopt;
    }
    if (!*item) {
      done_ = true;
      co_return Next(std::unexpected(std::move(item->error())));
    }
    co_return Next(bookmark_name(std::move(*(*item)->mutable_ref_name())));
  }

  static std::string bookmark_name(std::string ref_name) {
    constexpr std::string_view kPrefix = "refs/heads/";
    if (ref_name.starts_with(kPrefix)) return ref_name.substr(kPrefix.size());
    return ref_name;
  }

 private:
  PagedStream<vcs::RefInfo> refs_;
  bool done_ = false;
};

}  // namespace tolv::sdk
