// How far a paged listing is followed. A service that announces one more page for ever (a new
// token or cursor each time) would keep its caller waiting and gather without end; no real
// listing comes near these counts, so one that passes either fails instead.
//
// Pages are bounded as well as entries, so that an endless listing of small (or empty) pages
// fails as soon as one of large pages: the service fills its pages with hundreds of entries,
// and a real listing reaches the entry bound long before the page bound (50 entries a page on
// average would meet both at once). Each page is one call of a millisecond or more, so the page
// bound stops a listing within a minute or so at local latency.
#pragma once

#include <cstdint>
#include <string>

namespace tolv::sdk {

struct ListingBound {
  uint64_t items = 1'000'000;  // handed out
  uint64_t pages = 20'000;     // requested

  // Why a listing that has handed out `items` and requested `pages` stops, or "" to go on.
  std::string exceeded(uint64_t items_seen, uint64_t pages_seen) const {
    if (items_seen > items) {
      return "listing goes on past " + std::to_string(items) + " entries (in " +
             std::to_string(pages_seen) + " pages): the service keeps announcing more";
    }
    if (pages_seen > pages) {
      return "listing goes on past " + std::to_string(pages) + " pages (with " +
             std::to_string(items_seen) + " entries): the service keeps announcing more";
    }
    return {};
  }
};

// Whether a paged listing comes back to a page token (or cursor) it was handed before, which
// would make it go round for ever. It keeps one token however long the listing (Brent's cycle
// finding): a listing whose tokens come round in a cycle is caught within three times as many
// pages as it took to close the cycle's first round; tokens that never repeat, or repeat with no
// cycle, are left to the `ListingBound`.
class RepeatedToken {
 public:
  // Whether `token`, the next one to send, is one this listing was handed before.
  bool seen(const std::string& token) {
    if (held_ && token == kept_) return true;
    if (++steps_ == span_) {
      kept_ = token;
      held_ = true;
      span_ *= 2;
      steps_ = 0;
    }
    return false;
  }

  void clear() {
    kept_.clear();
    kept_.shrink_to_fit();
    held_ = false;
  }

 private:
  std::string kept_;
  bool held_ = false;
  uint64_t span_ = 1;
  uint64_t steps_ = 0;
};

}  // namespace tolv::sdk
