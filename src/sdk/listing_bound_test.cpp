// Endless and circular listings against a stand-in page fetch: the pager must give up within
// its bound of pages whatever the page size, and notice a token that comes round again.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/grpc_pagination.hpp"
#include "sdk/listing_bound.hpp"

namespace tolv::sdk {
namespace {

namespace asio = boost::asio;

struct Drained {
  uint64_t items = 0;
  uint64_t fetches = 0;
  std::optional<GrpcStatus> error;
};

// Drains a stream whose every page holds `per_page` entries and announces the next under the
// token `token(page number)`; the stream is made with the default bound.
template <class Token>
Drained drain(uint64_t per_page, Token token) {
  asio::io_context io;
  Drained out;
  PageFetch<vcs::TreeEntry> fetch =
      [&out, per_page,
       token](vcs::PageRequest) -> asio::awaitable<std::expected<Page<vcs::TreeEntry>, VcsError>> {
    const uint64_t n = out.fetches++;
    Page<vcs::TreeEntry> page;
    for (uint64_t i = 0; i < per_page; ++i) page.items.emplace_back().set_name("e");
    page.next_page_token = token(n);
    co_return page;
  };
  auto run = [&]() -> asio::awaitable<void> {
    auto stream = paginate<vcs::TreeEntry>(std::nullopt, std::move(fetch));
    while (auto item = co_await stream.next()) {
      if (!*item) {
        out.error = item->error().status();
        co_return;
      }
      ++out.items;
    }
  };
  auto done = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  done.get();
  return out;
}

std::string fresh(uint64_t n) { return "t" + std::to_string(n); }

TEST(ListingBound, AnEndlessListingStopsAtItsPageOrEntryBoundWhateverThePageSize) {
  const ListingBound bound;
  struct Case {
    uint64_t per_page;
    uint64_t fetches;
    uint64_t items;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, bound.pages, 0,
       "listing goes on past 20000 pages (with 0 entries): the service keeps announcing more"},
      {1, bound.pages, bound.pages,
       "listing goes on past 20000 pages (with 20000 entries): the service keeps announcing more"},
      {2, bound.pages, 2 * bound.pages,
       "listing goes on past 20000 pages (with 40000 entries): the service keeps announcing more"},
      {1000, bound.items / 1000 + 1, bound.items,
       "listing goes on past 1000000 entries (in 1001 pages): the service keeps announcing more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.per_page);
    const Drained got = drain(c.per_page, fresh);
    EXPECT_EQ(got.fetches, c.fetches);
    EXPECT_EQ(got.items, c.items);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->code(), GrpcCode::Internal);
    EXPECT_EQ(got.error->message(), c.message);
  }
}

TEST(ListingBound, TokensThatComeRoundAgainEndTheListingLongBeforeTheBound) {
  // Page n answers the token of `n % cycle`, after `lead` pages of their own.
  for (uint64_t lead : {0, 1, 7, 300}) {
    for (uint64_t cycle : {1, 2, 3, 64, 1000}) {
      SCOPED_TRACE(std::to_string(lead) + " then a cycle of " + std::to_string(cycle));
      const Drained got = drain(2, [lead, cycle](uint64_t n) {
        return n < lead ? "lead" + std::to_string(n) : fresh((n - lead) % cycle);
      });
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->message(), "server repeated a page token");
      // Never before the first token came back; within a few rounds of the cycle after.
      EXPECT_GT(got.fetches, lead + cycle);
      EXPECT_LE(got.fetches, 2 * (lead + cycle) + cycle + 1);
    }
  }
}

}  // namespace
}  // namespace tolv::sdk
