// How far a paged listing is followed. A service that announces one more page for ever (a new
// token or cursor each time) would keep its caller waiting and gather without end; no real
// listing comes near these counts, so one that passes either fails instead.
#pragma once

#include <cstdint>
#include <string>

namespace tolv::sdk {

struct ListingBound {
  uint64_t items = 1'000'000;  // handed out
  uint64_t pages = 1'000'000;  // requested

  // Why a listing that has handed out `items` and requested `pages` stops, or "" to go on.
  std::string exceeded(uint64_t items_seen, uint64_t pages_seen) const {
    if (items_seen > items) {
      return "listing goes on past " + std::to_string(items) + " entries";
    }
    if (pages_seen > pages) return "listing goes on past " + std::to_string(pages) + " pages";
    return {};
  }
};

}  // namespace tolv::sdk
